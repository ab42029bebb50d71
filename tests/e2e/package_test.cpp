// The program as the Windows Installer package runs it, and beside an
// installed package, end to end. The package itself (its tables, msiexec)
// is tested by scripts/msi-tests under Wine; here are the program's sides of
// it: uninstall -package, and the refusals of commands run by hand.
#include "package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_support.h"

using e2e::lines;
using e2e::Outcome;

namespace {

const std::string kUninstallUsage =
    "Usage of uninstall:\n"
    "  -keep-snapshots\n    \tremove the program and its task but leave its snapshots and their "
    "list, for the next install to take over (going back to an earlier version without losing "
    "any)\n"
    "  -package\n    \tfor the Windows Installer package: leave the program folder to it, and "
    "fail only when the task cannot be removed\n";

class PackageRemoval : public e2e::Installed {
 protected:
  // The events written since the fixture's install, without their times;
  // none under Wine, whose event log keeps nothing.
  std::vector<std::string> newEvents() const {
    std::vector<std::string> out;
    auto all = lines(read(simDir() + "/events.txt"));
    for (size_t i = 1; i < all.size(); ++i) {  // the first is the install's
      if (all[i].size() > 20) out.push_back(all[i].substr(20));
    }
    return out;
  }
};

// The package runs the installed copy, which cannot delete itself: with
// -package it leaves the program folder to Windows Installer, so nothing is
// scheduled for deletion at the next restart.
TEST_F(PackageRemoval, LeavesTheProgramFolderAndSchedulesNothing) {
  std::string program = read(installedProgram());
  Outcome r = runCopy(installedProgram(), {"uninstall", "-package"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(taskRegistered());
  EXPECT_TRUE(shadowIDs().empty());
  EXPECT_EQ(read(dataDir() + "/snapshots.txt"), "");
  EXPECT_EQ(read(installedProgram()), program);
  EXPECT_TRUE(pendingDeletes().empty());
  auto log = logLines();
  EXPECT_TRUE(log.back().starts_with("deleted {")) << log.back();
  EXPECT_EQ(newEvents(), e2e::kWine ? std::vector<std::string>{}
                                    : std::vector<std::string>{
                                          "Information\t301\tUninstalled Sorvane Snapshots: the "
                                          "hourly task is removed, 1 snapshots deleted, 0 left."});
}

// A removal that always failed could never be undone: only a task that
// stays fails it; snapshots left are logged and reported, and it goes on.
TEST_F(PackageRemoval, OnlyATaskThatStaysFailsIt) {
  std::string first = recordedIDs()[0];
  std::string machine = read(simDir() + "/machine.txt");
  std::string task = taskDefinition();
  std::string connectFailure = "ConnectServer: " + e2e::wmiFailure("Generic failure");
  struct Case {
    std::string fault;
    int exitCode;
    std::string err, lastLog, event;
  } cases[] = {
      {"Fail\tCall=Get\tArg=" + first, 0, "",
       "the removal goes on with snapshots left: 1 snapshots could not be deleted",
       "Warning\t202\tUninstalled Sorvane Snapshots, but not all of its snapshots: the hourly "
       "task is removed, 0 snapshots deleted, 1 left. Run uninstall again to retry them."},
      {"Fail\tCall=ConnectServer", 0, "",
       "the removal goes on with snapshots left: " + connectFailure,
       "Warning\t202\tUninstalled Sorvane Snapshots, but none of its snapshots were deleted: the "
       "hourly task is removed; " +
           connectFailure},
#ifndef _WIN32
      // Natively only: under Wine the program runs Wine's own schtasks.exe.
      {"Fail\tCall=schtasks.exe\tArg=/Delete", 1,
       "error: schtasks /Delete: exit status 1: ERROR: injected failure\n", "", ""},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    putTaskDefinition(task);
    write(simDir() + "/machine.txt", machine + c.fault + "\n");
    write(dataDir() + "/snapshots.txt", first + "\r\n");
    write(simDir() + "/events.txt", "first line stands for the install's event\r\n");
    size_t logged = logLines().size();
    Outcome r = runCopy(installedProgram(), {"uninstall", "-package"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(taskRegistered(), c.exitCode != 0);
    EXPECT_EQ(read(dataDir() + "/snapshots.txt"), first + "\r\n");
    EXPECT_EQ(shadowIDs(), std::vector<std::string>{first});
    EXPECT_TRUE(exists(installedProgram()));
    EXPECT_TRUE(pendingDeletes().empty());
    if (c.exitCode == 0) {
      EXPECT_EQ(logLines().back(), c.lastLog);
      EXPECT_EQ(newEvents(),
                e2e::kWine ? std::vector<std::string>{} : std::vector<std::string>{c.event});
    } else {
      EXPECT_EQ(logLines().size(), logged);
      EXPECT_EQ(newEvents(), std::vector<std::string>{});
    }
  }
}

TEST_F(PackageRemoval, TheOptionHasAUsageText) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"uninstall", "-x"},
       "flag provided but not defined: -x\n" + kUninstallUsage +
           "error: flag provided but not defined: -x\n"},
      {{"uninstall", "-package=maybe"},
       "invalid boolean value \"maybe\" for -package: parse "
       "error\n" +
           kUninstallUsage +
           "error: invalid boolean value \"maybe\" for "
           "-package: parse error\n"},
      {{"uninstall", "-h"}, kUninstallUsage + "error: flag: help requested\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(taskRegistered());
    EXPECT_TRUE(exists(installedProgram()));
  }
}

#ifndef _WIN32
// Natively, Windows Installer's record is a file of the stand-in machine;
// under Wine scripts/msi-tests installs the real package and runs these
// commands by hand beside it.
class BesideThePackage : public e2e::Installed {
 protected:
  void SetUp() override {
    e2e::Installed::SetUp();
    write(simDir() + "/Installer/" + std::string(PackageUpgradeCode) + ".txt", kProduct + "\r\n");
  }
  const std::string kProduct = "{0F1E2D3C-4B5A-5968-8776-A5B4C3D2E1F0}";
};

TEST_F(BesideThePackage, CommandsByHandRefuseAndNameTheWayThatWorks) {
  std::string task = taskDefinition();
  std::string settings = read(dataDir() + "/settings.txt");
  std::string package = "error: the Windows Installer package of Sorvane Snapshots (product code " +
                        kProduct + ") is installed";

  Outcome r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, package +
                       ": remove it in Apps & features (Programs and Features), or with "
                       "msiexec /x " +
                       kProduct + "\n");
  r = runCopy(installedProgram(), {"uninstall"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with(package + ": remove it")) << r.err;

  // Another copy would replace the package's program.
  r = run({"install", "-keep-days", "7"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, package + " and owns " + installedProgram() +
                       ": to change the settings, run \"" + installedProgram() +
                       "\" install with your options, or repair the package with new "
                       "properties; to upgrade, install the newer package\n");
  EXPECT_EQ(read(dataDir() + "/settings.txt"), settings);
  auto events = lines(read(simDir() + "/events.txt"));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().substr(20).starts_with(
      "Error\t101\tInstalling Sorvane Snapshots 0.2.0 failed: the Windows Installer package"))
      << events.back();
  EXPECT_EQ(taskDefinition(), task);
  EXPECT_EQ(recordedIDs().size(), 1u);

  // The installed copy changes the settings, as the package's repair does.
  r = runCopy(installedProgram(), {"install", "-keep-days", "7"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(e2e::contains(read(dataDir() + "/settings.txt"), "keepdays = 7\r\n"));

  // The package's removal is not asked.
  r = runCopy(installedProgram(), {"uninstall", "-package"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(taskRegistered());
  EXPECT_TRUE(exists(installedProgram()));
}

TEST_F(BesideThePackage, WithoutThePackageCommandsByHandWork) {
  remove(simDir() + "/Installer/" + std::string(PackageUpgradeCode) + ".txt");
  Outcome r = run({"install", "-keep-days", "7"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(exists(programDir()));
}

TEST_F(BesideThePackage, ARecordThatCannotBeReadStopsTheCommand) {
  std::string record = simDir() + "/Installer/" + std::string(PackageUpgradeCode) + ".txt";
  remove(record);
  makeDir(record);
  for (std::string word : {"install", "uninstall"}) {
    Outcome r = run({word});
    EXPECT_EQ(r.exitCode, 1) << word;
    EXPECT_TRUE(r.err.starts_with(
        "error: ask Windows Installer whether the Sorvane Snapshots package is installed: "))
        << r.err;
  }
  EXPECT_TRUE(taskRegistered());
}
#endif

}  // namespace
