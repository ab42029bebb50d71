// The machine's health as check and status -json give it: one table of the
// conditions, alone and together, each with the health, check's exit status
// and line, and the JSON object compared whole.
#include "commands/monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/wintext.h"
#include "health.h"
#include "platform/fs.h"
#include "state.h"
#include "test_support.h"
#include "window.h"

namespace {

using commands::checkAnswer;
using commands::parseHealthLimits;
using commands::statusJson;

constexpr uint64_t kGiB = uint64_t{1} << 30;

Time fixed(int64_t y, int mo, int d, int h, int mi) {
  CivilTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi;
  return *Time::fromCivil(c, 0);
}

struct Reason {
  std::string name, level, text;
};

TEST(Monitor, EachConditionAloneAndTogether) {
  const Time now = fixed(2026, 12, 14, 15, 12);
  Status healthy;
  healthy.LastOK = healthy.LastAttempt = now.add(-12 * kMinute);
  healthy.Seconds = 1.5;
  healthy.Ours = 52;
  healthy.Total = 52;
  healthy.Oldest = now.add(-14 * kDay);
  healthy.Used = 2 * kGiB;
  healthy.Max = healthy.SetMax = 12 * kGiB;
  healthy.Volume = "C:\\";

  Status failed = healthy;
  failed.LastAttempt = now.add(-2 * kMinute);
  failed.LastError = "create: \"boom\"";
  Status late = healthy;
  late.LastOK = late.LastAttempt = now.add(-4 * kHour);
  Status overdue = healthy;
  overdue.LastOK = overdue.LastAttempt = now.add(-7 * kHour);
  Status cut = healthy;
  cut.Max = 6 * kGiB;
  Status crowded = healthy;
  crowded.Total = 61;
  Status lost = healthy;
  lost.Lost = 3;
  lost.LostLast = now.add(-kDay);
  Status wiped = lost;
  wiped.LostAll = wiped.LostLast;
  // The clock set back a day after the last good snapshot, then a failure.
  Status ahead = failed;
  ahead.LastOK = now.add(83457 * kSecond);
  Status withinAMinute = healthy;
  withinAMinute.LastOK = withinAMinute.LastAttempt = now.add(kMinute);
  Status unsafe = failed;
  unsafe.LastError =
      "create: a|b\r\n\x01"
      "c \xff";
  Status shortReach = healthy;
  shortReach.ReachHours = 216;
  shortReach.ReachWantedHours = 336;
  shortReach.ReachSince = now.add(-6 * kDay);

  // Names the local time of the finding, as the report does.
  const std::string wipedText =
      "every shadow copy of the drive was deleted at once (found " + when(wiped.LostAll, now) + ")";
  const Error unreadable("open C:\\ProgramData\\Sorvane Snapshots\\status.txt: Access is denied.");
  const Error noAnswer("ITaskFolder::GetTask: error 0x8004131a");
  const std::string perfOK =
      " | last_snapshot_age=720s;10800;21600 copies=52;59;;0;64 "
      "storage_used=2147483648B;;;0;12884901888";
  struct Case {
    const char* name;
    Status st;
    bool statusUnreadable;
    int task;  // 1 registered, 0 missing, -1 no answer
    std::string health;
    int exitCode;
    std::string line;
    std::vector<Reason> reasons;
  } cases[] = {
      {"healthy",
       healthy,
       false,
       1,
       "ok",
       0,
       "SORVANE SNAPSHOTS OK - last snapshot 12 minutes ago, 52 kept back to 14 days" + perfOK,
       {}},
      {"no task",
       healthy,
       false,
       0,
       "critical",
       2,
       "SORVANE SNAPSHOTS CRITICAL - the hourly task is not installed" + perfOK,
       {{"no_task", "critical", "the hourly task is not installed"}}},
      {"task unknown",
       healthy,
       false,
       -1,
       "unknown",
       3,
       "SORVANE SNAPSHOTS UNKNOWN - the hourly task could not be checked: ITaskFolder::GetTask: "
       "error 0x8004131a" +
           perfOK,
       {{"task_unknown", "unknown",
         "the hourly task could not be checked: ITaskFolder::GetTask: error 0x8004131a"}}},
      {"status unreadable",
       healthy,
       true,
       1,
       "unknown",
       3,
       "SORVANE SNAPSHOTS UNKNOWN - the status cannot be read: open C:\\ProgramData\\Sorvane "
       "Snapshots\\status.txt: Access is denied | last_snapshot_age=U;10800;21600 "
       "copies=U;59;;0;64 "
       "storage_used=U;;;0",
       {{"status_unreadable", "unknown",
         "the status cannot be read: open C:\\ProgramData\\Sorvane Snapshots\\status.txt: Access "
         "is denied"}}},
      {"overdue",
       overdue,
       false,
       1,
       "critical",
       2,
       "SORVANE SNAPSHOTS CRITICAL - no snapshot for 7 hours | "
       "last_snapshot_age=25200s;10800;21600 "
       "copies=52;59;;0;64 storage_used=2147483648B;;;0;12884901888",
       {{"snapshot_overdue", "critical", "no snapshot for 7 hours"}}},
      {"late",
       late,
       false,
       1,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - no snapshot for 4 hours | last_snapshot_age=14400s;10800;21600 "
       "copies=52;59;;0;64 storage_used=2147483648B;;;0;12884901888",
       {{"snapshot_late", "warning", "no snapshot for 4 hours"}}},
      {"failed",
       failed,
       false,
       1,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - the last attempt failed: create: \"boom\"" + perfOK,
       {{"last_attempt_failed", "warning", "the last attempt failed: create: \"boom\""}}},
      {"storage cut",
       cut,
       false,
       1,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - the space allowed was cut to 6.0 GB from 12.0 GB | "
       "last_snapshot_age=720s;10800;21600 copies=52;59;;0;64 "
       "storage_used=2147483648B;;;0;6442450944",
       {{"storage_cut", "warning", "the space allowed was cut to 6.0 GB from 12.0 GB"}}},
      {"near the copy limit",
       crowded,
       false,
       1,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - the drive holds 61 shadow copies, and Windows keeps at most 64 "
       "| last_snapshot_age=720s;10800;21600 copies=61;59;;0;64 "
       "storage_used=2147483648B;;;0;12884901888",
       {{"near_copy_limit", "warning",
         "the drive holds 61 shadow copies, and Windows keeps at most 64"}}},
      {"lost early",
       lost,
       false,
       1,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - Windows deleted 3 snapshots that were still to be kept" +
           perfOK,
       {{"lost_early", "warning", "Windows deleted 3 snapshots that were still to be kept"}}},
      {"forecast short",
       shortReach,
       false,
       1,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - the space allowed will not hold the snapshots kept at the "
       "drive's rate of change" +
           perfOK,
       {{"forecast_short", "warning",
         "the space allowed will not hold the snapshots kept at the drive's rate of change"}}},
      {"everything deleted at once",
       wiped,
       false,
       1,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - " + wipedText + perfOK,
       {{"all_deleted_at_once", "warning", wipedText}}},
      {"a failure after the clock was set back",
       ahead,
       false,
       1,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - the last attempt failed: create: \"boom\"; the status "
       "record's times lie ahead of this computer's clock | last_snapshot_age=U;10800;21600 "
       "copies=52;59;;0;64 storage_used=2147483648B;;;0;12884901888",
       {{"last_attempt_failed", "warning", "the last attempt failed: create: \"boom\""},
        {"record_ahead_of_clock", "warning",
         "the status record's times lie ahead of this computer's clock"}}},
      {"a minute ahead is the clock's grace",
       withinAMinute,
       false,
       1,
       "ok",
       0,
       "SORVANE SNAPSHOTS OK - last snapshot 0 minutes ago, 52 kept back to 14 days | "
       "last_snapshot_age=0s;10800;21600 copies=52;59;;0;64 "
       "storage_used=2147483648B;;;0;12884901888",
       {}},
      {"text made safe for the line, whole in the JSON",
       unsafe,
       false,
       1,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - the last attempt failed: create: a/b   c \xef\xbf\xbd" + perfOK,
       {{"last_attempt_failed", "warning", "the last attempt failed: " + unsafe.LastError}}},
      {"critical and warning together",
       failed,
       false,
       0,
       "critical",
       2,
       "SORVANE SNAPSHOTS CRITICAL - the hourly task is not installed; the last attempt failed: "
       "create: \"boom\"" +
           perfOK,
       {{"no_task", "critical", "the hourly task is not installed"},
        {"last_attempt_failed", "warning", "the last attempt failed: create: \"boom\""}}},
      {"unknown before warning",
       failed,
       false,
       -1,
       "unknown",
       3,
       "SORVANE SNAPSHOTS UNKNOWN - the hourly task could not be checked: ITaskFolder::GetTask: "
       "error 0x8004131a; the last attempt failed: create: \"boom\"" +
           perfOK,
       {{"task_unknown", "unknown",
         "the hourly task could not be checked: ITaskFolder::GetTask: error 0x8004131a"},
        {"last_attempt_failed", "warning", "the last attempt failed: create: \"boom\""}}},
      {"critical before unknown",
       healthy,
       true,
       0,
       "critical",
       2,
       "SORVANE SNAPSHOTS CRITICAL - the hourly task is not installed; the status cannot be read: "
       "open C:\\ProgramData\\Sorvane Snapshots\\status.txt: Access is denied | "
       "last_snapshot_age=U;10800;21600 copies=U;59;;0;64 storage_used=U;;;0",
       {{"no_task", "critical", "the hourly task is not installed"},
        {"status_unreadable", "unknown",
         "the status cannot be read: open C:\\ProgramData\\Sorvane Snapshots\\status.txt: Access "
         "is denied"}}},
  };
  const HealthLimits limits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithError<Status> loaded;
    loaded.value = c.st;
    if (c.statusUnreadable) {
      loaded.value = Status();
      loaded.error = unreadable;
    }
    const Result<bool> task = c.task < 0 ? Result<bool>(fail(noAnswer)) : Result<bool>(c.task == 1);
    EXPECT_EQ(healthName(assessHealth(now, loaded, task, limits).health), c.health);
    const commands::CheckAnswer answer = checkAnswer(now, {loaded}, task, limits);
    EXPECT_EQ(answer.exitCode, c.exitCode);
    EXPECT_EQ(answer.line, c.line);

    // The JSON object, whole.
    auto quoted = [](const std::string& s) { return jsonQuoted(s); };
    std::string conditions;
    for (const std::string& name : conditionNames()) {
      bool present = false;
      for (const Reason& r : c.reasons) present = present || r.name == name;
      conditions += (conditions.empty() ? "" : ",") + quoted(name) + (present ? ":true" : ":false");
    }
    std::string reasons;
    for (const Reason& r : c.reasons) {
      reasons += (reasons.empty() ? "" : ",") + std::string("{\"name\":") + quoted(r.name) +
                 ",\"level\":" + quoted(r.level) + ",\"text\":" + quoted(r.text) + "}";
    }
    auto time = [](Time t) { return t.isZero() ? std::string("null") : "\"" + t.rfc3339() + "\""; };
    const Status& st = c.st;
    const std::string record =
        c.statusUnreadable
            ? "null"
            : "{\"last_attempt\":" + time(st.LastAttempt) +
                  ",\"last_error\":" + quoted(st.LastError) + ",\"last_ok\":" + time(st.LastOK) +
                  ",\"seconds\":1.5,\"ours\":52,\"total\":" + std::to_string(st.Total) +
                  ",\"oldest\":" + time(st.Oldest) +
                  ",\"used\":2147483648,\"max\":" + std::to_string(st.Max) +
                  ",\"setmax\":12884901888,\"volume\":\"C:\\\\\",\"volume_id\":null" +
                  ",\"lost\":" + std::to_string(st.Lost) + ",\"lost_last\":" + time(st.LostLast) +
                  ",\"lost_all\":" + time(st.LostAll) +
                  (st.ReachHours > 0 ? ",\"reach_hours\":216.0,\"reach_wanted_hours\":336"
                                     : ",\"reach_hours\":null,\"reach_wanted_hours\":null") +
                  ",\"reach_since\":" + time(st.ReachHours > 0 ? st.ReachSince : Time()) + "}";
    // The one drive's health and record, at the top and as its element of drives.
    const std::string health = "\"health\":\"" + c.health + "\",\"conditions\":{" + conditions +
                               "},\"reasons\":[" + reasons + "]";
    const std::string status =
        "\"status_error\":" + (c.statusUnreadable ? quoted(unreadable.message()) : "null") +
        ",\"status_damaged\":[],\"status\":" + record;
    const std::string want =
        "{\"schema\":1,\"program\":\"Sorvane Snapshots\",\"version\":\"0.2.0\",\"time\":\"" +
        now.local().rfc3339() + "\"," + health +
        ",\"limits\":{\"warning_hours\":3,\"critical_hours\":6},\"task\":\"" +
        (c.task < 0    ? "unknown"
         : c.task == 1 ? "registered"
                       : "missing") +
        "\",\"task_error\":" + (c.task < 0 ? quoted(noAnswer.message()) : "null") + "," + status +
        ",\"drives\":[{\"volume\":" + (c.statusUnreadable ? "\"\"" : "\"C:\\\\\"") +
        ",\"volume_id\":null," + health + "," + status + "}]}";
    EXPECT_EQ(statusJson(now, {loaded}, task, limits), want);
  }
}

