// log.txt: one time-stamped line per step of every command that acts, on the
// console and appended to the data folder's log, which is cut in half in
// place when it passes its limit. Private to SYSTEM and Administrators.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/format.h"

inline constexpr uint64_t kLogLimit = 524288;
// Logs one time-stamped line to standard output and log.txt; never fails.
void vlogf(std::string_view format, std::initializer_list<FormatArg> args);
template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  vlogf(fmt, {FormatArg(args)...});
}
// Logs one time-stamped line to log.txt only, for the commands whose output
// is a report of its own; never fails.
void vlogOnlyf(std::string_view format, std::initializer_list<FormatArg> args);
template <class... Args>
void logOnlyf(std::string_view fmt, const Args&... args) {
  vlogOnlyf(fmt, {FormatArg(args)...});
}
void trimLog(const std::string& path);
