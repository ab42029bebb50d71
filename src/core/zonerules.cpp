#include "core/zonerules.h"

#include "core/time.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The local clock reading of a transition in `year`, as seconds since 1970 on
// that clock.
int64_t transitionClock(const ZoneDate& d, int64_t year) {
  int64_t day = 0;
  if (d.Year != 0) {
    day = daysFromCivil(d.Year, d.Month, d.Day);
  } else {
    int64_t first = daysFromCivil(year, d.Month, 1);
    int64_t firstWeekday = ((first % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    int64_t date = 1 + ((d.DayOfWeek - firstWeekday) % 7 + 7) % 7 + 7 * (d.Day - 1);
    int last = daysInMonth(year, d.Month);
    while (date > last) date -= 7;  // week 5: the last one in the month
    day = first + date - 1;
  }
  return day * kSecondsPerDay + d.Hour * 3600 + d.Minute * 60 + d.Second;
}

}  // namespace

int32_t ZoneOffsetAt(const ZoneRules& rules, int64_t unixSeconds) {
  // Without a StandardDate the zone has one bias only; StandardBias is then ignored.
  if (rules.StandardDate.Month == 0) return static_cast<int32_t>(-int64_t{rules.Bias} * 60);
  const int64_t standard = -int64_t{rules.Bias + rules.StandardBias} * 60;
  const int64_t daylight = -int64_t{rules.Bias + rules.DaylightBias} * 60;
  if (rules.DaylightDate.Month == 0) return static_cast<int32_t>(standard);

  int64_t year = 0;
  int month = 0, day = 0;
  civilFromDays(floorDiv(unixSeconds + standard, kSecondsPerDay), year, month, day);
  // Daylight time starts at a standard-clock reading and ends at a daylight one.
  const int64_t starts = transitionClock(rules.DaylightDate, year) - standard;
  const int64_t ends = transitionClock(rules.StandardDate, year) - daylight;
  bool inDaylight = starts < ends ? unixSeconds >= starts && unixSeconds < ends
                                  : unixSeconds >= starts || unixSeconds < ends;
  return static_cast<int32_t>(inDaylight ? daylight : standard);
}

int32_t ZoneOffsetAt(const LocalZone& zone, int64_t unixSeconds) {
  if (zone.DynamicDaylightTimeDisabled || !zone.ForYear)
    return ZoneOffsetAt(zone.Current, unixSeconds);
  auto yearOf = [](int64_t seconds) {
    int64_t year = 0;
    int month = 0, day = 0;
    civilFromDays(floorDiv(seconds, kSecondsPerDay), year, month, day);
    return year;
  };
  // Windows indexes the rules by the local year. The earliest year whose own
  // clock has not yet passed its New Year at the instant is the one: a zone
  // whose offsets differ between the two years then changes at the old
  // year's midnight. Offsets stay far below a day, so only the UTC year and
  // its neighbours can be that year, the one before only early in January.
  int64_t utcYear = yearOf(unixSeconds);
  int64_t year = unixSeconds - daysFromCivil(utcYear, 1, 1) * kSecondsPerDay < 2 * kSecondsPerDay
                     ? utcYear - 1
                     : utcYear;
  int32_t offset = 0;
  for (; year <= utcYear + 1; ++year) {
    offset = ZoneOffsetAt(zone.ForYear(year).value_or(zone.Current), unixSeconds);
    if (yearOf(unixSeconds + offset) <= year) break;
  }
  return offset;
}
