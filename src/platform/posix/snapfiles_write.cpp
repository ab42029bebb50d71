// The stand-in's restores out of its shadow copy files: the folder restored
// into, held by its descriptor, and the files and trees copied into it. Reads
// from a copy can be failed by a Fail line with Call=ReadCopy whose Arg
// matches the file's path in the copy.
#include "platform/snapfiles_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/posix/fd.h"
#include "platform/posix/snapfiles_internal.h"
#include "platform/restore_rules.h"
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

using posix::errnoError;
using posix::Fd;
using posix::joined;
using posix::openCopyFolder;
using posix::placeOfResolved;
using posix::reopen;
using posix::resolved;
using posix::simulatedMachine;
using posix::walk;

// The Fail line for reading this file of a copy, if one fires.
std::optional<Error> injectedRead(sim::Machine& machine, const std::string& path) {
  if (auto err = machine.injected("ReadCopy", {path})) {
    return Error(format("read %s: %s", path, err->message()));
  }
  return std::nullopt;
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

}  // namespace platform
