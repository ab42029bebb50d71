#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/format.h"
#include "platform/posix/fd.h"

namespace platform {

using posix::Fd;
using posix::namesIn;
using posix::pathError;

namespace {

Done writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int openRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Done writeNew(const std::string& path, std::string_view data) {
  Fd fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  if (auto r = writeAll(fd.get(), data, path); !r) return r;
  if (!fd.close()) return fail(pathError("close", path, errno));
  return {};
}

// A leftover file keeps its owner and mode through O_TRUNC, so it goes first;
// O_EXCL then refuses anything that took its place in between (a link too).
Done writeFresh(const std::string& path, std::string_view data, mode_t mode) {
  // When that fails (a folder in the way), the exclusive create names the problem.
  (void)::unlink(path.c_str());
  Fd fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  // umask may have narrowed the mode.
  if (::fchmod(fd.get(), mode) != 0) return fail(pathError("chmod", path, errno));
  if (auto r = writeAll(fd.get(), data, path); !r) return r;
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", path, errno));
  if (!fd.close()) return fail(pathError("close", path, errno));
  return {};
}

std::string parentOf(const std::string& path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

}  // namespace

// Nothing here holds a file against readers: no pause is ever needed.
Result<std::string> readFile(const std::string& path, const Pause&) {
  Fd fd(openRetry(path.c_str(), O_RDONLY, 0));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Done writeFile(const std::string& path, std::string_view data) {
  return writeNew(path, data);
}

void sleepPause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

Done writeFreshFile(const std::string& path, std::string_view data, bool executable) {
  return writeFresh(path, data, executable ? 0755 : 0600);
}

Done replaceFile(const std::string& path, std::string_view data, const Pause& pause) {
  return replaceFile(path, data, Keep::SharedFile, pause);
}

// A rename here never fails because a reader holds the file: nothing to wait for.
Done replaceFile(const std::string& path, std::string_view data, Keep keep, const Pause&) {
  std::string tmp = path + ".tmp";
  if (auto r = writeFresh(tmp, data, keep == Keep::PrivateFile ? 0600 : 0644); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(pathError("rename", tmp, errno));
  // The rename itself is only durable once the directory entry is on disk.
  std::string dir = parentOf(path);
  // Best effort: the file has been replaced, so a failure here is no failure
  // of the replacement.
  Fd dfd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (dfd.valid()) ::fsync(dfd.get());
  return {};
}

Done appendFile(const std::string& path, std::string_view record, Keep created, const Pause&) {
  Fd fd(openRetry(path.c_str(), O_WRONLY | O_APPEND | O_CREAT,
                  created == Keep::PrivateFile ? 0600 : 0644));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  if (auto r = writeAll(fd.get(), record, path); !r) return r;
  if (!fd.close()) return fail(pathError("close", path, errno));
  return {};
}

Result<uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return static_cast<uint64_t>(st.st_size);
}

Done makeDirs(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || isDirectory(p)) return {};
  size_t cut = p.find_last_of('/');
  if (cut != std::string::npos && cut > 0) {
    if (auto r = makeDirs(p.substr(0, cut)); !r) return r;
  }
  if (::mkdir(p.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && isDirectory(p)) return {};
    return fail(pathError("mkdir", p, err));
  }
  return {};
}

Done removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

Done removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The data folder: others may pass through to a file whose name they know, but
// neither list the folder nor open it. The program folder: others may list it.
mode_t folderMode(Keep folder) {
  return folder == Keep::OpenFolder ? 0755 : 0700;
}

Done makeProtectedDir(const std::string& path, Keep folder) {
  if (::mkdir(path.c_str(), folderMode(folder)) != 0 && errno != EEXIST) {
    return fail(pathError("mkdir", path, errno));
  }
  return {};
}

Done protectPath(const std::string& path, Keep what) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return {};
    return fail(pathError("stat", path, errno));
  }
  if (isFolderKind(what) && !S_ISDIR(named.st_mode)) {
    return fail(Error(format("protect %s: not a folder", path)));
  }
  if (!isFolderKind(what) && S_ISDIR(named.st_mode)) return {};
  if (!isFolderKind(what) && (!S_ISREG(named.st_mode) || named.st_nlink != 1)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(pathError("remove", path, errno));
    }
    return {};
  }
  // Only a plain file or folder gets opened, and O_NOFOLLOW keeps a link that
  // took its place since from being followed.
  Fd fd(openRetry(path.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (isFolderKind(what) ? O_DIRECTORY : 0), 0));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
  if (st.st_dev != named.st_dev || st.st_ino != named.st_ino || st.st_nlink != named.st_nlink) {
    return fail(Error(format("protect %s: it changed while being protected", path)));
  }
  mode_t mode = isFolderKind(what) ? folderMode(what) : what == Keep::SharedFile ? 0644 : 0600;
  if (::fchown(fd.get(), 0, 0) != 0) return fail(pathError("chown", path, errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(pathError("chmod", path, errno));
  return {};
}

Result<std::vector<std::string>> posix::namesIn(int fd, const std::string& path) {
  int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return fail(pathError("list", path, errno));
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    int err = errno;
    ::close(listing);
    return fail(pathError("list", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(pathError("list", path, err));
  return names;
}

namespace {

std::string accountOf(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// Deletes `name` in the folder open at `fd`, a folder with all it holds,
// never following a link.
Done removeTreeAt(int fd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Done() : fail(pathError("stat", path, errno));
  }
  bool folder = S_ISDIR(st.st_mode);
  if (folder) {
    Fd below(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below.valid()) return fail(pathError("open", path, errno));
    auto names = namesIn(below.get(), path);
    if (!names) return fail(names.error());
    for (const std::string& inner : *names) {
      if (auto r = removeTreeAt(below.get(), inner, path + "/" + inner); !r) return r;
    }
  }
  if (::unlinkat(fd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return fail(pathError("remove", path, errno));
  }
  return {};
}

struct Sweep {
  const std::function<bool(std::string_view)>* isOwnName;  // directly in the top folder only
  Keep kind;
  Strangers strangers;
  Cleaned found;
};

// The folder open at `fd` becomes root's 0700 or 0755 (nothing passes that
// on), then loses its links, second names and, when asked, what others own;
// folders below are cleaned the same way.
Done sweepFolder(int fd, const std::string& path, bool top, Sweep& sweep) {
  if (::fchown(fd, 0, 0) != 0) return fail(pathError("chown", path, errno));
  if (::fchmod(fd, folderMode(sweep.kind)) != 0) return fail(pathError("chmod", path, errno));
  auto names = namesIn(fd, path);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(pathError("stat", child, errno));
    }
    bool removeName = S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink > 1);
    if (removeName) {
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(pathError("remove", child, errno));
      }
      continue;
    }
    if (sweep.strangers == Strangers::Delete && st.st_uid != 0) {
      if (auto r = removeTreeAt(fd, name, child); !r) {
        sweep.found.stuck = Cleaned::Stuck{child, accountOf(st.st_uid), r.error()};
        return {};
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (top && (*sweep.isOwnName)(name)) {
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) return fail(pathError("remove", child, errno));
      sweep.found.fullFolders.push_back(name);
      continue;
    }
    Fd below(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below.valid()) {
      if (errno == ENOENT) continue;
      return fail(pathError("open", child, errno));
    }
    if (auto r = sweepFolder(below.get(), child, false, sweep); !r) return r;
    if (sweep.found.stuck) return {};
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> folderEntries(const std::string& dir) {
  Fd fd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (!fd.valid()) return fail(pathError("list", dir, errno));
  return namesIn(fd.get(), dir);
}

Result<Cleaned> cleanFolder(const std::string& path,
                            const std::function<bool(std::string_view name)>& isOwnName,
                            Keep folder, Strangers strangers) {
  Fd fd(openRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  Sweep sweep{&isOwnName, folder, strangers, {}};
  if (auto r = sweepFolder(fd.get(), path, true, sweep); !r) return fail(r.error());
  return std::move(sweep.found);
}

Result<PathOwner> ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  PathOwner out;
  out.kind = S_ISLNK(st.st_mode)   ? PathOwner::Kind::Link
             : S_ISDIR(st.st_mode) ? PathOwner::Kind::Directory
                                   : PathOwner::Kind::Other;
  out.trusted = st.st_uid == 0;
  out.owner = accountOf(st.st_uid);
  return out;
}

char pathSeparator() {
  return '/';
}

}  // namespace platform
