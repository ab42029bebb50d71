// The installed copy of the program: it must replace an older copy even while
// that copy runs (the hourly task may be running it during an install), come
// from the very file that was started, and be recognised by file identity.
#include "platform/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

class InstalledProgram : public testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::makeTempDir() + platform::pathSeparator() + "Dätä"; }
  void TearDown() override {
    testsupport::removeTree(dir_.substr(0, dir_.rfind(platform::pathSeparator())));
  }
  std::string at(const std::string& name) const { return dir_ + platform::pathSeparator() + name; }
  std::vector<std::string> entries() const {
    auto names = platform::folderEntries(dir_);
    EXPECT_TRUE(names) << names.error().message();
    std::vector<std::string> out = names ? *names : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

// "<name>.<16 hex digits>.old"
bool isAsideName(const std::string& entry, const std::string& name) {
  return entry.size() == name.size() + 21 && entry.starts_with(name + ".") &&
         entry.ends_with(".old") &&
         std::regex_match(entry.substr(name.size() + 1, 16), std::regex("[0-9a-f]{16}"));
}

#ifdef _WIN32
using testsupport::wide;
#endif

TEST_F(InstalledProgram, ReplacesACopyThatIsRunning) {
  ASSERT_TRUE(platform::makeDirs(dir_));
  std::string self = testsupport::selfPath();
  std::string bytes = platform::readFile(self).value_or("");
  ASSERT_FALSE(bytes.empty());
  std::string name = platform::installedProgramName();
  std::string copy = at(name);
  ASSERT_TRUE(platform::installProgramBytes(copy, bytes));

  // Start the copy and replace it while it runs.
  platform::ProcessOutcome running;
  std::thread child([&] { running = platform::runProcess(copy, {"--child", "sleep", "1500"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Done again = platform::installProgramBytes(copy, bytes);
  child.join();
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_FALSE(running.error) << running.error->message() << running.output;

  // The new copy is complete and runs; nothing is left beside it but, on
  // Windows, at most the old copy under a name of its own, waiting for the
  // restart.
  EXPECT_EQ(platform::readFile(copy).value_or(""), bytes);
  auto ran = platform::runProcess(copy, {"--child", "exit", "7", "ok"});
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->message(), "exit status 7");
  for (const std::string& entry : entries()) {
    if (entry == name) continue;
#ifdef _WIN32
    EXPECT_TRUE(isAsideName(entry, name)) << entry;
#else
    ADD_FAILURE() << "left beside the copy: " << entry;
#endif
  }
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
}

TEST_F(InstalledProgram, MissingFolderIsAnError) {
  EXPECT_FALSE(platform::installProgramBytes(at("no-folder/target"), "bytes"));
}

TEST_F(InstalledProgram, MovesAsideUnderANameOfItsOwn) {
  ASSERT_TRUE(platform::makeDirs(dir_));
  const std::string name = platform::installedProgramName();
  std::vector<std::string> asides;
  for (const char* text : {"first", "second"}) {
    ASSERT_TRUE(platform::writeFile(at(name), text));
    auto aside = platform::moveAside(at(name));
    ASSERT_TRUE(aside) << aside.error().message();
    EXPECT_EQ(platform::readFile(*aside).value_or(""), text);
    asides.push_back(aside->substr(dir_.size() + 1));
    EXPECT_TRUE(isAsideName(asides.back(), name)) << asides.back();
  }
  EXPECT_NE(asides[0], asides[1]);
  std::sort(asides.begin(), asides.end());
  EXPECT_EQ(entries(), asides);
  EXPECT_FALSE(platform::moveAside(at(name)));  // nothing there any more
}

TEST_F(InstalledProgram, FolderEntries) {
  ASSERT_TRUE(platform::makeDirs(at("sub")));
  ASSERT_TRUE(platform::writeFile(at("a.old"), "a"));
  ASSERT_TRUE(platform::writeFile(at("Grüße"), "g"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"Grüße", "a.old", "sub"}));
  EXPECT_FALSE(platform::folderEntries(at("missing")));
}

// "Is this the installed copy?" asks the file system which file a path names,
// so another spelling of the same file is the same file, and a copy with the
// same bytes is not.
TEST_F(InstalledProgram, SamePathByFileIdentity) {
  ASSERT_TRUE(platform::makeDirs(dir_));
  std::string file = at("Program File.exe");
  ASSERT_TRUE(platform::writeFile(file, "x"));
  ASSERT_TRUE(platform::writeFile(at("copy.exe"), "x"));
  EXPECT_TRUE(platform::samePath(file, file));
  EXPECT_FALSE(platform::samePath(file, at("copy.exe")));
  EXPECT_FALSE(platform::samePath(file, at("missing.exe")));
  EXPECT_FALSE(platform::samePath(at("missing.exe"), at("missing.exe")));
#ifdef _WIN32
  EXPECT_TRUE(platform::samePath(file, toUpper(file)));  // NTFS ignores letter case
  EXPECT_TRUE(platform::samePath(file, "\\\\?\\" + file));
  EXPECT_TRUE(platform::samePath(file, dir_ + "\\.\\sub\\..\\Program File.exe"));
  // A short 8.3 name, where the volume gives one: Wine makes one up for any
  // long name, Windows only where short names are not turned off.
  wchar_t shortName[MAX_PATH];
  DWORD n = GetShortPathNameW(wide(file).c_str(), shortName, MAX_PATH);
  std::string shortPath =
      n > 0 && n < MAX_PATH ? fromUtf16(std::u16string(shortName, shortName + n)) : "";
  if (!shortPath.empty() && toUpper(shortPath) != toUpper(file)) {
    EXPECT_TRUE(platform::samePath(file, shortPath)) << shortPath;
  } else {
    std::printf("no short name for %s on this volume\n", file.c_str());
  }
#else
  EXPECT_TRUE(platform::samePath(file, dir_ + "//./" + "Program File.exe"));
  ASSERT_EQ(::link(file.c_str(), at("hard link").c_str()), 0);
  EXPECT_TRUE(platform::samePath(file, at("hard link")));
#endif
}

// The running program's own file, held for the command: read through the
// handle, and recognised by identity.
TEST_F(InstalledProgram, TheRunningProgramsOwnFile) {
  ASSERT_TRUE(platform::makeDirs(dir_));
  const std::string self = testsupport::selfPath();
  auto running = platform::openRunningProgram();
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_EQ(running->path(), self);
  auto bytes = running->read();
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, platform::readFile(self).value_or("-"));
  EXPECT_EQ(running->read().value_or("-"), *bytes);  // read again, from the start
  EXPECT_TRUE(running->isAt(self));
  ASSERT_TRUE(platform::writeFile(at("copy"), *bytes));
  EXPECT_FALSE(running->isAt(at("copy")));
  EXPECT_FALSE(running->isAt(at("missing")));
}

#ifdef _WIN32
// While install holds its own file (read sharing only), nobody can rename it,
// open it for writing or delete it; once it lets go, the running file can be
// renamed again. Wine enforces share modes as Windows does.
TEST_F(InstalledProgram, NobodyChangesTheHeldProgram) {
  ASSERT_TRUE(platform::makeDirs(dir_));
  const std::string self = testsupport::selfPath();
  // Renamed within its own folder: another drive would need a copy.
  const std::wstring wself = wide(self), moved = wide(self + ".held-test");
  {
    auto running = platform::openRunningProgram();
    ASSERT_TRUE(running) << running.error().message();
    EXPECT_FALSE(MoveFileExW(wself.c_str(), moved.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    HANDLE w = CreateFileW(wself.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    HANDLE d =
        CreateFileW(wself.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(d, INVALID_HANDLE_VALUE);
    if (d != INVALID_HANDLE_VALUE) CloseHandle(d);
    // Reading stays possible, as for the test's own runs of the program.
    EXPECT_TRUE(platform::readFile(self));
  }
  ASSERT_TRUE(MoveFileExW(wself.c_str(), moved.c_str(), 0)) << GetLastError();
  EXPECT_TRUE(MoveFileExW(moved.c_str(), wself.c_str(), 0)) << GetLastError();
}
#endif

}  // namespace
