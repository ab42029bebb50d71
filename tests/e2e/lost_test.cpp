// Own snapshots that Windows deletes while the retention rule still keeps
// them, end to end: runs over a simulated history whose copies vanish, either
// taken by the simulated machine itself (its storage is full, or the drive
// holds 64 copies) or left out of machine.txt between runs. The log line
// checked here is the text of event 203 (events_test.cpp checks the event).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/copy_hold.h"
#include "core/format.h"
#include "core/text.h"
#include "e2e/e2e_support.h"
#include "platform/system.h"
#include "state.h"
#include "test_support.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using e2e::contains;
using e2e::guid;
using e2e::lines;
using e2e::Outcome;

namespace {

constexpr uint64_t kCopySize = uint64_t{256} << 20;  // the simulation's default
constexpr uint64_t kSmallMax = 10 * kCopySize;       // 2.5 GB
constexpr uint64_t kLargeMax = uint64_t{50} << 30;

const std::string kMoreSpace =
    " Allow more space (Max Usage under System Protection, or maxspace in settings.txt and "
    "install again), or keep fewer days.";
const std::string kFewer =
    " Keep fewer hours or days (install again with -keep-hours or -keep-days): the drive's other "
    "shadow copies count towards the 64 as well.";
const std::string kUnknown =
    " Windows deletes them itself when the drive runs low on free space, and Disk Cleanup or "
    "another tool can delete them: the System log in Event Viewer may tell which (events from the "
    "source volsnap).";

// One shadow copy of the history: made `age` ago, by the program or not, and
// still listed by Windows or already gone.
struct Copy {
  std::string id;
  int64_t age;
  bool own = true;
  bool listed = true;
};

class LostSnapshots : public e2e::Installed {
 protected:
  void SetUp() override {
    e2e::Installed::SetUp();
    for (const auto& l : lines(read(simDir() + "/machine.txt")))
      if (l.starts_with("Win32_ShadowCopy\t")) installedCopy_ = l;
    ASSERT_FALSE(installedCopy_.empty());
    firstID_ = recordedIDs()[0];
    installedStatus_ = read(dataDir() + "/status.txt");
    now_ = Time::now().truncate(kSecond);
  }

  // The machine holds the install's copy and `copies`, with `used` of `max`
  // bytes of shadow storage; snapshots.txt names the own ones, oldest first,
  // then the install's. lost.txt and status.txt start as after install.
  void history(std::vector<Copy> copies, uint64_t used, uint64_t max) {
    std::sort(copies.begin(), copies.end(),
              [](const Copy& a, const Copy& b) { return a.age > b.age; });
    std::string doubled;
    for (char ch : e2e::kVolumeC) doubled += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    std::string ref = "Win32_Volume.DeviceID=\"" + doubled + "\"";
    std::vector<std::string> machine = {
        "Win32_ShadowStorage\tVolume=" + ref + "\tDiffVolume=" + ref +
            "\tUsedSpace=" + std::to_string(used) + "\tAllocatedSpace=" + std::to_string(used) +
            "\tMaxSpace=" + std::to_string(max),
    };
    std::string ids;
    for (const Copy& c : copies) {
      if (c.listed) machine.push_back(shadowLine(c.id, created(c)));
      if (c.own) ids += c.id + "\r\n";
    }
    machine.push_back(installedCopy_);
    writeMachine(machine);
    write(dataDir() + "/snapshots.txt", ids + firstID_ + "\r\n");
    write(dataDir() + "/status.txt", installedStatus_);
    if (exists(dataDir() + "/lost.txt")) remove(dataDir() + "/lost.txt");
  }

  Time created(const Copy& c) const { return now_.add(-c.age); }

