// A folder's tree listed one folder at a time, in a shadow copy or as it is
// now, and each folder's identity: what `changes` and `find` walk. The
// listing and identity are core's value types (core/tree_entry.h), filled in
// here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/tree_entry.h"

namespace platform {

using ::FolderIdentity;
using ::FolderListing;

// A folder's tree, held open at its top, listed one folder at a time so that
// two trees can be walked side by side. Every folder below the top is
// opened name by name from the top's handle, never through a link, junction
// or mount point. File IDs: Windows' 128-bit FILE_ID_128 (the 64-bit one
// where the file system gives no other), POSIX the inode.
class TreeLister {
 public:
  TreeLister();
  ~TreeLister();
  TreeLister(TreeLister&&) noexcept;
  TreeLister& operator=(TreeLister&&) noexcept;

  std::string Path;  // the top, as people read it

  // What the folder `relative` ("" for the top) holds.
  Result<FolderListing> list(const std::string& relative) const;
  // The folder's own file ID and last-write time, read from the folder
  // itself (opened as list opens it), without listing it: a parent's listing
  // may carry a stale time for it.
  Result<FolderIdentity> identify(const std::string& relative) const;

  struct Native;
  std::unique_ptr<Native> native;
};

// The tree of the folder at `names` in the copy whose device is `device`.
Result<TreeLister> listInCopy(const std::string& device, const std::vector<std::string>& names);
// The tree of the folder at `path` as it is now; the path itself may go
// through links, as the user's path does.
Result<TreeLister> listNow(const std::string& path);

}  // namespace platform