// Several drives: the worst gives check's status and text, named, and
// status -json's top-level health; of equals, the first. Each drive's
// figures carry its letter, or its GUID's first 8 hex digits.
TEST(Monitor, SeveralDrives) {
  const Time now = fixed(2026, 12, 14, 15, 12);
  const std::string guidVolume = "\\\\?\\Volume{3f1c8d52-5a2b-4c7e-9d10-2b3c4d5e6f70}\\";
  auto [c, d] = testsupport::twoDrives(now, 12 * kMinute, 52, 14 * kDay, 2 * kGiB);
  d.VolumeID = "\\\\?\\Volume{0a1b2c3d-0000-4000-8000-000000000001}\\";
  d.Used = kGiB;
  d.LastOK = now.add(-70 * kMinute);
  Status dFailed = d;
  dFailed.LastAttempt = now.add(-10 * kMinute);
  dFailed.LastError = "create: boom";
  Status dOverdue = d;
  dOverdue.LastOK = dOverdue.LastAttempt = now.add(-7 * kHour);
  Status cFailed = c;
  cFailed.LastAttempt = now.add(-2 * kMinute);
  cFailed.LastError = "create: bang";
  WithError<Status> unreadable;
  unreadable.value.VolumeID = guidVolume;
  unreadable.error = Error("open status-{3f1c8d52}.txt: Access is denied.");

  const std::string cFigures =
      " c_last_snapshot_age=720s;10800;21600 c_copies=52;59;;0;64 "
      "c_storage_used=2147483648B;;;0;12884901888";
  const std::string dFigures =
      " d_last_snapshot_age=4200s;10800;21600 d_copies=52;59;;0;64 "
      "d_storage_used=1073741824B;;;0;12884901888";
  struct Case {
    const char* name;
    std::vector<WithError<Status>> drives;
    size_t worst;
    std::string health;
    int exitCode;
    std::string line;
  } cases[] = {
      {"both healthy",
       {{c, {}}, {d, {}}},
       0,
       "ok",
       0,
       "SORVANE SNAPSHOTS OK - drive C: last snapshot 12 minutes ago, 52 kept back to 14 days; "
       "drive D: last snapshot 70 minutes ago, 52 kept back to 14 days |" +
           cFigures + dFigures},
      {"the second failed",
       {{c, {}}, {dFailed, {}}},
       1,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - drive D: the last attempt failed: create: boom |" + cFigures +
           dFigures},
      {"critical before warning",
       {{cFailed, {}}, {dOverdue, {}}},
       1,
       "critical",
       2,
       "SORVANE SNAPSHOTS CRITICAL - drive D: no snapshot for 7 hours |" + cFigures +
           " d_last_snapshot_age=25200s;10800;21600 d_copies=52;59;;0;64 "
           "d_storage_used=1073741824B;;;0;12884901888"},
      {"of equals the first",
       {{cFailed, {}}, {dFailed, {}}},
       0,
       "warning",
       1,
       "SORVANE SNAPSHOTS WARNING - drive C: the last attempt failed: create: bang |" + cFigures +
           dFigures},
      {"a further record unreadable",
       {{c, {}}, unreadable},
       1,
       "unknown",
       3,
       "SORVANE SNAPSHOTS UNKNOWN - drive " + guidVolume +
           ": the status cannot be read: open status-{3f1c8d52}.txt: Access is denied |" +
           cFigures +
           " v3f1c8d52_last_snapshot_age=U;10800;21600 v3f1c8d52_copies=U;59;;0;64 "
           "v3f1c8d52_storage_used=U;;;0"},
  };
  const HealthLimits limits;
  // The parts of one drive's object: its health, and its record with why it
  // could not be read.
  auto part = [](const std::string& json, const std::string& from, const std::string& to) {
    const size_t begin = json.find(from), end = json.find(to, begin);
    return json.substr(begin, end - begin);
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<HealthReport> health = assessDrives(now, k.drives, true, limits);
    EXPECT_EQ(worstDrive(health), k.worst);
    EXPECT_EQ(healthName(health[k.worst].health), k.health);
    const commands::CheckAnswer answer = checkAnswer(now, k.drives, true, limits);
    EXPECT_EQ(answer.exitCode, k.exitCode);
    EXPECT_EQ(answer.line, k.line);

    // Each drive's object is what it would be alone: the top level has the
    // worst drive's health and the first drive's record.
    std::vector<std::string> healthParts, statusParts;
    for (const auto& loaded : k.drives) {
      const std::string alone = statusJson(now, {loaded}, true, limits);
      healthParts.push_back(part(alone, "\"health\":", ",\"limits\":"));
      statusParts.push_back(part(alone, "\"status_error\":", ",\"drives\":"));
    }
    std::string drives;
    for (size_t i = 0; i < k.drives.size(); ++i) {
      const Status& st = k.drives[i].value;
      drives += (i == 0 ? "{" : ",{") + std::string("\"volume\":") +
                jsonQuoted(st.Volume.empty() ? st.VolumeID : st.Volume) +
                ",\"volume_id\":" + (st.VolumeID.empty() ? "null" : jsonQuoted(st.VolumeID)) + "," +
                healthParts[i] + "," + statusParts[i] + "}";
    }
    EXPECT_EQ(statusJson(now, k.drives, true, limits),
              "{\"schema\":1,\"program\":\"Sorvane Snapshots\",\"version\":\"0.2.0\",\"time\":\"" +
                  now.local().rfc3339() + "\"," + healthParts[k.worst] +
                  ",\"limits\":{\"warning_hours\":3,\"critical_hours\":6},\"task\":\"registered\","
                  "\"task_error\":null," +
                  statusParts[0] + ",\"drives\":[" + drives + "]}");
  }
}

