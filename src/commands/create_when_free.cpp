/*
 * Repeats a creation through a short ladder of growing waits for as long as it fails as busy; a
 * success or another error goes straight back. Two starting points are kept apart: the budget may
 * count from an earlier moment than this call, while the minutes in the final message count from
 * this call alone.
 */
#include "commands/create_when_free.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/format.h"
#include "state.h"

namespace commands {

namespace {

// These add up to 225 s, or 247.5 s with each a tenth longer, which leaves 22.5 s of kBusyBudget
// for the creation calls between them.
constexpr int kBaseWaitSeconds[] = {15, 30, 60, 120};

}  // namespace

std::vector<std::chrono::milliseconds> busyWaits(const std::function<double()>& jitter) {
  std::vector<std::chrono::milliseconds> waits;
  for (int seconds : kBaseWaitSeconds) {
    // The clamp holds the bound whatever the function returns: 15 s becomes 13,500 to 16,500 ms.
    double shift = std::clamp(jitter(), -1.0, 1.0) / 10;
    waits.emplace_back(std::llround(seconds * 1000 * (1 + shift)));
  }
  return waits;
}

Result<std::string> createWhenFree(
    const std::function<Result<std::string>()>& create, const std::string& volume,
    const platform::Pause& pause, const std::function<double()>& jitter,
    const std::function<std::chrono::steady_clock::time_point()>& clock,
    std::optional<std::chrono::steady_clock::time_point> budgetFrom) {
  const auto first = clock();
  const auto budgetStart = budgetFrom.value_or(first);
  Result<std::string> made = create();
  for (std::chrono::milliseconds wait : busyWaits(jitter)) {
    if (made || !isBusy(made.error())) return made;
    // The coming wait is counted before it is slept: with 160 s gone, a 120 s wait would end at
    // 280 s, so the loop stops at once.
    if (clock() - budgetStart + wait > kBusyBudget) break;
    logf("another shadow copy operation is in progress; trying again in %d s",
         static_cast<int64_t>(std::llround(wait.count() / 1000.0)));
    pause(wait);
    made = create();
  }
  // The try after the last wait leaves the loop unexamined, so its answer is checked here.
  if (made || !isBusy(made.error())) return made;
  const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - first);
  // Rounded to the nearest minute but at least 1: 225 s gives 4, and 20 s gives 1 instead of 0.
  const int64_t minutes = std::max<int64_t>(1, std::llround(busy.count() / 60000.0));
  return fail(Error(format("another shadow copy operation kept drive %s busy for %d minutes "
                           "(Windows Backup, System Restore or another backup program); no "
                           "snapshot this hour",
                           driveName(volume), minutes),
                    made.error()));
}

double randomJitter() {
  std::random_device source;
  return std::uniform_real_distribution<double>(-1.0, 1.0)(source);
}

}  // namespace commands
