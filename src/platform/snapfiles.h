// Files inside shadow copies, for getting them back: where a path lies on its
// volume, what a copy holds at the same place, and copying one out as a new
// file. Inside a copy no name is ever followed through a link or junction: a
// junction there may lead back to the live drive, and what it leads to would
// pass for an old version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace platform {

// A path as its volume sees it.
struct VolumePlace {
  std::string Volume;              // "\\?\Volume{GUID}\", as WMI names volumes
  std::vector<std::string> Names;  // the names under the volume's root, in order
};

// Where `path` (relative, through links, junctions or mapped drive letters)
// lies, found by opening it, or its nearest existing parent when it is gone.
// Windows: GetFinalPathNameByHandleW with VOLUME_NAME_GUID. Stand-in: the
// volume of machine.txt whose Sim.Root holds the resolved path.
Result<VolumePlace> placeOnVolume(const std::string& path);

struct FileFacts {
  bool Found = false;  // a file is there (not a folder, not a link)
  bool Folder = false;
  Time LastWrite;
  uint64_t Size = 0;
  bool OnlineOnly = false;  // a cloud placeholder whose data was not on the drive
  bool Encrypted = false;
  std::string Link;  // a link or junction that stood on the way, not followed
};

// What the copy whose device is `device` holds at `names`.
Result<FileFacts> factsInCopy(const std::string& device, const std::vector<std::string>& names);
// The file at `path` as it is now; Found false when it is gone.
Result<FileFacts> factsNow(const std::string& path);
// The bytes the caller may still write on the drive of `folder`.
Result<uint64_t> freeBytes(const std::string& folder);

// Copies the file at `names` in the copy into `folder` as a new file named
// `nameFor(1)`, or `nameFor(2)`, ... when that name is taken: content, named
// streams, last-write time and the read-only, hidden and system attributes.
// `folder` is opened without following a link and must not be one; the file
// is created relative to that handle and only as a new one, so nothing
// planted in the folder can redirect the write. A failure leaves no file.
// Returns the new file's full path.
Result<std::string> restoreFromCopy(const std::string& device,
                                    const std::vector<std::string>& names,
                                    const std::string& folder,
                                    const std::function<std::string(int)>& nameFor);

// What a folder of a copy holds, added up without following a link: its
// files (online-only placeholders and links left out) and their bytes.
struct TreeSize {
  uint64_t Files = 0;
  uint64_t Bytes = 0;
};
Result<TreeSize> sizeInCopy(const std::string& device, const std::vector<std::string>& names);

// What a folder's restore tells as it goes. Paths are relative to the
// restored folder, with the platform's separator.
struct TreeReport {
  // The new folder's full path, once it is made.
  std::function<void(const std::string& path)> started;
  std::function<void(const std::string& file, uint64_t bytes)> fileDone;
  // A symbolic link, junction or mount point: neither followed nor made.
  std::function<void(const std::string& path)> link;
  // A cloud file whose data was not on the drive: nothing to restore.
  std::function<void(const std::string& path)> onlineOnly;
  // A file or folder that could not be read or made; the others go on.
  std::function<void(const std::string& path, const Error& why)> failed;
};

// Restores the folder at `names` in the copy as a new folder `nameFor(1)`,
// or `nameFor(2)`, ... in `folder`, which must not be a link. Every folder is
// made new and held by its handle; every file is made new relative to the
// folder that holds it, as restoreFromCopy makes one (content, named
// streams, last-write time, read-only, hidden and system attributes); each
// folder gets its last-write time once its contents are in. Never writes
// outside the new tree, whatever is swapped into it meanwhile. Returns the new
// folder's path; an error with Cause::NotExist when the copy itself vanished
// on the way (Windows may delete it), after what was done so far.
Result<std::string> restoreTreeFromCopy(const std::string& device,
                                        const std::vector<std::string>& names,
                                        const std::string& folder,
                                        const std::function<std::string(int)>& nameFor,
                                        const TreeReport& report);

}  // namespace platform
