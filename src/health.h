// The machine's health, decided once from what status reads (the status
// record and the hourly task's state): the message box's icon, status -json
// and check all take it from here, so they never disagree.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "state.h"

// What is wrong, decided from the record alone: the conditions the report,
// the window, check and status -json all tell of.

// The last attempt failed: an error, and an attempt other than the last good
// snapshot (a run that made its copy and then failed to prune writes both
// times the same). A last_ok ahead of the clock does not hide the failure.
bool failedAttempt(const Status& st);
bool spaceCut(const Status& st);
// A time of the record more than a minute ahead of `now`: the clock was set
// back, or was wrong when the record was written.
bool recordAhead(Time now, const Status& st);

// Own snapshots that Windows deleted while they were still to be kept: the
// report tells of them, and the window warns, for 7 days after the last.
bool recentLoss(Time now, const Status& st);
// What the figures show of why Windows deleted them: shadow storage used to
// within a tenth of the space allowed, or the drive at Windows' 64 copies.
bool spaceFull(const Status& st);
bool atCopyLimit(const Status& st);
// The last loss was every shadow copy of the drive at once.
bool lostAllAtOnce(const Status& st);
// The space allowed holds less than 0.8 of the reach the settings ask for, at
// the drive's rate of change, and no loss paragraph already tells of it.
bool forecastShort(Time now, const Status& st);

enum class Health { Ok, Warning, Critical, Unknown };

// "ok", "warning", "critical", "unknown".
std::string healthName(Health h);

struct HealthLimits {
  int64_t warningHours = 3;  // as the status report's stale warning
  int64_t criticalHours = 6;
};

// One condition behind the health: a stable name for scripts, its level and
// a short text for a monitoring line.
struct Condition {
  std::string name;
  Health level;
  std::string text;
};

struct HealthReport {
  Health health = Health::Ok;
  std::vector<Condition> conditions;  // the worst first
};

// Every condition's name, in the order status -json lists them.
const std::vector<std::string>& conditionNames();

// Critical: no task; no good snapshot for criticalHours (or none ever).
// Unknown: the status cannot be read, or the task's state cannot be told.
// Warning: the last attempt failed; no good snapshot for warningHours; the
// space allowed cut; near the 64-copy limit; copies lost early; the forecast
// short; everything deleted at once in the last 7 days; the record's times
// ahead of the clock. The health is the worst level present, critical
// before unknown before warning.
HealthReport assessHealth(Time now, const WithError<Status>& loaded, const Result<bool>& task,
                          const HealthLimits& limits = {});

// Each drive's health, in the drives' order; the task is the machine's, so
// its conditions count for every drive.
std::vector<HealthReport> assessDrives(Time now, const std::vector<WithError<Status>>& drives,
                                       const Result<bool>& task, const HealthLimits& limits = {});
// The drive the machine's health is told by: the worst, critical before
// unknown before warning before ok; of equals, the first in order. Its index
// into `drives` (0 when empty).
size_t worstDrive(const std::vector<HealthReport>& drives);
