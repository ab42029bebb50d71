// The stand-in's shadow copy files: a copy's device is a folder of the
// simulated machine (see Sim.Root), and a path belongs to the volume whose
// Sim.Root holds it. Reads from a copy can be failed by a Fail line with
// Call=ReadCopy whose Arg matches the file's path in the copy.
#include "platform/snapfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/format.h"
#include "platform/fs.h"
#include "platform/posix/fd.h"
#include "sim/simmachine.h"

namespace platform {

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

// The Fail line for reading this file of a copy, if one fires.
std::optional<Error> injectedRead(const std::string& path) {
  auto text = readFile(sim::machinePath());
  if (!text) return std::nullopt;
  sim::Machine machine = sim::Machine::parse(*text);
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

  auto text = readFile(sim::machinePath());
  if (!text) return fail(text.error());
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
  return fail(Error(format("%s is on no volume of this computer that Windows knows", path)));
}

Result<FileFacts> factsInCopy(const std::string& device, const std::vector<std::string>& names) {
  auto walked = walk(device, names);
  if (!walked) return fail(walked.error());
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

Result<uint64_t> freeBytes(const std::string& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return fail(errnoError("statvfs", folder, errno));
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

Result<std::string> restoreFromCopy(const std::string& device,
                                    const std::vector<std::string>& names,
                                    const std::string& folder,
                                    const std::function<std::string(int)>& nameFor) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    const int code = errno;
    // O_NOFOLLOW with O_DIRECTORY meets a link as ELOOP or ENOTDIR.
    struct stat st {};
    if ((code == ELOOP || code == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return fail(
          Error(format("%s is a link: restore into the folder it leads to instead", folder)));
    }
    return fail(errnoError("open", folder, code));
  }
  auto walked = walk(device, names);
  if (!walked) return fail(walked.error());
  const FileFacts& facts = walked->second;
  std::string source = device;
  for (const auto& n : names) source += "/" + n;
  if (!facts.Found) return fail(Error(format("%s is not in the snapshot", source)));
  if (auto err = injectedRead(source)) return fail(*err);
  // O_PATH descriptors cannot be read: reopen the file itself through its
  // descriptor, which names the plain file the walk found, never a link.
  Fd in(::open(("/proc/self/fd/" + std::to_string(walked->first.get())).c_str(),
               O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(errnoError("open", source, errno));

  std::string name;
  Fd out;
  for (int n = 1;; ++n) {
    name = nameFor(n);
    out = Fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666));
    if (out.valid()) break;
    if (errno != EEXIST) return fail(errnoError("create", folder + "/" + name, errno));
  }
  // Shown as the folder it really is (the handle's), not as it was typed.
  const std::string real = resolved("/proc/self/fd/" + std::to_string(dir.get()));
  const std::string target = (real.empty() ? folder : real == "/" ? "" : real) + "/" + name;
  auto undo = [&](Error why) -> Result<std::string> {
    ::unlinkat(dir.get(), name.c_str(), 0);
    return fail(std::move(why));
  };
  // A fixed buffer: memory does not grow with the file.
  std::vector<char> buffer(1 << 20);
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
  if (::fsync(out.get()) != 0) return undo(errnoError("flush", target, errno));
  if (!out.close()) return undo(errnoError("close", target, errno));
  return target;
}

}  // namespace platform
