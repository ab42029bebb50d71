// End-to-end: a data directory that someone else prepared, or that appeared
// after a command found none, is never read or written; temporary files planted
// by another user do not survive, and the folder, the files the program keeps
// and the command lock belong to root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

using e2e::contains;
using e2e::Machine;
using e2e::Outcome;

namespace {

constexpr uid_t kNobody = 65534;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class ForeignDataDir : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    writeMachine({});
    machineBefore_ = read(simDir() + "/machine.txt");
  }
  // Nothing was written: not into the folder, not into the simulated Windows.
  void expectUntouched(const std::string& folder) {
    EXPECT_EQ(entries(folder), std::vector<std::string>{}) << folder;
    EXPECT_EQ(read(simDir() + "/machine.txt"), machineBefore_);
    EXPECT_FALSE(exists(simDir() + "/acl.txt"));
    EXPECT_FALSE(exists(simDir() + "/Tasks"));
  }
  std::string refusal(const std::string& what) const {
    return "error: the data directory " + dataDir() + " " + what +
           "; run \"sorvane-snapshots uninstall\" first, then remove it and run "
           "\"sorvane-snapshots install\" again\n";
  }
  // uninstall still removes the task and the program, but no snapshot.
  void expectUninstallLeavesIt(const std::string& what, const std::string& folder) {
    Outcome r = run({"uninstall"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.ends_with("  removed task \"Sorvane Snapshots\"\n")) << r.out;
    EXPECT_EQ(r.err, "error: the data directory " + dataDir() + " " + what +
                         "; no snapshot was deleted, since its list cannot be trusted; remove it "
                         "before installing again\n");
    EXPECT_EQ(entries(folder), std::vector<std::string>{}) << folder;
    EXPECT_EQ(read(simDir() + "/machine.txt"), machineBefore_);
  }
  std::string machineBefore_;
};

TEST_F(ForeignDataDir, AnotherUsersFolderIsRefusedByEveryCommand) {
  ASSERT_EQ(::mkdir(dataDir().c_str(), 0777), 0);
  ASSERT_EQ(::chown(dataDir().c_str(), kNobody, kNobody), 0);
  const std::string what = "is owned by nobody, not by SYSTEM or Administrators";
  for (std::string word : {"install", "run"}) {
    Outcome r = run({word});
    EXPECT_EQ(r.exitCode, 1) << word;
    // install logs its failure, on the console only.
    std::string refused = refusal(what);
    EXPECT_EQ(r.out, word == "install" ? r.out.substr(0, 19) + "  install FAILED: " +
                                             refused.substr(7, refused.size() - 7)
                                       : "")
        << word;
    EXPECT_EQ(r.err, refused) << word;
    expectUntouched(dataDir());
  }
  expectUninstallLeavesIt(what, dataDir());
  EXPECT_EQ(lstatOf(dataDir()).st_uid, kNobody);
  // Each command says so in the event log, which lives outside that folder:
  // the failed install, the failed run, and the snapshots uninstall left.
  std::string refused = refusal(what);
  refused = refused.substr(7, refused.size() - 8);  // "error: ...\n"
  std::vector<std::string> events;
  for (const auto& l : e2e::lines(read(simDir() + "/events.txt"))) {
    if (l.size() > 20) events.push_back(l.substr(20));
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "Error\t101\tInstalling Sorvane Snapshots 0.2.0 failed: " + refused,
                "Error\t100\tThe hourly run failed: " + refused,
                "Warning\t202\tUninstalled Sorvane Snapshots, but none of its snapshots were "
                "deleted: the hourly task is removed; the data directory " +
                    dataDir() + " " + what +
                    "; no snapshot was deleted, since its list cannot be trusted; remove it "
                    "before installing again"}));
}

TEST_F(ForeignDataDir, SymbolicLinkInItsPlaceIsRefused) {
  std::string target = root_ + "/elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), dataDir().c_str()), 0);
  const std::string what = "is a junction or symbolic link (owner root), not a folder of its own";
  for (std::string word : {"install", "run"}) {
    Outcome r = run({word});
    EXPECT_EQ(r.exitCode, 1) << word;
    EXPECT_EQ(r.err, refusal(what)) << word;
    expectUntouched(target);
  }
  expectUninstallLeavesIt(what, target);
}

