// The stand-in's shadow copy files: a copy's device is a folder of the
// simulated machine (see Sim.Root), and a path belongs to the volume whose
// Sim.Root holds it. Reads from a copy can be failed by a Fail line with
// Call=ReadCopy whose Arg matches the file's path in the copy.
#include "platform/snapfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/posix/fd.h"
#include "platform/restore_rules.h"
#include "sim/simcopies.h"
#include "sim/simmachine.h"

namespace platform {

struct TargetFolder::Native {
  posix::Fd dir;
};
TargetFolder::TargetFolder() = default;
TargetFolder::~TargetFolder() = default;
TargetFolder::TargetFolder(TargetFolder&&) noexcept = default;
TargetFolder& TargetFolder::operator=(TargetFolder&&) noexcept = default;

namespace {

using posix::Fd;

Error errnoError(std::string_view op, std::string_view path, int code) {
  return posix::pathError(op, path, code);
}

std::vector<std::string> splitNames(std::string_view path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

FileFacts factsOf(const struct stat& st) {
  FileFacts f;
  f.Folder = S_ISDIR(st.st_mode);
  f.Found = S_ISREG(st.st_mode);
  f.Size = static_cast<uint64_t>(st.st_size);
  f.LastWrite = Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), 0);
  return f;
}

// The simulated machine as a command finds it, for its Fail lines; read once
// per restore, not once per file.
sim::Machine simulatedMachine() {
  auto text = readFile(sim::machinePath());
  return text ? sim::Machine::parse(*text) : sim::Machine();
}

// The Fail line for reading this file of a copy, if one fires.
std::optional<Error> injectedRead(sim::Machine& machine, const std::string& path) {
  if (auto err = machine.injected("ReadCopy", {path})) {
    return Error(format("read %s: %s", path, err->message()));
  }
  return std::nullopt;
}

// Walks `names` from the copy's root, each name opened without following a
// link. Returns the descriptor of the last one (O_PATH) and its facts.
Result<std::pair<Fd, FileFacts>> walk(const std::string& device,
                                      const std::vector<std::string>& names) {
  Fd dir(::open(device.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errnoError("open", device, errno));
  std::string path = device;
  FileFacts facts;
  for (size_t i = 0; i < names.size(); ++i) {
    path += "/" + names[i];
    Fd next(::openat(dir.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ENOENT || errno == ENOTDIR) return std::pair{Fd(), FileFacts{}};
      return fail(errnoError("open", path, errno));
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail(errnoError("stat", path, errno));
    if (S_ISLNK(st.st_mode)) {
      facts = FileFacts{};
      facts.Link = path;
      return std::pair{Fd(), facts};
    }
    facts = factsOf(st);
    const bool last = i + 1 == names.size();
    if (!last && !facts.Folder) return std::pair{Fd(), FileFacts{}};
    dir = std::move(next);
  }
  return std::pair{std::move(dir), facts};
}

// Reopens what an O_PATH descriptor names (a plain file or folder the walk
// found, never a link) for reading.
int reopen(const Fd& path, int flags) {
  return ::open(("/proc/self/fd/" + std::to_string(path.get())).c_str(), flags | O_CLOEXEC);
}

// The folder a restore writes into, opened without following a link.
Result<Fd> openTarget(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid()) return dir;
  const int code = errno;
  // O_NOFOLLOW with O_DIRECTORY meets a link as ELOOP or ENOTDIR.
  struct stat st {};
  if ((code == ELOOP || code == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return fail(
          Error(format("%s is a link: restore into the folder it leads to instead", folder)));
    }
    if (!S_ISDIR(st.st_mode)) return fail(Error(format("%s is not a folder", folder)));
  }
  return fail(errnoError("open", folder, code));
}

// `name` in the open folder, shown as the folder it really is (the
// handle's), not as it was typed.
std::string pathIn(const Fd& dir, const std::string& typed, const std::string& name) {
  const std::string real = resolved("/proc/self/fd/" + std::to_string(dir.get()));
  return (real.empty() ? typed : real == "/" ? "" : real) + "/" + name;
}

// Where a resolved path lies: the volume of machine.txt whose Sim.Root holds
// it; no volume (another drive) when none does.
Result<VolumePlace> placeOfResolved(const std::string& real) {
  auto text = readFile(sim::machinePath());
  if (!text) return fail(text.error());
  std::vector<std::string> place = splitNames(real);
  sim::Machine machine = sim::Machine::parse(*text);
  for (sim::Record* volume : machine.objects("Win32_Volume")) {
    const std::string* root = volume->find("Sim.Root");
    if (root == nullptr) continue;
    std::vector<std::string> rootNames = splitNames(resolved(*root));
    if (rootNames.empty() || rootNames.size() > place.size() ||
        !std::equal(rootNames.begin(), rootNames.end(), place.begin())) {
      continue;
    }
    VolumePlace result;
    result.Volume = volume->get("DeviceID");
    result.Names.assign(place.begin() + static_cast<std::ptrdiff_t>(rootNames.size()), place.end());
    return result;
  }
  return VolumePlace{};
}

Result<TargetFolder> hold(Fd dir, const std::string& typed) {
  TargetFolder held;
  const std::string real = resolved("/proc/self/fd/" + std::to_string(dir.get()));
  held.Path = real.empty() ? typed : real;
  if (!real.empty()) {
    Result<VolumePlace> place = placeOfResolved(real);
    if (!place) return fail(place.error());
    held.Place = std::move(*place);
  }
  held.native = std::make_unique<TargetFolder::Native>();
  held.native->dir = std::move(dir);
  return held;
}

// A fixed buffer for copying: memory does not grow with the file, and a
// tree's files share one.
using CopyBuffer = std::vector<char>;
inline constexpr size_t kCopyBufferSize = 1 << 20;

// Copies `in` into the new file `out` (`name` in `dir`) through `buffer`,
// then the times, and with `flush` onto the disk. A failure removes the new
// file.
Done copyInto(const Fd& in, const std::string& source, int dir, const std::string& name, Fd& out,
              const std::string& target, bool flush, CopyBuffer& buffer) {
  auto undo = [&](Error why) -> Done {
    ::unlinkat(dir, name.c_str(), 0);
    return fail(std::move(why));
  };
  for (;;) {
    ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return undo(errnoError("read", source, errno));
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return undo(errnoError("write", target, errno));
      }
      done += put;
    }
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return undo(errnoError("stat", source, errno));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return undo(errnoError("set times of", target, errno));
  if (flush && ::fsync(out.get()) != 0) return undo(errnoError("flush", target, errno));
  if (!out.close()) return undo(errnoError("close", target, errno));
  return {};
}

// Adds up the folder open at `fd`, never following a link.
Done measure(sim::Machine& machine, int fd, const std::string& path, TreeSize& size) {
  if (auto err = machine.injected("ListCopy", {path})) {
    return fail(Error(format("list %s: %s", path, err->message())));
  }
  auto names = posix::namesIn(fd, path);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      ++size.Files;
      size.Bytes += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // A folder that cannot be listed: the restore itself names it.
      Fd below(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!below.valid() || !measure(machine, below.get(), path + "/" + name, size)) {
        ++size.Unlisted;
      }
    }
  }
  return {};
}

