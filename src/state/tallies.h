// lost.txt and forecast.txt (for a further drive, under its volume GUID: see
// drive_files.h): the run's own memory of losses and warnings
// between runs. lost.txt counts the program's copies that Windows deleted
// while the rule still kept them; forecast.txt keeps when the run last warned
// that the space allowed will not hold what is kept. Only the hourly run
// writes them; install reads the losses to carry them into its record.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/time.h"
#include "state/drive_files.h"

// Own snapshots that Windows deleted while the retention rule still kept
// them (lost.txt): how many, and when the last of them were found. Kept apart
// from status.txt, which every successful run builds afresh.
struct LostTally {
  int64_t Lost = 0;
  Time LostLast;
  Time LostAll;  // the last loss was every copy of the drive at once
};
// A missing or unreadable lost.txt is no loss, as the other readers of state
// are lenient.
LostTally loadLostTally(const DriveFiles& files = {});
Done saveLostTally(const LostTally& tally, const DriveFiles& files = {});
// A loss is reported until its LostLast is more than 7 days old.
inline constexpr int64_t kLossReportedFor = 7 * kDay;
inline bool lossIsRecent(int64_t lost, Time lostLast, Time now) {
  return lost > 0 && !lostLast.isZero() && now - lostLast <= kLossReportedFor;
}

// When the run last warned that the space allowed will not hold the snapshots
// kept (forecast.txt); zero: not since the forecast was last good.
Time loadForecastWarned(const DriveFiles& files = {});
Done saveForecastWarned(Time warned, const DriveFiles& files = {});
