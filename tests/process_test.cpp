// Running a tool: where it starts, what of its output arrives, its exit code,
// and (on Windows) that it does not outlive a program that was killed.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>

#include "core/text.h"
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

using PlatformProcessRun = testsupport::TempDir;

// The process ID a "flood" or "hold-tool" child wrote into `path`; -1 when
// none came within 60 s.
long awaitPid(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (auto text = platform::readFile(path); text && !text->empty()) return std::stol(*text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

#ifndef _WIN32
// Holds a thread inside a signal handler until resume(), wherever it was (here:
// waiting in runProcess for the child or its output), so that the child can
// write and end while nobody reads.
class Parking {
 public:
  explicit Parking(pthread_t thread) {
    if (::pipe(parked_) != 0 || ::pipe(resume_) != 0) return;
    current_ = this;
    struct sigaction park {};
    park.sa_handler = &Parking::handler;
    sigemptyset(&park.sa_mask);
    ok_ = ::sigaction(SIGUSR2, &park, &saved_) == 0 && ::pthread_kill(thread, SIGUSR2) == 0;
    char c = 0;
    while (ok_ && ::read(parked_[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  ~Parking() {
    resume();
    ::sigaction(SIGUSR2, &saved_, nullptr);
    for (int fd : {parked_[0], parked_[1], resume_[0], resume_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    current_ = nullptr;
  }
  bool parked() const { return ok_; }
  void resume() {
    if (!ok_) return;
    ok_ = false;
    char c = 'r';
    (void)!::write(resume_[1], &c, 1);
  }

 private:
  static void handler(int) {
    char c = 'p';
    (void)!::write(current_->parked_[1], &c, 1);
    while (::read(current_->resume_[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  static inline Parking* current_ = nullptr;
  int parked_[2] = {-1, -1};
  int resume_[2] = {-1, -1};
  struct sigaction saved_ {};
  bool ok_ = false;
};
#endif

// A tool that writes more than a pipe holds and ends at once: every byte
// arrives, the last of them only through what runProcess takes from the pipe
// after the tool has ended. Natively the reader is held while the tool
// writes into its enlarged pipe and ends, so that a quarter of a megabyte is
// still in the pipe when the reader sees the tool gone, every time. Windows
// pipes take no more than their small buffer from a writer nobody reads, so
// there the tool writes its last 4000 bytes after a pause and ends at once,
// while the reader waits for it: the bytes still in the pipe when the wait
// sees the end are lost without that last read, in most runs, and the run is
// repeated to make that all but certain.
TEST_F(PlatformProcessRun, KeepsWhatTheToolLeftInThePipe) {
#ifdef _WIN32
  constexpr size_t kBytes = 1024 * 1024 + 17, kTail = 4000;
  constexpr int kRuns = 8;
#else
  constexpr size_t kBytes = 256 * 1024 + 17, kTail = kBytes;
  constexpr int kRuns = 1;
#endif
  const std::string self = testsupport::selfPath();
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const std::string dir = at("run" + std::to_string(run));
    ASSERT_TRUE(platform::makeDirs(dir));
    platform::ProcessOutcome out;
    std::thread reader([&] {
      out = platform::runProcess(
          self, {"--child", "flood", dir, std::to_string(kBytes), std::to_string(kTail)});
    });
    long pid = awaitPid(dir + "/pid");
    EXPECT_GT(pid, 0);
#ifndef _WIN32
    Parking parking(reader.native_handle());
    EXPECT_TRUE(parking.parked());
#endif
    ASSERT_TRUE(platform::writeFile(dir + "/go", "go"));
    if (pid > 0) {
      EXPECT_TRUE(testsupport::processGone(pid));
    }
#ifndef _WIN32
    parking.resume();
#endif
    reader.join();
    ASSERT_FALSE(out.error) << out.error->message() << "\n" << out.output.substr(0, 200);
    ASSERT_EQ(out.output.size(), kBytes);
    EXPECT_TRUE(out.output == testsupport::floodBytes(kBytes));
  }
}

TEST(PlatformProcess, ExitCodeOnlyWhenTheProgramEndedByItself) {
  const std::string self = testsupport::selfPath();
  auto five = platform::runProcess(self, {"--child", "exit", "5"});
  ASSERT_TRUE(five.exitCode.has_value());
  EXPECT_EQ(*five.exitCode, 5u);
  auto zero = platform::runProcess(self, {"--child", "exit", "0"});
  ASSERT_TRUE(zero.exitCode.has_value());
  EXPECT_EQ(*zero.exitCode, 0u);
  EXPECT_FALSE(platform::runProcess("sorvane-no-such-program.exe", {}).exitCode.has_value());
  auto stopped =
      platform::runProcess(self, {"--child", "sleep", "60000"}, std::chrono::milliseconds(200));
  ASSERT_TRUE(stopped.error);
  EXPECT_FALSE(stopped.exitCode.has_value());
}

// A tool never runs in the caller's current folder, where it could find files
// a user put there or keep the folder busy.
TEST(PlatformProcess, StartsInTheSystemFolder) {
  auto out = platform::runProcess(testsupport::selfPath(), {"--child", "print-cwd"});
  ASSERT_FALSE(out.error) << out.error->message();
#ifdef _WIN32
  std::string tool = platform::systemTool("x.exe");
  std::string systemDir = tool.substr(0, tool.size() - 6);
  std::string cwd = out.output;
  while (!cwd.empty() && cwd.back() == '\\') cwd.pop_back();
  EXPECT_EQ(toUpper(cwd), toUpper(systemDir));
#else
  EXPECT_EQ(out.output, "/");
#endif
}

#ifdef _WIN32
// A program killed while its tool runs takes the tool, and what that started,
// along: the job's last handle closes with the program. Here the program is a
// child that runs a tool which writes its own process ID and waits.
TEST_F(PlatformProcessRun, AToolDoesNotOutliveAProgramThatWasKilled) {
  const std::string self = testsupport::selfPath();
  std::wstring line =
      testsupport::wide("\"" + self + "\" --child hold-tool \"" + at("tool.pid") + "\"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  long tool = awaitPid(at("tool.pid"));
  ASSERT_GT(tool, 0);
  EXPECT_TRUE(testsupport::processRunning(tool));
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(testsupport::processGone(tool));
  testsupport::stopProcess(tool);
}
#endif

}  // namespace
