// Line ends and encodings at the edge with Windows, and a Windows zone's
// rules turned into offsets (both daylight-saving settings).
#include "core/wintext.h"

#include <gtest/gtest.h>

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

TEST(ZoneOffsetAt, RulesWithAndWithoutAutomaticDaylightSaving) {
  ZoneRules absolute = berlin();
  absolute.DaylightDate = ZoneDate{2024, 4, 0, 1, 2, 0, 0};  // that very day: 1 April 2024
  struct Case {
    const char* name;
    ZoneRules rules;
    int64_t at;
    int32_t automatic;  // the offset with daylight saving adjusted for
    int32_t disabled;   // the offset with the adjustment switched off
  };
  const Case cases[] = {
      {"Berlin winter", berlin(), utc(2024, 1, 15, 12, 0, 0), 3600, 3600},
      {"Berlin before spring change", berlin(), utc(2024, 3, 31, 0, 59, 59), 3600, 3600},
      {"Berlin at spring change", berlin(), utc(2024, 3, 31, 1, 0, 0), 7200, 3600},
      {"Berlin summer", berlin(), utc(2024, 7, 1, 12, 0, 0), 7200, 3600},
      {"Berlin before autumn change", berlin(), utc(2024, 10, 27, 0, 59, 59), 7200, 3600},
      {"Berlin at autumn change", berlin(), utc(2024, 10, 27, 1, 0, 0), 3600, 3600},
      {"Berlin 2026 last Sunday is the 29th", berlin(), utc(2026, 3, 29, 1, 0, 0), 7200, 3600},
      {"Berlin 2026 the day before", berlin(), utc(2026, 3, 28, 12, 0, 0), 3600, 3600},
      {"absolute date, before", absolute, utc(2024, 4, 1, 0, 59, 59), 3600, 3600},
      {"absolute date, at", absolute, utc(2024, 4, 1, 1, 0, 0), 7200, 3600},
      {"Sydney summer", sydney(), utc(2024, 1, 15, 12, 0, 0), 39600, 36000},
      {"Sydney before April change", sydney(), utc(2024, 4, 6, 15, 59, 59), 39600, 36000},
      {"Sydney at April change", sydney(), utc(2024, 4, 6, 16, 0, 0), 36000, 36000},
      {"Sydney winter", sydney(), utc(2024, 7, 1, 12, 0, 0), 36000, 36000},
      {"Sydney before October change", sydney(), utc(2024, 10, 5, 15, 59, 59), 36000, 36000},
      {"Sydney at October change", sydney(), utc(2024, 10, 5, 16, 0, 0), 39600, 36000},
      {"Sydney New Year's night", sydney(), utc(2024, 12, 31, 13, 30, 0), 39600, 36000},
      {"Kolkata", kolkata(), utc(2024, 7, 1, 12, 0, 0), 19800, 19800},
  };
  for (const Case& c : cases) {
    ZoneRules rules = c.rules;
    EXPECT_EQ(ZoneOffsetAt(rules, c.at), c.automatic) << c.name;
    rules.DynamicDaylightTimeDisabled = true;
    EXPECT_EQ(ZoneOffsetAt(rules, c.at), c.disabled) << c.name << " (adjustment off)";
  }
}

TEST(ZoneOffsetAt, StandardBiasCountsInBothSettings) {
  ZoneRules r = berlin();
  r.StandardBias = 30;  // unusual, but Windows' fields allow it
  EXPECT_EQ(ZoneOffsetAt(r, utc(2024, 1, 15, 12, 0, 0)), 1800);
  r.DynamicDaylightTimeDisabled = true;
  EXPECT_EQ(ZoneOffsetAt(r, utc(2024, 7, 1, 12, 0, 0)), 1800);
  // A zone without transitions has one bias; its StandardBias means nothing.
  ZoneRules single = kolkata();
  single.StandardBias = 30;
  EXPECT_EQ(ZoneOffsetAt(single, utc(2024, 7, 1, 12, 0, 0)), 19800);
}

}  // namespace
