// What an hourly run's pruning comes to, decided from the lists alone: which
// own copies the retention rule deletes, which stay in the lists and which
// each drive lost. No WMI, no files, no log: run carries the plan out.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "retention.h"
#include "state/snapshot_ids.h"

// One drive's part of this hour, in the order of the drives.
struct DriveHour {
  std::string NewID;     // the copy just made; empty when the drive's part failed
  std::string DeviceID;  // the drive's volume, when present
};

// Own snapshots of a drive that Windows no longer listed when pruning began.
struct Vanished {
  int64_t Count = 0;
  Time OldestListed;  // the oldest own snapshot still listed, the new one included
  // Shadow copies of the drive listed besides the new one, anyone's; -1
  // when the drive's copies could not be told apart.
  int64_t EarlierOnDrive = -1;
};

struct PrunePlan {
  // Newest first within each volume, as the retention rule picks them.
  std::vector<Snap> ToDelete;
  // The list to save once the deletions are done, less those actually deleted.
  std::vector<OwnCopy> Kept;
  // What each drive lost, in the order of the drives.
  std::vector<Vanished> Gone;
  // The listing lacked a copy just made: that volume is neither pruned nor
  // counted, and the run reports this.
  std::optional<Error> Unlisted;
};

// `presentVolumes`: the volumes Windows knows this hour, in any case (a
// drive whose DeviceID is set is present whether or not it is among them).
// A volume that is not present is left alone: its copies come back with the
// disk. Copies of a drive taken off the list are pruned by the rule while
// their volume is present. A copy in `pinned` is never deleted.
PrunePlan planPruning(const std::vector<OwnCopy>& stored, const std::vector<Shadow>& listed,
                      const std::vector<DriveHour>& drives,
                      const std::set<std::string>& presentVolumes, int64_t keepHours,
                      int64_t keepDays, Time now, const std::set<std::string>& pinned);

// The copies, each whose volume is not known yet given the volume Windows
// lists it on: a list from before copies were kept with their volume.
std::vector<OwnCopy> withListedVolumes(std::vector<OwnCopy> copies,
                                       const std::vector<Shadow>& listed);
