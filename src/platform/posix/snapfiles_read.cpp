// The stand-in's shadow copy files, read: where a path lies, what a copy
// holds at a place, and what one of its folders adds up to. Listing a copy's
// folder can be failed by a Fail line with Call=ListCopy.
#include "platform/snapfiles_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/format.h"
#include "core/text.h"
#include "platform/posix/snapfiles_internal.h"
#include "sim/simmachine.h"

namespace platform {

namespace {

using posix::errnoError;
using posix::Fd;
using posix::openCopyFolder;
using posix::placeOfResolved;
using posix::resolved;
using posix::simulatedMachine;
using posix::splitNames;
using posix::walk;

// Found marks regular files only: a folder sets Folder instead, and a device, socket or link sets
// neither. Size is copied for every kind, so on a folder it is the directory's own st_size, not
// its contents.
FileFacts factsOf(const struct stat& st) {
  FileFacts f;
  f.Folder = S_ISDIR(st.st_mode);
  f.Found = S_ISREG(st.st_mode);
  f.Size = static_cast<uint64_t>(st.st_size);
  f.LastWrite = Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), 0);
  return f;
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
    // An entry that cannot be examined is skipped and counted nowhere. Without AT_SYMLINK_NOFOLLOW
    // a link would be counted as its target; as it is, links match neither branch below.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      ++size.Files;
      size.Bytes += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // A folder that cannot be listed: the restore itself names it.
      Fd below(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A failure below ends here as one Unlisted and is not passed up, so only the top folder's
      // own failure reaches the caller.
      if (!below.valid() || !measure(machine, below.get(), path + "/" + name, size)) {
        ++size.Unlisted;
      }
    }
  }
  return {};
}

}  // namespace

namespace posix {

// A missing name is a success with an invalid Fd and empty facts, and a link is a success with an
// invalid Fd and Link set. Callers must therefore look at the facts before using the descriptor.
// With no names the result is the device folder itself with facts left empty, since only the loop
// fills them.
Result<std::pair<Fd, FileFacts>> walk(const std::string& device,
                                      const std::vector<std::string>& names) {
  Fd dir(::open(device.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errnoError("open", device, errno));
  std::string path = device;
  FileFacts facts;
  for (size_t i = 0; i < names.size(); ++i) {
    path += "/" + names[i];
    // O_PATH together with O_NOFOLLOW opens a link itself instead of failing, which lets the fstat
    // below recognise it.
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
    // A file in the middle of the path means the rest cannot exist, so this answers like ENOENT.
    if (!last && !facts.Folder) return std::pair{Fd(), FileFacts{}};
    dir = std::move(next);
  }
  return std::pair{std::move(dir), facts};
}

// The first volume whose root is a leading part of the path wins. With a root of /srv/c, the path
// /srv/c/Users/a gives Names {Users, a}.
Result<VolumePlace> placeOfResolved(const std::string& real) {
  auto text = readFile(sim::machinePath());
  if (!text) return fail(text.error());
  std::vector<std::string> place = splitNames(real);
  sim::Machine machine = sim::Machine::parse(*text);
  for (sim::Record* volume : machine.objects("Win32_Volume")) {
    const std::string* root = volume->find("Sim.Root");
    if (root == nullptr) continue;
    std::vector<std::string> rootNames = splitNames(resolved(*root));
    // Whole names are compared, so /srv/c does not hold /srv/cd. A root that does not resolve
    // yields no names and is skipped, or it would match every path. The length test keeps
    // std::equal from reading past the end of `place`.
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

Result<std::pair<Fd, std::string>> openCopyFolder(const std::string& device,
                                                  const std::vector<std::string>& names) {
  auto walked = walk(device, names);
  if (!walked) return fail(walked.error());
  std::string source = device;
  for (const auto& n : names) source += "/" + n;
  // The copy's root comes back from walk without facts, so Folder is unset there and must not be
  // tested.
  if (!walked->second.Folder && !names.empty()) {
    return fail(Error(format("%s is not a folder in the snapshot", source)));
  }
  // An O_PATH descriptor cannot be listed, hence the second open.
  Fd dir(reopen(walked->first, O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) return fail(errnoError("open", source, errno));
  return std::pair{std::move(dir), source};
}

}  // namespace posix

Result<VolumePlace> placeOnVolume(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(errnoError("getcwd", ".", errno));
    absolute = std::string(cwd) + "/" + path;
  }
  // The nearest part of the path that exists, resolved; the rest as given.
  std::vector<std::string> names = splitNames(absolute);
  // For /srv/c/new/x with only /srv/c existing, x and then new move here. Inserting at the front
  // keeps them in path order: {new, x}.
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
  // An empty Volume is how placeOfResolved reports no match; here that becomes an error.
  if (found->Volume.empty()) {
    return fail(Error(format("%s is on no volume of this computer that Windows knows", path)));
  }
  return *found;
}

Result<FileFacts> factsInCopy(const std::string& device, const std::vector<std::string>& names) {
  auto walked = walk(device, names);
  if (!walked) return fail(walked.error());
  // walk leaves the facts empty when there are no names, so they are read from its descriptor.
  if (names.empty()) {
    // The drive's root folder.
    struct stat st {};
    if (::fstat(walked->first.get(), &st) != 0) return fail(errnoError("stat", device, errno));
    return factsOf(st);
  }
  return walked->second;
}

// Unlike the lookups in a copy, stat follows links, so the facts are those of the target. A path
// that does not exist is an answer with empty facts, not an error.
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
  // A missing name or a link is no error here: it gives the Size of empty facts.
  return walked->second.Size;  // no named streams here
}

Result<TreeSize> sizeInCopy(const std::string& device, const std::vector<std::string>& names) {
  auto opened = openCopyFolder(device, names);
  if (!opened) return fail(opened.error());
  TreeSize size;
  // Parsed once and passed down through the whole recursion.
  sim::Machine machine = simulatedMachine();
  if (auto r = measure(machine, opened->first.get(), opened->second, size); !r) {
    return fail(r.error());
  }
  return size;
}

Result<std::string> currentFolder() {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(errnoError("getcwd", ".", errno));
  return std::string(cwd);
}

// The root is returned as machine.txt spells it, links unresolved. A volume without a matching
// record comes back unchanged, so the caller gets its own argument.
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
