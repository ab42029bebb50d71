// The retention rule, the shadow storage cap and WMI datetime text.
#include "retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/text.h"
#include "local_zone.h"

namespace {

using localzone::wall;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();

Time at(int64_t y, int mo, int d, int h, int mi, int s, int32_t offset) {
  CivilTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s;
  return *Time::fromCivil(c, offset);
}

std::vector<std::string> ids(const std::vector<Snap>& snaps) {
  std::vector<std::string> out;
  for (const Snap& s : snaps) out.push_back(s.ID);
  return out;
}

// ---- SelectToDelete: the hour rule (no day window, so no zone involved) ----

TEST(SelectToDelete, EmptyInput) {
  EXPECT_TRUE(SelectToDelete({}, at(2024, 6, 1, 12, 0, 0, 0), 36, 14).empty());
}

TEST(SelectToDelete, HourWindowIsStrict) {
  const Time now = at(2024, 6, 1, 12, 0, 0, 0);
  std::vector<Snap> snaps = {
      {"exactly-60m", now.add(-kHour)},     {"59m59s", now.add(-kHour + kSecond)},
      {"60m-and-1ns", now.add(-kHour - 1)}, {"just-made", now},
      {"future", now.add(5 * kHour)},
  };
  EXPECT_EQ(ids(SelectToDelete(snaps, now, 1, 0)),
            (std::vector<std::string>{"exactly-60m", "60m-and-1ns"}));
}

TEST(SelectToDelete, NewestFirstWithoutReorderingInput) {
  const Time now = at(2024, 6, 1, 12, 0, 0, 0);
  std::vector<Snap> oldestFirst;
  for (int h = 10; h >= 0; --h)
    oldestFirst.push_back({"h" + std::to_string(h), now.add(-h * kHour)});
  const std::vector<Snap> before = oldestFirst;

  auto result = SelectToDelete(oldestFirst, now, 3, 0);
  EXPECT_EQ(ids(result),
            (std::vector<std::string>{"h3", "h4", "h5", "h6", "h7", "h8", "h9", "h10"}));
  EXPECT_EQ(ids(oldestFirst), ids(before));
  EXPECT_EQ(result.front().Created, now.add(-3 * kHour));
}

TEST(SelectToDelete, EverySnapshotInTheHourWindowIsKept) {
  const Time now = at(2024, 6, 1, 12, 0, 0, 0);
  std::vector<Snap> snaps;
  for (int m = 0; m < 56 * 60; m += 7)
    snaps.push_back({"m" + std::to_string(m), now.add(-m * kMinute)});
  EXPECT_TRUE(SelectToDelete(snaps, now, 56, 0).empty());
}

TEST(SelectToDelete, SameIDIsKeptOrDeletedTogether) {
  const Time now = at(2024, 6, 1, 12, 0, 0, 0);
  std::vector<Snap> snaps = {
      {"{dup}", now.add(-100 * kHour)},
      {"{old}", now.add(-90 * kHour)},
      {"{dup}", now.add(-10 * kMinute)},
  };
  EXPECT_EQ(ids(SelectToDelete(snaps, now, 1, 0)), std::vector<std::string>{"{old}"});
}

// ---- the forecast's reach ----

TEST(ReachHours, NeedsADayOfHistorySomethingUsedAndABoundedMaximum) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    const char* name;
    uint64_t max, used;
    int64_t age;
    double want;  // 0: no forecast
  } cases[] = {
      {"23 hours of history", 12 * kGiB, 2 * kGiB, 23 * kHour, 0},
      {"24 hours of history", 12 * kGiB, 2 * kGiB, 24 * kHour, 144},
      {"six days, a sixth used", 12 * kGiB, 2 * kGiB, 6 * kDay, 864},
      {"nothing used", 12 * kGiB, 0, 6 * kDay, 0},
      {"no maximum", 0, 2 * kGiB, 6 * kDay, 0},
      {"unbounded", UINT64_MAX, 2 * kGiB, 6 * kDay, 0},
      {"just bounded", (uint64_t{1} << 60) - 1, uint64_t{1} << 59, kDay, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<double> reach = ReachHours(c.max, c.used, c.age);
    EXPECT_EQ(reach.has_value(), c.want > 0);
    if (reach) {
      EXPECT_NEAR(*reach, c.want, 0.01);
    }
  }
  EXPECT_EQ(KeptReach(24, 14), 14 * kDay);
  EXPECT_EQ(KeptReach(36, 1), 36 * kHour);
}

