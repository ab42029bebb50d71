#include "platform/program.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"
#include "platform/fs.h"
#include "platform/posix/fd.h"
#include "platform/system.h"
#include "sim/simmachine.h"

namespace platform {

using posix::pathError;

std::vector<std::string> programArgs(int argc, char** argv) {
  return {argv, argv + argc};
}

Result<std::string> programFilesFolder() {
  auto root = getEnv("ProgramFiles");
  return root && !root->empty() ? *root : std::string("/opt");
}

std::string installedProgramName() {
  return "sorvane-snapshots";
}

RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

RunningProgram::~RunningProgram() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// The kernel's link to the file that was started, not to whatever now has its
// name: renaming or replacing the file meanwhile changes nothing read here.
Result<RunningProgram> openRunningProgram() {
  auto path = executablePath();
  if (!path) return fail(path.error());
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", *path, errno));
  return RunningProgram(*path, fd);
}

Result<std::string> RunningProgram::read() const {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path_, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

bool RunningProgram::isAt(const std::string& path) const {
  struct stat mine {
  }, other{};
  if (::fstat(static_cast<int>(handle_), &mine) != 0 || ::stat(path.c_str(), &other) != 0) {
    return false;
  }
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

Done installProgramBytes(const std::string& target, std::string_view bytes) {
  std::string tmp = target + ".tmp";
  // Private (0600) while it has its temporary name, and owned by us even when
  // an older copy of the temporary file belonged to someone else.
  if (auto w = writeFreshFile(tmp, bytes, false); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  // A running program may be replaced by rename here; no need to move it aside.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("rename", tmp, code));
  }
  // Only under its final name may every user read and run it.
  if (::chmod(target.c_str(), 0755) != 0) return fail(pathError("chmod", target, errno));
  return {};
}

Result<std::string> moveAside(const std::string& file) {
  for (;;) {
    std::string aside = asideName(file);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) return fail(pathError("rename", file, errno));
  }
}

// No restart here: the stand-in machine only keeps the list, as Windows keeps
// it in the registry until then.
Done removeAtRestart(const std::string& path) {
  std::string folder = sim::folder();
  if (auto r = makeDirs(folder); !r) return r;
  return appendFile(folder + "/pending-deletes.txt", path + "\n", Keep::SharedFile);
}

bool samePath(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace platform
