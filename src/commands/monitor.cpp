/*
 * Turns the loaded status records of the drives into two outputs: one JSON object and one line of
 * text with an exit status. Both take their verdict from assessDrives and pick the drive to put
 * first with worstDrive, so the same input gives the same health in either. Results are matched to
 * drives by position: health[i] is read as the report on drives[i]. The helpers above write into a
 * JsonWriter or return pieces of text, and keep no state between calls. The hour limits that the
 * outputs are judged by are parsed at the end.
 */
#include "commands/monitor.h"

#include <algorithm>

#include "commands/command_words.h"
#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "retention.h"
#include "window.h"

namespace commands {

namespace {

// The match is exact, so the key a caller passes must be spelled as it is in Damaged; with any
// other spelling the value would be written as if it were good.
bool damaged(const Status& st, std::string_view name) {
  return std::find(st.Damaged.begin(), st.Damaged.end(), name) != st.Damaged.end();
}

// A field whose text in the record gives no value is null, not 0: its name is
// in status_damaged.
template <class T>
void field(JsonWriter& w, const Status& st, std::string_view name, T value) {
  w.key(name);
  if (damaged(st, name)) {
    w.null();
  } else {
    w.number(value);
  }
}

void timeField(JsonWriter& w, const Status& st, std::string_view name, Time t) {
  w.key(name);
  // A zero time stands for no time at all, so it becomes null and not a date that a reader might
  // take as real.
  if (t.isZero() || damaged(st, name)) {
    w.null();
  } else {
    w.string(t.rfc3339());
  }
}

// Each key is written on every path, with null where there is no value, so a reader finds the same
// keys whatever the record holds. The plain strings are written as they are, without a look at
// Damaged.
void record(JsonWriter& w, const Status& st) {
  w.beginObject();
  timeField(w, st, "last_attempt", st.LastAttempt);
  w.key("last_error").string(st.LastError);
  timeField(w, st, "last_ok", st.LastOK);
  field(w, st, "seconds", st.Seconds);
  field(w, st, "ours", st.Ours);
  field(w, st, "total", st.Total);
  timeField(w, st, "oldest", st.Oldest);
  field(w, st, "used", st.Used);
  field(w, st, "max", st.Max);
  field(w, st, "setmax", st.SetMax);
  w.key("volume").string(st.Volume);
  w.key("volume_id");
  if (st.VolumeID.empty()) {
    w.null();
  } else {
    w.string(st.VolumeID);
  }
  field(w, st, "lost", st.Lost);
  timeField(w, st, "lost_last", st.LostLast);
  timeField(w, st, "lost_all", st.LostAll);
  // The three reach keys go together: without a positive ReachHours the other two are null as
  // well, even if the record has values for them.
  if (st.ReachHours > 0) {
    field(w, st, "reach_hours", st.ReachHours);
    field(w, st, "reach_wanted_hours", st.ReachWantedHours);
  } else {
    w.key("reach_hours").null();
    w.key("reach_wanted_hours").null();
  }
  // The zero Time makes timeField write null.
  timeField(w, st, "reach_since", st.ReachHours > 0 ? st.ReachSince : Time());
  w.endObject();
}

// "12 minutes", "5 hours", "14 days".
std::string ageText(int64_t span) {
  // Each larger unit starts at two of it, so only minutes need a singular: 119 minutes stays "119
  // minutes", 120 become "2 hours", 47 hours stay hours and 48 become "2 days". Parts of a unit
  // are dropped. A negative span, from a time ahead of the clock, reads "0 minutes".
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

// health, conditions and reasons.
void healthFields(JsonWriter& w, const HealthReport& health) {
  w.key("health").string(healthName(health.health));
  w.key("conditions").beginObject();
  // Goes through the known names, not the conditions found, so that absent ones are written as
  // false. A condition under a name not in this list would show up only in the reasons.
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
}

// status_error, status_damaged and status.
void statusFields(JsonWriter& w, const WithError<Status>& loaded) {
  w.key("status_error");
  if (loaded.error) {
    w.string(loaded.error->message());
  } else {
    w.null();
  }
  w.key("status_damaged").beginArray();
  // Written even when loading failed, from whatever the value holds; only the record itself gives
  // way to null.
  for (const std::string& name : loaded.value.Damaged) w.string(name);
  w.endArray();
  w.key("status");
  if (loaded.error) {
    w.null();
  } else {
    record(w, loaded.value);
  }
}

// The labels' prefix of a drive's figures when there are several: "d_" for
// drive D:, "v3f1c8d52_" for a volume without a letter (its GUID's first 8
// hex digits), so that each label stays the same whatever the order.
std::string figurePrefix(const Status& st, size_t index) {
  const std::string drive = statusDrive(st);
  const char letter = drive.empty() ? '\0' : drive[0];
  // The letter is put in lower case, so "D:" and "d:" give the same label.
  if (drive.size() == 2 && drive[1] == ':' &&
      ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) {
    return toLower(drive.substr(0, 1)) + "_";
  }
  // Position 0 of the GUID text is skipped, its opening brace: "{3f1c8d52-..." gives "v3f1c8d52_".
  // The size check makes sure that eight characters follow it.
  if (const std::string guid = volumeGuid(drive); guid.size() > 9) {
    return "v" + guid.substr(1, 8) + "_";
  }
  // The last resort goes by position, counted from 1, so unlike the two above it changes when the
  // order of the drives does.
  return "drive" + std::to_string(index + 1) + "_";
}

// "last snapshot 12 minutes ago, 52 kept back to 14 days".
std::string summary(Time now, const Status& st) {
  return "last snapshot " + ageText(now - st.LastOK) + " ago, " +
         (st.Ours > 1    ? format("%d kept back to %s", st.Ours, ageText(now - st.Oldest))
          : st.Ours == 1 ? std::string("1 kept")
                         : std::string("none kept"));
}

// One drive's performance data, each label after `prefix`: the last good
// snapshot's age against the thresholds (unknown when the record's times lie
// ahead of the clock), the drive's copies against the warning above 59 and
// Windows' 64, the storage against its maximum.
std::string figures(Time now, const WithError<Status>& loaded, const HealthLimits& limits,
                    const std::string& prefix) {
  const Status& st = loaded.value;
  const bool known = !loaded.error;
  // The age needs a record that loaded, a good snapshot in it and times not ahead of the clock;
  // failing one of these the value is "U", while the thresholds are still printed.
  const bool aged = known && !st.LastOK.isZero() && !recordAhead(now, st);
  std::string out = " " + prefix + "last_snapshot_age=";
  out += aged ? format("%ds", std::max<int64_t>(0, (now - st.LastOK) / kSecond)) : "U";
  // The limits are in hours and the age in seconds, so they are converted to match: 3 hours become
  // 10800.
  out += format(";%d;%d", limits.warningHours * 3600, limits.criticalHours * 3600);
  // After the value come warning, critical, minimum and maximum, separated by semicolons. The
  // empty place is the critical threshold, which is left unset.
  out += " " + prefix + "copies=" + (known ? std::to_string(st.Total) : std::string("U")) +
         ";59;;0;64";
  out += " " + prefix +
         "storage_used=" + (known ? std::to_string(st.Used) + "B" : std::string("U")) + ";;;0";
  // The maximum is the last place, so it can be left out without shifting another. It is printed
  // only when it is a real bound.
  if (known && st.Max > 0 && st.Max < kUnboundedSpace) out += ";" + std::to_string(st.Max);
  return out;
}

}  // namespace

std::string checkText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // decodeRune sets length, and the loop moves on by it, so it must be at least 1 even for bytes
  // that do not decode.
  for (size_t pos = 0, length = 0; pos < text.size(); pos += length) {
    bool valid = true;
    const char32_t c = decodeRune(text, pos, length, &valid);
    if (!valid) {
      appendUtf8(out, 0xFFFD);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      // The range from 0x7F to 0x9F is tested on the decoded character, not on bytes: U+0085 is
      // two bytes in UTF-8 and becomes one space, while the same byte values inside other
      // characters are kept.
      out += ' ';
    } else if (c == '|') {
      out += '/';
    } else {
      out.append(text.substr(pos, length));
    }
  }
  return out;
}

std::string statusJson(Time now, const std::vector<WithError<Status>>& drives,
                       const Result<bool>& task, const HealthLimits& limits) {
  const std::vector<HealthReport> health = assessDrives(now, drives, task, limits);
  // Stands in for the first drive when there is none. It must outlive `first`, which may refer to
  // it.
  const WithError<Status> none;
  const WithError<Status>& first = drives.empty() ? none : drives.front();
  JsonWriter w;
  w.beginObject();
  w.key("schema").number(int64_t{kStatusJsonSchema});
  w.key("program").string(ProductName);
  w.key("version").string(ProductVersion);
  w.key("time").string(now.local().rfc3339());
  // A reader of these alone must not miss a failing further drive.
  healthFields(w, health.empty() ? HealthReport() : health[worstDrive(health)]);
  w.key("limits").beginObject();
  w.key("warning_hours").number(limits.warningHours);
  w.key("critical_hours").number(limits.criticalHours);
  w.endObject();
  // `task` is tested before it is dereferenced, since it holds a bool only when the query
  // succeeded.
  w.key("task").string(!task ? "unknown" : *task ? "registered" : "missing");
  w.key("task_error");
  if (task) {
    w.null();
  } else {
    w.string(task.error().message());
  }
  statusFields(w, first);
  w.key("drives").beginArray();
  for (size_t i = 0; i < drives.size(); ++i) {
    const Status& st = drives[i].value;
    w.beginObject();
    // A volume without a path of its own is named by its ID here; the record under "status" keeps
    // the empty text.
    w.key("volume").string(st.Volume.empty() ? st.VolumeID : st.Volume);
    w.key("volume_id");
    if (st.VolumeID.empty()) {
      w.null();
    } else {
      w.string(st.VolumeID);
    }
    healthFields(w, health[i]);
    statusFields(w, drives[i]);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.text();
}

CheckAnswer checkAnswer(Time now, const std::vector<WithError<Status>>& drives,
                        const Result<bool>& task, const HealthLimits& limits) {
  CheckAnswer a;
  // With no drives there is no worst one to index, so the answer keeps its defaults: exit status 3
  // and an empty line.
  if (drives.empty()) return a;
  const std::vector<HealthReport> health = assessDrives(now, drives, task, limits);
  const size_t worst = worstDrive(health);
  const HealthReport& report = health[worst];
  switch (report.health) {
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
  const bool several = drives.size() > 1;
  std::string text = "SORVANE SNAPSHOTS " + upper(report.health) + " - ";
  if (report.conditions.empty()) {
    // All are well: each drive's last snapshot, so that none goes unseen.
    for (size_t i = 0; i < drives.size(); ++i) {
      if (i > 0) text += "; ";
      if (several) text += "drive " + driveHeading(drives[i].value) + " ";
      text += summary(now, drives[i].value);
    }
  } else {
    if (several) text += "drive " + driveHeading(drives[worst].value) + " ";
    for (size_t i = 0; i < report.conditions.size(); ++i) {
      text += (i == 0 ? "" : "; ") + report.conditions[i].text;
    }
  }
  // The text is cleaned before the separator is added; cleaning the finished line would turn that
  // "|" into a "/" too.
  a.line = checkText(text) + " |";
  for (size_t i = 0; i < drives.size(); ++i) {
    // A single drive gets bare labels such as "copies"; with several, the prefix keeps their
    // labels apart.
    a.line += figures(now, drives[i], limits, several ? figurePrefix(drives[i].value, i) : "");
  }
  return a;
}

Result<HealthLimits> parseHealthLimits(const std::vector<std::string>& args) {
  // An option that is not given leaves its limit at the HealthLimits default.
  HealthLimits limits;
  WordRules rules;
  rules.Valued = {"-warning-hours", "-critical-hours"};
  rules.TakesSubject = false;
  rules.EqualsForm = true;
  rules.TwiceBeforeValue = true;
  rules.Refuse = [](WordFault fault, const OptionWord& w) {
    switch (fault) {
      case WordFault::NeedsValue:
        return errorf("flag needs an argument: %s", w.Name);
      case WordFault::GivenTwice:
        return errorf("%s is given twice", w.Name);
      case WordFault::Unknown:
        return errorf("flag provided but not defined: %s (use -warning-hours and -critical-hours)",
                      w.Name);
      case WordFault::Unexpected:
        break;
    }
    return errorf("unexpected argument \"%s\" (use -warning-hours and -critical-hours)", w.Word);
  };
  rules.Take = [&](const OptionWord& w, const std::string& value) -> Done {
    Parsed<int64_t> p = parseInt64(value);
    // The upper bound is 8784 hours, 366 days, which also keeps the conversion to seconds in
    // figures small: at most 31622400.
    if (!p.ok() || p.value < 1 || p.value > 24 * 366) {
      return fail(
          errorf("invalid value %q for flag %s: a whole number of hours from 1", value, w.Name));
    }
    (w.Option == "-warning-hours" ? limits.warningHours : limits.criticalHours) = p.value;
    return {};
  };
  if (auto words = readCommandWords(args, rules); !words) return fail(words.error());
  // Compared only after all words are read, since the options may come in either order. One given
  // alone is held against the other's default; equal limits pass.
  if (limits.warningHours > limits.criticalHours) {
    return fail(errorf("-warning-hours (%d) is later than -critical-hours (%d)",
                       limits.warningHours, limits.criticalHours));
  }
  return limits;
}

}  // namespace commands
