// File operations, one implementation per platform. Paths are UTF-8; errors
// carry the platform's message naming the operation and the path, with
// Error::Cause::NotExist when the file or a parent directory is missing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

Result<std::string> readFile(const std::string& path);
// Creates or truncates `path` (an ordinary, writable file) and writes `data`.
Done writeFile(const std::string& path, std::string_view data);
// Writes `data` to `path` + ".tmp", flushes it to disk, then renames it over
// `path` durably: a power cut leaves the old or the new file, never a torn one.
// A failed write leaves `path` untouched; a failed rename leaves the ".tmp".
Done replaceFile(const std::string& path, std::string_view data);
// Appends `record` with a single write at the end of the file, creating it.
Done appendFile(const std::string& path, std::string_view record);
Result<uint64_t> fileSize(const std::string& path);
// Creates the directory and any missing parents; an existing one is fine.
Done makeDirs(const std::string& path);
Done removeFile(const std::string& path);
bool isDirectory(const std::string& path);

// Path joining in the platform's canonical form ("\" on Windows, "/" here).
char pathSeparator();

}  // namespace platform
