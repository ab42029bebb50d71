// A restore's hold on the shadow copy it reads, against the hourly run's
// pruning: a shared lock on the copy's hold file in the data folder
// (holdFileName), which the run must lock exclusively, without waiting,
// before it deletes that copy. The lock goes with the holder's handle, so a
// restore that ends or is killed holds nothing; several restores may hold one
// copy at once.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "core/error.h"
#include "platform/filelock.h"
#include "platform/retry.h"

namespace commands {

// How long a restore waits while the run deletes the copy (a Delete_ takes a
// second or two); the run never waits for a restore.
inline constexpr std::chrono::seconds kHoldWait{10};

// A hold on one shadow copy, let go when destroyed. Empty when nothing
// prunes in this data folder (none, or not the program's own).
class CopyHold {
 public:
  CopyHold() = default;
  explicit CopyHold(platform::LockedFile lock) : lock_(std::move(lock)) {}
  CopyHold(CopyHold&&) noexcept = default;
  CopyHold& operator=(CopyHold&& other) noexcept {
    if (this != &other) {
      lock_.releaseRemoving();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  // The last holder removes the hold file, so that they do not pile up.
  ~CopyHold() { lock_.releaseRemoving(); }

  bool held() const { return lock_.held(); }

 private:
  platform::LockedFile lock_;
};

// The restore's side: holds the copy `id` (a shared lock), waiting up to
// kHoldWait with `pause` while the run deletes it; then Error::Cause::Busy.
// Checks the data folder first when this command has not. Whether the copy
// still exists once held is the caller's to check.
Result<CopyHold> holdCopy(const std::string& id,
                          const platform::Pause& pause = platform::sleepPause);

// The run's side, just before it deletes the copy `id`: an exclusive hold,
// never waited for; Error::Cause::Busy while a restore holds the copy. Its
// destruction removes the hold file.
Result<CopyHold> holdCopyToDelete(const std::string& id);

}  // namespace commands
