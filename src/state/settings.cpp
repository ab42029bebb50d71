#include "state/settings.h"

#include "core/format.h"
#include "core/text.h"
#include "state/data_folder.h"
#include "state/key_values.h"

namespace {

constexpr std::string_view kSettingsHeader =
    "# Sorvane Snapshots. Run \"sorvane-snapshots install\" again after editing.\r\n";

}  // namespace

Done Settings::validate() const {
  if (Volume.size() != 3 || Volume[1] != ':' || Volume[2] != '\\') {
    return fail(errorf("volume must look like C:\\, not %q", Volume));
  }
  if (KeepHours < 1 || KeepDays < 0) {
    return fail(Error("keephours must be at least 1 and keepdays at least 0"));
  }
  // Both are non-negative here, so their sum fits an unsigned 64-bit number.
  uint64_t sum = static_cast<uint64_t>(KeepHours) + static_cast<uint64_t>(KeepDays);
  if (sum > 56) {
    return fail(errorf(
        "keephours + keepdays is %d; keep it under 56, since Windows holds at most 64 snapshots "
        "per drive and deletes the oldest -- possibly a restore point -- when full",
        sum));
  }
  return {};
}

WithError<Settings> loadSettings() {
  WithError<Settings> result;
  Settings& s = result.value;
  auto path = verifiedFile("settings.txt");
  if (!path) {
    if (!isNotExist(path.error())) result.error = path.error();
    return result;
  }
  auto kv = readKV(*path);
  if (kv.error) {
    if (!isNotExist(*kv.error)) result.error = kv.error;
    return result;
  }
  const KeyValues& m = kv.value;
  if (auto it = m.find("volume"); it != m.end()) s.Volume = it->second;
  if (auto it = m.find("keephours"); it != m.end()) {
    auto p = parseInt64(it->second);
    if (!p.ok()) {
      result.error = errorf("settings.txt: keephours %q", it->second);
      return result;
    }
    s.KeepHours = p.value;
  }
  if (auto it = m.find("keepdays"); it != m.end()) {
    auto p = parseInt64(it->second);
    if (!p.ok()) {
      result.error = errorf("settings.txt: keepdays %q", it->second);
      return result;
    }
    s.KeepDays = p.value;
  }
  if (auto it = m.find("maxspace"); it != m.end()) s.MaxSpace = parseUnsigned(it->second);
  if (auto v = s.validate(); !v) result.error = v.error();
  return result;
}

Done saveSettings(const Settings& settings) {
  KeyValues kv{
      {"volume", settings.Volume},
      {"keephours", std::to_string(settings.KeepHours)},
      {"keepdays", std::to_string(settings.KeepDays)},
      {"maxspace", std::to_string(settings.MaxSpace)},
  };
  auto path = verifiedFile("settings.txt");
  if (!path) return fail(path.error());
  return writeKV(*path, kv, kSettingsHeader);
}
