// Shared and exclusive locks on a private file of the data folder, for one
// process to keep another from deleting what the file stands for while it
// uses it. The system drops a lock with its holder's handle, however the
// process ends: no process ID is ever kept.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace platform {

enum class LockKind { Shared, Exclusive };

// A lock on a whole file, held until released or destroyed. Empty when
// default-made.
class LockedFile {
 public:
  LockedFile();
  ~LockedFile();  // lets go, leaving the file
  LockedFile(LockedFile&&) noexcept;
  LockedFile& operator=(LockedFile&&) noexcept;

  bool held() const { return native != nullptr; }
  // Lets go, and first removes the file when no other holder is left (a
  // shared lock becomes exclusive without waiting, or the file stays), so
  // that lock files do not pile up. Nothing is reported: a file left behind
  // is locked and removed again by the next holder.
  void releaseRemoving();

  struct Native;
  std::unique_ptr<Native> native;
};

// Opens `path`, creating it as a private file if absent (Keep::PrivateFile:
// mode 0600, or SYSTEM and Administrators only from the first instant), not
// through a link, and locks it without waiting. Error::Cause::Busy when
// another holder's lock stands in the way, or when the file is being removed
// or the one locked is no longer at `path` (its last holder removed it
// meanwhile): trying again may work. Natively flock; on Windows LockFileEx over the whole file,
// on a handle that shares everything, so no open of the file ever waits.
Result<LockedFile> tryLockFile(const std::string& path, LockKind kind);

}  // namespace platform
