// The program's own shadow copies, each with the volume GUID path of the drive
// it was made of. The hourly run and install add to them, pruning and
// uninstall strike from them; nothing else is ever deleted.
//
// Kept so that 0.1.1 reads the first drive's copies as it always has:
//   snapshots.txt           the first drive's copies, one ID a line (and any
//                           copy whose volume is not known yet: 0.1.1 adds
//                           its own there, and the next run learns their
//                           volume from Windows' listing)
//   snapshots-volumes.txt   "{ID}<TAB>\\?\Volume{…}\" for the IDs of
//                           snapshots.txt whose volume is known
//   snapshots-{GUID}.txt    the copies of every other volume, one ID a line
// A line this version does not understand is kept where it stands when its
// file is rewritten; an ID found in two files counts once.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

struct OwnCopy {
  std::string ID;
  std::string VolumeID;  // "\\?\Volume{GUID}\"; empty while not known
};

Result<std::vector<OwnCopy>> ownCopies();
// Rewrites the lists with exactly these copies, each in the file of its
// volume. A copy that moves to another file is written there before it is
// struck from the one it leaves, so that a crash between never loses it.
Done saveOwnCopies(const std::vector<OwnCopy>& copies);