// The folder just made as `name` in `dir`, opened without following a link
// and checked to be this process's own: a folder or link swapped into its
// place in between is refused, never written into.
Result<Fd> openMadeFolder(sim::Machine& machine, int dir, const std::string& name,
                          const std::string& path) {
  // The stand-in's hook for a user who swaps the new folder for a link to
  // elsewhere at that very moment.
  if (auto swap = machine.firing("SwapFolder", {path})) {
    (void)::renameat(dir, name.c_str(), dir, (name + ".moved").c_str());
    (void)::symlinkat(swap->Text.c_str(), dir, name.c_str());
  }
  Fd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) return fail(errnoError("open the new folder", path, errno));
  struct stat st {};
  if (::fstat(made.get(), &st) != 0) return fail(errnoError("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return fail(Error(format("open the new folder %s: it was replaced while being made", path)));
  }
  return made;
}

struct TreeCopy {
  const std::string& device;
  const TreeReport& report;
  sim::Machine machine;
  CopyBuffer buffer = CopyBuffer(kCopyBufferSize);
};

std::string joined(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

// Copies what the copy's folder `from` holds into the new folder `to`.
Done copyTree(TreeCopy& copy, int from, const std::string& source, int to,
              const std::string& target, const std::string& relative) {
  auto names = posix::namesIn(from, source);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    const std::string src = source + "/" + name, dst = target + "/" + name;
    const std::string rel = joined(relative, name);
    // Windows may delete the copy at any time: that ends the restore.
    if (::access(copy.device.c_str(), F_OK) != 0) {
      return fail(Error(format("the snapshot is gone (%s)", copy.device), Error::Cause::NotExist));
    }
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      copy.report.failed(rel, errnoError("stat", src, errno));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      copy.report.link(rel);
    } else if (S_ISDIR(st.st_mode)) {
      Fd in(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!in.valid()) {
        copy.report.failed(rel, errnoError("open", src, errno));
        continue;
      }
      if (auto err = copy.machine.injected("ListCopy", {src})) {
        copy.report.failed(rel, Error(format("list %s: %s", src, err->message())));
        continue;
      }
      if (::mkdirat(to, name.c_str(), st.st_mode & 0777) != 0) {
        copy.report.failed(rel, errnoError("create", dst, errno));
        continue;
      }
      Result<Fd> out = openMadeFolder(copy.machine, to, name, dst);
      if (!out) {
        copy.report.failed(rel, out.error());
        continue;
      }
      if (auto r = copyTree(copy, in.get(), src, out->get(), dst, rel); !r) return r;
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      (void)::futimens(out->get(), times);
    } else if (S_ISREG(st.st_mode)) {
      if (auto err = injectedRead(copy.machine, src)) {
        copy.report.failed(rel, *err);
        continue;
      }
      Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in.valid()) {
        copy.report.failed(rel, errnoError("open", src, errno));
        continue;
      }
      // Its own permissions from the first instant: a private file stays private.
      Fd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      st.st_mode & 0777));
      if (!out.valid()) {
        copy.report.failed(rel, errnoError("create", dst, errno));
        continue;
      }
      // The stand-in's full drive: the write of this file finds no room.
      if (copy.machine.firing("DiskFull", {dst})) {
        ::unlinkat(to, name.c_str(), 0);
        return fail(errnoError("write", dst, ENOSPC));
      }
      // A tree is flushed once, at its end.
      if (auto r = copyInto(in, src, to, name, out, dst, false, copy.buffer); !r) {
        // A full drive fails every file after this one: the restore stops here.
        if (isNoSpace(r.error())) return fail(r.error());
        copy.report.failed(rel, r.error());
        continue;
      }
      copy.report.fileDone(rel, static_cast<uint64_t>(st.st_size));
    }
  }
  return {};
}

}  // namespace

