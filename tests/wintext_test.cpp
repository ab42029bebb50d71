// Line ends and encodings at the edge with Windows, and a Windows zone's
// rules turned into offsets (both daylight-saving settings).
#include "core/wintext.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "core/time.h"
#include "core/zonerules.h"

namespace {

TEST(WinText, ValidUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"ERROR: Zugriff verweigert\r\n", true},
      {"Grüße \xF0\x9F\x98\x80", true},
      {"Zugriff verweigert \x84\x94\x81", false},  // CP850 ä ö ü
      {"\xC3", false},                             // cut short
      {"\xC0\x80", false},                         // overlong
      {"\xED\xA0\x80", false},                     // a surrogate
      {"\xF4\x90\x80\x80", false},                 // above U+10FFFF
      {"\x8F\xE0\xA8\xA2\xA5\xE2", false},         // CP866 "Привет"
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(isValidUtf8(bytes), valid) << bytes;
}

TEST(WinText, WithCRLF) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Sorvane Snapshots 0.1.1\n", "Sorvane Snapshots 0.1.1\r\n"},
      {"a\nb\n\n", "a\r\nb\r\n\r\n"},
      {"kept\r\nas is\r\n", "kept\r\nas is\r\n"},
      {"\n\r\n\r", "\r\n\r\n\r"},
      {"no line end", "no line end"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(withCRLF(text), want) << text;
}

