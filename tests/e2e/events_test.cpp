// The program's events in the Application log, end to end. Natively the
// stand-in records them in "Simulated Windows/events.txt" and the source's
// registration in "Simulated Windows/EventLog/Application/<source>.txt".
//
// What Wine cannot show: Wine's event log accepts events and drops them, so
// under Wine these tests check only the registration in the registry and that
// reporting changes nothing in what the command does; that Event Viewer shows
// the text rests on the message table (tests/win32/resources_test.cpp).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "e2e/e2e_support.h"
#include "events.h"

using e2e::guid;
using e2e::lines;
using e2e::Outcome;

namespace {

struct Registration {
  std::string MessageFile;
  uint32_t TypesSupported = 0;
};

// The fixtures with two readers: the source's registration and the events
// written so far.
template <class Base>
class WithEvents : public Base {
 protected:
#ifdef _WIN32
  std::optional<Registration> registration() const {
    const wchar_t* key =
        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Sorvane Snapshots";
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &raw) !=
        ERROR_SUCCESS)
      return std::nullopt;
    Registration r;
    wchar_t file[1024] = {};
    DWORD type = 0, size = sizeof file - sizeof(wchar_t);
    if (RegQueryValueExW(raw, L"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(file),
                         &size) == ERROR_SUCCESS &&
        type == REG_EXPAND_SZ)
      r.MessageFile = fromUtf16(reinterpret_cast<const char16_t*>(file));
    DWORD types = 0;
    size = sizeof types;
    if (RegQueryValueExW(raw, L"TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types),
                         &size) == ERROR_SUCCESS &&
        type == REG_DWORD)
      r.TypesSupported = types;
    RegCloseKey(raw);
    return r;
  }
#else
  std::optional<Registration> registration() const {
    std::string path = this->simDir() + "/EventLog/Application/Sorvane Snapshots.txt";
    if (!this->exists(path)) return std::nullopt;
    Registration r;
    for (const auto& l : lines(this->read(path))) {
      if (l.starts_with("EventMessageFile\tREG_EXPAND_SZ\t")) r.MessageFile = l.substr(31);
      if (l == "TypesSupported\tREG_DWORD\t7") r.TypesSupported = 7;
    }
    return r;
  }
#endif

  // The events as "<type>\t<ID>\t<text>", each line's time checked and
  // dropped. Empty under Wine, whose event log keeps nothing.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    if (e2e::kWine) return out;
    std::string text = this->read(this->simDir() + "/events.txt");
    EXPECT_TRUE(text.empty() || text.ends_with("\r\n"));
    for (const auto& l : lines(text)) {
      if (l.empty()) continue;
      // "2024-03-05 14:07:09" as log lines are stamped, then a tab.
      bool stamped = l.size() > 20 && l[4] == '-' && l[7] == '-' && l[10] == ' ' && l[13] == ':' &&
                     l[16] == ':' && l[19] == '\t';
      EXPECT_TRUE(stamped) << l;
      out.push_back(l.substr(20));
    }
    return out;
  }
};

using Events = WithEvents<e2e::Machine>;
using EventsInstalled = WithEvents<e2e::Installed>;

