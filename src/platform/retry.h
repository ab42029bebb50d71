// Waiting out a file that another process holds for a moment: antivirus, the
// search indexer, backup agents and a user's `status` open the data files
// briefly and often, and on Windows that makes a rename or an open fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

// How long a busy file is waited for in all, and the longest single pause.
inline constexpr std::chrono::milliseconds kBusyBudget{2000};
inline constexpr std::chrono::milliseconds kLongestBusyPause{250};

// Sleeps; tests pass their own to count pauses or let a holder go.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleepPause(std::chrono::milliseconds duration);

// Calls `attempt` until it returns 0 (done) or a code that `busy` does not
// accept, or until the pauses between attempts add up to kBusyBudget; then
// returns the last code. Pauses start short and double up to kLongestBusyPause.
uint32_t retryWhileBusy(const std::function<uint32_t()>& attempt,
                        const std::function<bool(uint32_t)>& busy, const Pause& pause);

}  // namespace platform