// ---- LostEarly: whether vanished snapshots were still to be kept ----

TEST(LostEarly, ReachLessSlack) {
  const Time now = at(2024, 6, 1, 12, 0, 0, 0);
  struct Case {
    int64_t keepHours, keepDays, oldestAge;
    bool want;
  } cases[] = {
      // The day window is the larger: 14 days less one.
      {36, 14, 13 * kDay - kSecond, true},
      {36, 14, 13 * kDay, false},
      {36, 14, 20 * kDay, false},
      {36, 14, 3 * kDay, true},
      {36, 14, -kHour, true},  // clock set back: newer than anything
      // The hour window is the larger, or as large: its hours less one.
      {48, 1, 47 * kHour - kSecond, true},
      {48, 1, 47 * kHour, false},
      {24, 1, 23 * kHour - 1, true},
      {24, 1, 23 * kHour, false},
      {56, 0, 54 * kHour, true},
      {56, 0, 55 * kHour, false},
      // Nothing kept beyond the slack: nothing can be lost early.
      {1, 0, 0, false},
      {1, 0, -kHour, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LostEarly(now.add(-c.oldestAge), now, c.keepHours, c.keepDays), c.want)
        << c.keepHours << " h, " << c.keepDays << " d, oldest " << c.oldestAge / kSecond << " s";
  }
}

// ---- SelectToDelete: the day rule (local calendar days) ----

TEST(LocalZoneSelectToDelete, SteadyStateWithDefaults) {
  REQUIRE_KNOWN_ZONE();
  // Hourly at five past for three weeks, seen at 10:30 on 20 June.
  const Time now = wall(2024, 6, 20, 10, 30);
  std::vector<Snap> snaps;
  std::vector<std::string> want;  // newest first
  for (int day = 20; day >= 1; --day) {
    for (int hour = 23; hour >= 0; --hour) {
      if (day == 20 && hour > 10) continue;
      std::string id = std::to_string(day) + "T" + std::to_string(hour);
      snaps.push_back({id, wall(2024, 6, day, hour, 5)});
      const bool inHours = day == 20 || day == 19 || (day == 18 && hour == 23);
      const bool dayNewest = hour == 23 && day >= 6;
      if (!inHours && !dayNewest) want.push_back(id);
    }
  }
  std::reverse(snaps.begin(), snaps.end());
  auto result = SelectToDelete(snaps, now, 36, 14);
  EXPECT_EQ(snaps.size() - result.size(), 48u);
  EXPECT_EQ(ids(result), want);
  EXPECT_EQ(result.front().ID, "18T22");
}

// A drive whose space holds everything the rule keeps never warns: whenever
// pruning is done, the oldest snapshot left reaches at least as far back as
// LostEarly asks, so losing the ones beyond it is no early loss. (In summer:
// across a daylight-saving change the oldest local day is an hour shorter.)
TEST(LocalZoneLostEarly, PrunedHistoryNeverCountsAsEarly) {
  REQUIRE_KNOWN_ZONE();
  struct Limits {
    int64_t hours, days;
  } limits[] = {{36, 14}, {1, 1}, {48, 1}, {24, 1}, {1, 55}, {56, 0}};
  for (const auto& l : limits) {
    std::vector<Snap> snaps;
    const Time start = wall(2024, 6, 1, 0, 5);
    for (int h = 0; h < 24 * 60; ++h) {
      const Time now = start.add(h * kHour);
      snaps.push_back({"h" + std::to_string(h), now});
      for (const Snap& gone : SelectToDelete(snaps, now, l.hours, l.days)) {
        std::erase_if(snaps, [&](const Snap& s) { return s.ID == gone.ID; });
      }
      // Past the reach, the oldest left is never newer than LostEarly's horizon.
      const Time oldest =
          std::min_element(snaps.begin(), snaps.end(), [](const Snap& a, const Snap& b) {
            return a.Created < b.Created;
          })->Created;
      if (now - start >= std::max(l.hours * kHour, l.days * kDay)) {
        ASSERT_FALSE(LostEarly(oldest, now, l.hours, l.days))
            << l.hours << " h, " << l.days << " d at hour " << h;
      }
    }
  }
}

