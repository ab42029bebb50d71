// One file or folder of a tree as a listing gives it: what the comparison of
// two trees reads, and what the platform's listing of a tree gives.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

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
