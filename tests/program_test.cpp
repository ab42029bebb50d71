// The installed copy of the program: it must replace an older copy even while
// that copy runs (the hourly task may be running it during an install).
#include "platform/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

class InstalledProgram : public testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::makeTempDir() + platform::pathSeparator() + "Dätä"; }
  void TearDown() override {
    testsupport::removeTree(dir_.substr(0, dir_.rfind(platform::pathSeparator())));
  }
  std::string at(const std::string& name) const { return dir_ + platform::pathSeparator() + name; }
  std::string dir_;
};

TEST_F(InstalledProgram, ReplacesACopyThatIsRunning) {
  ASSERT_TRUE(platform::makeDirs(dir_));
  std::string self = testsupport::selfPath();
  std::string copy = at(platform::installedProgramName());
  ASSERT_TRUE(platform::installProgram(self, copy));

  // Start the copy and replace it while it runs.
  platform::ProcessOutcome running;
  std::thread child([&] { running = platform::runProcess(copy, {"--child", "sleep", "1500"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Done again = platform::installProgram(self, copy);
  child.join();
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_FALSE(running.error) << running.error->message() << running.output;

  // The new copy is complete and runs; nothing is left beside it but, on
  // Windows, at most the old copy waiting for removal.
  EXPECT_EQ(platform::readFile(copy).value_or(""), platform::readFile(self).value_or("-"));
  auto ran = platform::runProcess(copy, {"--child", "exit", "7", "ok"});
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->message(), "exit status 7");
  EXPECT_FALSE(platform::fileSize(copy + ".tmp"));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
}

TEST_F(InstalledProgram, MissingSourceOrFolderIsAnError) {
  EXPECT_FALSE(platform::installProgram(at("nosuch"), at("target")));
  EXPECT_FALSE(platform::installProgram(testsupport::selfPath(), at("no-folder/target")));
}

TEST_F(InstalledProgram, SamePath) {
  ASSERT_TRUE(platform::makeDirs(dir_));
  std::string file = at("prog");
  ASSERT_TRUE(platform::writeFile(file, "x"));
  EXPECT_TRUE(platform::samePath(file, file));
  EXPECT_FALSE(platform::samePath(file, at("other")));
#ifdef _WIN32
  EXPECT_TRUE(platform::samePath(file, at("PROG")));  // NTFS ignores letter case
#endif
}

}  // namespace