Result<VolumePlace> placeOnVolume(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(errnoError("getcwd", ".", errno));
    absolute = std::string(cwd) + "/" + path;
  }
  // The nearest part of the path that exists, resolved; the rest as given.
  std::vector<std::string> names = splitNames(absolute);
  std::vector<std::string> missing;
  std::string real;
  for (;;) {
    std::string prefix;
    for (const auto& n : names) prefix += "/" + n;
    real = resolved(prefix.empty() ? "/" : prefix);
    if (!real.empty() || names.empty()) break;
    missing.insert(missing.begin(), names.back());
    names.pop_back();
  }
  if (real.empty()) return fail(errnoError("open", path, ENOENT));
  std::vector<std::string> place = splitNames(real);
  place.insert(place.end(), missing.begin(), missing.end());

  std::string full;
  for (const auto& n : place) full += "/" + n;
  Result<VolumePlace> found = placeOfResolved(full.empty() ? "/" : full);
  if (!found) return fail(found.error());
  if (found->Volume.empty()) {
    return fail(Error(format("%s is on no volume of this computer that Windows knows", path)));
  }
  return *found;
}

Result<FileFacts> factsInCopy(const std::string& device, const std::vector<std::string>& names) {
  auto walked = walk(device, names);
  if (!walked) return fail(walked.error());
  if (names.empty()) {
    // The drive's root folder.
    struct stat st {};
    if (::fstat(walked->first.get(), &st) != 0) return fail(errnoError("stat", device, errno));
    return factsOf(st);
  }
  return walked->second;
}

