// A Windows time zone's rules for one year (the fields of TIME_ZONE_INFORMATION
// and DynamicDaylightTimeDisabled) and the offset they give at an instant.
// Pure, so both builds test it with given zone data.
#pragma once

#include <cstdint>

// A transition date as SYSTEMTIME holds it. With Year 0 it recurs: DayOfWeek
// (0 = Sunday) in the Day-th week of Month, 5 meaning the last one. Otherwise
// it is that very date. Month 0: the zone has no such transition.
struct ZoneDate {
  int Year = 0;
  int Month = 0;
  int DayOfWeek = 0;
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

struct ZoneRules {
  // Minutes: UTC = local time + Bias (+ StandardBias or DaylightBias).
  int32_t Bias = 0;
  int32_t StandardBias = 0;
  int32_t DaylightBias = 0;
  ZoneDate StandardDate;  // daylight saving ends, on the daylight clock
  ZoneDate DaylightDate;  // daylight saving starts, on the standard clock
  // "Adjust for daylight saving time automatically" is off: standard time all year.
  bool DynamicDaylightTimeDisabled = false;
};

// Seconds east of UTC that `rules` give at the instant `unixSeconds`; the
// transitions are those of the year the instant falls in on the standard clock.
int32_t ZoneOffsetAt(const ZoneRules& rules, int64_t unixSeconds);
