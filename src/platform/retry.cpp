#include "platform/retry.h"

#include <algorithm>

namespace platform {

uint32_t retryWhileBusy(const std::function<uint32_t()>& attempt,
                        const std::function<bool(uint32_t)>& busy, const Pause& pause) {
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds next{10};
  for (;;) {
    uint32_t code = attempt();
    if (code == 0 || !busy(code) || waited >= kBusyBudget) return code;
    std::chrono::milliseconds step = std::min(next, kBusyBudget - waited);
    pause(step);
    waited += step;
    next = std::min(next * 2, kLongestBusyPause);
  }
}

}  // namespace platform
