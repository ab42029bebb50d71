// End-to-end: what someone planted in the data folder or the program folder
// while it had looser rights, found by install and by the hourly run. Empty
// folders under the program's own file names go, so they no longer fail every
// run or leave a copy unrecorded; links and second names go without what they
// lead to being touched; a folder under one of those names that holds
// something is refused with the advice to start over.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "platform/fs.h"
#include "platform/program.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using e2e::contains;
using e2e::lines;
using e2e::Outcome;

namespace {

class Planted : public e2e::Machine {
 protected:
  std::string inData(const std::string& name) const {
    return dataDir() + platform::pathSeparator() + name;
  }
  std::string inProgram(const std::string& name) const {
    return programDir() + platform::pathSeparator() + name;
  }
  // Every copy on the machine is listed in snapshots.txt, and nothing else.
  void expectEveryCopyListed() const {
    std::vector<std::string> listed = recordedIDs();
    std::vector<std::string> copies = shadowIDs();
    std::sort(listed.begin(), listed.end());
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(listed, copies);
  }
  std::string refusal(const std::string& what, const std::string& dir,
                      const std::string& name) const {
    return "error: the " + what + " " + dir + " holds a folder named " + name +
           " where the program keeps a file, and it is not empty; run \"sorvane-snapshots "
           "uninstall\" first, then remove it and run \"sorvane-snapshots install\" again\n";
  }
};

TEST_F(Planted, EmptyFoldersUnderTheProgramsNamesGo) {
  writeMachine({});
  const std::string program = platform::installedProgramName();
  const std::vector<std::string> dataNames = {
      "lock",          "settings.txt", "snapshots.txt", "settings.txt.tmp", "snapshots.txt.tmp",
      "status.txt.tmp"};
  const std::vector<std::string> programNames = {program, program + ".tmp", program + ".old",
                                                 program + ".5e1f.old"};
  for (const auto& name : dataNames) makeDir(inData(name));
  for (const auto& name : programNames) makeDir(inProgram(name));
  Outcome r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const auto& name : dataNames) EXPECT_FALSE(platform::isDirectory(inData(name))) << name;
  for (const auto& name : programNames) {
    EXPECT_FALSE(platform::isDirectory(inProgram(name))) << name;
  }
  EXPECT_EQ(read(installedProgram()), read(program_));
  expectEveryCopyListed();