  // The log lines of one run.
  std::vector<std::string> runLogged() {
    size_t before = logLines().size();
    Outcome r = run({"run"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> all = logLines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  std::string lostValue(const std::string& key) const {
    for (const auto& l : lines(read(dataDir() + "/lost.txt")))
      if (l.starts_with(key + " = ")) return l.substr(key.size() + 3);
    return "<absent>";
  }

  std::string installedCopy_, firstID_, installedStatus_;
  Time now_;  // the history's present: its copies were made so long before it
};

std::string stamp(Time t) {
  return stampText(t.local());
}

TEST_F(LostSnapshots, RunsOverAVanishingHistory) {
  struct Case {
    std::string name;
    std::vector<Copy> copies;
    uint64_t used, max;
    int64_t lost;          // counted by the run
    std::string text;      // its log line, when it counts some
    int oldestAfter = -1;  // the oldest own copy left, for the text
  };
  const int64_t d = kDay, h = kHour;
  std::vector<Copy> crowded = {
      {guid(1), 6 * d}, {guid(2), 5 * d}, {guid(3), 4 * d}, {guid(4), 3 * d}, {guid(5), 2 * d}};
  for (int i = 0; i < 58; ++i) crowded.push_back({guid(100 + i), (i + 1) * h, false});
  std::vector<Case> cases = {
      // The full storage makes room for the new copy: the oldest goes.
      {"space full, history shorter than the reach",
       {{guid(1), 5 * d}, {guid(2), 4 * d}, {guid(3), 3 * d}, {guid(4), 2 * d}},
       kSmallMax,
       kSmallMax,
       1,
       "Windows deleted 1 snapshot of drive C:\\ that was still to be kept, because the space "
       "allowed (2.5 GB) was full: the snapshots left now reach back only to %s." +
           kMoreSpace,
       1},
      {"the two oldest gone from the listing",
       {{guid(1), 6 * d, true, false},
        {guid(2), 5 * d, true, false},
        {guid(3), 3 * d},
        {guid(4), 2 * d}},
       kCopySize,
       kLargeMax,
       2,
       "Windows or someone else deleted 2 snapshots of drive C:\\ that were still to be kept: the "
       "snapshots left now reach back only to %s. The space allowed is 50.0 GB." +
           kUnknown,
       2},
      {"64 copies on the drive", crowded, kCopySize, kLargeMax, 1,
       "Windows deleted 1 snapshot of drive C:\\ that was still to be kept, because the drive "
       "holds 64 snapshots and Windows keeps at most 64: the snapshots left now reach back only "
       "to %s. The space allowed is 50.0 GB." +
           kFewer,
       1},
      // Past the horizon the rule would have pruned it anyway: no alarm.
      {"space full, history reaching the horizon",
       {{guid(1), 14 * d + 2 * h}, {guid(2), 13 * d + 5 * h}, {guid(3), 6 * d}, {guid(4), 2 * d}},
       kSmallMax,
       kSmallMax,
       0,
       ""},
      {"a foreign copy goes",
       {{guid(9), 20 * d, false}, {guid(1), 5 * d}, {guid(2), 3 * d}},
       kSmallMax,
       kSmallMax,
       0,
       ""},
      {"a foreign copy gone from the listing",
       {{guid(9), 20 * d, false, false}, {guid(1), 5 * d}, {guid(2), 3 * d}},
       kCopySize,
       kLargeMax,
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    history(c.copies, c.used, c.max);
    std::vector<std::string> logged = runLogged();
    std::vector<std::string> said;
    for (const auto& l : logged)
      if (contains(l, "still to be kept")) said.push_back(l);
    if (c.lost == 0) {
      EXPECT_TRUE(said.empty()) << testing::PrintToString(said);
      EXPECT_FALSE(exists(dataDir() + "/lost.txt"));
      EXPECT_EQ(statusValue("lost"), "<absent>");
      EXPECT_EQ(statusValue("lost_last"), "<absent>");
      continue;
    }
    const std::string oldest = stamp(created(c.copies[static_cast<size_t>(c.oldestAfter)]));
    EXPECT_EQ(said, std::vector<std::string>{format(c.text, oldest)});
    EXPECT_EQ(lostValue("lost"), std::to_string(c.lost));
    EXPECT_EQ(statusValue("lost"), std::to_string(c.lost));
    EXPECT_EQ(statusValue("lost_last"), lostValue("lost_last"));
    auto found = Time::parseRFC3339(statusValue("lost_last"));
    ASSERT_TRUE(found.has_value());
    EXPECT_GE(*found, now_);
    EXPECT_LE(*found, Time::now());
    // Between last_ok and max, in byte order; the eleven keys and the volume
    // stay, and each history, over a day old, gives the three of the forecast.
    auto status = lines(read(dataDir() + "/status.txt"));
    ASSERT_EQ(status.size(), 17u);
    EXPECT_TRUE(status[2].starts_with("last_ok = "));
    EXPECT_EQ(status[3], "lost = " + std::to_string(c.lost));
    EXPECT_TRUE(status[4].starts_with("lost_last = "));
    EXPECT_TRUE(status[5].starts_with("max = "));
  }
}

// Every copy the previous run saw gone at once, the program's own and every
// other one: that cause is named instead of the space, with its own event.
// One copy left, or a first run that saw only one, is an ordinary loss.
TEST_F(LostSnapshots, EverythingDeletedAtOnceIsToldApart) {
  const std::string kAll =
      "All snapshots of drive C: were deleted at once, together with every other shadow copy of "
      "the drive. 3 of them were the program's own, still to be kept. Look first in the System "
      "log in Event Viewer, for events from the source volsnap: Windows drops all copies itself "
      "when their storage cannot grow in time. Other usual causes are an administrator deleting "
      "them (vssadmin, wmic or PowerShell), Disk Cleanup, System Protection turned off, or a "
      "Windows feature update. If none of these happened here, have this computer checked: "
      "malicious programs delete shadow copies before they encrypt files.";
  struct Case {
    const char* name;
    bool foreignListed;
    int previousTotal;
    bool ownEarlierCopies;
    std::string said;  // the start of the one loss line
  } cases[] = {
      {"every copy gone", false, 4, true, kAll},
      {"a foreign copy left", true, 4, true, "Windows or someone else deleted 3 snapshots"},
      {"a first run that saw one copy", false, 1, false,
       "Windows or someone else deleted 1 snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Copy> copies = {{guid(9), 1 * kDay, false, c.foreignListed}};
    if (c.ownEarlierCopies) {
      copies.push_back({guid(1), 3 * kDay, true, false});
      copies.push_back({guid(2), 2 * kDay, true, false});
    }
    history(copies, kCopySize, kLargeMax);
    // The install's copy is gone too, and the previous run saw them all.
    std::string machine = read(simDir() + "/machine.txt");
    machine.replace(machine.find(installedCopy_), installedCopy_.size() + 1, "");
    write(simDir() + "/machine.txt", machine);
    std::string previous = installedStatus_;
    previous.replace(previous.find("total = 1"), 9, "total = " + std::to_string(c.previousTotal));
    write(dataDir() + "/status.txt", previous);

    std::vector<std::string> said;
    for (const auto& l : runLogged()) {
      if (contains(l, "still to be kept")) said.push_back(l);
    }
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
    EXPECT_TRUE(said[0].starts_with(c.said)) << said[0];
    const bool all = c.said == kAll;
    EXPECT_EQ(said[0] == kAll, all);
    EXPECT_EQ(lostValue("lost_all") != "<absent>", all);
    EXPECT_EQ(statusValue("lost_all") != "<absent>", all);
    if (all) {
      EXPECT_EQ(statusValue("lost_all"), statusValue("lost_last"));
      EXPECT_EQ(statusValue("lost"), "3");
      if (!e2e::kWine) {
        EXPECT_TRUE(contains(read(simDir() + "/events.txt"), "\tWarning\t205\t" + kAll + "\r\n"));
      }
      // Install, which builds its record afresh within the 7 days, tells it
      // apart too.
      const std::string lost = statusValue("lost"), last = statusValue("lost_last");
      Outcome installed = run({"install"});
      ASSERT_EQ(installed.exitCode, 0) << installed.err;
      EXPECT_EQ(statusValue("lost"), lost);
      EXPECT_EQ(statusValue("lost_last"), last);
      EXPECT_EQ(statusValue("lost_all"), last);
      EXPECT_TRUE(contains(installed.out, "All snapshots of drive C: were deleted at once"))
          << installed.out;
      EXPECT_FALSE(contains(installed.out, "still to be kept")) << installed.out;
    }
  }
}

// At the drive's rate of change the space allowed holds fewer days than the
// 14 kept: the run records the forecast, and warns when it first falls short,
// then not again that day; once it is good again, the next shortfall warns.
TEST_F(LostSnapshots, TheForecastWarnsAtMostOnceADay) {
  const uint64_t used = uint64_t{30} << 30;  // of 50 GB in 6 days: about 10 days
  auto forecastLines = [this] {
    std::vector<std::string> out;
    for (const auto& l : runLogged()) {
      if (l.starts_with("At the rate this drive has changed")) out.push_back(l);
    }
    return out;
  };
  history({{guid(1), 6 * kDay}}, used, kLargeMax);
  std::vector<std::string> first = forecastLines();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(contains(first[0],
                       "over the last 6 days, the space allowed (50.0 GB) holds about "
                       "10 days of snapshots, fewer than the 14 days kept"))
      << first[0];
  EXPECT_EQ(statusValue("reach_wanted_hours"), "336");
  EXPECT_TRUE(statusValue("reach_hours").starts_with("238.")) << statusValue("reach_hours");
  if (!e2e::kWine) {
    EXPECT_TRUE(contains(read(simDir() + "/events.txt"), "\tWarning\t204\t" + first[0]));
  }
  EXPECT_TRUE(forecastLines().empty());  // the same day
  // Hourly runs later that day stay quiet; the first run a day after the
  // warning warns again, once.
  auto warnedAgo = [this](int64_t ago) {
    write(dataDir() + "/forecast.txt",
          "warned = " + Time::now().add(-ago).local().rfc3339() + "\r\n");
  };
  warnedAgo(23 * kHour);
  EXPECT_TRUE(forecastLines().empty());
  warnedAgo(kDay + kMinute);
  EXPECT_EQ(forecastLines().size(), 1u);
  EXPECT_TRUE(forecastLines().empty());
  if (!e2e::kWine) {
    const std::string events = read(simDir() + "/events.txt");
    size_t warnings = 0;
    for (size_t at = events.find("\tWarning\t204\t"); at != std::string::npos;
         at = events.find("\tWarning\t204\t", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, 2u);
  }

  history({{guid(1), 6 * kDay}}, kCopySize, kLargeMax);  // the forecast is good again
  EXPECT_TRUE(forecastLines().empty());
  EXPECT_EQ(lines(read(dataDir() + "/forecast.txt")), std::vector<std::string>{});
  history({{guid(1), 6 * kDay}}, used, kLargeMax);
  EXPECT_EQ(forecastLines().size(), 1u);

  // Under a day of history there is no forecast at all.
  history({{guid(1), 23 * kHour}}, used, kLargeMax);
  runLogged();
  EXPECT_EQ(statusValue("reach_hours"), "<absent>");
}

// What the program deleted itself never counts: not in the run that prunes
// it, nor in the next, even while the history is young.
TEST_F(LostSnapshots, WhatTheRunDeletesItselfIsNoLoss) {
  // Two copies of one local day three days back: the rule keeps only the later.
  Time day = Time::now().add(-3 * kDay).local();
  CivilTime c = day.civil();
  c.hour = 10, c.minute = 0, c.second = 0, c.nanos = 0;
  const Time ten = *Time::fromCivil(c, day.offset());
  history({{guid(1), now_ - ten}, {guid(2), now_ - ten.add(kHour)}, {guid(3), 20 * kDay}},
          kCopySize, kLargeMax);
  std::vector<std::string> first = runLogged();
  std::vector<std::string> pruned;
  for (const auto& l : first)
    if (l.starts_with("pruned ")) pruned.push_back(l.substr(7, 38));
  EXPECT_EQ(pruned, (std::vector<std::string>{guid(1), guid(3)}));
  std::vector<std::string> second = runLogged();
  for (const auto& l : first) EXPECT_FALSE(contains(l, "still to be kept")) << l;
  for (const auto& l : second) EXPECT_FALSE(contains(l, "still to be kept")) << l;
  EXPECT_FALSE(exists(dataDir() + "/lost.txt"));
  EXPECT_EQ(statusValue("lost"), "<absent>");
}

// A run whose pruning failed may have deleted copies and then not struck
// them from snapshots.txt: the next run does not take them for a loss.
TEST_F(LostSnapshots, AfterAnUnfinishedPruningNothingCounts) {
  history({{guid(1), 5 * kDay, true, false}, {guid(2), 3 * kDay}}, kCopySize, kLargeMax);
  std::string status = read(dataDir() + "/status.txt");
  size_t at = status.find("last_error = ");
  ASSERT_NE(at, std::string::npos);
  status.insert(at + 13, "prune: could not replace snapshots.txt");
  write(dataDir() + "/status.txt", status);
  for (const auto& l : runLogged()) EXPECT_FALSE(contains(l, "still to be kept")) << l;
  EXPECT_FALSE(exists(dataDir() + "/lost.txt"));
  auto ids = recordedIDs();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), guid(1)), 0) << "dropped all the same";
}

// The tally adds up and stays in status.txt for 7 days after the last loss,
// through failed runs; older, it leaves the record and starts again.
TEST_F(LostSnapshots, TheKeysGoSevenDaysAfterTheLastLoss) {
  history({{guid(1), 6 * kDay, true, false}, {guid(2), 5 * kDay, true, false}, {guid(3), 2 * kDay}},
          kCopySize, kLargeMax);
  runLogged();
  ASSERT_EQ(statusValue("lost"), "2");
  const std::string first = statusValue("lost_last");

  // A run without a new loss, then a failed one: both keep the keys.
  runLogged();
  EXPECT_EQ(statusValue("lost"), "2");
  EXPECT_EQ(statusValue("lost_last"), first);
  std::string machine = read(simDir() + "/machine.txt");
  write(simDir() + "/machine.txt", machine + "Fail\tCall=ConnectServer\n");
  EXPECT_EQ(run({"run"}).exitCode, 1);
  EXPECT_TRUE(statusValue("last_error").starts_with("ConnectServer: "));
  EXPECT_EQ(statusValue("lost"), "2");
  EXPECT_EQ(statusValue("lost_last"), first);
  write(simDir() + "/machine.txt", machine);
  // So does install, which builds its record afresh.
  Outcome installed = run({"install"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(statusValue("lost"), "2");
  EXPECT_EQ(statusValue("lost_last"), first);

  // A new loss adds to the tally.
  write(dataDir() + "/snapshots.txt", guid(4) + "\r\n" + read(dataDir() + "/snapshots.txt"));
  runLogged();
  EXPECT_EQ(statusValue("lost"), "3");
  EXPECT_EQ(lostValue("lost"), "3");

  struct Case {
    int64_t ago;
    bool kept;
  } cases[] = {{6 * kDay, true}, {7 * kDay + kMinute, false}};
  for (const auto& c : cases) {
    const std::string last = Time::now().add(-c.ago).local().rfc3339();
    const std::string tally = "lost = 3\r\nlost_last = " + last + "\r\n";
    write(dataDir() + "/lost.txt", tally);
    runLogged();
    EXPECT_EQ(statusValue("lost"), c.kept ? "3" : "<absent>") << c.ago;
    EXPECT_EQ(statusValue("lost_last"), c.kept ? last : "<absent>") << c.ago;
    EXPECT_EQ(read(dataDir() + "/lost.txt"), tally) << "left as it was";
  }
  // Counting starts again after an old tally.
  write(dataDir() + "/snapshots.txt", guid(5) + "\r\n" + read(dataDir() + "/snapshots.txt"));
  runLogged();
  EXPECT_EQ(statusValue("lost"), "1");
  EXPECT_EQ(lostValue("lost"), "1");
}

// Points this process's ProgramData at a folder while it lives, so that the
// test itself holds copies as a restore of the program there would.
class ProgramDataAt {
 public:
  explicit ProgramDataAt(const std::string& root) : saved_(platform::getEnv("ProgramData")) {
    testsupport::setEnv("ProgramData", root.c_str());
  }
  ~ProgramDataAt() { testsupport::setEnv("ProgramData", saved_ ? saved_->c_str() : nullptr); }

 private:
  std::optional<std::string> saved_;
};

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

#ifndef _WIN32
// A restore killed outright while it holds a copy: a child of this process
// that takes the hold, says so through a pipe, and waits to be killed. It is
// killed when the test leaves it, however the test ends.
class ChildHold {
 public:
  ChildHold() = default;
  ChildHold(const ChildHold&) = delete;
  ChildHold& operator=(const ChildHold&) = delete;
  ~ChildHold() { kill(); }

  // Whether the child holds `id`.
  bool start(const std::string& id) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      Result<commands::CopyHold> hold = commands::holdCopy(id);
      const char held = hold && hold->held() ? '1' : '0';
      (void)!::write(ready[1], &held, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = '0';
    if (pid_ < 0 || ::read(ready[0], &held, 1) != 1) held = '0';
    ::close(ready[0]);
    return held == '1';
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};
#endif

// A copy that a restore holds is not deleted by the hourly run: the run
// leaves it, listed and recorded as the program's, says why, and neither
// fails nor counts a loss. Once the hold ends the next run prunes it, and its
// hold file goes. Two restores hold it at once; natively the hold also ends
// with a restore killed outright (SIGKILL). Under Wine, which has no fork,
// only the end of a hold by closing its handle is shown.
TEST_F(LostSnapshots, ACopyARestoreHoldsIsLeftForALaterRun) {
  const ProgramDataAt here(root_);
  struct Case {
    const char* name;
    bool killed;
  };
  std::vector<Case> cases = {{"two restores hold it, then let go", false}};
  if (!e2e::kWine) cases.push_back({"the restore holding it is killed", true});
  const std::string holdFile = dataDir() + "/" + holdFileName(guid(1));
  const std::string left = "left " + guid(1) + " for a later run: a restore is reading it";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    history({{guid(1), 20 * kDay}}, kCopySize, kLargeMax);
    std::vector<commands::CopyHold> holds;
#ifndef _WIN32
    ChildHold child;
#endif
    if (c.killed) {
#ifndef _WIN32
      ASSERT_TRUE(child.start(guid(1)));
#endif
    } else {
      for (int i = 0; i < 2; ++i) {
        Result<commands::CopyHold> hold = commands::holdCopy(guid(1));
        ASSERT_TRUE(hold) << hold.error().message();
        ASSERT_TRUE(hold->held());
        holds.push_back(std::move(*hold));
      }
    }

    // Private like the data folder's other files. Natively a file loosened
    // meanwhile is given back by the next command's check of the folder.
#ifdef _WIN32
    const std::wstring sddl = testsupport::sddlOf(holdFile);
    if (sddl.starts_with(L"O:BA")) {
      EXPECT_EQ(sddl, L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
    }
#else
    auto expectPrivate = [&] {
      struct stat st {};
      ASSERT_EQ(::stat(holdFile.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, 0u);
    };
    expectPrivate();
    ASSERT_EQ(::chmod(holdFile.c_str(), 0644), 0);
#endif

    std::vector<std::string> first = runLogged();
#ifndef _WIN32
    expectPrivate();
#endif
    EXPECT_EQ(std::count(first.begin(), first.end(), left), 1) << testing::PrintToString(first);
    for (const auto& l : first) {
      EXPECT_FALSE(l.starts_with("pruned " + guid(1))) << l;
      EXPECT_FALSE(contains(l, "still to be kept")) << l;
    }
    EXPECT_TRUE(has(shadowIDs(), guid(1)));
    EXPECT_TRUE(has(recordedIDs(), guid(1)));
    EXPECT_EQ(statusValue("last_error"), "");
    EXPECT_EQ(statusValue("lost"), "<absent>");
    EXPECT_TRUE(exists(holdFile));

    if (c.killed) {
#ifndef _WIN32
      child.kill();
      EXPECT_TRUE(exists(holdFile)) << "a killed restore leaves its file, not its lock";
#endif
    } else {
      holds.pop_back();
      EXPECT_TRUE(exists(holdFile)) << "still held by the other";
      holds.clear();
      EXPECT_FALSE(exists(holdFile)) << "the last holder removes it";
    }

    std::vector<std::string> second = runLogged();
    EXPECT_EQ(
        std::count_if(second.begin(), second.end(),
                      [&](const std::string& l) { return l.starts_with("pruned " + guid(1)); }),
        1)
        << testing::PrintToString(second);
    EXPECT_FALSE(has(second, left));
    EXPECT_FALSE(has(shadowIDs(), guid(1)));
    EXPECT_FALSE(has(recordedIDs(), guid(1)));
    EXPECT_FALSE(exists(holdFile));
    EXPECT_EQ(statusValue("lost"), "<absent>");
  }
}

// A restore that begins while the run deletes its copy waits for that
// deletion to end; the run removed the hold file meanwhile, and the restore
// holds the copy on a file made afresh, which the next run respects. Where
// nothing is installed a restore holds nothing, and needs nothing.
TEST_F(LostSnapshots, ARestoreWaitsOutTheRunsDeletion) {
  const ProgramDataAt here(root_);
  history({{guid(1), 20 * kDay}}, kCopySize, kLargeMax);
  const std::string holdFile = dataDir() + "/" + holdFileName(guid(1));
  Result<commands::CopyHold> deleting = commands::holdCopyToDelete(guid(1));
  ASSERT_TRUE(deleting) << deleting.error().message();
  ASSERT_TRUE(deleting->held());
  Result<commands::CopyHold> second = commands::holdCopyToDelete(guid(1));
  ASSERT_FALSE(second);
  EXPECT_TRUE(isBusy(second.error())) << second.error().message();

  std::atomic<int> pauses{0};
  std::optional<Result<commands::CopyHold>> restoring;
  std::thread restore([&] {
    restoring = commands::holdCopy(guid(1), [&](std::chrono::milliseconds d) {
      ++pauses;
      std::this_thread::sleep_for(d);
    });
  });
  for (int i = 0; i < 500 && pauses < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(pauses.load(), 2) << "the restore waits";
  *deleting = commands::CopyHold();  // the deletion ends, and its hold file goes
  restore.join();
  ASSERT_TRUE(restoring.has_value());
  ASSERT_TRUE(*restoring) << restoring->error().message();
  EXPECT_TRUE((*restoring)->held());
  EXPECT_TRUE(exists(holdFile));

  const std::string left = "left " + guid(1) + " for a later run: a restore is reading it";
  EXPECT_TRUE(has(runLogged(), left));
  EXPECT_TRUE(has(shadowIDs(), guid(1)));
  restoring.reset();

  const ProgramDataAt nowhere(root_ + "/none");
  Result<commands::CopyHold> none = commands::holdCopy(guid(1));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->held());
}

}  // namespace