int64_t utc(int64_t y, int mo, int d, int h, int mi, int s) {
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// Windows' own data for three zones: last Sundays of March and October,
// first Sundays of April and October, and no daylight saving at all.
ZoneRules berlin() {
  ZoneRules r;
  r.Bias = -60;
  r.DaylightBias = -60;
  r.StandardDate = ZoneDate{0, 10, 0, 5, 3, 0, 0};
  r.DaylightDate = ZoneDate{0, 3, 0, 5, 2, 0, 0};
  return r;
}
ZoneRules sydney() {
  ZoneRules r;
  r.Bias = -600;
  r.DaylightBias = -60;
  r.StandardDate = ZoneDate{0, 4, 0, 1, 3, 0, 0};
  r.DaylightDate = ZoneDate{0, 10, 0, 1, 2, 0, 0};
  return r;
}
ZoneRules kolkata() {
  ZoneRules r;
  r.Bias = -330;
  return r;
}

TEST(ZoneOffsetAt, OneSetOfRules) {
  ZoneRules absolute = berlin();
  absolute.DaylightDate = ZoneDate{2024, 4, 0, 1, 2, 0, 0};  // that very day: 1 April 2024
  struct Case {
    const char* name;
    ZoneRules rules;
    int64_t at;
    int32_t offset;
  };
  const Case cases[] = {
      {"Berlin winter", berlin(), utc(2024, 1, 15, 12, 0, 0), 3600},
      {"Berlin before spring change", berlin(), utc(2024, 3, 31, 0, 59, 59), 3600},
      {"Berlin at spring change", berlin(), utc(2024, 3, 31, 1, 0, 0), 7200},
      {"Berlin summer", berlin(), utc(2024, 7, 1, 12, 0, 0), 7200},
      {"Berlin before autumn change", berlin(), utc(2024, 10, 27, 0, 59, 59), 7200},
      {"Berlin at autumn change", berlin(), utc(2024, 10, 27, 1, 0, 0), 3600},
      {"Berlin 2026 last Sunday is the 29th", berlin(), utc(2026, 3, 29, 1, 0, 0), 7200},
      {"Berlin 2026 the day before", berlin(), utc(2026, 3, 28, 12, 0, 0), 3600},
      {"absolute date, before", absolute, utc(2024, 4, 1, 0, 59, 59), 3600},
      {"absolute date, at", absolute, utc(2024, 4, 1, 1, 0, 0), 7200},
      {"Sydney summer", sydney(), utc(2024, 1, 15, 12, 0, 0), 39600},
      {"Sydney before April change", sydney(), utc(2024, 4, 6, 15, 59, 59), 39600},
      {"Sydney at April change", sydney(), utc(2024, 4, 6, 16, 0, 0), 36000},
      {"Sydney winter", sydney(), utc(2024, 7, 1, 12, 0, 0), 36000},
      {"Sydney before October change", sydney(), utc(2024, 10, 5, 15, 59, 59), 36000},
      {"Sydney at October change", sydney(), utc(2024, 10, 5, 16, 0, 0), 39600},
      {"Sydney New Year's night", sydney(), utc(2024, 12, 31, 13, 30, 0), 39600},
      {"Kolkata", kolkata(), utc(2024, 7, 1, 12, 0, 0), 19800},
  };
  for (const Case& c : cases) EXPECT_EQ(ZoneOffsetAt(c.rules, c.at), c.offset) << c.name;
}

// An instant and the offset a local zone gives it.
struct LocalZoneCase {
  const char* name;
  LocalZone zone;
  int64_t at;
  int32_t offset;
};

void expectOffsets(std::span<const LocalZoneCase> cases) {
  for (const LocalZoneCase& c : cases) EXPECT_EQ(ZoneOffsetAt(c.zone, c.at), c.offset) << c.name;
}

// Which rules the local zone goes by. With dynamic daylight saving on, the
// year's rules; with it off, the dynamic structure's own: no dates when the
// user turned daylight saving off, fixed dates when the zone was set with
// SetTimeZoneInformation. Neither setting can be made under Wine, which takes
// the zone from the host: these rest on Microsoft's documentation of
// DYNAMIC_TIME_ZONE_INFORMATION.
TEST(ZoneOffsetAt, LocalZoneWithAndWithoutDynamicDaylightSaving) {
  ZoneRules noDates = berlin();  // "Adjust for daylight saving time automatically" off
  noDates.StandardDate = ZoneDate{};
  noDates.DaylightDate = ZoneDate{};
  ZoneRules olderYear = berlin();  // a year whose summer began on the first Sunday of April
  olderYear.DaylightDate = ZoneDate{0, 4, 0, 1, 2, 0, 0};
  auto zone = [](ZoneRules current, bool disabled, std::optional<ZoneRules> forYear) {
    return LocalZone{current, disabled, [forYear](int64_t) { return forYear; }};
  };
  const LocalZone dynamicOn = zone(berlin(), false, olderYear);
  const LocalZone turnedOff = zone(noDates, true, berlin());
  const LocalZone setFixed = zone(berlin(), true, std::nullopt);
  const LocalZone setFixedOtherYear = zone(berlin(), true, olderYear);
  const LocalZone noYear = zone(berlin(), false, std::nullopt);
  const LocalZoneCase cases[] = {
      {"dynamic: the year's rules, not today's", dynamicOn, utc(2024, 3, 31, 1, 0, 0), 3600},
      {"dynamic: the year's summer", dynamicOn, utc(2024, 7, 1, 12, 0, 0), 7200},
      {"dynamic, no year's rules: today's", noYear, utc(2024, 3, 31, 1, 0, 0), 7200},
      {"turned off: winter", turnedOff, utc(2024, 1, 15, 12, 0, 0), 3600},
      {"turned off: standard time in summer", turnedOff, utc(2024, 7, 1, 12, 0, 0), 3600},
      {"turned off: after the spring change", turnedOff, utc(2024, 3, 31, 1, 0, 0), 3600},
      {"set fixed: winter", setFixed, utc(2024, 1, 15, 12, 0, 0), 3600},
      {"set fixed: before spring change", setFixed, utc(2024, 3, 31, 0, 59, 59), 3600},
      {"set fixed: at spring change", setFixed, utc(2024, 3, 31, 1, 0, 0), 7200},
      {"set fixed: summer", setFixed, utc(2024, 7, 1, 12, 0, 0), 7200},
      {"set fixed: at autumn change", setFixed, utc(2024, 10, 27, 1, 0, 0), 3600},
      {"set fixed: another year, same dates", setFixed, utc(2031, 7, 1, 12, 0, 0), 7200},
      {"set fixed: the year's rules do not count", setFixedOtherYear, utc(2024, 3, 31, 1, 0, 0),
       7200},
      {"Kolkata, set fixed", zone(kolkata(), true, std::nullopt), utc(2024, 7, 1, 12, 0, 0), 19800},
  };
  expectOffsets(cases);
}

// Windows keeps a zone's rules per local year, and for a few hours around New
// Year the local year is not the UTC year. Each zone here has rules that
// differ between 2024 and 2025: the instant takes the rules of the year its
// local clock shows. Wine applies one set of rules to every year, so only this
// test with given data can show it.
TEST(ZoneOffsetAt, RulesOfTheLocalYearAroundNewYear) {
  auto byYear = [](ZoneRules y2024, ZoneRules y2025) {
    LocalZone zone;
    zone.Current = y2025;
    zone.ForYear = [=](int64_t year) -> std::optional<ZoneRules> {
      if (year == 2024) return y2024;
      if (year == 2025) return y2025;
      return std::nullopt;
    };
    return zone;
  };
  auto fixed = [](int32_t bias) {
    ZoneRules r;
    r.Bias = bias;
    return r;
  };
  ZoneRules sydneyWithoutSummer = sydney();
  sydneyWithoutSummer.StandardDate = ZoneDate{};
  sydneyWithoutSummer.DaylightDate = ZoneDate{};
  const LocalZone east = byYear(fixed(-180), fixed(-240));  // UTC+3, then UTC+4
  const LocalZone west = byYear(fixed(300), fixed(240));    // UTC-5, then UTC-4
  const LocalZone south = byYear(sydney(), sydneyWithoutSummer);
  const LocalZoneCase cases[] = {
      {"east, 31 December locally", east, utc(2024, 12, 31, 20, 30, 0), 10800},
      {"east, 31 December UTC but 1 January locally", east, utc(2024, 12, 31, 21, 30, 0), 14400},
      {"east, the new year", east, utc(2025, 1, 1, 12, 0, 0), 14400},
      {"west, 31 December", west, utc(2024, 12, 31, 12, 0, 0), -18000},
      {"west, 1 January UTC but 31 December locally", west, utc(2025, 1, 1, 3, 0, 0), -18000},
      {"west, 1 January locally", west, utc(2025, 1, 1, 5, 30, 0), -14400},
      {"south, summer time before its New Year", south, utc(2024, 12, 31, 12, 30, 0), 39600},
      {"south, 1 January locally, no more summer time", south, utc(2024, 12, 31, 13, 30, 0), 36000},
  };
  expectOffsets(cases);
}

TEST(ZoneOffsetAt, StandardBiasCountsOnlyWithTransitions) {
  ZoneRules r = berlin();
  r.StandardBias = 30;  // unusual, but Windows' fields allow it
  EXPECT_EQ(ZoneOffsetAt(r, utc(2024, 1, 15, 12, 0, 0)), 1800);
  EXPECT_EQ(ZoneOffsetAt(LocalZone{r, true, {}}, utc(2024, 1, 15, 12, 0, 0)), 1800);
  // A zone without transitions has one bias; its StandardBias means nothing.
  ZoneRules single = kolkata();
  single.StandardBias = 30;
  EXPECT_EQ(ZoneOffsetAt(single, utc(2024, 7, 1, 12, 0, 0)), 19800);
}

}  // namespace
