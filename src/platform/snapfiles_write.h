// Getting files back out of shadow copies: the folder restored into, held
// open, and a file or a folder's tree copied into it as new ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/snapfiles_read.h"

namespace platform {

// A folder held open to restore into. Every file and folder is made relative
// to the handle, never by a path opened again, so nothing swapped in on the
// way afterwards can redirect the write; on Windows the folder cannot be
// renamed or deleted while it is held.
class TargetFolder {
 public:
  TargetFolder();
  ~TargetFolder();
  TargetFolder(TargetFolder&&) noexcept;
  TargetFolder& operator=(TargetFolder&&) noexcept;

  std::string Path;   // as people read it
  VolumePlace Place;  // where the folder lies; Volume empty where unknown
  // Folders of the path that do not exist yet, below the one held; made by
  // makeMissing, just before anything is written.
  std::vector<std::string> Missing;
  bool NamedStreams = true;    // its drive keeps named streams (not FAT, exFAT)
  bool PersistentAcls = true;  // its drive keeps access lists (not FAT, exFAT)

  struct Native;
  std::unique_ptr<Native> native;
};

// The folder that holds `path`, for a restore beside the original: opened
// once, following links, junctions and mapped drives as the user's path
// does; where it lies is read from that very handle.
Result<TargetFolder> holdFolderOf(const std::string& path);
// A folder named with -to: its last name is never a link or junction. Where
// it does not exist yet, its nearest existing folder is held and the rest
// noted in Missing; a file on the way is refused.
Result<TargetFolder> holdFolder(const std::string& folder);
// Makes the folders still missing, each new and held by its handle (never
// through a link), and holds the last.
Done makeMissing(TargetFolder& folder);
// The bytes the caller may still write on the held folder's drive.
Result<uint64_t> freeBytes(const TargetFolder& folder);

// Turns on, where Windows has it, the refusal to follow junctions that
// non-administrators made (a refusal is ignored).
void distrustUserJunctions();

// What a restored file lacks of its source because the target cannot hold it.
struct LeftBehind {
  std::vector<std::string> Streams;  // named streams, "Zone.Identifier"
  bool AccessList = false;           // its own access list (protected, or with entries of its own)
};

struct RestoredFile {
  std::string Path;  // the new file's full path
  LeftBehind Left;
};

// Copies the file at `names` in the copy into `folder` as a new file named
// `nameFor(1)`, or `nameFor(2)`, ... when that name is taken: content, named
// streams, last-write time, the read-only, hidden and system attributes, its
// own access list (given in its create) and its encryption (EFS, with the
// source's own keys). The file is created only as a new one, so nothing
// planted in the folder can redirect the write. A failure leaves no file.
Result<RestoredFile> restoreFromCopy(const std::string& device,
                                     const std::vector<std::string>& names,
                                     const TargetFolder& folder,
                                     const std::function<std::string(int)>& nameFor);

// What a folder's restore tells as it goes. Paths are relative to the
// restored folder, with the platform's separator.
struct TreeReport {
  // The new folder's full path, once it is made.
  std::function<void(const std::string& path)> started;
  std::function<void(const std::string& file, uint64_t bytes)> fileDone;
  // A symbolic link, junction or mount point: neither followed nor made.
  std::function<void(const std::string& path)> link;
  // A cloud file, or folder, whose data was not on the drive: nothing to restore.
  std::function<void(const std::string& path, bool folder)> onlineOnly;
  // A file restored without what the target cannot hold.
  std::function<void(const std::string& path, const LeftBehind& left)> leftBehind;
  // A file or folder that could not be read or made; the others go on.
  std::function<void(const std::string& path, const Error& why)> failed;
};

// Restores the folder at `names` in the copy as a new folder `nameFor(1)`,
// or `nameFor(2)`, ... in `folder`. Every folder is made new and held by its
// handle; every file is made new relative to the folder that holds it, as
// restoreFromCopy makes one; each folder gets its last-write time once its
// contents are in. Never writes outside the new tree, whatever is swapped
// into it meanwhile. Returns the new folder's path; an error with
// Cause::NotExist when the copy itself vanished on the way (Windows may
// delete it), after what was done so far.
Result<std::string> restoreTreeFromCopy(const std::string& device,
                                        const std::vector<std::string>& names,
                                        const TargetFolder& folder,
                                        const std::function<std::string(int)>& nameFor,
                                        const TreeReport& report);

}  // namespace platform
