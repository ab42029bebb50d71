// End-to-end tests of the built program that both builds run: one process per
// command on the simulated machine (machine.txt), checking exit code, both
// output streams and the files left. Natively the stand-in schtasks.exe and
// icacls.exe serve the program; under Wine the real sorvane-snapshots.exe runs
// with Wine's own tools, which take no Fail lines: those rows are native only.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/text.h"
#include "e2e/e2e_support.h"
#include "platform/fs.h"
#include "platform/program.h"
#include "test_support.h"
#include "window.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using e2e::guid;
using e2e::kVolumeC;
using e2e::lines;
using e2e::Outcome;

namespace {

const std::string kUsageDefaults =
    "Usage of install:\n"
    "  -keep-days int\n    \tthen one a day for this many days (default 14)\n"
    "  -keep-hours int\n    \tkeep every snapshot this many hours (default 36)\n"
    "  -volume string\n    \tdrive to protect, like C:\\ (repeat it, or give a list like C:;D:, to "
    "protect several) (default \"C:\\\\\")\n";

using e2e::contains;

// The Command of the registered task, as the stand-in keeps it. Wine's Task
// Scheduler stores the action without its Command (an empty <Exec/>), so
// under Wine the tests see only the copy that install made.
std::string commandOf(const std::string& definition) {
  size_t start = definition.find("<Command>");
  size_t end = definition.find("</Command>");
  if (start == std::string::npos || end == std::string::npos) return "<no Command>";
  return definition.substr(start + 9, end - start - 9);
}

// A copy of the program at `path` that can be started.
void copyProgram(const std::string& from, const std::string& path) {
  ASSERT_TRUE(platform::writeFreshFile(path, *platform::readFile(from), true)) << path;
}

// Whether `path` is a copy moved aside in `dir` under a name of its own:
// "<dir>/<program name>.<16 hex digits>.old".
bool isAsideCopy(const std::string& path, const std::string& dir) {
  const std::string start =
      dir + platform::pathSeparator() + platform::installedProgramName() + ".";
  return path.size() == start.size() + 20 && path.starts_with(start) && path.ends_with(".old");
}

// A file held open for its identity alone, sharing everything: tells whether a
// path still names that very file later.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) {
#ifdef _WIN32
    h_ = CreateFileW(testsupport::wide(path).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     0, nullptr);
#else
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
#ifdef _WIN32
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  bool isAt(const std::string& path) const {
#ifdef _WIN32
    HeldFile other(path);
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    return GetFileInformationByHandle(h_, &a) && GetFileInformationByHandle(other.h_, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
#else
    struct stat a {
    }, b{};
    return ::fstat(fd_, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

using Dispatch = e2e::Machine;
using Install = e2e::Machine;
using HourlyRun = e2e::Installed;
using Uninstall = e2e::Installed;

TEST_F(Dispatch, VersionAndUnknownWords) {
  Outcome v = run({"VERSION", "extra"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "Sorvane Snapshots 0.2.0\n");
  EXPECT_EQ(v.err, "");

  struct Case {
    std::string word, shown;
  } cases[] = {{"", "\"\""},
               {"-version", "\"-version\""},
               {"--help", "\"--help\""},
               {"Bogus\t", "\"bogus\\t\""}};
  for (const auto& c : cases) {
    Outcome r = run({c.word});
    EXPECT_EQ(r.exitCode, 2) << c.word;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown command " + c.shown +
                         "; use run, install, uninstall, status, check, list, versions, restore, "
                         "changes, find or "
                         "version\n");
  }
}

TEST_F(Dispatch, StatusWithoutDataDirectory) {
  Outcome r = run({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: no status yet: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(Install, FreshMachine) {
  writeMachine({});
  Outcome r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");

  auto ids = recordedIDs();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(shadowIDs(), ids);
  EXPECT_EQ(read(dataDir() + "/settings.txt"),
            "# Sorvane Snapshots. Run \"sorvane-snapshots install\" again after editing.\r\n"
            "keepdays = 14\r\nkeephours = 36\r\nmaxspace = 53687091200\r\nvolume = C:\\\r\n");
  EXPECT_TRUE(contains(read(dataDir() + "/drives.txt"), "\r\nvolume_id = " + kVolumeC + "\r\n"));
  // Each copy is kept with the volume it was made of: the first drive's in
  // the list 0.1.1 reads, one ID a line, their volumes beside it.
  EXPECT_EQ(read(dataDir() + "/snapshots.txt"), ids[0] + "\r\n");
  EXPECT_EQ(read(dataDir() + "/snapshots-volumes.txt"), ids[0] + "\t" + kVolumeC + "\r\n");
  EXPECT_TRUE(contains(read(dataDir() + "/format.txt"), "\r\nformat = 2\r\n"));

  auto log = logLines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].starts_with("created " + ids[0] + " on C:\\ in ")) << log[0];
  EXPECT_EQ(log[1], "shadow storage on C:\\ capped at 50.0 GB");
  EXPECT_TRUE(log[2].starts_with(
      "installed Sorvane Snapshots 0.2.0, task \"Sorvane Snapshots\": hourly from "))
      << log[2];
  EXPECT_TRUE(log[2].ends_with(":00, keep 36 h + 14 daily")) << log[2];

  // The console shows the log lines, then the report of status.
  EXPECT_TRUE(
      contains(r.out, "\nSorvane Snapshots 0.2.0\n\nA snapshot of drive C: is taken every hour"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Snapshots kept:\t1\nSpace used:\t0.2 GB of 50.0 GB allowed\n"));
  EXPECT_FALSE(contains(r.out, "NOT installed"));

  // Status: all eleven keys, and the volume.
  auto status = lines(read(dataDir() + "/status.txt"));
  ASSERT_EQ(status.size(), 12u);
  EXPECT_EQ(status.back(), "volume_id = " + kVolumeC);
  EXPECT_EQ(status[3], "max = 53687091200");
  EXPECT_EQ(status[5], "ours = 1");

  // The task starts the installed copy, in the program folder.
  EXPECT_EQ(read(installedProgram()), read(program_));
  EXPECT_TRUE(taskRegistered());
  if (!e2e::kWine) {
    EXPECT_EQ(commandOf(taskDefinition()), installedProgram());
  }
  EXPECT_FALSE(exists(dataDir() + "/" + platform::installedProgramName()));
}

// Earlier versions put the copy that the task starts into the data directory,
// where anyone may create the folder while it is missing. The task moves to
// the program folder and the old copy goes: at once, or at the next restart
// when it is the copy running the install.
TEST_F(Install, OverAnEarlierCopyInTheDataDirectory) {
  writeMachine({});
  makeDir(dataDir());
  const std::string earlier =
      dataDir() + platform::pathSeparator() + platform::installedProgramName();
  for (bool fromEarlier : {false, true}) {
    SCOPED_TRACE(fromEarlier ? "run from the earlier copy" : "run from elsewhere");
    copyProgram(program_, earlier);
    Outcome r = fromEarlier ? runCopy(earlier, {"install"}) : run({"install"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (!e2e::kWine) {
      EXPECT_EQ(commandOf(taskDefinition()), installedProgram());
    }
    EXPECT_EQ(read(installedProgram()), read(program_));
    auto log = logLines();
    auto said = std::find_if(log.begin(), log.end(),
                             [](const std::string& l) { return contains(l, "earlier copy"); });
    ASSERT_NE(said, log.end());
    if (fromEarlier) {
      EXPECT_EQ(*said, "the earlier copy " + earlier + " will be removed at the next restart");
      EXPECT_TRUE(exists(earlier));
      EXPECT_EQ(pendingDeletes(), std::vector<std::string>{earlier});
    } else {
      EXPECT_EQ(*said, "removed the earlier copy " + earlier);
      EXPECT_FALSE(exists(earlier));
      EXPECT_TRUE(pendingDeletes().empty());
    }
    remove(dataDir() + "/log.txt");
  }
}

// Copies moved aside by earlier installs and uninstalls ("*.old") go with the
// next install, where they can; one that cannot go yet (still running, or
// held open: Windows only) stays, and the log says so.
TEST_F(Install, RemovesLeftoverCopiesThatCanGo) {
  writeMachine({});
  ASSERT_EQ(run({"install"}).exitCode, 0);
  const std::string start =
      programDir() + platform::pathSeparator() + platform::installedProgramName();
  const std::vector<std::string> leftovers = {start + ".0123456789abcdef.old", start + ".old"};
  for (const auto& path : leftovers) write(path, "an old copy");
  write(programDir() + "/notes.old.txt", "not a copy");
#ifdef _WIN32
  const std::string held = start + ".fedcba9876543210.old";
  write(held, "a running copy");
  HANDLE h = CreateFileW(testsupport::wide(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
#endif
  Outcome r = run({"install"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const auto& path : leftovers) EXPECT_FALSE(exists(path)) << path;
  EXPECT_EQ(read(programDir() + "/notes.old.txt"), "not a copy");
  EXPECT_TRUE(read(installedProgram()) == read(program_));
#ifdef _WIN32
  CloseHandle(h);
  EXPECT_TRUE(exists(held));
  auto log = logLines();
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [&](const std::string& l) {
                           return l.starts_with("could not remove the old copy " + held + " yet: ");
                         }),
            log.end());
#endif
}

TEST_F(Install, OptionErrorsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" for help
  } cases[] = {
      {{"install", "-h"}, ""},
      {{"install", "--help"}, ""},
      {{"install", "-x"}, "flag provided but not defined: -x"},
      {{"install", "-keep-hours", "ten"},
       "invalid value \"ten\" for flag -keep-hours: parse error"},
      {{"install", "-keep-days=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -keep-days: value out of range"},
      {{"install", "-volume"}, "flag needs an argument: -volume"},
      {{"install", "---volume", "D:"}, "bad flag syntax: ---volume"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    // A failure is logged, on the console only without a data folder; a
    // request for help is no failure.
    if (c.message.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(lines(r.out).size(), 1u) << r.out;
      EXPECT_TRUE(r.out.ends_with("  install FAILED: " + c.message + "\n")) << r.out;
    }
    std::string expected = c.message.empty()
                               ? kUsageDefaults + "error: flag: help requested\n"
                               : c.message + "\n" + kUsageDefaults + "error: " + c.message + "\n";
    EXPECT_EQ(r.err, expected) << c.args[1];
  }
  Outcome bad = run({"install", "-keep-hours", "40", "-keep-days", "20"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(bad.err.starts_with("error: keephours + keepdays is 60; keep it under 56"));
  // A drive that is not there is refused before anything is made.
  Outcome letter = run({"install", "-volume", "d"});
  EXPECT_EQ(letter.err, "error: no volume with drive letter D:\n");
  EXPECT_FALSE(exists(dataDir() + "/settings.txt"));
}

TEST_F(Install, OptionsOverStoredSettings) {
  writeMachine({"Win32_Volume\tDriveLetter=D:\tDeviceID=" + e2e::kVolumeD +
                "\tCapacity=536870912000\tFreeSpace=214748364800"});
  write(dataDir() + "/settings.txt", "volume = D:\\\nkeephours = 20\nkeepdays = 10\n");
  // Parsing stops at "extra", so -volume is ignored; 010 is octal.
  Outcome r = run({"install", "-keep-hours", "010", "extra", "-volume", "C:\\"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(
      contains(read(dataDir() + "/settings.txt"),
               "keepdays = 10\r\nkeephours = 8\r\nmaxspace = 53687091200\r\nvolume = D:\\"));
  EXPECT_TRUE(contains(r.out, "A snapshot of drive D: is taken"));

  // The usage text shows the stored values as defaults.
  Outcome h = run({"install", "-h"});
  EXPECT_TRUE(contains(h.err, "(default 10)\n") && contains(h.err, "(default 8)\n") &&
              contains(h.err, "(default \"D:\\\\\")\n"))
      << h.err;
}

TEST_F(Install, FailuresStopAtTheirStep) {
  struct Case {
    std::string name;
    std::vector<std::string> machine;
    std::vector<std::string> args;
    std::string error;
    // Settings are written only once every drive passed its checks.
    bool settingsWritten, snapshotRecorded, taskRegistered;
  } cases[] = {
      {"no such volume",
       {},
       {"install", "-volume", "q:"},
       "no volume with drive letter Q:",
       false,
       false,
       false},
      {"connect",
       {"Fail\tCall=ConnectServer"},
       {"install"},
       "ConnectServer: " + e2e::wmiFailure("Generic failure"),
       false,
       false,
       false},
      // Access denied at the walk's fetch is an error, not "no volume".
      {"volume walk",
       {"Fail\tCall=Next\tHResult=0x80070005\tText=Zugriff verweigert"},
       {"install"},
       e2e::plainFailure(0x80070005, "Zugriff verweigert") + "\n",
       false,
       false,
       false},
      {"first snapshot",
       {"Fail\tCall=ExecMethod_\tDescription=quota"},
       {"install"},
       "first snapshot: Win32_ShadowCopy.Create: " + e2e::wmiFailure("Generic failure", "quota"),
       true,
       false,
       false},
      {"storage maximum",
       {"Fail\tCall=Put_"},
       {"install"},
       "save MaxSpace: " + e2e::wmiFailure("Generic failure"),
       true,
       true,
       false},
  };
  // Wine's Task Scheduler is the prefix's: start without the task.
  if (e2e::kWine) deleteTask();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    writeMachine(c.machine);
    Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("error: " + c.error)) << r.err;
    EXPECT_EQ(exists(dataDir() + "/settings.txt"), c.settingsWritten);
    EXPECT_EQ(exists(dataDir() + "/snapshots.txt"), c.snapshotRecorded);
    EXPECT_EQ(taskRegistered(), c.taskRegistered);
    EXPECT_FALSE(exists(dataDir() + "/status.txt"));
  }
}

TEST_F(Install, RefusesADriveWithoutRoom) {
  writeMachine({}, "Win32_Volume\tDriveLetter=C:\tDeviceID=" + e2e::kVolumeC +
                       "\tCapacity=274877906944\tFreeSpace=3221225472");
  Outcome r = run({"install"});
  EXPECT_EQ(r.exitCode, 1);
  std::string msg = "only 3.0 GB free on the drive; snapshots need at least 4.0 GB to be useful";
  EXPECT_EQ(r.err, "error: " + msg + "\n");
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"not installed: " + msg, "install FAILED: " + msg}));
  EXPECT_TRUE(shadowIDs().empty());
}

TEST_F(Install, KeepsALargerStorageMaximum) {
  writeMachine(
      {"Win32_ShadowStorage\tVolume=Win32_Volume.DeviceID=\"\\\\\\\\?\\\\Volume{"
       "5C0E6B1A-0D3F-4E71-9A8B-1C2D3E4F5A6B}\\\\\"\tUsedSpace=0\tAllocatedSpace=0\t"
       "MaxSpace=107374182400"});
  Outcome r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(logLines()[1], "shadow storage on C:\\ left at 100.0 GB");
  EXPECT_TRUE(contains(read(dataDir() + "/settings.txt"), "maxspace = 107374182400\r\n"));
}

// Users read the status record where every writer of status.txt publishes it,
// whole, in the same keys, order and forms; uninstall takes it away.
TEST_F(HourlyRun, TheRecordIsPublishedForUsers) {
  EXPECT_EQ(publishedRecord(), lines(read(dataDir() + "/status.txt")));  // after install
  ASSERT_FALSE(publishedRecord().empty());
  Outcome r = run({"run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(publishedRecord(), lines(read(dataDir() + "/status.txt")));
  EXPECT_EQ(statusValue("ours"), "2");
  r = run({"uninstall"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(publishedRecord().empty());
  EXPECT_TRUE(exists(dataDir() + "/status.txt"));  // the data folder stays
}

// list: every copy of the drive, newest first, with the retention rule's
// reason and end for the program's own; it changes no file of the program.
TEST_F(HourlyRun, ListShowsWhyEachCopyIsKept) {
  const Time now = Time::now();
  const std::string first = recordedIDs()[0];
  // Two own copies on one local day five days ago: the later one is that
  // day's daily, the earlier goes. One own copy 3 h old, one foreign copy, and
  // one of another drive, which list leaves out.
  Time fiveDaysAgo = now.add(-5 * kDay).local();
  CivilTime noon = fiveDaysAgo.civil();
  noon.hour = 12, noon.minute = 0, noon.second = 0, noon.nanos = 0;
  const Time daily = Time::fromCivil(noon, fiveDaysAgo.offset())->local();
  const Time goes = daily.add(-kHour);
  const Time hourly = now.add(-3 * kHour).truncate(kSecond);
  const Time foreign = now.add(-2 * kDay).truncate(kSecond);
  std::string text = read(simDir() + "/machine.txt");
  for (const auto& l :
       {shadowLine(guid(1), hourly), shadowLine(guid(2), daily), shadowLine(guid(3), goes),
        shadowLine(guid(9), foreign), shadowLine(guid(8), foreign, e2e::kVolumeD)}) {
    text += l + "\n";
  }
  write(simDir() + "/machine.txt", text);
  write(dataDir() + "/snapshots.txt",
        first + "\r\n" + guid(1) + "\r\n" + guid(2) + "\r\n" + guid(3) + "\r\n");
  const std::vector<std::string> files = {"settings.txt", "snapshots.txt", "status.txt", "log.txt"};
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(read(dataDir() + "/" + f));

  Outcome r = run({"list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 10u) << r.out;
  EXPECT_EQ(out[0], "Shadow copies of drive C:, newest first:");
  EXPECT_TRUE(out[2].starts_with("Taken ")) << out[2];
  const CivilTime h = hourly.local().civil(), today = now.local().civil();
  const bool hourlyToday = h.year == today.year && h.month == today.month && h.day == today.day;
  struct Want {
    std::string id;
    Time created;
    std::string keptAs;
    std::string until;  // "" for none
  } want[] = {
      {first, now, "hourly", ""},
      // Kept by the hour; when it is also the newest of a past day, by the day after.
      {guid(1), hourly, hourlyToday ? "hourly" : "hourly, then daily",
       when(hourly.add(hourlyToday ? 36 * kHour : 14 * kDay), now)},
      {guid(9), foreign, "not this program's", ""},
      {guid(2), daily, "daily", when(daily.add(14 * kDay), now)},
      {guid(3), goes, "goes at the next run", ""},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const std::string& line = out[3 + i];
    SCOPED_TRACE(line);
    EXPECT_TRUE(line.ends_with("  " + want[i].id));
    if (want[i].id != first) {
      EXPECT_TRUE(line.starts_with(when(want[i].created, now) + "  "));
    }
    EXPECT_TRUE(contains(line, "  " + want[i].keptAs + "  "));
    if (!want[i].until.empty()) {
      EXPECT_TRUE(contains(line, "  " + want[i].until + "  "));
    }
  }
  EXPECT_TRUE(out[9].starts_with("5 shadow copies: 4 of this program's, 1 not; ")) << out[9];
  EXPECT_TRUE(out[9].ends_with(" of 50.0 GB allowed.")) << out[9];
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(read(dataDir() + "/" + files[i]), before[i]) << files[i];
  }

  // Past 59 copies on the drive, the last line names Windows' limit of 64.
  for (int n = 10; n < 65; ++n) text += shadowLine(guid(n), foreign) + "\n";
  write(simDir() + "/machine.txt", text);
  r = run({"list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n60 shadow copies: 4 of this program's, 56 not; ")) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\nWindows keeps at most 64 shadow copies of a drive and deletes "
                      "the oldest itself beyond that.\n"))
      << r.out;

  r = run({"list", "now"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: list takes only -volume, not \"now\"\n");
}

TEST_F(HourlyRun, PrunesOnlyItsOwnSnapshotsByTheRule) {
  Time now = Time::now();
  std::string first = recordedIDs()[0];
  std::vector<std::string> machine;
  std::string ids = first + "\r\n";
  // Ours: one 3 h old (kept, the oldest left), two 20 days old (pruned, newest
  // first), one that Windows no longer lists (dropped silently); plus a foreign
  // copy. IDs match without regard to case on both sides: some are recorded in
  // lower case, and the install's copy is listed in lower case.
  const Time kept = now.add(-3 * kHour).truncate(kSecond);
  machine.push_back(shadowLine(guid(1), kept));
  machine.push_back(shadowLine(guid(2), now.add(-20 * kDay)));
  machine.push_back(shadowLine(guid(3), now.add(-20 * kDay - kHour)));
  machine.push_back(shadowLine(guid(9), now.add(-30 * kDay)));  // foreign
  ids +=
      toLower(guid(1)) + "\r\n" + toLower(guid(2)) + "\r\n" + guid(3) + "\r\n" + guid(4) + "\r\n";
  // Keep the storage row the install made: append the shadow lines, and have
  // Create return the new copy's ID in another case than the listing shows.
  std::string text = read(simDir() + "/machine.txt");
  const std::string volume = defaultVolume();
  ASSERT_TRUE(contains(text, volume + "\n"));
  text.replace(text.find(volume), volume.size(), volume + "\tSim.LowerCaseShadowID=1");
  ASSERT_TRUE(contains(text, "\tID=" + first + "\t"));
  text.replace(text.find("\tID=" + first), first.size() + 4, "\tID=" + toLower(first));
  for (const auto& l : machine) text += l + "\n";
  write(simDir() + "/machine.txt", text);
  write(dataDir() + "/snapshots.txt", ids);

  Outcome r = run({"run", "ignored"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto log = logLines();
  ASSERT_GE(log.size(), 2u);
  std::vector<std::string> tail(log.end() - 3, log.end());
  EXPECT_TRUE(tail[0].starts_with("created {")) << tail[0];
  EXPECT_TRUE(tail[1].starts_with("pruned " + toLower(guid(2)) + " from ")) << tail[1];
  EXPECT_TRUE(tail[2].starts_with("pruned " + guid(3) + " from ")) << tail[2];

  auto stored = recordedIDs();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], first);
  EXPECT_EQ(stored[1], toLower(guid(1)));
  EXPECT_EQ(stored[2], toLower(stored[2])) << "recorded as Create returned it";
  auto left = shadowIDs();
  EXPECT_NE(std::find(left.begin(), left.end(), guid(9)), left.end()) << "foreign copy kept";
  EXPECT_EQ(left.size(), 4u);
  EXPECT_EQ(statusValue("ours"), "3");
  EXPECT_EQ(statusValue("total"), "4");
  EXPECT_EQ(statusValue("oldest"), kept.local().rfc3339());
  EXPECT_EQ(statusValue("last_error"), "");
  EXPECT_EQ(statusValue("last_ok"), statusValue("last_attempt"));
}

TEST_F(HourlyRun, FailuresBeforeTheSnapshotIsRecorded) {
  Outcome good = run({"run"});
  ASSERT_EQ(good.exitCode, 0) << good.err;
  std::string lastOK = statusValue("last_ok");
  std::string ours = statusValue("ours");
  std::string machine = read(simDir() + "/machine.txt");

  struct Case {
    std::string name;
    std::string extraMachine, settings;
    std::string error;  // printed after "error: " and stored as last_error
  } cases[] = {
      {"settings", "", "keephours = twelve\n", "settings: settings.txt: keephours \"twelve\""},
      {"connect", "Fail\tCall=ConnectServer\tDescription=no service", "",
       "ConnectServer: " + e2e::wmiFailure("Generic failure", "no service")},
      {"create", "Fail\tCall=Get\tArg=Win32_ShadowCopy", "",
       "create: Get Win32_ShadowCopy: " + e2e::wmiFailure("Generic failure")},
      {"return value", "Fail\tCall=ReturnValue\tHResult=0x80041002", "",
       "create: ReturnValue: " + e2e::wmiFailure("Not found")},
      // Only 9 (another shadow copy operation) is waited out: these fail at once.
      {"access denied", "Sim.CreateReturnValue=1", "",
       "create: Win32_ShadowCopy.Create returned 1 (access denied)"},
      {"the copy limit", "Sim.CreateReturnValue=8", "",
       "create: Win32_ShadowCopy.Create returned 8 (maximum number of shadow copies reached)"},
      {"an unknown error", "Sim.CreateReturnValue=13", "",
       "create: Win32_ShadowCopy.Create returned 13 (unknown error)"},
  };
  const std::string volume = defaultVolume();
  ASSERT_TRUE(contains(machine, volume + "\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = machine;
    if (c.extraMachine.starts_with("Sim.")) {
      text.replace(text.find(volume), volume.size(), volume + "\t" + c.extraMachine);
    } else {
      text += c.extraMachine + "\n";
    }
    write(simDir() + "/machine.txt", text);
    const size_t logged = logLines().size();
    if (!c.settings.empty()) {
      std::string saved = read(dataDir() + "/settings.txt");
      write(dataDir() + "/settings.txt", c.settings);
      Outcome r = run({"run"});
      write(dataDir() + "/settings.txt", saved);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "error: " + c.error + "\n");
    } else {
      Outcome r = run({"run"});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "error: " + c.error + "\n");
      EXPECT_TRUE(r.out.ends_with("  FAILED: " + c.error + "\n")) << r.out;
    }
    EXPECT_EQ(logLines().back(), "FAILED: " + c.error);
    EXPECT_EQ(logLines().size(), logged + 1) << "no wait, no other line";
    EXPECT_EQ(statusValue("last_error"), c.error);
    EXPECT_EQ(statusValue("last_ok"), lastOK);  // kept from the good run
    EXPECT_EQ(statusValue("ours"), ours);
  }
}

// Windows Backup or System Restore is making its own shadow copy set at the
// top of the hour: the run waits (once, really: the schedule of waits is
// tested with an injected pause) and takes its snapshot all the same.
TEST_F(HourlyRun, ABusyWindowsIsWaitedOut) {
  addVolumeField("Sim.CreateReturnValue=9\tSim.CreateReturnValueCount=1");
  const size_t before = shadowIDs().size();
  Outcome r = run({"run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> log = logLines();
  ASSERT_GE(log.size(), 2u);
  bool waited = false;
  for (const std::string& line : log) {
    if (line.starts_with("another shadow copy operation is in progress; trying again in ")) {
      const int seconds = std::stoi(line.substr(line.rfind("in ") + 3));
      EXPECT_GE(seconds, 13);
      EXPECT_LE(seconds, 17);
      EXPECT_TRUE(line.ends_with(" s")) << line;
      waited = true;
    }
  }
  EXPECT_TRUE(waited);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& line) { return line.starts_with("created "); }));
  EXPECT_EQ(shadowIDs().size(), before + 1);
  EXPECT_EQ(statusValue("last_error"), "");
}

// What monitoring tools read, end to end: check's line and exit status and
// status -json's object on a healthy machine, then on one whose task was
// deleted by hand. Neither needs elevation (natively shown as uid 65534 by
// the status tests; here run as the administrator).
TEST_F(HourlyRun, CheckAndStatusJsonForMonitoring) {
  Outcome ok = run({"check"});
  EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  EXPECT_TRUE(ok.out.starts_with("SORVANE SNAPSHOTS OK - last snapshot ")) << ok.out;
  EXPECT_TRUE(contains(ok.out, " ago, 1 kept | last_snapshot_age=")) << ok.out;
  EXPECT_TRUE(ok.out.ends_with(";10800;21600 copies=1;59;;0;64 storage_used=" +
                               statusValue("used") + "B;;;0;" + statusValue("max") + "\n"))
      << ok.out;
  Outcome json = run({"status", "-json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"schema\":1,\"program\":\"Sorvane Snapshots\",")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"health\":\"ok\",")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"task\":\"registered\",\"task_error\":null,")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"status_error\":null,\"status_damaged\":[],\"status\":{"))
      << json.out;
  EXPECT_TRUE(contains(json.out, "\"last_ok\":\"" + statusValue("last_ok") + "\"")) << json.out;

  ASSERT_EQ(deleteTask().exitCode, 0);
  Outcome critical = run({"check"});
  EXPECT_EQ(critical.exitCode, 2) << critical.out;
  EXPECT_TRUE(critical.out.starts_with(
      "SORVANE SNAPSHOTS CRITICAL - the hourly task is not installed | last_snapshot_age="))
      << critical.out;
  Outcome missing = run({"status", "-json"});
  EXPECT_TRUE(contains(missing.out, "\"health\":\"critical\",")) << missing.out;
  EXPECT_TRUE(contains(missing.out, "\"no_task\":true,")) << missing.out;
  EXPECT_TRUE(contains(missing.out, "\"task\":\"missing\",")) << missing.out;

  Outcome usage = run({"check", "-warning-hours", "soon"});
  EXPECT_EQ(usage.exitCode, 3);
  EXPECT_TRUE(usage.out.starts_with("SORVANE SNAPSHOTS UNKNOWN - invalid value")) << usage.out;
  Outcome badStatus = run({"status", "-xml"});
  EXPECT_EQ(badStatus.exitCode, 1);
}

// The copy is made, then its ID cannot be written (a folder appears where the
// new list is written first): the run deletes the copy again, so that no copy
// is left that snapshots.txt does not list; when that fails too, the error
// names the copy for an administrator.
// The run's copy, and the one a second install takes.
TEST_F(HourlyRun, SnapshotThatCannotBeRecordedIsDeletedAgain) {
  const std::vector<std::string> before = shadowIDs();
  const std::string listed = read(dataDir() + "/snapshots.txt");
  const std::string inTheWay = dataDir() + "/snapshots.txt.tmp";
  const std::string machine = read(simDir() + "/machine.txt");
  struct Case {
    std::string name, command, fault;
    bool deleted;
  } cases[] = {
      {"deleted again", "run", "", true},
      {"the delete fails too", "run", "Fail\tCall=Delete_", false},
      {"install: deleted again", "install", "", true},
      {"install: the delete fails too", "install", "Fail\tCall=Delete_", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(simDir() + "/machine.txt", machine + c.fault + "\n");
    addVolumeField("Sim.FolderAfterCreate=" + inTheWay);
    const std::string status = read(dataDir() + "/status.txt");
    Outcome r = run({c.command});
    testsupport::removeTree(inTheWay);
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_TRUE(r.err.starts_with("error: created {")) << r.err;
    const std::string id = r.err.substr(15, 38);
    const std::string error = r.err.substr(7, r.err.size() - 8);
    EXPECT_TRUE(error.starts_with("created " + id + " but could not record it: ")) << error;
    EXPECT_TRUE(contains(error, "snapshots.txt.tmp")) << error;  // why it was not recorded
    std::vector<std::string> left = before;
    if (c.deleted) {
      EXPECT_TRUE(error.ends_with("; deleted it again")) << error;
    } else {
      EXPECT_TRUE(error.ends_with("; could not delete it: delete " + id + ": " +
                                  e2e::wmiFailure("Generic failure")))
          << error;
      left.push_back(id);
    }
    EXPECT_EQ(shadowIDs(), left);
    EXPECT_EQ(read(dataDir() + "/snapshots.txt"), listed);
    if (c.command == "run") {
      EXPECT_EQ(logLines().back(), "FAILED: " + error);
      EXPECT_EQ(statusValue("last_error"), error);
    } else {
      EXPECT_EQ(read(dataDir() + "/status.txt"), status);
    }
    write(simDir() + "/machine.txt", machine);
  }
}

TEST_F(HourlyRun, FirstRunFailureWithoutStatus) {
  remove(dataDir() + "/status.txt");
  write(simDir() + "/machine.txt", read(simDir() + "/machine.txt") + "Fail\tCall=ConnectServer\n");
  Outcome r = run({"run"});
  EXPECT_EQ(r.exitCode, 1);
  auto status = lines(read(dataDir() + "/status.txt"));
  ASSERT_EQ(status.size(), 10u);
  EXPECT_EQ(statusValue("volume_id"), kVolumeC);
  EXPECT_EQ(statusValue("last_ok"), "<absent>");
  EXPECT_EQ(statusValue("ours"), "0");
  EXPECT_EQ(statusValue("volume"), "C:\\");
}

TEST_F(HourlyRun, PruningFailures) {
  // The listing lacks the new copy: nothing is pruned, the run still counts.
  write(simDir() + "/machine.txt", e2e::Machine::defaultVolume() + "\tSim.HideNewCopies=1\n" +
                                       shadowLine(guid(5), Time::now().add(-30 * kDay)) + "\n");
  write(dataDir() + "/snapshots.txt", guid(5) + "\r\n");
  Outcome r = run({"run"});
  EXPECT_EQ(r.exitCode, 1);
  auto stored = recordedIDs();
  ASSERT_EQ(stored.size(), 2u);
  std::string expected = "Windows listed 1 shadow copies and not the one just made (" + stored[1] +
                         "); pruning skipped";
  EXPECT_EQ(r.err, "error: " + expected + "\n");
  EXPECT_EQ(logLines().back(), "prune FAILED: " + expected);
  EXPECT_EQ(statusValue("last_error"), "prune: " + expected);
  EXPECT_EQ(statusValue("last_ok"), statusValue("last_attempt"));
  EXPECT_EQ(shadowIDs().front(), guid(5));

  // Two due for deletion, the first (newest) cannot be deleted.
  Time old = Time::now().add(-30 * kDay);
  write(simDir() + "/machine.txt", e2e::Machine::defaultVolume() + "\n" + shadowLine(guid(6), old) +
                                       "\n" + shadowLine(guid(7), old.add(-kDay)) +
                                       "\nFail\tCall=Get\tArg=" + guid(6) + "\n");
  write(dataDir() + "/snapshots.txt", guid(6) + "\r\n" + guid(7) + "\r\n");
  r = run({"run"});
  EXPECT_EQ(r.exitCode, 1);
  std::string failure = "Get " + guid(6) + ": " + e2e::wmiFailure("Generic failure");
  EXPECT_EQ(r.err, "error: " + failure + "\n");
  auto log = logLines();
  EXPECT_EQ(log[log.size() - 3], "could not delete " + guid(6) + ": " + failure);
  EXPECT_TRUE(log[log.size() - 2].starts_with("pruned " + guid(7) + " from "));
  stored = recordedIDs();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], guid(6));
}

TEST_F(HourlyRun, FailedWalkFailsThePruning) {
  size_t before = shadowIDs().size();
  write(simDir() + "/machine.txt",
        read(simDir() + "/machine.txt") +
            "Fail\tCall=Next\tHResult=0x80070005\tText=Zugriff verweigert\n");
  Outcome r = run({"run"});
  std::string denied = e2e::plainFailure(0x80070005, "Zugriff verweigert");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: " + denied + "\n");
  EXPECT_EQ(logLines().back(), "prune FAILED: " + denied);
  EXPECT_EQ(statusValue("last_error"), "prune: " + denied);
  EXPECT_EQ(shadowIDs().size(), before + 1);  // made and recorded; nothing pruned
  EXPECT_EQ(recordedIDs().size(), 2u);
}

TEST_F(HourlyRun, StatusThatCannotBeWrittenIsOnlyLogged) {
  std::string before = read(dataDir() + "/status.txt");
  addVolumeField("Sim.FolderAfterCreate=" + dataDir() + "/status.txt.tmp");
  Outcome r = run({"run"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(logLines().back().starts_with("could not write status: ")) << logLines().back();
  EXPECT_EQ(read(dataDir() + "/status.txt"), before);
  EXPECT_EQ(recordedIDs().size(), 2u);
}

// Install too: a status record it cannot write costs only that record.
TEST_F(Install, StatusThatCannotBeWrittenIsOnlyLogged) {
  writeMachine({});
  addVolumeField("Sim.FolderAfterCreate=" + dataDir() + "/status.txt.tmp");
  Outcome r = run({"install"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto log = logLines();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("could not write status: ")) << log.back();
  EXPECT_FALSE(exists(dataDir() + "/status.txt"));
  // The report of what it could not write ends the install as always.
  EXPECT_TRUE(
      contains(r.out, "\nSorvane Snapshots 0.2.0\n\nA snapshot of drive C: is taken every hour"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Snapshots kept:\t1\n")) << r.out;
  EXPECT_TRUE(taskRegistered());
  EXPECT_EQ(recordedIDs(), shadowIDs());
}

TEST_F(HourlyRun, CountsThatCannotBeListedStayZero) {
  // The first listing (pruning) works, the second (the counts) fails.
  write(simDir() + "/machine.txt",
        read(simDir() + "/machine.txt") + "Fail\tCall=ExecQuery\tArg=Win32_ShadowCopy\tSkip=1\n");
  Outcome r = run({"run"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(statusValue("ours"), "0");
  EXPECT_EQ(statusValue("total"), "0");
  EXPECT_EQ(statusValue("oldest"), "<absent>");
  EXPECT_EQ(statusValue("max"), "53687091200");
  EXPECT_EQ(statusValue("setmax"), "53687091200");
  EXPECT_EQ(statusValue("last_error"), "");
}

TEST_F(HourlyRun, TwoRunsAtOnceAreBothRecorded) {
  Outcome a, b;
  std::thread ta([&] { a = run({"run"}); });
  std::thread tb([&] { b = run({"run"}); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.exitCode, 0) << a.err;
  EXPECT_EQ(b.exitCode, 0) << b.err;
  EXPECT_EQ(recordedIDs().size(), 3u);
}

TEST_F(HourlyRun, RunAndUninstallAtOnceLoseNoID) {
  // Whichever takes the command lock first, the other sees its result: every
  // shadow copy left on the machine is recorded, and only those.
  Outcome a, b;
  std::thread ta([&] { a = run({"run"}); });
  std::thread tb([&] { b = run({"uninstall"}); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.exitCode, 0) << a.err;
  EXPECT_EQ(b.exitCode, 0) << b.err;
  std::vector<std::string> recorded;
  for (const auto& id : recordedIDs())
    if (!id.empty()) recorded.push_back(id);
  std::vector<std::string> onMachine = shadowIDs();
  std::sort(recorded.begin(), recorded.end());
  std::sort(onMachine.begin(), onMachine.end());
  EXPECT_EQ(recorded, onMachine);
  EXPECT_LE(onMachine.size(), 1u);
}

TEST_F(HourlyRun, NothingPlantedTakesTheCommandLock) {
  // What another account can make where the lock once was or now is: the old
  // machine-wide name, held as a mutex or taken by an event (each would have
  // made every command wait or fail), and a file in the lock's place, which a
  // data directory with loose entries would let it leave.
  struct Squatter {
    std::string name;
    std::function<void()> plant, remove;
  };
#ifdef _WIN32
  HANDLE held = nullptr;
  std::vector<Squatter> squatters = {
      {"a held mutex of the old name",
       [&] {
         held = CreateMutexW(nullptr, TRUE, L"Global\\Sorvane Snapshots");
         ASSERT_NE(held, nullptr);
       },
       [&] { CloseHandle(held); }},
      {"an event of the old name",
       [&] {
         held = CreateEventW(nullptr, TRUE, FALSE, L"Global\\Sorvane Snapshots");
         ASSERT_NE(held, nullptr);
       },
       [&] { CloseHandle(held); }},
  };
#else
  std::vector<Squatter> squatters;
#endif
  squatters.push_back(
      {"a file in the lock's place", [&] { write(dataDir() + "/lock", "planted"); }, [] {}});
  for (const auto& s : squatters) {
    s.plant();
    Outcome r = run({"run"});
    EXPECT_EQ(r.exitCode, 0) << s.name << ": " << r.err;
    s.remove();
  }
  EXPECT_EQ(recordedIDs().size(), squatters.size() + 1);
}

// Run by the installed copy itself, install copies nothing: the task's
// program stays the very same file.
TEST_F(HourlyRun, InstallByTheInstalledCopyCopiesNothing) {
  HeldFile before(installedProgram());
  Outcome r = runCopy(installedProgram(), {"install"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(before.isAt(installedProgram()));
  EXPECT_TRUE(read(installedProgram()) == read(program_));
}

TEST_F(HourlyRun, StatusWithARecord) {
  Outcome s = run({"status"});
  EXPECT_EQ(s.exitCode, 0);
  EXPECT_EQ(s.err, "");
  EXPECT_TRUE(s.out.starts_with("Sorvane Snapshots 0.2.0\n\nA snapshot of drive C:")) << s.out;
  EXPECT_TRUE(s.out.ends_with("so they are not a backup.\n")) << s.out;
}

TEST_F(Uninstall, DeletesOnlyItsOwnAndKeepsFailures) {
  std::string first = recordedIDs()[0];
  Time t = Time::now().add(-kDay);
  std::string text = read(simDir() + "/machine.txt");
  text += shadowLine(guid(1), t) + "\n" + shadowLine(guid(2), t) + "\n" + shadowLine(guid(9), t) +
          "\nFail\tCall=Get\tArg=" + guid(1) + "\n";
  write(simDir() + "/machine.txt", text);
  // guid(3) is already gone from Windows: it counts as deleted.
  write(dataDir() + "/snapshots.txt",
        first + "\r\n" + guid(1) + "\r\n" + guid(2) + "\r\n" + guid(3) + "\r\n");
  std::string task = taskDefinition();

  Outcome r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: 1 snapshots could not be deleted\n");
  auto log = logLines();
  std::vector<std::string> tail(log.end() - 6, log.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"removed task \"Sorvane Snapshots\"", "deleted " + first,
                                      "could not delete " + guid(1) + ": Get " + guid(1) + ": " +
                                          e2e::wmiFailure("Generic failure"),
                                      "deleted " + guid(2), "deleted " + guid(3),
                                      "removed the program folder " + programDir()}));
  EXPECT_FALSE(exists(programDir()));
  EXPECT_EQ(read(dataDir() + "/snapshots.txt"), guid(1) + "\r\n");
  EXPECT_EQ(shadowIDs(), (std::vector<std::string>{guid(1), guid(9)}));
  EXPECT_FALSE(taskRegistered());
  EXPECT_TRUE(exists(dataDir() + "/settings.txt"));

  // Again, with the fault gone: only the failed ID is retried. Wine's
  // schtasks.exe answers /Query for any task, so the program asks it to delete
  // the task again and stops when that fails: put the task back first.
  if (e2e::kWine) putTaskDefinition(task);
  write(simDir() + "/machine.txt", e2e::Machine::defaultVolume() + "\n" + shadowLine(guid(1), t) +
                                       "\n" + shadowLine(guid(9), t) + "\n");
  r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(dataDir() + "/snapshots.txt"), "");
  EXPECT_EQ(shadowIDs(), std::vector<std::string>{guid(9)});
}

// On a translated Windows the missing copy's error reads "Objekt nicht
// gefunden": it is recognised as gone by its code.
TEST_F(Uninstall, AlreadyGoneOnATranslatedWindows) {
  std::string first = recordedIDs()[0];
  write(simDir() + "/machine.txt", read(simDir() + "/machine.txt") +
                                       "Fail\tCall=Get\tArg=" + guid(3) +
                                       "\tHResult=0x80041002\tText=Objekt nicht gefunden\n");
  write(dataDir() + "/snapshots.txt", first + "\r\n" + guid(3) + "\r\n");
  Outcome r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto log = logLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "deleted " + guid(3)), log.end());
  EXPECT_EQ(read(dataDir() + "/snapshots.txt"), "");
  EXPECT_TRUE(shadowIDs().empty());
}

TEST_F(Uninstall, FailuresLeaveTheSnapshotsAlone) {
  std::string ids = read(dataDir() + "/snapshots.txt");
  std::string machine = read(simDir() + "/machine.txt");
  struct Case {
    std::string fault, error;
    bool taskRemoved;
  } cases[] = {
#ifndef _WIN32
      // Natively only: under Wine the program runs Wine's own schtasks.exe.
      {"Fail\tCall=schtasks.exe\tArg=/Delete",
       "schtasks /Delete: exit status 1: ERROR: injected failure", false},
#endif
      {"Fail\tCall=ConnectServer", "ConnectServer: " + e2e::wmiFailure("Generic failure"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    write(simDir() + "/machine.txt", machine + c.fault + "\n");
    size_t logged = logLines().size();
    Outcome r = run({"uninstall"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
    // With the task gone, the program folder goes too.
    EXPECT_EQ(logLines().size(), logged + (c.taskRemoved ? 2 : 0));
    EXPECT_EQ(exists(programDir()), !c.taskRemoved);
    EXPECT_EQ(read(dataDir() + "/snapshots.txt"), ids);
    EXPECT_EQ(shadowIDs().size(), 1u);
  }
}

// The running program cannot delete its own file on Windows. Under Wine the
// request lands in Session Manager's PendingFileRenameOperations as on
// Windows; that Windows then deletes the file and the emptied folder at the
// restart, in that order, rests on MoveFileExW's documentation. The copy is
// renamed to a name of its own first, and that name is what goes.
TEST_F(Uninstall, RunByTheInstalledCopyLeavesItForTheRestart) {
  const std::string bytes = read(installedProgram());
  Outcome r = runCopy(installedProgram(), {"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(taskRegistered());
  EXPECT_TRUE(shadowIDs().empty());
  EXPECT_EQ(logLines().back(),
            "the program folder " + programDir() + " will be removed at the next restart");
  EXPECT_FALSE(exists(installedProgram()));
  auto pending = pendingDeletes();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_TRUE(isAsideCopy(pending[0], programDir())) << pending[0];
  EXPECT_TRUE(read(pending[0]) == bytes) << "not the installed copy";
  EXPECT_EQ(pending[1], programDir());
}

// Only an emptied folder is given to the restart: what else is in it stays.
TEST_F(Uninstall, RunByTheInstalledCopyKeepsAFolderThatHoldsMore) {
  write(programDir() + "/notes.txt", "kept");
  Outcome r = runCopy(installedProgram(), {"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto pending = pendingDeletes();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(isAsideCopy(pending[0], programDir())) << pending[0];
  EXPECT_EQ(logLines().back(), "the program " + pending[0] +
                                   " will be removed at the next restart; the program folder " +
                                   programDir() + " holds other files and stays");
  EXPECT_EQ(read(programDir() + "/notes.txt"), "kept");
}

// Exactly what the refusal advice asks for: uninstall from the installed
// copy, install again before restarting. The restart (carried out here as
// Windows does it: each listed path in order, a folder only when empty) must
// leave the new program, which the task then starts.
TEST_F(Uninstall, ARestartAfterANewInstallKeepsTheNewProgram) {
  Outcome u = runCopy(installedProgram(), {"uninstall"});
  ASSERT_EQ(u.exitCode, 0) << u.err;
  auto pending = pendingDeletes();
  ASSERT_EQ(pending.size(), 2u);
  Outcome i = run({"install"});
  ASSERT_EQ(i.exitCode, 0) << i.err;
  // The old copy no longer runs: install removed it.
  EXPECT_FALSE(exists(pending[0]));

  for (const std::string& path : pendingDeletes()) {
    if (platform::isDirectory(path)) {
      (void)platform::removeDir(path);  // fails while something is in it
    } else {
      (void)platform::removeFile(path);
    }
  }
  EXPECT_TRUE(exists(programDir()));
  EXPECT_TRUE(read(installedProgram()) == read(program_)) << "the new program is gone";
  EXPECT_TRUE(taskRegistered());
  if (!e2e::kWine) {
    EXPECT_EQ(commandOf(taskDefinition()), installedProgram());
  }
  Outcome hourly = runCopy(installedProgram(), {"run"});
  EXPECT_EQ(hourly.exitCode, 0) << hourly.err;
}

TEST_F(Uninstall, AProgramFolderThatCannotGoIsOnlyLogged) {
  write(programDir() + "/notes.txt", "kept");
  Outcome r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(taskRegistered());
  EXPECT_TRUE(shadowIDs().empty());
  EXPECT_TRUE(logLines().back().starts_with("could not remove the program folder: remove " +
                                            programDir() + ": "))
      << logLines().back();
  EXPECT_FALSE(exists(installedProgram()));
  EXPECT_EQ(read(programDir() + "/notes.txt"), "kept");
}

// Whether the hourly task is there is the Task Scheduler's own answer, by its
// code: registered, missing (deleted by hand), or no answer at all. Under Wine
// this is Wine's own Task Scheduler service, whose schtasks.exe /Query would
// have said "registered" in every case.
TEST_F(Uninstall, TaskRegisteredMissingOrUnanswered) {
  // Wine's message table has no words for SCHED_E_MALFORMEDXML.
  const std::string why =
      e2e::kWine ? "ITaskFolder::GetTask: error 0x8004131A"
                 : "ITaskFolder::GetTask: Das Aufgaben-XML ist fehlerhaft (0x8004131A)";
  enum class Task { Registered, DeletedByHand, Unanswered };
  struct Case {
    const char* name;
    Task task;
    std::string statusEnd;  // what status prints after the report
    std::string uninstallError;
  } cases[] = {
      {"registered", Task::Registered, "", ""},
      {"deleted by hand", Task::DeletedByHand, "\nThe hourly task is NOT installed.\n", ""},
      {"no answer", Task::Unanswered, "\nThe hourly task could not be checked: " + why + ".\n",
       "error: cannot tell whether task \"Sorvane Snapshots\" exists, so nothing was removed: " +
           why + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string ids = read(dataDir() + "/snapshots.txt");
    if (c.task == Task::DeletedByHand) {
      ASSERT_EQ(deleteTask().exitCode, 0);
    }
    if (c.task == Task::Unanswered) blockTaskAnswer();

    Outcome s = run({"status"});
    EXPECT_EQ(s.exitCode, 0);
    EXPECT_EQ(s.err, "");
    EXPECT_TRUE(s.out.ends_with("so they are not a backup.\n" + c.statusEnd)) << s.out;
    if (!e2e::kWine) {  // natively the message box is printed; under Wine it would wait
      Outcome w = run({});
      EXPECT_TRUE(w.out.starts_with(std::string("Sorvane Snapshots 0.2.0\nicon: ") +
                                    (c.statusEnd.empty() ? "information" : "warning")))
          << w.out;
      EXPECT_TRUE(w.out.ends_with("not a backup.\n" + c.statusEnd)) << w.out;
    }

    Outcome u = run({"uninstall"});
    unblockTaskAnswer();
    EXPECT_EQ(u.err, c.uninstallError);
    EXPECT_EQ(u.exitCode, c.uninstallError.empty() ? 0 : 1);
    if (c.uninstallError.empty()) {
      EXPECT_FALSE(taskRegistered());
      EXPECT_TRUE(shadowIDs().empty());
      const auto log = logLines();
      EXPECT_NE(std::find(log.begin(), log.end(), "removed task \"Sorvane Snapshots\""), log.end());
    } else {
      EXPECT_EQ(read(dataDir() + "/snapshots.txt"), ids);
      EXPECT_EQ(shadowIDs().size(), 1u);
      EXPECT_TRUE(exists(installedProgram()));
    }
  }
}

}  // namespace
