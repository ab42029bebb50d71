// restore of a whole folder: the tree as one snapshot holds it, back as a new
// folder, with progress on a console and a summary of what was left out.
#pragma once

#include <cstdint>
#include <string>

#include "commands/file_copies.h"
#include "core/error.h"
#include "platform/snapfiles_write.h"
#include "wmi.h"

namespace commands {

// Restores the folder `h` follows from `copy` into the held `folder`: as
// "Name (YYYY-MM-DD HH.MM)" with `stamped`, else as "Name", then " 2", " 3"…
// Refuses before writing anything when the drive has too little room (on
// the copy's own drive, `snapshotsDrive`, room for its snapshots too). A file
// that cannot be restored is listed and the others go on; the result is then
// an error (exit status 1). A copy that vanishes stops it, saying how far it
// got.
Done restoreFolder(const FileHistory& h, const Shadow& copy, platform::TargetFolder& folder,
                   bool stamped, bool snapshotsDrive);

// The name of the n-th try at a restored folder: "Documents (2026-12-14
// 15.00)", then "... 2"; without a stamp "Documents", then "Documents 2".
std::string restoredFolderName(const std::string& original, const std::string& stamp, int n);

}  // namespace commands
