// A Windows time zone's rules (the fields of TIME_ZONE_INFORMATION and of
// DYNAMIC_TIME_ZONE_INFORMATION) and the offset they give at an instant.
// Pure, so both builds test it with given zone data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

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

// One set of rules, as either structure holds them.
struct ZoneRules {
  // Minutes: UTC = local time + Bias (+ StandardBias or DaylightBias).
  int32_t Bias = 0;
  int32_t StandardBias = 0;
  int32_t DaylightBias = 0;
  ZoneDate StandardDate;  // daylight saving ends, on the daylight clock
  ZoneDate DaylightDate;  // daylight saving starts, on the standard clock
};

// What Windows says of the local zone.
struct LocalZone {
  // The rules of DYNAMIC_TIME_ZONE_INFORMATION itself.
  ZoneRules Current;
  // Set when the user turned daylight saving off (then Current has no dates:
  // standard time all year) or when the zone was set with
  // SetTimeZoneInformation (then Current's fixed dates apply every year).
  // Either way Current is what the system goes by.
  bool DynamicDaylightTimeDisabled = false;
  // GetTimeZoneInformationForYear: the rules of a local calendar year, if it
  // gives any (then Current stands in for that year).
  std::function<std::optional<ZoneRules>(int64_t year)> ForYear;
};

// Seconds east of UTC that `rules` give at the instant `unixSeconds`; the
// transitions are those of the year the instant falls in on the standard clock.
int32_t ZoneOffsetAt(const ZoneRules& rules, int64_t unixSeconds);

// The same for the local zone: the rules of the instant's local year, or
// Current when dynamic daylight saving is off or no year's rules were given.
// A year's rules hold until that year's own clock reaches the next New Year,
// so for a few hours around New Year the local year differs from the UTC year.
int32_t ZoneOffsetAt(const LocalZone& zone, int64_t unixSeconds);
