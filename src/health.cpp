#include "health.h"

#include <algorithm>

#include "core/format.h"
#include "core/text.h"
#include "core/words.h"

namespace {

int rank(Health h) {
  switch (h) {
    case Health::Critical:
      return 3;
    case Health::Unknown:
      return 2;
    case Health::Warning:
      return 1;
    case Health::Ok:
      break;
  }
  return 0;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string hoursText(int64_t span) {
  const int64_t hours = span / kHour;
  return format(hours == 1 ? "%d hour" : "%d hours", hours);
}

}  // namespace

bool failedAttempt(const Status& st) {
  return !st.LastError.empty() && st.LastAttempt != st.LastOK;
}

bool recordAhead(Time now, const Status& st) {
  const Time limit = now.add(kMinute);
  for (Time t : {st.LastAttempt, st.LastOK, st.Oldest, st.LostLast, st.LostAll}) {
    if (t > limit) return true;
  }
  return false;
}

bool spaceCut(const Status& st) {
  // Product first, then the quotient, in unsigned 64-bit arithmetic (wrapping included).
  return st.SetMax > 0 && st.Max > 0 && st.Max < st.SetMax * 9 / 10;
}

bool recentLoss(Time now, const Status& st) {
  return lossIsRecent(st.Lost, st.LostLast, now);
}

bool spaceFull(const Status& st) {
  return st.Max > 0 && st.Used >= st.Max - st.Max / 10;
}

bool atCopyLimit(const Status& st) {
  return st.Total >= 64;
}

bool lostAllAtOnce(const Status& st) {
  return !st.LostAll.isZero() && st.LostAll == st.LostLast;
}

bool forecastShort(Time now, const Status& st) {
  return st.ReachHours > 0 && st.ReachWantedHours > 0 &&
         st.ReachHours < 0.8 * static_cast<double>(st.ReachWantedHours) && !recentLoss(now, st);
}

std::string healthName(Health h) {
  switch (h) {
    case Health::Ok:
      return "ok";
    case Health::Warning:
      return "warning";
    case Health::Critical:
      return "critical";
    case Health::Unknown:
      break;
  }
  return "unknown";
}

const std::vector<std::string>& conditionNames() {
  static const std::vector<std::string> kNames = {
      "no_task",       "task_unknown",        "status_unreadable",   "snapshot_overdue",
      "snapshot_late", "last_attempt_failed", "storage_cut",         "near_copy_limit",
      "lost_early",    "forecast_short",      "all_deleted_at_once", "record_ahead_of_clock"};
  return kNames;
}

HealthReport assessHealth(Time now, const WithError<Status>& loaded, const Result<bool>& task,
                          const HealthLimits& limits) {
  HealthReport r;
  auto add = [&r](std::string name, Health level, std::string text) {
    r.conditions.push_back({std::move(name), level, std::move(text)});
  };
  if (!task) {
    add("task_unknown", Health::Unknown,
        "the hourly task could not be checked: " + trimmed(task.error().message()));
  } else if (!*task) {
    add("no_task", Health::Critical, "the hourly task is not installed");
  }
  if (loaded.error) {
    add("status_unreadable", Health::Unknown,
        "the status cannot be read: " + trimmed(loaded.error->message()));
  } else {
    const Status& st = loaded.value;
    const int64_t age = now - st.LastOK;
    if (st.LastOK.isZero()) {
      add("snapshot_overdue", Health::Critical, "no snapshot has been taken yet");
    } else if (age > limits.criticalHours * kHour) {
      add("snapshot_overdue", Health::Critical, "no snapshot for " + hoursText(age));
    } else if (age > limits.warningHours * kHour) {
      add("snapshot_late", Health::Warning, "no snapshot for " + hoursText(age));
    }
    if (failedAttempt(st)) {
      add("last_attempt_failed", Health::Warning, "the last attempt failed: " + st.LastError);
    }
    if (spaceCut(st)) {
      add("storage_cut", Health::Warning,
          format("the space allowed was cut to %s from %s", formatGB(st.Max), formatGB(st.SetMax)));
    }
    if (st.Total > 59) {
      add("near_copy_limit", Health::Warning,
          format("the drive holds %d shadow copies, and Windows keeps at most 64", st.Total));
    }
    if (st.Lost > 0 && !st.LostAll.isZero() && now - st.LostAll <= kLossReportedFor) {
      add("all_deleted_at_once", Health::Warning,
          "every shadow copy of the drive was deleted at once (found " + when(st.LostAll, now) +
              ")");
    }
    if (recentLoss(now, st) && !lostAllAtOnce(st)) {
      add("lost_early", Health::Warning,
          format("Windows deleted %s that %s still to be kept", snapshotCount(st.Lost),
                 st.Lost == 1 ? "was" : "were"));
    }
    if (forecastShort(now, st)) {
      add("forecast_short", Health::Warning,
          "the space allowed will not hold the snapshots kept at the drive's rate of change");
    }
    if (recordAhead(now, st)) {
      add("record_ahead_of_clock", Health::Warning,
          "the status record's times lie ahead of this computer's clock");
    }
  }
  std::stable_sort(
      r.conditions.begin(), r.conditions.end(),
      [](const Condition& a, const Condition& b) { return rank(a.level) > rank(b.level); });
  r.health = r.conditions.empty() ? Health::Ok : r.conditions.front().level;
  return r;
}

std::vector<HealthReport> assessDrives(Time now, const std::vector<WithError<Status>>& drives,
                                       const Result<bool>& task, const HealthLimits& limits) {
  std::vector<HealthReport> health;
  for (const WithError<Status>& loaded : drives) {
    health.push_back(assessHealth(now, loaded, task, limits));
  }
  return health;
}

size_t worstDrive(const std::vector<HealthReport>& drives) {
  size_t worst = 0;
  for (size_t i = 1; i < drives.size(); ++i) {
    if (rank(drives[i].health) > rank(drives[worst].health)) worst = i;
  }
  return worst;
}
