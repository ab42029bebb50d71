// Cleaning a folder of the program's that was there before, so that passing
// its access list on changes nothing outside it: links and second names go,
// what they lead to stays as it was; empty folders under the program's own
// file names go, and one that holds something is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/program.h"
#include "state.h"
#include "test_support.h"

#ifdef _WIN32
#include "core/text.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(
           std::filesystem::path(std::u8string(dir.begin(), dir.end())), ec)) {
    std::u8string name = e.path().filename().u8string();
    out.emplace_back(name.begin(), name.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

#ifdef _WIN32
using testsupport::sddlOf;
#endif

class CleanFolder : public testsupport::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    folder_ = at("folder");
    outside_ = at("outside");
    ASSERT_TRUE(platform::makeDirs(folder_));
    ASSERT_TRUE(platform::makeDirs(outside_));
    victim_ = in(outside_, "victim.txt");
    ASSERT_TRUE(platform::writeFile(victim_, "keep"));
#ifndef _WIN32
    // Another account's file, which no change to the folder may give to root.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(victim_.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chmod(victim_.c_str(), 0666), 0);
    }
#endif
  }
  static std::string in(const std::string& dir, const std::string& name) {
    return dir + platform::pathSeparator() + name;
  }
  // The victim as it was planted.
  void expectVictimUntouched() {
    EXPECT_EQ(*platform::readFile(victim_), "keep");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(victim_.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_mode & 07777, 0666u);
    }
#endif
  }
  static constexpr unsigned kNobody = 65534;
  std::string folder_, outside_, victim_;
};

bool isLock(std::string_view name) {
  return name == "lock";
}

TEST_F(CleanFolder, SecondNamesAndLinksGoAndWhatTheyLeadToStays) {
  ASSERT_TRUE(platform::writeFile(in(folder_, "status.txt"), "mine"));
  ASSERT_TRUE(testsupport::plantHardLink(victim_, in(folder_, "second name")));
  // In a folder below too: the folder's list is passed on to all it holds.
  const std::string below = in(folder_, "below");
  ASSERT_TRUE(platform::makeDirs(below));
  ASSERT_TRUE(testsupport::plantHardLink(victim_, in(below, "deeper")));
  ASSERT_TRUE(platform::writeFile(in(below, "plain"), "x"));
  bool links = testsupport::plantLink(victim_, in(folder_, "file link"), false) &&
               testsupport::plantLink(outside_, in(folder_, "folder link"), true) &&
               testsupport::plantLink(outside_, in(below, "folder link"), true);
  if (!links) {
    std::printf("  (no symbolic links or junctions can be made here: Wine makes none)\n");
  }

  auto blocked = platform::cleanFolder(folder_, isLock);
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(blocked->fullFolders, std::vector<std::string>{});
  EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"below", "status.txt"}));
  EXPECT_EQ(namesIn(below), std::vector<std::string>{"plain"});
  EXPECT_EQ(*platform::readFile(in(folder_, "status.txt")), "mine");
  expectVictimUntouched();
  EXPECT_EQ(namesIn(outside_), std::vector<std::string>{"victim.txt"});
}

TEST_F(CleanFolder, FoldersUnderTheProgramsNames) {
  ASSERT_TRUE(platform::makeDirs(in(folder_, "lock")));
  const std::string held = in(folder_, "kept");
  ASSERT_TRUE(platform::makeDirs(held));  // not one of the names: stays, empty or not
  auto cleaned = platform::cleanFolder(folder_, isLock);
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  EXPECT_EQ(cleaned->fullFolders, std::vector<std::string>{});
  EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"kept"});

  // One that holds something stays, for the caller to refuse.
  ASSERT_TRUE(platform::makeDirs(in(folder_, "lock")));
  ASSERT_TRUE(platform::writeFile(in(in(folder_, "lock"), "x"), "x"));
  auto blocked = platform::cleanFolder(folder_, isLock);
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(blocked->fullFolders, std::vector<std::string>{"lock"});
  EXPECT_EQ(namesIn(in(folder_, "lock")), std::vector<std::string>{"x"});

  auto notFolder = platform::cleanFolder(victim_, isLock);
  ASSERT_FALSE(notFolder);
  auto missing = platform::cleanFolder(in(folder_, "missing"), isLock);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