// Whatever the record holds, the object is valid JSON: control characters
// escaped, bytes that are not UTF-8 replaced, never passed on.
TEST(Monitor, TextThatIsNotUtf8GivesValidJson) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"quote \" back\\slash", "\"quote \\\" back\\\\slash\""},
      {"tab\tline\nreturn\r bell\x07 del\x7f", "\"tab\\tline\\nreturn\\r bell\\u0007 del\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff end", "\"bad \xef\xbf\xbd end\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonQuoted(c.in), c.out);
    EXPECT_TRUE(isValidUtf8(jsonQuoted(c.in)));
  }
  Status st;
  st.LastError = "Zugriff verweigert \xfc\xfc";
  st.Volume = "C:\\";
  WithError<Status> loaded;
  loaded.value = st;
  const std::string json = statusJson(Time::now(), {loaded}, true, {});
  EXPECT_TRUE(isValidUtf8(json));
  EXPECT_NE(json.find("\"last_error\":\"Zugriff verweigert \xef\xbf\xbd\xef\xbf\xbd\""),
            std::string::npos)
      << json;
  JsonWriter w;
  w.beginObject().key("a").beginArray().number(int64_t{1}).number(1.0 / 0.0).endArray();
  w.key("b").beginObject().endObject().endObject();
  EXPECT_EQ(w.text(), "{\"a\":[1,null],\"b\":{}}");
}

