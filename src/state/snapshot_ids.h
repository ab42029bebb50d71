// snapshots.txt: the program's own shadow copies, one a line: the ID, then
// after a tab the volume GUID path of the drive it was made of. The hourly
// run and install add to it, pruning and uninstall strike from it; nothing
// else is ever deleted. A line of an ID alone, as earlier versions wrote,
// is read as a copy whose volume is not known yet; the next run fills it in
// from Windows' listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct OwnCopy {
  std::string ID;
  std::string VolumeID;  // "\\?\Volume{GUID}\"; empty while not known
};

Result<std::vector<OwnCopy>> ownCopies();
Done saveOwnCopies(const std::vector<OwnCopy>& copies);
// "{8-4-4-4-12}" in hexadecimal digits of either case, nothing around it.
bool isSnapshotID(std::string_view text);
