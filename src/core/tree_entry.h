// One file or folder of a tree as a listing gives it: what the comparison of
// two trees reads, and what the platform's listing of a tree gives; with a
// folder's listing and its identity, which the walks read and the platform
// fills in.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"

// A file system's identity of a file: NTFS and ReFS give 128 bits
// (FILE_ID_INFO), POSIX an inode on a device; a 64-bit ID is kept in Low.
struct FileId {
  uint64_t High = 0;
  uint64_t Low = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

// One file or folder of a listing. Paths are relative to the compared
// folder, names joined by '/', which no name holds on either platform.
struct TreeEntry {
  std::string Path;
  bool Folder = false;
  uint64_t Size = 0;  // files only
  Time LastWrite;
  std::optional<FileId> Id;  // none where the listing could not tell
};

// What one folder of a listed tree holds. Paths are relative to the tree's
// top, names joined by '/'.
struct FolderListing {
  std::vector<TreeEntry> Entries;  // its files and folders, with their file IDs
  // Symbolic links, junctions and mount points: neither listed as entries
  // nor followed.
  std::vector<std::string> Links;
  // Cloud folders whose contents are online: listed, never looked into, so
  // that listing them never brings their files down.
  std::vector<std::string> OnlineOnly;
  // Entries whose facts could not be read; the others are listed.
  std::vector<std::pair<std::string, Error>> Unreadable;
};

// Who a folder is: a folder whose ID and last-write time are those of one
// already listed is taken to hold the same names (NTFS, like POSIX, changes
// a folder's last-write time when an entry in it is made, removed or
// renamed).
struct FolderIdentity {
  std::optional<FileId> Id;  // none where the file system gives none
  Time LastWrite;
};
