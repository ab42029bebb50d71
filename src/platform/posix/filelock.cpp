#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"
#include "platform/posix/fd.h"

namespace platform {

using posix::Fd;
using posix::pathError;

struct LockedFile::Native {
  Fd fd;  // closing it lets go of the lock
  std::string path;
  LockKind kind;
};

LockedFile::LockedFile() = default;
LockedFile::~LockedFile() = default;
LockedFile::LockedFile(LockedFile&&) noexcept = default;
LockedFile& LockedFile::operator=(LockedFile&&) noexcept = default;

namespace {

// Whether the name still leads to the open file: a holder that removed it
// may have let go just before this lock was granted.
bool stillNamed(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

void LockedFile::releaseRemoving() {
  if (!native) return;
  // A shared lock becomes exclusive only when no other holder is left. Only
  // an exclusive holder removes the name, and only while it still leads to
  // this file: a conversion may let another take the lock in between.
  const int fd = native->fd.get();
  if ((native->kind == LockKind::Exclusive || ::flock(fd, LOCK_EX | LOCK_NB) == 0) &&
      stillNamed(fd, native->path)) {
    (void)::unlink(native->path.c_str());
  }
  native.reset();
}

Result<LockedFile> tryLockFile(const std::string& path, LockKind kind) {
  // O_NONBLOCK: nothing planted in the name's place makes the open wait.
  Fd fd;
  do {
    fd = Fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error(format("lock %s: not a plain file", path)));
  const int how = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd.get(), how);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return fail(pathError("lock", path, errno));
    return fail(Error(format("lock %s: another process holds it", path), Error::Cause::Busy));
  }
  if (!stillNamed(fd.get(), path)) {
    return fail(Error(format("lock %s: it was removed meanwhile", path), Error::Cause::Busy));
  }
  LockedFile lock;
  lock.native = std::make_unique<LockedFile::Native>(LockedFile::Native{std::move(fd), path, kind});
  return lock;
}

}  // namespace platform
