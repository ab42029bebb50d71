// End-to-end tests that only the native build runs: what needs another user
// (Wine's token is always elevated), the stand-in tools' own records and
// faults, the window's console form (Wine shows a real message box) and a
// shell pipeline.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "core/text.h"
#include "e2e/e2e_support.h"
#include "platform/fs.h"
#include "test_support.h"

using e2e::guid;
using e2e::lines;
using e2e::Outcome;

namespace {

constexpr int kNobody = 65534;

using e2e::contains;

using Dispatch = e2e::Machine;
using Install = e2e::Machine;
using HourlyRun = e2e::Installed;
using Uninstall = e2e::Installed;

TEST_F(Dispatch, ElevationIsRequiredBeforeAnythingHappens) {
  for (std::string word :
       {"RUN", "Install", "uninstall", "List", "versions", "Restore", "changes", "FIND"}) {
    Outcome r = runAs({word, "-h"}, kNobody);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, toLower(word) + " needs an elevated prompt (Run as administrator)\n");
  }
  EXPECT_FALSE(exists(dataDir()));
  Outcome v = runAs({"version"}, kNobody);
  EXPECT_EQ(v.exitCode, 0);
}

TEST_F(Dispatch, WindowWithoutStatusWarns) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"window", "x"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(
        r.out,
        "Sorvane Snapshots 0.2.0\nicon: warning\n\nSorvane Snapshots has not taken a snapshot "
        "yet, or its status cannot be read.\n\nReinstalling it will take the first "
        "snapshot.\n\nThe hourly task is NOT installed.\n");
  }
}

