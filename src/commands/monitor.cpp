#include "commands/monitor.h"

#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "retention.h"

namespace commands {

namespace {

void timeOrNull(JsonWriter& w, std::string_view name, Time t) {
  w.key(name);
  if (t.isZero()) {
    w.null();
  } else {
    w.string(t.rfc3339());
  }
}

void record(JsonWriter& w, const Status& st) {
  w.beginObject();
  timeOrNull(w, "last_attempt", st.LastAttempt);
  w.key("last_error").string(st.LastError);
  timeOrNull(w, "last_ok", st.LastOK);
  w.key("seconds").number(st.Seconds);
  w.key("ours").number(st.Ours);
  w.key("total").number(st.Total);
  timeOrNull(w, "oldest", st.Oldest);
  w.key("used").number(st.Used);
  w.key("max").number(st.Max);
  w.key("setmax").number(st.SetMax);
  w.key("volume").string(st.Volume);
  w.key("lost").number(st.Lost);
  timeOrNull(w, "lost_last", st.LostLast);
  timeOrNull(w, "lost_all", st.LostAll);
  w.key("reach_hours");
  if (st.ReachHours > 0) {
    w.number(st.ReachHours);
    w.key("reach_wanted_hours").number(st.ReachWantedHours);
  } else {
    w.null();
    w.key("reach_wanted_hours").null();
  }
  timeOrNull(w, "reach_since", st.ReachHours > 0 ? st.ReachSince : Time());
  w.endObject();
}

// "12 minutes", "5 hours", "14 days".
std::string ageText(int64_t span) {
  if (span < 2 * kHour) {
    const int64_t minutes = std::max<int64_t>(0, span / kMinute);
    return format(minutes == 1 ? "%d minute" : "%d minutes", minutes);
  }
  if (span < 2 * kDay) return format("%d hours", span / kHour);
  return format("%d days", span / kDay);
}

std::string upper(Health h) {
  return toUpper(healthName(h));
}

}  // namespace

std::string statusJson(Time now, const WithError<Status>& loaded, const Result<bool>& task,
                       const HealthLimits& limits) {
  const HealthReport health = assessHealth(now, loaded, task, limits);
  JsonWriter w;
  w.beginObject();
  w.key("schema").number(int64_t{kStatusJsonSchema});
  w.key("program").string(ProductName);
  w.key("version").string(ProductVersion);
  w.key("time").string(now.local().rfc3339());
  w.key("health").string(healthName(health.health));
  w.key("conditions").beginObject();
  for (const std::string& name : conditionNames()) {
    bool present = false;
    for (const Condition& c : health.conditions) present = present || c.name == name;
    w.key(name).boolean(present);
  }
  w.endObject();
  w.key("reasons").beginArray();
  for (const Condition& c : health.conditions) {
    w.beginObject();
    w.key("name").string(c.name);
    w.key("level").string(healthName(c.level));
    w.key("text").string(c.text);
    w.endObject();
  }
  w.endArray();
  w.key("limits").beginObject();
  w.key("warning_hours").number(limits.warningHours);
  w.key("critical_hours").number(limits.criticalHours);
  w.endObject();
  w.key("task").string(!task ? "unknown" : *task ? "registered" : "missing");
  w.key("task_error");
  if (task) {
    w.null();
  } else {
    w.string(task.error().message());
  }
  w.key("status_error");
  if (loaded.error) {
    w.string(loaded.error->message());
  } else {
    w.null();
  }
  w.key("status");
  if (loaded.error) {
    w.null();
  } else {
    record(w, loaded.value);
  }
  w.endObject();
  return w.text();
}

CheckAnswer checkAnswer(Time now, const WithError<Status>& loaded, const Result<bool>& task,
                        const HealthLimits& limits) {
  const HealthReport health = assessHealth(now, loaded, task, limits);
  CheckAnswer a;
  switch (health.health) {
    case Health::Ok:
      a.exitCode = 0;
      break;
    case Health::Warning:
      a.exitCode = 1;
      break;
    case Health::Critical:
      a.exitCode = 2;
      break;
    case Health::Unknown:
      a.exitCode = 3;
      break;
  }
  a.line = "SORVANE SNAPSHOTS " + upper(health.health) + " - ";
  const Status& st = loaded.value;
  if (health.conditions.empty()) {
    a.line += "last snapshot " + ageText(now - st.LastOK) + " ago, ";
    a.line += st.Ours > 1    ? format("%d kept back to %s", st.Ours, ageText(now - st.Oldest))
              : st.Ours == 1 ? std::string("1 kept")
                             : std::string("none kept");
  } else {
    for (size_t i = 0; i < health.conditions.size(); ++i) {
      a.line += (i == 0 ? "" : "; ") + health.conditions[i].text;
    }
  }
  // Performance data: the last good snapshot's age against the thresholds,
  // the drive's copies against Windows' limit, the storage against its maximum.
  const bool known = !loaded.error;
  a.line += " | last_snapshot_age=";
  a.line += known && !st.LastOK.isZero() ? format("%ds", (now - st.LastOK) / kSecond) : "U";
  a.line += format(";%d;%d", limits.warningHours * 3600, limits.criticalHours * 3600);
  a.line += " copies=" + (known ? std::to_string(st.Total) : std::string("U")) + ";60;64";
  a.line += " storage_used=" + (known ? std::to_string(st.Used) + "B" : std::string("U")) + ";;;0";
  if (known && st.Max > 0 && st.Max < kUnboundedSpace) a.line += ";" + std::to_string(st.Max);
  return a;
}

Result<HealthLimits> parseHealthLimits(const std::vector<std::string>& args) {
  HealthLimits limits;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail(errorf("flag needs an argument: %s", name));
    }
    int64_t* target = name == "-warning-hours" || name == "--warning-hours" ? &limits.warningHours
                      : name == "-critical-hours" || name == "--critical-hours"
                          ? &limits.criticalHours
                          : nullptr;
    if (target == nullptr) {
      return fail(errorf(
          "flag provided but not defined: %s (use -warning-hours and -critical-hours)", name));
    }
    Parsed<int64_t> p = parseInt64(value);
    if (!p.ok() || p.value < 1 || p.value > 24 * 366) {
      return fail(
          errorf("invalid value %q for flag %s: a whole number of hours from 1", value, name));
    }
    *target = p.value;
  }
  if (limits.warningHours > limits.criticalHours) {
    return fail(errorf("-warning-hours (%d) is later than -critical-hours (%d)",
                       limits.warningHours, limits.criticalHours));
  }
  return limits;
}

}  // namespace commands
