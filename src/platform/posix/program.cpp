#include "platform/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/format.h"
#include "platform/fs.h"

namespace platform {

std::vector<std::string> programArgs(int argc, char** argv) {
  return {argv, argv + argc};
}

std::string installedProgramName() {
  return "sorvane-snapshots";
}

namespace {

Error sysError(const char* op, const std::string& path) {
  return Error(format("%s %s: %s", op, path, std::strerror(errno)));
}

}  // namespace

Done installProgram(const std::string& source, const std::string& target) {
  auto bytes = readFile(source);
  if (!bytes) return fail(bytes.error());
  std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return fail(sysError("open", tmp));
  const char* p = bytes->data();
  size_t left = bytes->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = sysError("write", tmp);
      ::close(fd);
      return fail(err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // umask may have narrowed the mode; the copy must stay runnable by the task.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    Error err = sysError("sync", tmp);
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(sysError("close", tmp));
  // A running program may be replaced by rename here; no need to move it aside.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(sysError("rename", tmp));
  return {};
}

bool samePath(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace platform