std::vector<std::string> since(const std::vector<std::string>& all, size_t from) {
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// The expected list natively; nothing under Wine.
std::vector<std::string> expected(std::vector<std::string> native) {
  return e2e::kWine ? std::vector<std::string>() : native;
}

std::string samePathForm(std::string path) {
  return e2e::kWine ? toUpper(path) : path;
}

TEST_F(Events, InstallRegistersTheSourceAndReportsTheSettings) {
  writeMachine({});
  Outcome r = run({"install", "-keep-hours", "24", "-keep-days", "7"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::optional<Registration> reg = registration();
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(samePathForm(reg->MessageFile), samePathForm(installedProgram()));
  EXPECT_EQ(reg->TypesSupported, 7u);
  EXPECT_EQ(events(),
            expected({"Information\t300\tInstalled Sorvane Snapshots 0.2.0: drive C:\\ gets a "
                      "snapshot every hour, keeping 24 h + 7 daily; its shadow storage may use up "
                      "to 50.0 GB."}));
}

// Whatever stops install, the event log has it: a failed deployment shows
// where a failed run does. Nothing is registered yet on a first install: the
// event carries its text all the same (Windows files it under the source
// name in the Application log, without the message file's description).
TEST_F(Events, AFailedInstallIsAnError) {
  writeMachine({"Fail\tCall=ConnectServer"});
  const std::string failed = "Error\t101\tInstalling Sorvane Snapshots 0.2.0 failed: ";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"install", "-x"}, "flag provided but not defined: -x"},
      {{"install", "-keep-hours", "0"}, "keephours must be at least 1 and keepdays at least 0"},
      {{"install"}, "ConnectServer: " + e2e::wmiFailure("Generic failure")},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with("error: " + c.error + "\n")) << r.err;
    want.push_back(failed + c.error);
  }
  // Under Wine the registry outlives each test: earlier ones leave a source.
  if (!e2e::kWine) {
    EXPECT_FALSE(registration().has_value());
  }
  EXPECT_EQ(events(), expected(want));
}

