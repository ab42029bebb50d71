// Reading shadow copies for a restore: where a path lies on its volume, what
// a copy holds at the same place, and what one of its folders adds up to.
// Never through a link or junction inside a copy (see snapfiles.h).
#pragma once

#include <cstdint>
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
  uint32_t Attributes = 0;  // Windows' attributes and reparse tag, where there are any
  uint32_t ReparseTag = 0;
  std::string Link;  // a link or junction that stood on the way, not followed
};

// What the copy whose device is `device` holds at `names`.
Result<FileFacts> factsInCopy(const std::string& device, const std::vector<std::string>& names);
// The file at `path` as it is now; Found false when it is gone.
Result<FileFacts> factsNow(const std::string& path);
// The data and named streams of the file at `names` in the copy, in bytes.
Result<uint64_t> bytesInCopy(const std::string& device, const std::vector<std::string>& names);

// What a folder of a copy holds, added up without following a link: its
// files (online-only placeholders and links left out) and their bytes, named
// streams included.
struct TreeSize {
  uint64_t Files = 0;
  uint64_t Bytes = 0;
  uint64_t Unlisted = 0;  // folders that could not be listed: of unknown size
};
Result<TreeSize> sizeInCopy(const std::string& device, const std::vector<std::string>& names);

// The folder the program was started in.
Result<std::string> currentFolder();
// The root of `volume` ("\\?\Volume{GUID}\") as people write it: "C:\",
// or the folder it is mounted on, else the volume's own name. Stand-in: the
// volume's Sim.Root.
Result<std::string> volumeRoot(const std::string& volume);

}  // namespace platform