// The window between finding no data directory and using one: a stand-in
// schtasks.exe plants a folder the moment uninstall calls it to delete the
// task, with a snapshot list naming a restore point and a log that leads
// elsewhere.
TEST_F(ForeignDataDir, FolderPlantedAfterUninstallFoundNoneIsNeverUsed) {
  std::string restorePoint = e2e::guid(9);
  writeMachine({shadowLine(restorePoint, Time::now())});
  std::string tools = root_ + "/.planting";
  std::string victim = root_ + "/victim.txt";
  write(victim, "victim\n");
  // Plants on the first call, then does what the stand-in does.
  const std::string planting = R"(
d="$ProgramData/Sorvane Snapshots"
if [ ! -e "$d" ]; then
  mkdir "$d" && printf '%s\r\n' "$id" >"$d/snapshots.txt"
  ln -s "$victim" "$d/log.txt" && chown -h 65534:65534 "$d" "$d"/*
fi
exec "$standin" "$@"
)";
  write(tools + "/schtasks.exe", "#!/bin/sh\nid='" + restorePoint + "' victim='" + victim +
                                     "' standin='" SORVANE_BUILD_DIR "/standin-bin/schtasks.exe'" +
                                     planting);
  ASSERT_EQ(::chmod((tools + "/schtasks.exe").c_str(), 0755), 0);
  putTaskDefinition("a task left behind");

  Outcome r = runWithTools({"uninstall"}, tools);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(exists(dataDir() + "/snapshots.txt"));  // planted while uninstall ran
  EXPECT_EQ(shadowIDs(), std::vector<std::string>{restorePoint});
  EXPECT_EQ(read(dataDir() + "/snapshots.txt"), restorePoint + "\r\n");
  EXPECT_EQ(read(victim), "victim\n");
  EXPECT_EQ(entries(dataDir()).size(), 2u);  // no lock, no rewrite
}

// The program folder is checked as the data directory is: install refuses
// another user's before putting a program there, and uninstall leaves it.
TEST_F(ForeignDataDir, AnotherUsersProgramFolderIsRefused) {
  makeDir(programDir());
  ASSERT_EQ(::chown(programDir().c_str(), kNobody, kNobody), 0);
  Outcome r = run({"install"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: the program folder " + programDir() +
                       " is owned by nobody, not by SYSTEM or Administrators; run "
                       "\"sorvane-snapshots uninstall\" first, then remove it and run "
                       "\"sorvane-snapshots install\" again\n");
  EXPECT_EQ(entries(programDir()), std::vector<std::string>{});
  EXPECT_FALSE(exists(simDir() + "/Tasks/Sorvane Snapshots.xml"));

  r = run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  could not remove the program folder: the program folder " +
                                  programDir() + " is owned by nobody"))
      << r.out;
  EXPECT_EQ(lstatOf(programDir()).st_uid, kNobody);
}

// Finding none, run makes the folder as install does: root's, with the
// access list set, before anything is written.
TEST_F(ForeignDataDir, RunWithoutOneMakesItProtected) {
  Outcome r = run({"run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st = lstatOf(dataDir());
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700);
  EXPECT_TRUE(contains(read(simDir() + "/acl.txt"),
                       dataDir() + "\tgrants=*S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F"
                                   "\towner=*S-1-5-32-544"));
  EXPECT_EQ(recordedIDs().size(), 1u);
}

TEST_F(ForeignDataDir, OwnFolderFromAnEarlierInstallIsUsed) {
  ASSERT_EQ(::mkdir(dataDir().c_str(), 0755), 0);
  Outcome r = run({"install"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(dataDir() + "/snapshots.txt"));
}

TEST_F(Machine, PlantedFilesAndLooseModesBecomeRoots) {
  writeMachine({});
  ASSERT_EQ(run({"install"}).exitCode, 0);
  // Users may list the program folder, as any in Program Files.
  EXPECT_EQ(lstatOf(programDir()).st_mode & 07777, 0755u);
  // Files another user left where the next rewrite puts its temporary file,
  // files of the program's own that an earlier hand gave away, and a folder
  // anyone may write into.
  for (std::string name :
       {"status.txt.tmp", "snapshots.txt.tmp", "lock", "settings.txt", "log.txt", "lost.txt"}) {
    std::string planted = dataDir() + "/" + name;
    if (!exists(planted)) write(planted, "planted");
    ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  }
  ASSERT_EQ(::chmod(dataDir().c_str(), 0777), 0);
  Outcome r = run({"run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct Case {
    std::string name;
    mode_t mode;
  } cases[] = {
      {"", 0700},        {"status.txt", 0600}, {"snapshots.txt", 0600}, {"settings.txt", 0600},
      {"log.txt", 0600}, {"lock", 0600},       {"lost.txt", 0600}};
  for (const auto& c : cases) {
    struct stat st = lstatOf(dataDir() + "/" + c.name);
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_FALSE(exists(dataDir() + "/" + c.name + ".tmp")) << c.name;
  }
  EXPECT_EQ(recordedIDs().size(), 2u);
}

}  // namespace