TEST_F(EventsInstalled, GoodRunsAfterGoodOnesReportNothing) {
  size_t before = events().size();
  for (int i = 0; i < 2; ++i) {
    Outcome r = run({"run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  EXPECT_EQ(events().size(), before);
}

TEST_F(EventsInstalled, FailedRunsAreErrorsAndTheFirstGoodOneSaysSo) {
  std::string machine = read(simDir() + "/machine.txt");
  struct Case {
    std::string fault, error;
  } cases[] = {
      {"Fail\tCall=ConnectServer\tDescription=no service",
       "ConnectServer: " + e2e::wmiFailure("Generic failure", "no service")},
      {"Fail\tCall=Get\tArg=Win32_ShadowCopy",
       "create: Get Win32_ShadowCopy: " + e2e::wmiFailure("Generic failure")},
  };
  size_t start = events().size();
  for (const auto& c : cases) {
    write(simDir() + "/machine.txt", machine + c.fault + "\n");
    Outcome r = run({"run"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
  }
  write(dataDir() + "/settings.txt", "keephours = twelve\r\n");
  Outcome bad = run({"run"});
  EXPECT_EQ(bad.exitCode, 1);
  std::string settingsError = "settings: settings.txt: keephours \"twelve\"";
  EXPECT_EQ(bad.err, "error: " + settingsError + "\n");
  EXPECT_EQ(since(events(), start),
            expected({"Error\t100\tThe hourly run failed: " + cases[0].error,
                      "Error\t100\tThe hourly run failed: " + cases[1].error,
                      "Error\t100\tThe hourly run failed: " + settingsError}));

  // The first good run after them, and nothing for the good one after that.
  write(simDir() + "/machine.txt", machine);
  remove(dataDir() + "/settings.txt");
  start = events().size();
  Outcome good = run({"run"});
  ASSERT_EQ(good.exitCode, 0) << good.err;
  std::string id = recordedIDs().back();
  EXPECT_EQ(since(events(), start),
            expected({"Information\t302\tSnapshots are being taken again: created " + id +
                      " on C:\\. The last failure was: " + settingsError}));
  ASSERT_EQ(run({"run"}).exitCode, 0);
  EXPECT_EQ(events().size(), start + (e2e::kWine ? 0 : 1));
}

TEST_F(EventsInstalled, PartialFailuresAreWarnings) {
  size_t start = events().size();
  // Pruning: the listing lacks the new copy.
  std::string machine = read(simDir() + "/machine.txt");
  write(simDir() + "/machine.txt", e2e::Machine::defaultVolume() + "\tSim.HideNewCopies=1\n");
  Outcome pruned = run({"run"});
  EXPECT_EQ(pruned.exitCode, 1);
  std::string pruneError = pruned.err.substr(7, pruned.err.size() - 8);  // "error: ...\n"
  EXPECT_TRUE(pruneError.starts_with("Windows listed 0 shadow copies")) << pruned.err;
  // status.txt: its temporary file cannot be made.
  write(simDir() + "/machine.txt", machine);
  addVolumeField("Sim.FolderAfterCreate=" + dataDir() + "/status.txt.tmp");
  Outcome unrecorded = run({"run"});
  EXPECT_EQ(unrecorded.exitCode, 0) << unrecorded.err;
  std::string statusError =
      logLines().back().substr(std::string("could not write status: ").size());

  EXPECT_EQ(since(events(), start),
            expected({"Warning\t200\tThe hourly snapshot was taken, but older ones could not be "
                      "pruned: " +
                          pruneError,
                      "Warning\t201\tThe hourly snapshot was taken, but status.txt could not be "
                      "written: " +
                          statusError}));
}

// Own snapshots that Windows no longer lists while the history is young (the
// install's copy is its oldest): one warning per run that finds some, none
// from the runs in between, with the text the run logs.
TEST_F(EventsInstalled, SnapshotsLostEarlyAreReportedOncePerFinding) {
  const size_t start = events().size();
  std::vector<std::string> said;
  for (std::vector<int> gone : {std::vector<int>{1}, {}, {2, 3}, {}}) {
    std::string ids = read(dataDir() + "/snapshots.txt");
    for (int n : gone) ids = guid(n) + "\r\n" + ids;
    write(dataDir() + "/snapshots.txt", ids);
    const size_t logged = logLines().size();
    Outcome r = run({"run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto log = logLines();
    std::vector<std::string> found;
    for (size_t i = logged; i < log.size(); ++i)
      if (log[i].find("still to be kept") != std::string::npos) found.push_back(log[i]);
    ASSERT_EQ(found.size(), gone.empty() ? 0u : 1u);
    if (gone.empty()) continue;
    EXPECT_TRUE(found[0].starts_with("Windows or someone else deleted " +
                                     std::to_string(gone.size()) +
                                     (gone.size() == 1 ? " snapshot " : " snapshots ")))
        << found[0];
    said.push_back("Warning\t203\t" + found[0]);
  }
  EXPECT_EQ(since(events(), start), expected(said));
}

// The error event of a copy that could not be recorded says what became of it.
TEST_F(EventsInstalled, UnrecordedSnapshotIsAnErrorThatSaysItWasDeletedAgain) {
  size_t start = events().size();
  addVolumeField("Sim.FolderAfterCreate=" + dataDir() + "/snapshots.txt.tmp");
  Outcome r = run({"run"});
  EXPECT_EQ(r.exitCode, 1);
  std::string error = r.err.substr(7, r.err.size() - 8);  // "error: ...\n"
  EXPECT_TRUE(error.ends_with("; deleted it again")) << error;
  EXPECT_EQ(since(events(), start), expected({"Error\t100\tThe hourly run failed: " + error}));
}

// Install warns with the run's ID, in words of its own, and succeeds.
TEST_F(Events, InstallThatCannotWriteItsStatusWarns) {
  writeMachine({});
  addVolumeField("Sim.FolderAfterCreate=" + dataDir() + "/status.txt.tmp");
  Outcome r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string statusError =
      logLines().back().substr(std::string("could not write status: ").size());
  std::vector<std::string> written = events();
  ASSERT_EQ(written.size(), e2e::kWine ? 0u : 2u);
  if (!e2e::kWine) {
    EXPECT_TRUE(written[0].starts_with("Information\t300\tInstalled Sorvane Snapshots "));
    EXPECT_EQ(written[1],
              "Warning\t201\tInstalled, but status.txt could not be written: " + statusError);
  }
}

TEST_F(EventsInstalled, UninstallReportsWhatItDeletedAndRemovesTheSource) {
  std::string machine = read(simDir() + "/machine.txt");
  std::string first = recordedIDs()[0];
  Time t = Time::now().add(-kDay);
  std::string task = taskDefinition();
  write(simDir() + "/machine.txt", machine + shadowLine(guid(1), t) + "\n" +
                                       shadowLine(guid(2), t) + "\nFail\tCall=Get\tArg=" + guid(2) +
                                       "\n");
  write(dataDir() + "/snapshots.txt", first + "\r\n" + guid(1) + "\r\n" + guid(2) + "\r\n");
  size_t start = events().size();
  Outcome partial = run({"uninstall"});
  EXPECT_EQ(partial.exitCode, 1);
  EXPECT_EQ(partial.err, "error: 1 snapshots could not be deleted\n");
  // The task is gone, so the source goes too.
  EXPECT_FALSE(registration().has_value());

  // Wine's schtasks.exe answers /Query for any task; put it back so the
  // second uninstall can delete it (see commands_test.cpp).
  if (e2e::kWine) putTaskDefinition(task);
  write(simDir() + "/machine.txt", machine + shadowLine(guid(2), t) + "\n");
  Outcome rest = run({"uninstall"});
  EXPECT_EQ(rest.exitCode, 0) << rest.err;
  EXPECT_FALSE(registration().has_value());
  EXPECT_EQ(since(events(), start),
            expected({"Warning\t202\tUninstalled Sorvane Snapshots, but not all of its snapshots: "
                      "the hourly task is removed, 2 snapshots deleted, 1 left. Run uninstall "
                      "again to retry them.",
                      "Information\t301\tUninstalled Sorvane Snapshots: the hourly task is "
                      "removed, 1 snapshots deleted, 0 left."}));
}

#ifndef _WIN32
// Natively only: the Fail lines are the stand-in's; under Wine the real event
// log is never made to fail.
TEST_F(Events, AnEventLogThatCannotBeReachedChangesNothing) {
  const std::string faults[] = {"Fail\tCall=RegCreateKeyEx", "Fail\tCall=ReportEvent",
                                "Fail\tCall=RegDeleteKeyEx"};
  writeMachine({faults[0], faults[1], faults[2]});
  Outcome installed = run({"install"});
  EXPECT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(logLines().size(), 3u);
  EXPECT_FALSE(registration().has_value());

  std::string machine = read(simDir() + "/machine.txt");
  write(simDir() + "/machine.txt", machine + "Fail\tCall=ConnectServer\n");
  Outcome failed = run({"run"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, "error: ConnectServer: " + e2e::wmiFailure("Generic failure") + "\n");
  EXPECT_TRUE(
      failed.out.ends_with("  FAILED: ConnectServer: " + e2e::wmiFailure("Generic failure") + "\n"))
      << failed.out;
  write(simDir() + "/machine.txt", machine);
  EXPECT_EQ(run({"run"}).exitCode, 0);

  // A registration that cannot be removed stays; uninstall still succeeds.
  write(simDir() + "/machine.txt", e2e::Machine::defaultVolume() + "\n");
  run({"install"});
  write(simDir() + "/machine.txt", read(simDir() + "/machine.txt") + faults[2] + "\n");
  Outcome removed = run({"uninstall"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  EXPECT_TRUE(registration().has_value());
  auto written = events();  // the second install's and the uninstall's only
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(written[0].starts_with("Information\t300\t")) << written[0];
  EXPECT_TRUE(written[1].starts_with("Information\t301\t")) << written[1];
}
#endif

TEST(EventTable, IDsAreUniqueAndTyped) {
  std::vector<uint32_t> ids;
  for (const events::Event& e : events::table()) {
    for (uint32_t seen : ids) EXPECT_NE(seen, e.ID);
    ids.push_back(e.ID);
    // Errors 1xx, warnings 2xx, information 3xx.
    uint32_t hundreds = e.ID / 100;
    EXPECT_EQ(hundreds, e.Type == platform::EventType::Error     ? 1u
                        : e.Type == platform::EventType::Warning ? 2u
                                                                 : 3u)
        << e.ID;
  }
  EXPECT_EQ(ids.size(), 11u);
}

}  // namespace
