// The stand-in's listing of trees, in its shadow copies or as they are now.
// A copy's own files lack the live drive's inodes, so the IDs the stand-in
// kept for them are read instead. Listing a copy's folder can be failed by a
// Fail line with Call=ListCopy.
#include "platform/tree_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "core/format.h"
#include "platform/posix/fd.h"
#include "platform/posix/snapfiles_internal.h"
#include "sim/simcopies.h"

namespace platform {

// Holds a tree's top folder open by descriptor, along with its device number, and lists one folder
// below it per list() call; going deeper is left to the caller, who passes a relative path back
// in. Both listInCopy and listNow build the lister through listerOf, but only listInCopy then
// fills in `copy`, `machine` and `place`. A non-empty `copy` is what makes list() consult the Fail
// lines and the kept IDs.
TreeLister::TreeLister() = default;
TreeLister::~TreeLister() = default;
TreeLister::TreeLister(TreeLister&&) noexcept = default;
TreeLister& TreeLister::operator=(TreeLister&&) noexcept = default;

namespace {

using posix::errnoError;
using posix::Fd;
using posix::joined;
using posix::openCopyFolder;
using posix::simulatedMachine;
using posix::splitNames;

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
  // Opening "." gives a new descriptor with its own read position, so the walk can replace `dir`
  // while the top stays open for later calls. An empty `relative` ends here, at the top itself.
  Fd dir(::openat(native.top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(errnoError("open", path, errno));
  for (const std::string& name : splitNames(relative)) {
    // O_NOFOLLOW guards only the last name of a path: opening "a/b/c" in one call would still
    // follow a link at a or b, hence one openat per name.
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(errnoError("open", path, errno));
    dir = std::move(next);
  }
  struct stat self {};
  if (::fstat(dir.get(), &self) != 0) return fail(errnoError("stat", path, errno));
  // list() reports a mounted folder among the links, so this catches a caller who asks for one
  // anyway, or a mount made since.
  if (self.st_dev != native.device) {
    return fail(Error(format("%s is a mount point: it is not listed", path)));
  }
  return dir;
}

}  // namespace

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
  // With `place` "a/b" and `relative` "c", the IDs looked up are those of "a/b/c".
  if (!native->copy.empty()) kept = sim::keptIds(native->copy, joined(native->place, relative));
  FolderListing out;
  for (const std::string& name : *names) {
    const std::string rel = joined(relative, name);
    struct stat st {};
    // An entry that can't be examined costs only itself; the rest of the folder is still listed.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.Unreadable.emplace_back(rel, errnoError("stat", path + "/" + name, errno));
      continue;
    }
    // A mount point shows the mounted filesystem's device number, so it differs from the top's.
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
    // Once a folder has kept IDs, a name without one gets no ID, since the copy's own inode would
    // not match the live file's. With none kept, the inode stands.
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
  // No O_NOFOLLOW here: a link given as the top is followed, unlike links below it.
  Fd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return fail(errnoError("open", path, errno));
  return listerOf(std::move(top), path);
}

}  // namespace platform