TEST(LocalZoneSelectToDelete, OneHourOneDay) {
  REQUIRE_KNOWN_ZONE();
  std::vector<Snap> snaps;
  for (int day = 10; day <= 12; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      snaps.push_back(
          {std::to_string(day) + "T" + std::to_string(hour), wall(2024, 6, day, hour, 5)});
    }
  }
  auto kept = [&](Time now) {
    std::vector<Snap> past;
    for (const Snap& s : snaps) {
      if (s.Created <= now) past.push_back(s);
    }
    auto deleted = ids(SelectToDelete(past, now, 1, 1));
    std::vector<std::string> out;
    for (const Snap& s : past) {
      if (std::find(deleted.begin(), deleted.end(), s.ID) == deleted.end()) out.push_back(s.ID);
    }
    return out;
  };
  EXPECT_EQ(kept(wall(2024, 6, 12, 0, 30)), (std::vector<std::string>{"11T23", "12T0"}));
  EXPECT_EQ(kept(wall(2024, 6, 12, 23, 30)), (std::vector<std::string>{"12T23"}));
}

TEST(LocalZoneSelectToDelete, DayWindowIsStrict) {
  REQUIRE_KNOWN_ZONE();
  const Time now = wall(2024, 6, 12, 12, 0);
  const std::vector<Snap> exactly = {{"exactly-2d", now.add(-2 * kDay)}};
  const std::vector<Snap> inside = {{"2d-less-1s", now.add(-2 * kDay + kSecond)}};
  EXPECT_EQ(ids(SelectToDelete(exactly, now, 1, 2)), std::vector<std::string>{"exactly-2d"});
  EXPECT_TRUE(SelectToDelete(inside, now, 1, 2).empty());
}

TEST(LocalZoneSelectToDelete, LocalDatesNotTheCreationOffset) {
  REQUIRE_KNOWN_ZONE();
  const Time now = wall(2024, 6, 20, 12, 0);
  // 23:30 and 00:30 local, shown at an offset two hours ahead of the local
  // one, where both fall on 11 June: they are still two local days.
  const Time lateLocal = wall(2024, 6, 10, 23, 30);
  const Time earlyLocal = wall(2024, 6, 11, 0, 30);
  const int32_t ahead = lateLocal.local().offset() + 2 * 3600;
  std::vector<Snap> snaps = {
      {"late", lateLocal.at(ahead)},
      {"early", earlyLocal.at(ahead)},
      {"earlier", wall(2024, 6, 10, 22, 0).at(ahead - 4 * 3600)},  // shown on 10 June
  };
  ASSERT_EQ(snaps[0].Created.civil().day, 11);
  EXPECT_EQ(ids(SelectToDelete(snaps, now, 1, 14)), std::vector<std::string>{"earlier"});
}

TEST(LocalZoneSelectToDelete, GapsStayUnclaimed) {
  REQUIRE_KNOWN_ZONE();
  const Time now = wall(2024, 6, 20, 12, 0);
  std::vector<Snap> snaps;
  // Daily at 08:00 and 20:00, but the machine was off on 15-17 June.
  for (int day = 5; day <= 20; ++day) {
    if (day >= 15 && day <= 17) continue;
    for (int hour : {8, 20}) {
      if (day == 20 && hour == 20) continue;
      snaps.push_back(
          {std::to_string(day) + "T" + std::to_string(hour), wall(2024, 6, day, hour, 0)});
    }
  }
  std::vector<std::string> want;
  for (int day = 19; day >= 5; --day) {
    if (day >= 15 && day <= 17) continue;
    // The window reaches back to 14 June 12:00; nothing older makes up for the gap.
    if (day < 14) want.push_back(std::to_string(day) + "T20");
    want.push_back(std::to_string(day) + "T8");
  }
  auto result = ids(SelectToDelete(snaps, now, 1, 6));
  std::vector<std::string> kept;
  for (const Snap& s : snaps) {
    if (std::find(result.begin(), result.end(), s.ID) == result.end()) kept.push_back(s.ID);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"14T20", "18T20", "19T20", "20T8"}));
  EXPECT_EQ(result, want);
}

TEST(LocalZoneSelectToDelete, FutureSnapshotClaimsItsDay) {
  REQUIRE_KNOWN_ZONE();
  const Time now = wall(2024, 6, 12, 12, 0);
  std::vector<Snap> snaps = {
      {"morning", wall(2024, 6, 12, 8, 0)},
      {"future", wall(2024, 6, 12, 20, 0)},
      {"yesterday", wall(2024, 6, 11, 8, 0)},
  };
  EXPECT_EQ(ids(SelectToDelete(snaps, now, 1, 0)),
            (std::vector<std::string>{"morning", "yesterday"}));
  EXPECT_EQ(ids(SelectToDelete(snaps, now, 1, 14)), std::vector<std::string>{"morning"});
}