// The folder's own owner and list are set first, and set alone: natively root
// and 0700. Wine keeps no descriptor of its own (see busy_file_test.cpp), so
// there only the folder's list as it is handed to Windows can be checked; a
// Windows machine reads it back as set.
TEST_F(CleanFolder, TheFolderItselfBecomesTheAdministrators) {
#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
  ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  const std::string below = in(folder_, "below");
  ASSERT_EQ(::mkdir(below.c_str(), 0777), 0);
  ASSERT_EQ(::chown(below.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(platform::cleanFolder(folder_, isLock));
  for (const std::string& path : {folder_, below}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  }
#else
  ASSERT_TRUE(platform::cleanFolder(folder_, isLock));
  std::wstring sddl = sddlOf(folder_);
  if (sddl.starts_with(L"O:BA")) {
    EXPECT_EQ(sddl, L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  } else {
    std::printf("  (Wine reads the folder's list back as %ls)\n", sddl.c_str());
  }
#endif
}

class OwnFolders : public testsupport::TempDir {};

// The names each folder keeps files under, temporary and old copies included,
// regardless of letter case where the file system ignores it.
TEST_F(OwnFolders, EmptyFoldersUnderTheirNamesGo) {
  const std::string program = platform::installedProgramName();
  struct Case {
    OwnFolder which;
    std::string name;
    bool own;
  } cases[] = {
      {OwnFolder::Data, "lock", true},
      {OwnFolder::Data, "settings.txt", true},
      {OwnFolder::Data, "settings.txt.tmp", true},
      {OwnFolder::Data, "snapshots.txt.tmp", true},
      {OwnFolder::Data, "status.txt.tmp", true},
      {OwnFolder::Data, "log.txt", true},
      {OwnFolder::Data, "task.xml", true},
      {OwnFolder::Data, "lost.txt.tmp", true},
      {OwnFolder::Data, "notes", false},
      {OwnFolder::Data, "lock.old", false},
      {OwnFolder::Program, program, true},
      {OwnFolder::Program, program + ".tmp", true},
      {OwnFolder::Program, program + ".old", true},
      {OwnFolder::Program, program + ".3f2a.old", true},
      {OwnFolder::Program, program + ".bak", false},
      {OwnFolder::Program, program + "..old", true},
      {OwnFolder::Program, "lock", false},
      {OwnFolder::Program, "x" + program + ".old", false},
#ifdef _WIN32
      {OwnFolder::Data, "LOCK", true},
      {OwnFolder::Program, toUpper(program) + ".OLD", true},
#else
      {OwnFolder::Data, "LOCK", false},
#endif
  };
  for (const auto& c : cases) {
    std::string dir = at(c.which == OwnFolder::Data ? "data" : "program");
    testsupport::removeTree(dir);
    ASSERT_TRUE(platform::makeDirs(dir + platform::pathSeparator() + c.name));
    auto r = cleanOwnFolder(c.which, dir);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(namesIn(dir).empty(), c.own) << c.name;
  }
}

TEST_F(OwnFolders, AFolderThatHoldsSomethingIsRefused) {
  const std::string program = platform::installedProgramName();
  const char sep = platform::pathSeparator();
  struct Case {
    OwnFolder which;
    std::string what, name;
  } cases[] = {
      {OwnFolder::Data, "data directory", "snapshots.txt.tmp"},
      {OwnFolder::Program, "program folder", program + ".1.old"},
  };
  for (const auto& c : cases) {
    std::string dir = at(c.what);
    ASSERT_TRUE(platform::makeDirs(dir + sep + c.name));
    ASSERT_TRUE(platform::writeFile(dir + sep + c.name + sep + "x", "x"));
    auto r = cleanOwnFolder(c.which, dir, "the advice");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "the " + c.what + " " + dir + " holds a folder named " + c.name +
                                       " where the program keeps a file, and it is not empty; "
                                       "the advice");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{c.name});
  }
}

}  // namespace
