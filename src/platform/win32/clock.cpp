#include "platform/clock.h"

#include <windows.h>

#include <optional>

#include "core/zonerules.h"

namespace platform {

namespace {

ZoneDate zoneDate(const SYSTEMTIME& t) {
  return ZoneDate{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace

// The zone's rules for the instant's own local year, not the CRT's localtime
// (which applies today's rules to every year), unless dynamic daylight saving
// is off: then the system goes by the fixed rules of the dynamic structure
// itself.
int32_t localOffsetAt(int64_t unixSeconds) {
  // SYSTEMTIME covers 1601 to 30827; clamp outside that to the nearest year's rules.
  constexpr int64_t kMin = -11644473600LL + 86400 * 2;
  constexpr int64_t kMax = 910692730085LL - 86400 * 2;
  if (unixSeconds < kMin) unixSeconds = kMin;
  if (unixSeconds > kMax) unixSeconds = kMax;
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  if (GetDynamicTimeZoneInformation(&dynamic) == TIME_ZONE_ID_INVALID) return 0;
  LocalZone local;
  local.Current = ZoneRules{dynamic.Bias, dynamic.StandardBias, dynamic.DaylightBias,
                            zoneDate(dynamic.StandardDate), zoneDate(dynamic.DaylightDate)};
  local.DynamicDaylightTimeDisabled = dynamic.DynamicDaylightTimeDisabled != 0;
  // Its year is a local one: near New Year the UTC year would give the
  // neighbouring year's rules.
  local.ForYear = [&dynamic](int64_t year) -> std::optional<ZoneRules> {
    TIME_ZONE_INFORMATION zone{};
    if (year < 1601 || year > 30827 ||
        !GetTimeZoneInformationForYear(static_cast<USHORT>(year), &dynamic, &zone)) {
      return std::nullopt;
    }
    return ZoneRules{zone.Bias, zone.StandardBias, zone.DaylightBias, zoneDate(zone.StandardDate),
                     zoneDate(zone.DaylightDate)};
  };
  return ZoneOffsetAt(local, unixSeconds);
}

}  // namespace platform
