// drives.txt: the protected drives in order, each with its volume and its
// storage maximum. Programs before several drives (0.1.1) never read it: they
// know one drive, the first, from settings.txt, which keeps it in their form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "state/key_values.h"

// A drive is known by its volume: the letter it had at install is only its
// name in reports, since a letter can move to another disk.
struct ProtectedDrive {
  // "D:\"; for a volume that has no letter, its volume GUID path.
  std::string Volume;
  // "\\?\Volume{GUID}\"; empty until install or a run has learnt it (a file
  // written before drives were known by their volume has none).
  std::string VolumeID;
  // The shadow storage maximum install set on the drive (0: none yet).
  uint64_t MaxSpace = 0;
};

struct DriveList {
  std::vector<ProtectedDrive> Drives;
  // Keys a later version wrote, kept as they are when the list is rewritten.
  KeyValues Later;
};

// The list as drives.txt holds it; nullopt when there is no such file (a data
// folder of 0.1.1, or of a build from before the file).
Result<std::optional<DriveList>> loadDriveList();
Done saveDriveList(const DriveList& list);
// The first drive's volume: the drive whose copies snapshots.txt lists.
// Empty when drives.txt does not say.
std::string firstVolumeID();
