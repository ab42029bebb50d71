// The entries of a folder open by handle: their names, who owns each, and
// deleting one without ever waiting for the process that holds it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/win32/wide.h"

namespace platform::win32 {

// An owner SID and the security descriptor it lives in, freed together.
struct OwnerSid {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID sid = nullptr;
  OwnerSid() = default;
  OwnerSid(const OwnerSid&) = delete;
  OwnerSid& operator=(const OwnerSid&) = delete;
  ~OwnerSid() {
    if (sd != nullptr) LocalFree(sd);
  }
};

// One entry of a folder, as its listing gives it.
struct DirEntry {
  std::wstring name;
  DWORD attributes = 0;
  DWORD reparseTag = 0;  // for a reparse point
  uint64_t size = 0;
  LARGE_INTEGER lastWrite{};
  uint64_t fileId = 0;  // the 64-bit file ID; 0 where the file system has none
};
// The entries of the folder open at `h` (FILE_LIST_DIRECTORY), without "."
// and "..", read through the handle itself.
Result<std::vector<DirEntry>> entriesIn(HANDLE h, const std::string& path);
// Their names alone.
Result<std::vector<std::string>> namesIn(HANDLE h, const std::string& path);

// "DOMAIN\name" of an account, else its SID as text.
std::string accountName(PSID sid);

// The owner of `name` in the open `folder`, read on a handle that follows no
// link and does not wait for an oplock (the open asks for attributes and the
// owner only). `strange`: owned neither by SYSTEM, nor by Administrators, nor
// by `folderOwner` (the folder's own owner as read back: Administrators, just
// set on Windows; systems that keep no owner of their own report the same
// account for the folder and for what the program made in it).
struct EntryOwner {
  bool strange = false;
  std::string account;
};
Result<EntryOwner> ownerIn(HANDLE folder, const std::wstring& name, const std::string& path,
                           PSID folderOwner);

// Deletes `name` in the open `folder`, a folder with everything it holds,
// never following a link. Never waits for another process: an entry under
// someone's oplock, held open without sharing, or still there after its delete
// (held open by someone who shares deleting) is an error saying so.
Done deleteEntry(HANDLE folder, const std::wstring& name, const std::string& path);

}  // namespace platform::win32
