// Expectations for the LocalZone suites, which run under TZ=Europe/Berlin,
// TZ=Asia/Kolkata and TZ=UTC. The zone is taken from getenv("TZ") and the
// expected offsets are written out here, so a test fails when the machine's
// zone is not the one the run claims.
//
// Wine 8 does not look the TZ name up: it picks the first Windows zone whose
// bias and daylight-saving dates for the current year match what the host's
// TZ gives (Europe/Berlin -> "Central Europe Standard Time", Asia/Kolkata ->
// "India Standard Time", UTC -> "Greenwich Standard Time") and applies that
// zone's fixed rules to every year. The Windows run therefore covers the
// present rules only; dates before 1996 differ from the tz database there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/time.h"

namespace localzone {

enum class Zone { Berlin, Kolkata, UTC, Other };

inline Zone current() {
  const char* tz = std::getenv("TZ");
  std::string name = tz ? tz : "";
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  if (name == "Europe/Berlin") return Zone::Berlin;
  if (name == "Asia/Kolkata") return Zone::Kolkata;
  if (name == "UTC" || name == "Etc/UTC") return Zone::UTC;
  return Zone::Other;
}

inline int64_t lastSunday(int64_t year, int month) {
  int64_t last = daysFromCivil(year, month, daysInMonth(year, month));
  int64_t weekday = ((last % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  return last - weekday;
}

// The offset the zone's present rules give to a wall-clock reading (Berlin:
// summer time from the last Sunday of March, 02:00, to the last Sunday of
// October, 03:00). Readings in the skipped or doubled hour are not used.
inline int32_t offsetOf(int64_t year, int month, int day, int hour) {
  switch (current()) {
    case Zone::Berlin: {
      int64_t d = daysFromCivil(year, month, day);
      int64_t start = lastSunday(year, 3), end = lastSunday(year, 10);
      bool summer = (d > start && d < end) || (d == start && hour >= 3) || (d == end && hour < 2);
      return summer ? 7200 : 3600;
    }
    case Zone::Kolkata:
      return 19800;
    default:
      return 0;
  }
}

// The instant a clock in the test zone shows as the given reading.
inline Time wall(int64_t year, int month, int day, int hour, int minute, int second = 0) {
  return *Time::fromCivil({year, month, day, hour, minute, second},
                          offsetOf(year, month, day, hour));
}

}  // namespace localzone

// Skips a LocalZone test in a zone it has no expectations for.
#define REQUIRE_KNOWN_ZONE()                                                          \
  if (localzone::current() == localzone::Zone::Other) {                               \
    GTEST_SKIP() << "TZ is not Europe/Berlin, Asia/Kolkata or UTC; nothing to check"; \
  }
