#include "platform/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/format.h"
#include "platform/fs.h"
#include "platform/posix/fd.h"

namespace platform {

using posix::pathError;

namespace {

void writeStream(FILE* stream, std::string_view text) {
  // A reader that went away (`run | head`) must not end the command: the write
  // then fails with EPIPE, which is ignored like any other console failure.
  static const bool pipeSignalIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)pipeSignalIgnored;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

class FlockLock : public FileLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { ::close(fd_); }  // closing releases the lock
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool restrictDllSearch() {
  return false;
}

bool isElevated() {
  return ::geteuid() == 0;
}

void writeOut(std::string_view text) {
  writeStream(stdout, text);
}
void writeErr(std::string_view text) {
  writeStream(stderr, text);
}

bool outputIsConsole() {
  return ::isatty(STDOUT_FILENO) == 1;
}

void detachConsole() {}

void messageBox(const std::string& text, const std::string& caption, unsigned style) {
  constexpr unsigned kIconMask = 0xF0, kIconWarning = 0x30;
  writeOut(format("%s\nicon: %s\n\n%s\n", caption,
                  (style & kIconMask) == kIconWarning ? "warning" : "information", text));
}

Result<std::string> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(Error(format("readlink /proc/self/exe: %s", std::strerror(errno))));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

// Waits for flock on the lock's file until the deadline.
Result<std::unique_ptr<FileLock>> waitForLock(std::unique_ptr<FlockLock> lock,
                                              const std::string& path, int timeoutSeconds) {
  int fd = lock->fd();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) return fail(pathError("lock", path, err));
    if (std::chrono::steady_clock::now() >= deadline) return std::unique_ptr<FileLock>();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

Result<std::unique_ptr<FileLock>> lockFile(const std::string& path, int timeoutSeconds) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(pathError("open", path, errno));
  return waitForLock(std::make_unique<FlockLock>(fd), path, timeoutSeconds);
}

Result<std::unique_ptr<FileLock>> commandLock(const std::string& path, int timeoutSeconds) {
  // A planted link or extra name goes, an existing file becomes root's 0600.
  if (auto r = protectPath(path, Keep::PrivateFile); !r) return fail(r.error());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  auto lock = std::make_unique<FlockLock>(fd);  // closes it on every way out
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(pathError("lock", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return fail(Error(format("lock %s: not a plain file of its own", path)));
  }
  // flock needs only read access: nobody else may open the file at all.
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0600) != 0) {
    return fail(pathError("lock", path, errno));
  }
  return waitForLock(std::move(lock), path, timeoutSeconds);
}

}  // namespace platform