TEST_F(HourlyRun, AReaderThatWentAwayDoesNotStopTheRun) {
  std::string script = root_ + "/pipe.sh";
  write(script, "export ProgramData='" + root_ + "' PATH='" + SORVANE_BUILD_DIR +
                    "/standin-bin':\"$PATH\"\n'" + program_ +
                    "' run | true\nexit \"${PIPESTATUS[0]}\"\n");
  int status = std::system(("bash '" + script + "'").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(recordedIDs().size(), 2u);
  EXPECT_EQ(statusValue("ours"), "2");
}

TEST_F(HourlyRun, StatusWithAndWithoutTheTask) {
  Outcome s = runAs({"status"}, kNobody);
  EXPECT_EQ(s.exitCode, 0);
  EXPECT_EQ(s.err, "");
  EXPECT_TRUE(s.out.starts_with("Sorvane Snapshots 0.2.0\n\nA snapshot of drive C:")) << s.out;
  EXPECT_TRUE(s.out.ends_with("so they are not a backup.\n")) << s.out;

  Outcome del = runTool("schtasks.exe", {"/Delete", "/TN", "Sorvane Snapshots", "/F"});
  ASSERT_EQ(del.exitCode, 0) << del.out;
  s = run({"status"});
  EXPECT_EQ(s.exitCode, 0);
  EXPECT_TRUE(s.out.ends_with("not a backup.\n\nThe hourly task is NOT installed.\n")) << s.out;
  EXPECT_FALSE(contains(s.out, "ERROR"));
}

// A user, who may open nothing in the data folder, sees what an administrator
// sees: the record published in the (stand-in) registry.
TEST_F(HourlyRun, AUserSeesTheSameReportFromThePublishedRecord) {
  EXPECT_NE(::access((dataDir() + "/status.txt").c_str(), F_OK), -1);
  Outcome admin = run({"status"});
  Outcome user = runAs({"status"}, kNobody);
  EXPECT_EQ(user.exitCode, 0) << user.err;
  EXPECT_EQ(user.err, "");
  EXPECT_EQ(user.out, admin.out);
  // With no published record, the user cannot read the status at all.
  testsupport::removeTree(simDir() + "/Registry");
  user = runAs({"status"}, kNobody);
  EXPECT_EQ(user.exitCode, 1);
  EXPECT_TRUE(user.err.starts_with("error: no status yet: ")) << user.err;
  EXPECT_TRUE(contains(user.err, "Permission denied")) << user.err;
}

TEST_F(HourlyRun, WindowShowsTheReport) {
  Outcome w = run({});
  EXPECT_EQ(w.exitCode, 0);
  EXPECT_TRUE(w.out.starts_with("Sorvane Snapshots 0.2.0\nicon: information\n\nA snapshot of "))
      << w.out;
}

TEST_F(HourlyRun, TheRegisteredTaskRuns) {
  Outcome r = runTool("schtasks.exe", {"/Run", "/TN", "Sorvane Snapshots"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(recordedIDs().size(), 2u);
}

TEST_F(Dispatch, UninstallWithNothingInstalled) {
  writeMachine({});
  makeDir(dataDir());
  Outcome r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(logLines(), std::vector<std::string>{"removed task \"Sorvane Snapshots\""});
  EXPECT_FALSE(exists(dataDir() + "/snapshots.txt"));
}

// The Command of the registered task, as the stand-in keeps it.
std::string commandOf(const std::string& definition) {
  size_t start = definition.find("<Command>");
  size_t end = definition.find("</Command>");
  if (start == std::string::npos || end == std::string::npos) return "<no Command>";
  return definition.substr(start + 9, end - start - 9);
}

// install copies the file that was started, held since its start: a file
// swapped in under its name while it runs is not what the task starts. The
// swap happens in the first icacls.exe call (the data directory's access
// list), after the program started and before it copies itself.
TEST_F(Install, CopiesTheProgramThatWasStartedThoughItsFileIsSwapped) {
  struct Case {
    std::string name, swap;
  } cases[] = {
      {"renamed aside, another file put in its place",
       "mv \"$S\" \"$S.moved\" && printf swapped >\"$S\" && chmod 755 \"$S\""},
      {"another file renamed over it",
       "printf swapped >\"$S.new\" && chmod 755 \"$S.new\" && mv -f \"$S.new\" \"$S\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    writeMachine({});
    const std::string started = root_ + "/Downloads/sorvane-snapshots";
    write(started, read(program_));
    ::chmod(started.c_str(), 0755);
    const std::string original = read(started);
    const std::string tools = root_ + "/tools";
    write(tools + "/icacls.exe", "#!/bin/sh\nS='" + started + "'\nif [ ! -e '" + tools +
                                     "/swapped' ]; then\n  : >'" + tools + "/swapped'\n  " +
                                     c.swap + "\nfi\nexec '" + SORVANE_BUILD_DIR +
                                     "/standin-bin/icacls.exe' \"$@\"\n");
    ::chmod((tools + "/icacls.exe").c_str(), 0755);

    Outcome r = runCopyWithTools(started, {"install"}, tools);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(read(started), "swapped");  // the swap did happen
    EXPECT_TRUE(read(installedProgram()) == original) << "not the program that was started";
    EXPECT_EQ(commandOf(taskDefinition()), installedProgram());
    EXPECT_EQ(runCopy(installedProgram(), {"version"}).exitCode, 0);
  }
}

// A machine whose folders sit so deep that the installed program's path is
// longer than the 260 characters the task schema allows for a Command.
class DeepInstall : public e2e::Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    top_ = root_;
    root_ += "/" + std::string(200, 'd');
    makeDir(root_);
  }
  void TearDown() override {
    Machine::TearDown();
    testsupport::removeTree(top_);
  }
  std::string top_;
};

TEST_F(DeepInstall, ACommandPastTheSchedulersLimitFailsTheInstall) {
  writeMachine({});
  ASSERT_GT(installedProgram().size(), 260u);
  Outcome r = run({"install"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.err,
                       "ERROR: The task XML contains a value which is incorrectly "
                       "formatted or out of range."))
      << r.err;
  EXPECT_FALSE(taskRegistered());
}

}  // namespace
