// The machine's health for scripts and monitoring tools: status -json's
// object and check's line and exit status, both from assessHealth.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "health.h"
#include "state.h"

namespace commands {

inline constexpr int kStatusJsonSchema = 1;

// The whole status -json object (docs/status-json.md), one line: the health
// of the worst drive, the first drive's record, then every drive's own.
std::string statusJson(Time now, const std::vector<WithError<Status>>& drives,
                       const Result<bool>& task, const HealthLimits& limits);

// What check prints and returns: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
struct CheckAnswer {
  int exitCode = 3;
  std::string line;  // with its performance data, without a line break
};
// The worst drive gives the exit status and the text, named when there are
// several; the performance data has every drive's figures.
CheckAnswer checkAnswer(Time now, const std::vector<WithError<Status>>& drives,
                        const Result<bool>& task, const HealthLimits& limits);

// The part of check's line before its performance data, made safe for a
// monitoring tool: bytes that are not UTF-8 become U+FFFD, control characters
// a space, and "|", which would start the performance data, a "/".
std::string checkText(std::string_view text);

// -warning-hours N and -critical-hours N (or -name=N): whole hours, at least
// 1, the warning no later than the critical.
Result<HealthLimits> parseHealthLimits(const std::vector<std::string>& args);

}  // namespace commands
