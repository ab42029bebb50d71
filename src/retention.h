// The retention rule, the shadow storage cap and WMI's datetime text: pure
// functions with no file, process or WMI access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

// A snapshot as the retention rule sees it.
struct Snap {
  std::string ID;
  Time Created;
};

// One shadow copy as WMI lists it. Created keeps the offset of WMI's text.
struct Shadow {
  std::string ID;
  Time Created;
  std::string VolumeName;
  std::string DeviceObject;  // only when asked for: where the copy's files are read
};

// Why the retention rule keeps a snapshot: younger than keepHours hours
// (Hourly), the newest of its local day younger than keepDays days (Daily),
// or neither (Goes, at the next run).
enum class KeptBy { Hourly, Daily, Goes };
struct Keeping {
  KeptBy By = KeptBy::Goes;
  // It is the newest snapshot of today so far: a newer one taken today
  // takes over the day.
  bool TodaysSoFar = false;
  // Kept by the hour now, and after that as the newest of its (past) day.
  bool ThenDaily = false;
  // When the rule stops keeping it if the hourly runs go on; zero for Goes.
  Time Until;
};
// Each snapshot's keeping, in input order. Retention is decided per ID text:
// snapshots with the same ID are kept or go together.
std::vector<Keeping> WhyKept(const std::vector<Snap>& snaps, Time now, int64_t keepHours,
                             int64_t keepDays);

// The snapshots to delete, newest first: those WhyKept says go. The input is
// not reordered.
std::vector<Snap> SelectToDelete(const std::vector<Snap>& snaps, Time now, int64_t keepHours,
                                 int64_t keepDays);

// Whether own snapshots that Windows no longer lists were lost before the
// retention rule would have pruned them. Windows deletes the oldest copies
// first, so they were older than `oldestListed`, the oldest own copy still
// listed: early only when that one is newer than the reach the rule keeps
// (the larger of its two windows) less a slack of that window's unit, since
// the oldest day's newest snapshot may lie up to a day inside the day window.
bool LostEarly(Time oldestListed, Time now, int64_t keepHours, int64_t keepDays);

// A shadow storage maximum at or above this is Windows' "no limit".
inline constexpr uint64_t kUnboundedSpace = uint64_t{1} << 60;

// How far back the settings ask snapshots to reach: the larger of the two
// windows, in seconds.
int64_t KeptReach(int64_t keepHours, int64_t keepDays);

// How many hours of snapshots the space allowed holds at the rate the drive
// has changed since its oldest shadow copy was made `age` seconds ago (every
// copy of a drive shares its storage): max / (used / age). None until that
// copy is a day old, while nothing is used, or when the maximum is unbounded.
std::optional<double> ReachHours(uint64_t maxSpace, uint64_t usedSpace, int64_t age);

// The shadow storage maximum a drive should have, or the "only ... free" error.
Result<uint64_t> StorageCap(uint64_t capacity, uint64_t free, uint64_t current);

// Reads WMI datetime text (yyyymmddHHMMSS.mmmmmmsUUU) into a time at its offset.
Result<Time> ParseCIMTime(std::string_view text);
