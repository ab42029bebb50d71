#include "retention.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "core/format.h"
#include "core/text.h"

namespace {

// keep × unit, held at the int64 limit rather than wrapping.
int64_t window(int64_t keep, int64_t unit) {
  if (keep > std::numeric_limits<int64_t>::max() / unit) return std::numeric_limits<int64_t>::max();
  if (keep < std::numeric_limits<int64_t>::min() / unit) return std::numeric_limits<int64_t>::min();
  return keep * unit;
}

std::string localDate(Time t) {
  CivilTime c = t.local().civil();
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year),
                        c.month, c.day);
  return std::string(buf, n);
}

}  // namespace

std::vector<Keeping> WhyKept(const std::vector<Snap>& snaps, Time now, int64_t keepHours,
                             int64_t keepDays) {
  // Positions newest first; ties keep input order, so the day goes to the
  // first of equal times.
  std::vector<size_t> order(snaps.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return snaps[a].Created > snaps[b].Created; });

  const int64_t hourWindow = window(keepHours, kHour);
  const int64_t dayWindow = window(keepDays, kDay);
  const std::string today = localDate(now);
  std::vector<Keeping> kept(snaps.size());
  std::set<std::string> claimedDays;
  // Newest first, so the first snapshot met on a day is that day's newest.
  for (size_t i : order) {
    const Snap& s = snaps[i];
    const int64_t age = now - s.Created;
    const bool hourly = age < hourWindow;
    const std::string date = localDate(s.Created);
    const bool daily = age < dayWindow && claimedDays.insert(date).second;
    Keeping& k = kept[i];
    if (!hourly && !daily) continue;
    k.By = hourly ? KeptBy::Hourly : KeptBy::Daily;
    k.TodaysSoFar = daily && date == today;
    k.ThenDaily = hourly && daily && !k.TodaysSoFar;
    const Time hourEnd = s.Created.add(hourWindow);
    const Time dayEnd = s.Created.add(dayWindow);
    // Today's newest so far is kept by the day only until a newer one comes.
    k.Until = hourly && (!daily || k.TodaysSoFar) ? hourEnd
              : hourly                            ? std::max(hourEnd, dayEnd)
                                                  : dayEnd;
  }
  // One ID, one fate: a copy kept under any of its entries keeps them all.
  std::set<std::string> retainedIDs;
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (kept[i].By != KeptBy::Goes) retainedIDs.insert(snaps[i].ID);
  }
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (kept[i].By == KeptBy::Goes && retainedIDs.contains(snaps[i].ID)) {
      for (size_t j = 0; j < snaps.size(); ++j) {
        if (j != i && snaps[j].ID == snaps[i].ID && kept[j].By != KeptBy::Goes) kept[i] = kept[j];
      }
    }
  }
  return kept;
}

std::vector<Snap> SelectToDelete(const std::vector<Snap>& snaps, Time now, int64_t keepHours,
                                 int64_t keepDays) {
  const std::vector<Keeping> kept = WhyKept(snaps, now, keepHours, keepDays);
  std::vector<Snap> result;
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (kept[i].By == KeptBy::Goes) result.push_back(snaps[i]);
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const Snap& a, const Snap& b) { return a.Created > b.Created; });
  return result;
}

bool LostEarly(Time oldestListed, Time now, int64_t keepHours, int64_t keepDays) {
  const int64_t hourWindow = window(keepHours, kHour);
  const int64_t dayWindow = window(keepDays, kDay);
  const int64_t reach = dayWindow > hourWindow ? dayWindow - kDay : hourWindow - kHour;
  return reach > 0 && now - oldestListed < reach;
}

int64_t KeptReach(int64_t keepHours, int64_t keepDays) {
  return std::max(window(keepHours, kHour), window(keepDays, kDay));
}

std::optional<double> ReachHours(uint64_t maxSpace, uint64_t usedSpace, int64_t age) {
  if (age < kDay || usedSpace == 0 || maxSpace == 0 || maxSpace >= kUnboundedSpace) {
    return std::nullopt;
  }
  return static_cast<double>(maxSpace) / static_cast<double>(usedSpace) *
         (static_cast<double>(age) / static_cast<double>(kHour));
}

Result<uint64_t> StorageCap(uint64_t capacity, uint64_t free, uint64_t current) {
  const uint64_t limit = std::min(capacity / 10, free / 2);
  // A present maximum that reaches the limit stays, however little is free;
  // but a maximum of 0 on a drive with nothing free is no storage at all.
  if (current >= limit && current > 0) return current;
  if (limit > 2147483647) return limit;
  return fail(errorf("only %s free on the drive; snapshots need at least %s to be useful",
                     formatGB(free), formatGB(uint64_t{4} << 30)));
}

Result<Time> ParseCIMTime(std::string_view text) {
  auto bad = [&] { return fail(errorf("not a WMI datetime: %q", text)); };
  if (text.size() != 25 || text[14] != '.' || (text[21] != '+' && text[21] != '-')) return bad();

  Parsed<int64_t> minutes = parseInt64(text.substr(22, 3));
  if (!minutes.ok()) return bad();
  const int32_t offset = static_cast<int32_t>(minutes.value * 60 * (text[21] == '-' ? -1 : 1));

  // Fixed-width digit fields; anything else in them is not datetime text.
  auto field = [&](size_t pos, size_t width, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  CivilTime c;
  int year = 0;
  if (!field(0, 4, year) || !field(4, 2, c.month) || !field(6, 2, c.day) || !field(8, 2, c.hour) ||
      !field(10, 2, c.minute) || !field(12, 2, c.second)) {
    return bad();
  }
  c.year = year;
  std::optional<Time> t = Time::fromCivil(c, offset);
  if (!t) return bad();

  Parsed<int64_t> micros = parseInt64(text.substr(15, 6));
  if (!micros.ok()) return bad();
  return t->add(micros.value * 1000);
}