  // Before a run: an empty folder named lock failed every run, and one named
  // snapshots.txt.tmp left a copy nobody recorded.
  for (const std::string name : {"lock", "snapshots.txt.tmp"}) {
    SCOPED_TRACE(name);
    testsupport::removeTree(inData(name));  // the lock's file, in its place
    makeDir(inData(name));
    Outcome again = run({"run"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_FALSE(platform::isDirectory(inData(name)));
    expectEveryCopyListed();
  }
  EXPECT_EQ(shadowIDs().size(), 3u);
}

TEST_F(Planted, AFolderUnderTheProgramsNamesThatHoldsSomethingIsRefused) {
  writeMachine({});
  ASSERT_EQ(run({"install"}).exitCode, 0);
  const std::vector<std::string> before = shadowIDs();
  testsupport::removeTree(inData("lock"));
  makeDir(inData("lock"));
  write(inData("lock") + platform::pathSeparator() + "kept", "kept");
  Outcome r = run({"run"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, refusal("data directory", dataDir(), "lock"));
  EXPECT_EQ(shadowIDs(), before);  // refused before anything was made
  EXPECT_EQ(read(inData("lock") + platform::pathSeparator() + "kept"), "kept");
  if (!e2e::kWine) {
    std::string refused = r.err.substr(7, r.err.size() - 8);
    EXPECT_TRUE(contains(read(simDir() + "/events.txt"),
                         "\tError\t100\tThe hourly run failed: " + refused + "\r\n"));
  }

  const std::string old = platform::installedProgramName() + ".2.old";
  makeDir(inProgram(old));
  write(inProgram(old) + platform::pathSeparator() + "kept", "kept");
  testsupport::removeTree(inData("lock"));
  Outcome installed = run({"install"});
  EXPECT_EQ(installed.exitCode, 1);
  EXPECT_EQ(installed.err, refusal("program folder", programDir(), old));
}

// A second name of a file elsewhere, and links to files and folders elsewhere,
// in the folders and in a folder below: they go before the folders' lists are
// passed on, and what they lead to keeps its content (natively its owner and
// mode too, and the stand-in icacls.exe is never told about it).
TEST_F(Planted, LinksAndSecondNamesGoAndWhatTheyLeadToStays) {
  writeMachine({});
  const std::string outside = root_ + platform::pathSeparator() + "outside";
  const std::string victim = outside + platform::pathSeparator() + "victim.txt";
  write(victim, "keep");
#ifndef _WIN32
  ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
#endif
  const std::string below = inData("old things");
  makeDir(below);
  makeDir(programDir());
  struct Plant {
    std::string path;
    bool hard, folder;
  } plants[] = {
      {inData("notes.txt"), true, false},
      {below + platform::pathSeparator() + "deeper.txt", true, false},
      {inProgram("readme.txt"), true, false},
      {inData("file link"), false, false},
      {inData("folder link"), false, true},
      {below + platform::pathSeparator() + "folder link", false, true},
      {inProgram("folder link"), false, true},
  };
  auto plantAll = [&] {
    int links = 0;
    for (const auto& p : plants) {
      if (p.hard) {
        ASSERT_TRUE(testsupport::plantHardLink(victim, p.path)) << p.path;
      } else {
        links += testsupport::plantLink(p.folder ? outside : victim, p.path, p.folder);
      }
    }
    // Wine makes neither symbolic links nor junctions: only second names there.
    if (links == 0) std::printf("  (no links could be planted here)\n");
  };
  auto expectGone = [&](const std::string& when) {
    for (const auto& p : plants) {
      EXPECT_FALSE(exists(p.path)) << when << ": " << p.path;
    }
    EXPECT_EQ(read(victim), "keep") << when;
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << when;
    EXPECT_EQ(st.st_mode & 07777, 0666u) << when;
    EXPECT_EQ(st.st_nlink, 1u) << when;
    EXPECT_FALSE(contains(read(simDir() + "/acl.txt"), outside)) << when;
#endif
  };

  plantAll();
  Outcome r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectGone("install");
  EXPECT_TRUE(platform::isDirectory(below));  // emptied, not removed: not the program's

  plantAll();
  Outcome again = run({"run"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  for (const auto& p : plants) {
    // The run cleans the data folder; the program folder is install's.
    if (p.path.starts_with(dataDir())) {
      EXPECT_FALSE(exists(p.path)) << "run: " << p.path;
    }
  }
  EXPECT_EQ(read(victim), "keep");
}

// What another account left in a data folder that was there before the first
// install is deleted, a folder of theirs with all it holds, and never given
// to the administrators: its content is not the program's. What the
// administrators made there stays. A file of theirs that cannot be deleted
// stops install, named, with what to do.
TEST_F(Planted, WhatOthersLeftInTheDataFolderIsDeletedAtInstall) {
  writeMachine({});
  makeDir(dataDir());
  const std::string sep(1, platform::pathSeparator());
  const std::string theirs = inData("theirs"), notes = inData("notes.txt");
  const std::string settings = inData("settings.txt"), kept = inData("kept.txt");
  makeDir(theirs);
  makeDir(theirs + sep + "deeper");
  write(theirs + sep + "deeper" + sep + "inside.txt", "x");
  write(notes, "theirs");
  write(settings, "keepdays = 3\r\n");  // would otherwise be install's defaults
  write(kept, "ours");
  for (const std::string& path : {theirs, notes, settings}) {
    if (!testsupport::giveToAnotherAccount(path))
      GTEST_SKIP() << "cannot give " << path << " away here";
  }
  Outcome r = run({"install"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(exists(theirs));
  EXPECT_FALSE(exists(notes));
  EXPECT_EQ(read(kept), "ours");
  EXPECT_TRUE(contains(read(settings), "keepdays = 14")) << read(settings);
  EXPECT_TRUE(platform::ownerOf(settings)->trusted);
  expectEveryCopyListed();

#ifdef _WIN32
  // Held open without sharing by a program of theirs. Natively nothing holds
  // a file against its deletion; an oplock Wine cannot show, so the wait that
  // is not made for one rests on Windows' documentation.
  ASSERT_EQ(run({"uninstall"}).exitCode, 0);
  makeDir(dataDir());
  write(notes, "theirs");
  ASSERT_TRUE(testsupport::giveToAnotherAccount(notes));
  HANDLE held = CreateFileW(testsupport::wide(notes).c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Outcome stopped = run({"install"});
  CloseHandle(held);
  EXPECT_EQ(stopped.exitCode, 1);
  const std::string start = "error: the data directory " + dataDir() + " holds " + notes +
                            ", which NT AUTHORITY\\ANONYMOUS LOGON made and which could not be "
                            "deleted (delete " +
                            notes + ": ";
  const std::string end =
      "): a program of theirs may hold it open; sign NT AUTHORITY\\ANONYMOUS "
      "LOGON out of Windows or restart the computer, then run "
      "\"sorvane-snapshots install\" again\n";
  EXPECT_TRUE(stopped.err.starts_with(start) && stopped.err.ends_with(end)) << stopped.err;
  EXPECT_TRUE(shadowIDs().empty());  // stopped before the first snapshot
  EXPECT_EQ(read(notes), "theirs");
#endif
}

}  // namespace
