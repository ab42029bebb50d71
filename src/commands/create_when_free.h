// The hour's snapshot while Windows makes another shadow copy set (Windows
// Backup, System Restore, another backup program): Create answers 9 then,
// and tried again a little later it usually works.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/retry.h"

namespace commands {

// The waits before each new try: about 15, 30, 60 and 120 s, each moved by up
// to a tenth by `jitter` (a number in [-1, 1]), so that machines started
// together do not all try again together. Together always under 300 s, the
// longest another command waits for the command lock, and so well inside the
// task's 10-minute limit: a run killed between Create and the record would
// lose track of its copy.
std::vector<std::chrono::milliseconds> busyWaits(const std::function<double()>& jitter);

// The time since the first try within which every wait must end: Create
// calls take time of their own, and the whole stays under the 300 s another
// command waits for the command lock, with room for the last try.
inline constexpr std::chrono::seconds kBusyBudget{270};

// Calls `create` until it succeeds, fails for another reason than a busy
// Windows (isBusy), or the waits are used up or would end past kBusyBudget
// after `budgetFrom` (the first try of this call when not given; the run's
// first try when it makes several drives' copies), by `clock`; logs each wait. The last answer then
// becomes "another shadow copy operation kept drive C: busy for 4 minutes
// (Windows Backup, System Restore or another backup program); no snapshot
// this hour", which keeps the last error as its inner one.
Result<std::string> createWhenFree(
    const std::function<Result<std::string>()>& create, const std::string& volume,
    const platform::Pause& pause, const std::function<double()>& jitter,
    const std::function<std::chrono::steady_clock::time_point()>& clock =
        std::chrono::steady_clock::now,
    std::optional<std::chrono::steady_clock::time_point> budgetFrom = std::nullopt);

// A jitter for busyWaits from the system's random source.
double randomJitter();

}  // namespace commands
