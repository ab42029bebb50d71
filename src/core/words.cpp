#include "core/words.h"

#include <cstdio>

#include "core/format.h"
#include "core/text.h"

namespace {

bool sameDate(const CivilTime& a, int64_t year, int month, int day) {
  return a.year == year && a.month == month && a.day == day;
}

}  // namespace

std::string when(Time t, Time now) {
  const CivilTime tc = t.local().civil();
  const CivilTime nc = now.local().civil();
  const int hour12 = tc.hour % 12 == 0 ? 12 : tc.hour % 12;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%d:%02d %s", hour12, tc.minute, tc.hour < 12 ? "AM" : "PM");

  if (sameDate(tc, nc.year, nc.month, nc.day)) return std::string("today ") + clock;
  int64_t year = 0;
  int month = 0, day = 0;
  civilFromDays(daysFromCivil(nc.year, nc.month, nc.day) - 1, year, month, day);
  if (sameDate(tc, year, month, day)) return std::string("yesterday ") + clock;

  static const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return format("%s %d/%d %s", kWeekdays[tc.weekday], tc.month, tc.day, clock);
}

std::string spanText(Time oldest, Time newest, Time now) {
  const std::string from = when(oldest, now), to = when(newest, now);
  if (from == to) return from;
  const CivilTime a = oldest.local().civil(), b = newest.local().civil();
  if (a.year == b.year && a.month == b.month && a.day == b.day) {
    // The same day: the end as a clock time only ("1:00 PM").
    size_t last = to.rfind(' ');
    size_t clock = last == std::string::npos ? 0 : to.rfind(' ', last - 1);
    return from + " to " + (clock == std::string::npos ? to : to.substr(clock + 1));
  }
  return from + " to " + to;
}

std::string snapshotCount(int64_t n) {
  return format(n == 1 ? "%d snapshot" : "%d snapshots", n);
}

std::string sizeText(uint64_t bytes) {
  if (bytes < 1024) return format(bytes == 1 ? "%d byte" : "%d bytes", bytes);
  const double kb = static_cast<double>(bytes) / 1024.0;
  if (kb < 1024.0) return format("%.1f KB", kb);
  if (kb < 1024.0 * 1024.0) return format("%.1f MB", kb / 1024.0);
  return formatGB(bytes);
}

std::string countText(uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}
