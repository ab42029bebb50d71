// The stand-in's folder identities: a folder's own inode and last-write
// time, or in a copy the live inode the stand-in kept for it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "platform/posix/fd.h"
#include "platform/posix/snapfiles_internal.h"
#include "platform/tree_list.h"
#include "sim/simcopies.h"

namespace platform {

namespace {

using posix::errnoError;
using posix::Fd;
using posix::joined;
using posix::splitNames;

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

}  // namespace platform
