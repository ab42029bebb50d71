#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"

extern char** environ;

namespace platform {

namespace {

// Frees the spawn file actions on every way out.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args) {
  ProcessOutcome outcome;
  auto startError = [&](int err) {
    outcome.error = Error(format("start %s: %s", program, std::strerror(err)));
    return outcome;
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(errno);
  int readEnd = fds[0];
  int writeEnd = fds[1];

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, writeEnd, 1);
  posix_spawn_file_actions_adddup2(&actions.fa, writeEnd, 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions.fa, nullptr, argv.data(), environ);
  ::close(writeEnd);
  if (rc != 0) {
    ::close(readEnd);
    return startError(rc);
  }

  char buf[65536];
  for (;;) {
    ssize_t n = ::read(readEnd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buf, static_cast<size_t>(n));
  }
  ::close(readEnd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.error = Error(format("wait %s: %s", program, std::strerror(errno)));
      return outcome;
    }
  }
  if (WIFEXITED(status)) {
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