Result<FileFacts> factsNow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileFacts{};
    return fail(errnoError("stat", path, errno));
  }
  return factsOf(st);
}

Result<uint64_t> bytesInCopy(const std::string& device, const std::vector<std::string>& names) {
  auto walked = walk(device, names);
  if (!walked) return fail(walked.error());
  return walked->second.Size;  // no named streams here
}

Result<TargetFolder> holdFolderOf(const std::string& path) {
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  // Following links on the way, as the user's path does.
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errnoError("open", parent, errno));
  Result<TargetFolder> held = hold(std::move(dir), parent);
  // The stand-in's hook for a user who swaps a folder on the way for a link
  // to elsewhere once the restore has found it.
  sim::Machine machine = simulatedMachine();
  if (auto swap = machine.firing("SwapPath", {parent})) {
    const std::string moved = swap->Arg + ".moved";
    (void)::rename(swap->Arg.c_str(), moved.c_str());
    (void)::symlink(swap->Text.c_str(), swap->Arg.c_str());
  }
  return held;
}

namespace {

// A folder on the way to a -to folder still to be made, links followed as
// the user's path does; a file there is no folder.
Result<Fd> openFolderOnTheWay(const std::string& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) return dir;
  const int code = errno;
  struct stat st {};
  if (code == ENOTDIR && ::stat(path.c_str(), &st) == 0) {
    return fail(Error(format("%s is not a folder", path)));
  }
  return fail(errnoError("open", path, code));
}

}  // namespace

Result<TargetFolder> holdFolder(const std::string& folder) {
  std::string probe = folder;
  while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
  std::vector<std::string> missing;
  for (;;) {
    // The folder named is never a link; a folder on the way to it may be.
    Result<Fd> dir = missing.empty() ? openTarget(probe) : openFolderOnTheWay(probe);
    if (dir) {
      Result<TargetFolder> held = hold(std::move(*dir), probe);
      if (!held) return held;
      held->Missing = missing;
      if (!held->Place.Volume.empty()) {
        held->Place.Names.insert(held->Place.Names.end(), missing.begin(), missing.end());
      }
      for (const std::string& name : missing) {
        held->Path += (held->Path.ends_with('/') ? "" : "/") + name;
      }
      return held;
    }
    const size_t slash = probe.rfind('/');
    struct stat st {};
    const bool absent = ::lstat(probe.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    if (!absent || slash == std::string::npos || slash + 1 == probe.size()) {
      return fail(dir.error());
    }
    missing.insert(missing.begin(), probe.substr(slash + 1));
    probe = slash == 0 ? "/" : probe.substr(0, slash);
  }
}

Done makeMissing(TargetFolder& folder) {
  Fd& dir = folder.native->dir;
  std::string path = pathIn(dir, folder.Path, "");
  path.pop_back();
  for (const std::string& name : folder.Missing) {
    if (!isPlainName(name))
      return fail(errorf("\"%s\" is no name a folder can be made with", name));
    path += "/" + name;
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0)
      return fail(errnoError("create", path, errno));
    Fd made(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid()) return fail(errnoError("open the new folder", path, errno));
    dir = std::move(made);
  }
  folder.Missing.clear();
  return {};
}

