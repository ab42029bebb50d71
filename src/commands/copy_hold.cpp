/*
 * Both holds lock one file per snapshot, shared for the reader and exclusive for the deleter, so
 * each shuts the other out. Where no path for that file is given, both return an empty hold as a
 * success, and the caller goes on without a lock. Only the shared side tries again on a busy lock.
 */
#include "commands/copy_hold.h"

#include <optional>
#include <string>

#include "core/format.h"
#include "state.h"

namespace commands {

namespace {

constexpr std::chrono::milliseconds kHoldRetry{100};

// The hold file of `id`, or none where nothing prunes: no data folder, or
// one that is not the program's verified own.
std::optional<std::string> holdPath(const std::string& id) {
  // The outcome is dropped because the lookup that follows decides between a path and none.
  if (dataDirState() == DataDirState::Unchecked) (void)verifyDataDir();
  auto path = verifiedFile(holdFileName(id));
  if (!path) return std::nullopt;
  return *path;
}

}  // namespace

Result<CopyHold> holdCopy(const std::string& id, const platform::Pause& pause) {
  const std::optional<std::string> path = holdPath(id);
  if (!path) return CopyHold();
  const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
  for (;;) {
    Result<platform::LockedFile> lock = platform::tryLockFile(*path, platform::LockKind::Shared);
    if (lock) return CopyHold(std::move(*lock));
    if (!isBusy(lock.error())) return fail(errorf("hold snapshot %s: %w", id, lock.error()));
    // Looked at after a failed try, so the lock is tried at least once, and once more after the
    // last pause.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(Error(
          format("snapshot %s is being deleted by the hourly run (%s)", id, lock.error().message()),
          Error::Cause::Busy));
    }
    pause(kHoldRetry);
  }
}

Result<CopyHold> holdCopyToDelete(const std::string& id) {
  const std::optional<std::string> path = holdPath(id);
  if (!path) return CopyHold();
  Result<platform::LockedFile> lock = platform::tryLockFile(*path, platform::LockKind::Exclusive);
  if (!lock) return fail(lock.error());
  return CopyHold(std::move(*lock));
}

}  // namespace commands