TEST(LocalZoneSelectToDelete, EqualTimesOneClaimsTheDay) {
  REQUIRE_KNOWN_ZONE();
  const Time now = wall(2024, 6, 12, 12, 0);
  const Time t = wall(2024, 6, 10, 9, 0);
  auto result = ids(SelectToDelete({{"a", t}, {"b", t}}, now, 1, 14));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_TRUE(result[0] == "a" || result[0] == "b");
}

// ---- StorageCap ----

// Why each snapshot is kept, and until when, as list shows it. Limits of
// 3 hours and 2 days, seen at 10:30 on 12 June: the hour window reaches back
// to 7:30, the day window to 10:30 on 10 June.
TEST(LocalZoneWhyKept, ReasonsAndUntil) {
  REQUIRE_KNOWN_ZONE();
  const Time now = wall(2024, 6, 12, 10, 30);
  struct Case {
    const char* id;
    Time created;
    KeptBy by;
    bool todaysSoFar;
    Time until;  // zero when it goes
  } cases[] = {
      // Today's newest: the hour keeps it; a newer one will take the day.
      {"12T10", wall(2024, 6, 12, 10, 5), KeptBy::Hourly, true, wall(2024, 6, 12, 13, 5)},
      {"12T8", wall(2024, 6, 12, 8, 5), KeptBy::Hourly, false, wall(2024, 6, 12, 11, 5)},
      {"12T7", wall(2024, 6, 12, 7, 5), KeptBy::Goes, false, Time()},
      // Yesterday's newest: the day keeps it two days from its taking.
      {"11T23", wall(2024, 6, 11, 23, 5), KeptBy::Daily, false, wall(2024, 6, 13, 23, 5)},
      {"11T22", wall(2024, 6, 11, 22, 5), KeptBy::Goes, false, Time()},
      {"10T23", wall(2024, 6, 10, 23, 5), KeptBy::Daily, false, wall(2024, 6, 12, 23, 5)},
      // Outside the day window.
      {"10T9", wall(2024, 6, 10, 9, 5), KeptBy::Goes, false, Time()},
  };
  std::vector<Snap> snaps;
  for (const auto& c : cases) snaps.push_back({c.id, c.created});
  const std::vector<Keeping> kept = WhyKept(snaps, now, 3, 2);
  ASSERT_EQ(kept.size(), snaps.size());
  std::vector<std::string> goes;
  for (size_t i = 0; i < snaps.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(kept[i].By, cases[i].by);
    EXPECT_EQ(kept[i].TodaysSoFar, cases[i].todaysSoFar);
    EXPECT_EQ(kept[i].Until, cases[i].until);
    if (cases[i].by == KeptBy::Goes) goes.push_back(cases[i].id);
  }
  // The rule that prunes is the same one.
  EXPECT_EQ(ids(SelectToDelete(snaps, now, 3, 2)), goes);

  // With a one-hour window, today's newest older than an hour is today's daily
  // so far; an hourly snapshot of a past day that claims it stays for the day
  // window, the longer of the two.
  const Time later = wall(2024, 6, 12, 12, 30);
  const std::vector<Snap> two = {{"today", wall(2024, 6, 12, 10, 5)},
                                 {"yesterday", wall(2024, 6, 11, 23, 5)}};
  std::vector<Keeping> k = WhyKept(two, later, 1, 2);
  EXPECT_EQ(k[0].By, KeptBy::Daily);
  EXPECT_TRUE(k[0].TodaysSoFar);
  EXPECT_EQ(k[0].Until, wall(2024, 6, 14, 10, 5));
  k = WhyKept(two, wall(2024, 6, 12, 0, 30), 48, 1);
  EXPECT_EQ(k[1].By, KeptBy::Hourly);
  EXPECT_TRUE(k[1].ThenDaily);
  EXPECT_EQ(k[1].Until, wall(2024, 6, 13, 23, 5));
  EXPECT_FALSE(k[0].ThenDaily);  // today's: a newer one of today takes the day
}