Result<uint64_t> freeBytes(const TargetFolder& folder) {
  // A volume's Sim.FreeBytes stands for a full drive under its Sim.Root.
  if (auto text = readFile(sim::machinePath())) {
    sim::Machine machine = sim::Machine::parse(*text);
    for (sim::Record* volume : machine.objects("Win32_Volume")) {
      const std::string* free = volume->find("Sim.FreeBytes");
      if (free != nullptr && !folder.Place.Volume.empty() &&
          volume->get("DeviceID") == folder.Place.Volume) {
        return static_cast<uint64_t>(parseInt64(*free).value);
      }
    }
  }
  struct statvfs fs {};
  if (::fstatvfs(folder.native->dir.get(), &fs) != 0) {
    return fail(errnoError("statvfs", folder.Path, errno));
  }
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

void distrustUserJunctions() {}

Result<RestoredFile> restoreFromCopy(const std::string& device,
                                     const std::vector<std::string>& names,
                                     const TargetFolder& folder,
                                     const std::function<std::string(int)>& nameFor) {
  const Fd& dir = folder.native->dir;
  auto walked = walk(device, names);
  if (!walked) return fail(walked.error());
  const FileFacts& facts = walked->second;
  std::string source = device;
  for (const auto& n : names) source += "/" + n;
  if (!facts.Found) return fail(Error(format("%s is not in the snapshot", source)));
  sim::Machine machine = simulatedMachine();
  if (auto err = injectedRead(machine, source)) return fail(*err);
  Fd in(reopen(walked->first, O_RDONLY));
  if (!in.valid()) return fail(errnoError("open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(errnoError("stat", source, errno));

  std::string name;
  Fd out;
  for (int n = 1;; ++n) {
    name = nameFor(n);
    out = Fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      st.st_mode & 0777));
    if (out.valid()) break;
    if (errno != EEXIST) return fail(errnoError("create", folder.Path + "/" + name, errno));
  }
  RestoredFile restored;
  restored.Path = pathIn(dir, folder.Path, name);
  CopyBuffer buffer(kCopyBufferSize);
  if (auto r = copyInto(in, source, dir.get(), name, out, restored.Path, true, buffer); !r) {
    return fail(r.error());
  }
  return restored;
}

// The folder at `names` in the copy, opened for listing, and its path there.
Result<std::pair<Fd, std::string>> openCopyFolder(const std::string& device,
                                                  const std::vector<std::string>& names) {
  auto walked = walk(device, names);
  if (!walked) return fail(walked.error());
  std::string source = device;
  for (const auto& n : names) source += "/" + n;
  if (!walked->second.Folder && !names.empty()) {
    return fail(Error(format("%s is not a folder in the snapshot", source)));
  }
  Fd dir(reopen(walked->first, O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) return fail(errnoError("open", source, errno));
  return std::pair{std::move(dir), source};
}

Result<TreeSize> sizeInCopy(const std::string& device, const std::vector<std::string>& names) {
  auto opened = openCopyFolder(device, names);
  if (!opened) return fail(opened.error());
  TreeSize size;
  sim::Machine machine = simulatedMachine();
  if (auto r = measure(machine, opened->first.get(), opened->second, size); !r) {
    return fail(r.error());
  }
  return size;
}

Result<std::string> restoreTreeFromCopy(const std::string& device,
                                        const std::vector<std::string>& names,
                                        const TargetFolder& folder,
                                        const std::function<std::string(int)>& nameFor,
                                        const TreeReport& report) {
  const Fd& dir = folder.native->dir;
  auto opened = openCopyFolder(device, names);
  if (!opened) return fail(opened.error());
  const Fd& from = opened->first;
  const std::string& source = opened->second;
  struct stat top {};
  if (::fstat(from.get(), &top) != 0) return fail(errnoError("stat", source, errno));

  std::string name;
  for (int n = 1;; ++n) {
    name = nameFor(n);
    if (::mkdirat(dir.get(), name.c_str(), top.st_mode & 0777) == 0) break;
    if (errno != EEXIST) return fail(errnoError("create", folder.Path + "/" + name, errno));
  }
  const std::string target = pathIn(dir, folder.Path, name);
  TreeCopy copy{device, report, simulatedMachine()};
  Result<Fd> made = openMadeFolder(copy.machine, dir.get(), name, target);
  if (!made) return fail(made.error());
  report.started(target);
  if (auto r = copyTree(copy, from.get(), source, made->get(), target, ""); !r)
    return fail(r.error());
  const struct timespec times[2] = {top.st_atim, top.st_mtim};
  (void)::futimens(made->get(), times);
  if (::syncfs(made->get()) != 0) return fail(errnoError("flush", target, errno));
  return target;
}

struct TreeLister::Native {
  Fd top;
  dev_t device = 0;  // the top's: a folder on another is a mount point
  // In a copy: its device and the top's place in it, where the stand-in
  // kept the file IDs the copy's own files lack.
  std::string copy, place;
  sim::Machine machine;  // for its Fail lines with Call=ListCopy
  // The folders on the way to the one whose subfolders identify read last,
  // each held with the IDs kept for its entries: a walk depth first asks for
  // one folder's subfolders one after another, and comes back up the same
  // way, so each folder costs one stat, not a walk from the top.
  struct Held {
    std::string name;
    Fd dir;
    std::map<std::string, uint64_t> kept;
  };
  mutable std::vector<Held> chain;
  mutable std::optional<std::map<std::string, uint64_t>> topKept;
};
TreeLister::TreeLister() = default;
TreeLister::~TreeLister() = default;
TreeLister::TreeLister(TreeLister&&) noexcept = default;
TreeLister& TreeLister::operator=(TreeLister&&) noexcept = default;

namespace {

Result<TreeLister> listerOf(Fd top, const std::string& path) {
  struct stat st {};
  if (::fstat(top.get(), &st) != 0) return fail(errnoError("stat", path, errno));
  TreeLister lister;
  lister.Path = path;
  lister.native = std::make_unique<TreeLister::Native>();
  lister.native->top = std::move(top);
  lister.native->device = st.st_dev;
  return lister;
}

// The folder `relative` below the lister's top, opened name by name from the
// top, never through a link or onto another device.
Result<Fd> openBelow(const TreeLister::Native& native, const std::string& relative,
                     const std::string& path) {
  Fd dir(::openat(native.top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errnoError("open", path, errno));
  for (const std::string& name : splitNames(relative)) {
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(errnoError("open", path, errno));
    dir = std::move(next);
  }
  struct stat self {};
  if (::fstat(dir.get(), &self) != 0) return fail(errnoError("stat", path, errno));
  if (self.st_dev != native.device) {
    return fail(Error(format("%s is a mount point: it is not listed", path)));
  }
  return dir;
}

}  // namespace

Result<FolderIdentity> TreeLister::identify(const std::string& relative) const {
  const std::string path = relative.empty() ? Path : Path + "/" + relative;
  struct stat st {};
  std::optional<uint64_t> kept;  // the live inode the stand-in kept for it
  bool keptAny = false;          // whether the copy kept IDs there at all
  if (relative.empty()) {
    if (::fstat(native->top.get(), &st) != 0) return fail(errnoError("stat", path, errno));
    if (!native->copy.empty()) {
      const std::map<std::string, uint64_t> ids = sim::keptIds(native->copy, native->place);
      if (auto self = ids.find("."); self != ids.end()) kept = self->second;
      keptAny = !ids.empty();
    }
  } else {
    std::vector<std::string> names = splitNames(relative);
    const std::string name = names.back();
    names.pop_back();
    // What is held already of the way there, then the rest opened from it.
    std::vector<TreeLister::Native::Held>& chain = native->chain;
    size_t same = 0;
    while (same < chain.size() && same < names.size() && chain[same].name == names[same]) ++same;
    chain.resize(same);
    for (size_t i = same; i < names.size(); ++i) {
      const int from = i == 0 ? native->top.get() : chain[i - 1].dir.get();
      std::string at;
      for (size_t j = 0; j <= i; ++j) at = joined(at, names[j]);
      const std::string shownAt = Path + "/" + at;
      Fd dir(::openat(from, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) return fail(errnoError("open", shownAt, errno));
      struct stat self {};
      if (::fstat(dir.get(), &self) != 0) return fail(errnoError("stat", shownAt, errno));
      if (self.st_dev != native->device) {
        return fail(Error(format("%s is a mount point: it is not listed", shownAt)));
      }
      TreeLister::Native::Held held{names[i], std::move(dir), {}};
      if (!native->copy.empty()) held.kept = sim::keptIds(native->copy, joined(native->place, at));
      chain.push_back(std::move(held));
    }
    if (names.empty() && !native->topKept) {
      native->topKept = native->copy.empty() ? std::map<std::string, uint64_t>()
                                             : sim::keptIds(native->copy, native->place);
    }
    const int parent = names.empty() ? native->top.get() : chain.back().dir.get();
    const std::map<std::string, uint64_t>& ids =
        names.empty() ? *native->topKept : chain.back().kept;
    // The folder's own inode: its time, never the parent's copy of it.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(errnoError("stat", path, errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(Error(format("%s is a link: it is not followed", path)));
    if (!S_ISDIR(st.st_mode)) return fail(errnoError("open", path, ENOTDIR));
    if (st.st_dev != native->device) {
      return fail(Error(format("%s is a mount point: it is not listed", path)));
    }
    if (auto id = ids.find(name); id != ids.end()) kept = id->second;
    keptAny = !ids.empty();
  }
  FolderIdentity identity;
  identity.LastWrite =
      Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), 0);
  // In a copy, the ID list gives its entries; none where IDs were kept but
  // not this one's.
  if (kept) {
    identity.Id = FileId{0, *kept};
  } else if (!keptAny) {
    identity.Id = FileId{0, static_cast<uint64_t>(st.st_ino)};
  }
  return identity;
}

Result<FolderListing> TreeLister::list(const std::string& relative) const {
  const std::string path = relative.empty() ? Path : Path + "/" + relative;
  if (!native->copy.empty()) {
    if (auto err = native->machine.injected("ListCopy", {path})) {
      return fail(Error(format("list %s: %s", path, err->message())));
    }
  }
  Result<Fd> opened = openBelow(*native, relative, path);
  if (!opened) return fail(opened.error());
  const Fd& dir = *opened;
  auto names = posix::namesIn(dir.get(), path);
  if (!names) return fail(names.error());
  std::map<std::string, uint64_t> kept;
  if (!native->copy.empty()) kept = sim::keptIds(native->copy, joined(native->place, relative));
  FolderListing out;
  for (const std::string& name : *names) {
    const std::string rel = joined(relative, name);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.Unreadable.emplace_back(rel, errnoError("stat", path + "/" + name, errno));
      continue;
    }
    if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && st.st_dev != native->device)) {
      out.Links.push_back(rel);
      continue;
    }
    // Devices, pipes and sockets hold no file to compare.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    TreeEntry entry;
    entry.Path = rel;
    entry.Folder = S_ISDIR(st.st_mode);
    entry.Size = entry.Folder ? 0 : static_cast<uint64_t>(st.st_size);
    entry.LastWrite =
        Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), 0);
    entry.Id = FileId{0, static_cast<uint64_t>(st.st_ino)};
    if (!kept.empty()) {
      const auto id = kept.find(name);
      entry.Id = id == kept.end() ? std::nullopt : std::optional(FileId{0, id->second});
    }
    out.Entries.push_back(std::move(entry));
  }
  return out;
}

Result<TreeLister> listInCopy(const std::string& device, const std::vector<std::string>& names) {
  auto opened = openCopyFolder(device, names);
  if (!opened) return fail(opened.error());
  auto lister = listerOf(std::move(opened->first), opened->second);
  if (!lister) return lister;
  lister->native->copy = device;
  lister->native->machine = simulatedMachine();
  for (const std::string& name : names) lister->native->place = joined(lister->native->place, name);
  return lister;
}

Result<TreeLister> listNow(const std::string& path) {
  Fd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return fail(errnoError("open", path, errno));
  return listerOf(std::move(top), path);
}

Result<std::string> currentFolder() {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(errnoError("getcwd", ".", errno));
  return std::string(cwd);
}

Result<std::string> volumeRoot(const std::string& volume) {
  auto text = readFile(sim::machinePath());
  if (!text) return fail(text.error());
  sim::Machine machine = sim::Machine::parse(*text);
  for (sim::Record* record : machine.objects("Win32_Volume")) {
    const std::string* root = record->find("Sim.Root");
    if (root != nullptr && equalFold(record->get("DeviceID"), volume)) return *root;
  }
  return volume;
}

}  // namespace platform
