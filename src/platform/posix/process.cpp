#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/format.h"
#include "platform/posix/fd.h"

extern char** environ;

namespace platform {

using posix::Fd;

namespace {

// Frees the spawn file actions on every way out.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// Frees the spawn attributes on every way out.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Reads once from the non-blocking pipe; false once every writer has closed it.
bool readSome(int fd, std::string& out, size_t limit = SIZE_MAX) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit));
  if (n > 0) {
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// What the pipe holds now, and no more: a process left behind may go on writing.
void takeRest(int fd, std::string& out) {
  int left = 0;
  if (::ioctl(fd, FIONREAD, &left) != 0) return;
  while (left > 0) {
    size_t before = out.size();
    if (!readSome(fd, out, static_cast<size_t>(left)) || out.size() == before) return;
    left -= static_cast<int>(out.size() - before);
  }
}

}  // namespace

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout) {
  ProcessOutcome outcome;
  auto startError = [&](int err) {
    outcome.error = Error(format("start %s: %s", program, std::strerror(err)));
    return outcome;
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(errno);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.fa, writeEnd.get(), 2);
  // As Windows starts the tools in its system folder: never the caller's folder.
  posix_spawn_file_actions_addchdir_np(&actions.fa, "/");
  // A group of its own, so a tool that overstays goes together with what it started.
  SpawnAttributes attributes;
  posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes.attr, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions.fa, &attributes.attr, argv.data(), environ);
  writeEnd.close();
  if (rc != 0) return startError(rc);
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  // Wakes the wait when the child ends; without it (kernels before 5.3) the
  // wait looks again every few milliseconds.
  Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  bool pipeOpen = true;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      outcome.error = Error(format("wait %s: %s", program, std::strerror(errno)));
      return outcome;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (pipeOpen) takeRest(readEnd.get(), outcome.output);
      outcome.error = Error(timeoutText(program, timeout));
      return outcome;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait = static_cast<int>(std::min<long long>(left, exitFd.valid() ? 60000 : 10));
    pollfd watch[2];
    nfds_t count = 0;
    if (pipeOpen) watch[count++] = {readEnd.get(), POLLIN, 0};
    if (exitFd.valid()) watch[count++] = {exitFd.get(), POLLIN, 0};
    ::poll(watch, count, wait);
    if (pipeOpen && watch[0].revents != 0) pipeOpen = readSome(readEnd.get(), outcome.output);
  }
  if (pipeOpen) takeRest(readEnd.get(), outcome.output);

  if (WIFEXITED(status)) {
    outcome.exitCode = static_cast<unsigned long>(WEXITSTATUS(status));
    if (WEXITSTATUS(status) != 0) {
      outcome.error = Error(exitStatusText(static_cast<unsigned long>(WEXITSTATUS(status))));
    }
  } else if (WIFSIGNALED(status)) {
    outcome.error = Error(format("signal: %s", strsignal(WTERMSIG(status))));
  }
  return outcome;
}

std::string systemTool(const std::string& name) {
  return name;
}

}  // namespace platform
