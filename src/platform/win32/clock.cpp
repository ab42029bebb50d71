#include "platform/clock.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <optional>

#include "core/zonerules.h"

namespace platform {

namespace {

ZoneDate zoneDate(const SYSTEMTIME& t) {
  return ZoneDate{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

// The zone as read once per process. Windows reads it from the registry on
// every call, and pruning a long history asks for thousands of offsets; a
// command lasts seconds, far too short for the zone's rules to matter if they
// change under it.
class ZoneCache {
 public:
  std::optional<DYNAMIC_TIME_ZONE_INFORMATION> dynamic() {
    std::lock_guard lock(mutex_);
    if (!dynamic_) {
      DYNAMIC_TIME_ZONE_INFORMATION d{};
      if (GetDynamicTimeZoneInformation(&d) != TIME_ZONE_ID_INVALID) dynamic_ = d;
    }
    return dynamic_;
  }
  // The rules of a local year for the zone dynamic() read.
  std::optional<ZoneRules> forYear(int64_t year) {
    std::lock_guard lock(mutex_);
    auto found = years_.find(year);
    if (found != years_.end()) return found->second;
    TIME_ZONE_INFORMATION zone{};
    std::optional<ZoneRules> rules;
    if (dynamic_ && year >= 1601 && year <= 30827 &&
        GetTimeZoneInformationForYear(static_cast<USHORT>(year), &*dynamic_, &zone)) {
      rules = ZoneRules{zone.Bias, zone.StandardBias, zone.DaylightBias,
                        zoneDate(zone.StandardDate), zoneDate(zone.DaylightDate)};
    }
    years_.emplace(year, rules);
    return rules;
  }

 private:
  std::mutex mutex_;
  std::optional<DYNAMIC_TIME_ZONE_INFORMATION> dynamic_;
  std::map<int64_t, std::optional<ZoneRules>> years_;
};

ZoneCache& zoneCache() {
  static ZoneCache cache;
  return cache;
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
  std::optional<DYNAMIC_TIME_ZONE_INFORMATION> read = zoneCache().dynamic();
  if (!read) return 0;
  const DYNAMIC_TIME_ZONE_INFORMATION& dynamic = *read;
  LocalZone local;
  local.Current = ZoneRules{dynamic.Bias, dynamic.StandardBias, dynamic.DaylightBias,
                            zoneDate(dynamic.StandardDate), zoneDate(dynamic.DaylightDate)};
  local.DynamicDaylightTimeDisabled = dynamic.DynamicDaylightTimeDisabled != 0;
  // Its year is a local one: near New Year the UTC year would give the
  // neighbouring year's rules.
  local.ForYear = [](int64_t year) { return zoneCache().forYear(year); };
  return ZoneOffsetAt(local, unixSeconds);
}

}  // namespace platform