TEST(StorageCap, Table) {
  struct Case {
    uint64_t capacity, free, current, want;
  } cases[] = {
      {500 * kGiB, 200 * kGiB, 0, 50 * kGiB},
      {500 * kGiB, 200 * kGiB, 20 * kGiB, 50 * kGiB},
      {500 * kGiB, 200 * kGiB, 80 * kGiB, 80 * kGiB},
      {500 * kGiB, 200 * kGiB, kMaxU, kMaxU},
      {500 * kGiB, 1 * kGiB, 60 * kGiB, 60 * kGiB},    // present maximum above the limit
      {500 * kGiB, 200 * kGiB, 50 * kGiB, 50 * kGiB},  // equal to the limit
      {1000 * kGiB, 4 * kGiB, 0, 2 * kGiB},
      {20 * kGiB, 100 * kGiB, 0, 2 * kGiB},
      {0, 0, kMaxU, kMaxU},
      {500 * kGiB, 0, 1, 1},  // any present maximum reaches a limit of 0
      {kMaxU, kMaxU, 0, kMaxU / 10},
  };
  for (const auto& c : cases) {
    auto r = StorageCap(c.capacity, c.free, c.current);
    ASSERT_TRUE(r.has_value()) << c.capacity << " " << c.free << " " << c.current;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(StorageCap, RefusesUnderTwoGiB) {
  struct Case {
    uint64_t capacity, free, current;
    const char* freeText;
  } cases[] = {
      {256 * kGiB, 3 * kGiB, 0, "3.0 GB"},
      {16 * kGiB, 10 * kGiB, 0, "10.0 GB"},
      {1000 * kGiB, 4 * kGiB - 1, 0, "4.0 GB"},
      {20 * kGiB - 1, 100 * kGiB, 0, "100.0 GB"},
      {500 * kGiB, 0, 0, "0.0 GB"},
      {500 * kGiB, 3 * kGiB, kGiB, "3.0 GB"},
  };
  for (const auto& c : cases) {
    auto r = StorageCap(c.capacity, c.free, c.current);
    ASSERT_FALSE(r.has_value()) << c.freeText;
    EXPECT_EQ(r.error().message(),
              std::string("only ") + c.freeText +
                  " free on the drive; snapshots need at least 4.0 GB to be useful");
    EXPECT_EQ(r.error().inner(), nullptr);
  }
}

// ---- ParseCIMTime ----

TEST(ParseCIMTime, Valid) {
  struct Case {
    const char* text;
    const char* utc;
    int32_t offset;
  } cases[] = {
      {"20240315143000.000250+060", "2024-03-15T13:30:00Z", 3600},
      {"20240315143000.000250-300", "2024-03-15T19:30:00Z", -18000},
      {"20240315143000.000250+000", "2024-03-15T14:30:00Z", 0},
      {"20240315143000.000250+-60", "2024-03-15T15:30:00Z", -3600},
      {"20240229235959.999999+330", "2024-02-29T18:29:59Z", 19800},
      {"20240315143000.+00001+060", "2024-03-15T13:30:00Z", 3600},
  };
  for (const auto& c : cases) {
    auto r = ParseCIMTime(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->utc().rfc3339(), c.utc) << c.text;
    EXPECT_EQ(r->offset(), c.offset) << c.text;
  }
  auto t = ParseCIMTime("20240315143000.000250+060");
  EXPECT_EQ(t->nanos(), 250000);
  EXPECT_EQ(t->rfc3339(), "2024-03-15T14:30:00+01:00");  // shown at WMI's offset
  EXPECT_EQ(ParseCIMTime("20240229235959.999999+330")->nanos(), 999999000);
}

TEST(ParseCIMTime, Invalid) {
  for (const char* text : {
           "20240315143000.000250+06",    // 24 characters
           "20240315143000.000250+0600",  // 26
           "20240315143000,000250+060",   // no point
           "20240315143000.000250*060",
           "20240315143000.000250+ 60",
           "20240315143000.000250+*60",
           "20240315143000.00025 +060",
           "20240315143000.0002*0+060",
           "20241315143000.000250+060",  // month 13
           "20240230143000.000250+060",  // 30 February
           "20230229143000.000250+060",  // 29 February, no leap year
           "20240315240000.000250+060",  // hour 24
           "20240315146000.000250+060",
           "2024031514300a.000250+060",
           "",
       }) {
    auto r = ParseCIMTime(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "not a WMI datetime: " + quote(text));
  }
}

}  // namespace
