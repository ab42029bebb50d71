// The machine's health, decided once from what status reads (the status
// record and the hourly task's state): the message box's icon, status -json
// and check all take it from here, so they never disagree.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "state.h"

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