// What check's line passes on of the record's text: one line, valid UTF-8,
// and no "|" to split off the performance data early.
TEST(Monitor, CheckText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain: Access is denied.", "plain: Access is denied."},
      {"a|b||", "a/b//"},
      {"line\r\nnext\ttab\x01"
       "x\x7f"
       "y",
       "line  next tab x y"},
      {"C1 \xc2\x85 \xc2\x9f, not \xc2\xa0", "C1    , not \xc2\xa0"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad \xff end", "bad \xef\xbf\xbd end"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(commands::checkText(c.in), c.out) << c.in;
}

// A record whose text gives no number or time for a field: the field is
// null, not 0, and named in status_damaged; a huge but valid number is
// written as it is.
class MonitorRecord : public testsupport::TempProgramData {};

TEST_F(MonitorRecord, DamagedFieldsAreNullAndNamed) {
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(platform::writeFile(dataFile("status.txt"),
                                  "last_attempt = 2026-12-14T15:00:02Z\r\n"
                                  "last_error = \r\n"
                                  "last_ok = yesterday\r\n"
                                  "seconds = 1e300\r\n"
                                  "ours = many\r\n"
                                  "total = 99999999999999999999\r\n"
                                  "oldest = 2026-11-30T15:00:03Z\r\n"
                                  "used = -1\r\n"
                                  "max = 12884901888\r\n"
                                  "setmax = 12884901888\r\n"
                                  "volume = C:\\\r\n"
                                  "lost = 2\r\n"
                                  "lost_last = 2026-12-13T15:00:00Z\r\n"
                                  "lost_all = 2026-02-30T00:00:00Z\r\n"
                                  "reach_hours = nan\r\n"
                                  "reach_wanted_hours = 336\r\n"));
  const WithError<Status> loaded = loadStatus();
  ASSERT_FALSE(loaded.error) << loaded.error->message();
  const std::string json = statusJson(fixed(2026, 12, 14, 15, 12), {loaded}, true, {});
  EXPECT_NE(
      json.find(
          ",\"status_error\":null,"
          "\"status_damaged\":[\"last_ok\",\"ours\",\"total\",\"used\",\"lost_all\",\"reach_"
          "hours\"],"
          "\"status\":{\"last_attempt\":\"2026-12-14T15:00:02Z\",\"last_error\":\"\",\"last_ok\":"
          "null,"
          "\"seconds\":1e+300,\"ours\":null,\"total\":null,\"oldest\":\"2026-11-30T15:00:03Z\","
          "\"used\":null,\"max\":12884901888,\"setmax\":12884901888,\"volume\":\"C:\\\\\","
          "\"volume_id\":null,\"lost\":2,\"lost_last\":\"2026-12-13T15:00:00Z\",\"lost_all\":null,"
          "\"reach_hours\":null,\"reach_wanted_hours\":null,\"reach_since\":null},\"drives\":[{"),
      std::string::npos)
      << json;
}

// A further drive whose record cannot be read: its health unknown, and so
// the machine's, while the first drive's record stays at the top.
TEST_F(MonitorRecord, UnreadableFurtherRecordIsUnknown) {
  const std::string guidVolume = "\\\\?\\Volume{3f1c8d52-5a2b-4c7e-9d10-2b3c4d5e6f70}\\";
  ASSERT_TRUE(platform::makeDirs(dataDir()));
  ASSERT_TRUE(platform::writeFile(dataFile("status.txt"),
                                  "last_attempt = 2026-12-14T15:00:02Z\r\n"
                                  "last_error = \r\n"
                                  "last_ok = 2026-12-14T15:00:02Z\r\n"
                                  "volume = C:\\\r\n"
                                  "more_volumes = " +
                                      guidVolume + "\r\n"));
  const std::vector<WithError<Status>> drives = loadDriveStatuses();
  ASSERT_EQ(drives.size(), 2u);
  const std::string json = statusJson(fixed(2026, 12, 14, 15, 12), drives, true, {});
  const std::string volume = jsonQuoted(guidVolume);
  EXPECT_TRUE(json.find("\"time\":") < json.find(",\"health\":\"unknown\",")) << json;
  EXPECT_NE(json.find(",\"status_error\":null,"), std::string::npos) << json;
  EXPECT_NE(json.find(",\"drives\":[{\"volume\":\"C:\\\\\",\"volume_id\":null,\"health\":\"ok\","),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("},{\"volume\":" + volume + ",\"volume_id\":" + volume +
                      ",\"health\":\"unknown\","),
            std::string::npos)
      << json;
}

TEST(Monitor, CheckOptions) {
  struct Case {
    std::vector<std::string> args;
    int64_t warning, critical;  // 0: refused
  } cases[] = {
      {{}, 3, 6},
      {{"-warning-hours", "2", "-critical-hours", "12"}, 2, 12},
      {{"-critical-hours=24"}, 3, 24},
      {{"-warning-hours", "8"}, 0, 0},  // later than the critical 6
      {{"-warning-hours", "0"}, 0, 0},
      {{"-warning-hours", "two"}, 0, 0},
      {{"-warning-hours"}, 0, 0},
      {{"-verbose"}, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = parseHealthLimits(c.args);
    EXPECT_EQ(r.has_value(), c.warning > 0);
    if (r) {
      EXPECT_EQ(r->warningHours, c.warning);
      EXPECT_EQ(r->criticalHours, c.critical);
    }
  }
}

}  // namespace
