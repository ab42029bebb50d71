#include "state/settings.h"

#include <set>

#include "core/format.h"
#include "core/text.h"
#include "state/data_folder.h"
#include "state/drive_files.h"
#include "state/key_values.h"

namespace {

constexpr std::string_view kSettingsHeader =
    "# Sorvane Snapshots. Run \"sorvane-snapshots install\" again after editing.\r\n";

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string driveName(const std::string& volume) {
  if (volume.empty()) return "C:";  // a record from before volumes were written
  std::string_view v = volume;
  if (v.size() == 3 && v[1] == ':' && v[2] == '\\') v.remove_suffix(1);
  return std::string(v);
}

std::string aboutDrive(const std::string& volume) {
  const std::string name = driveName(volume);
  return "drive " + name + (name.ends_with(':') ? " " : ": ");
}

std::string normalVolume(const std::string& text) {
  if (isVolumeGuidPath(text)) {
    std::string path = "\\\\?\\Volume" + toLower(volumeGuid(text)) + "\\";
    return path;
  }
  std::string_view v = text;
  if (v.size() == 1 && isLetter(v[0])) return toUpper(v) + ":\\";
  if (v.size() >= 2 && v.size() <= 3 && isLetter(v[0]) && v[1] == ':' &&
      (v.size() == 2 || v[2] == '\\')) {
    return toUpper(v.substr(0, 1)) + ":\\";
  }
  return "";
}

Done Settings::validate() const {
  if (Drives.empty()) return fail(Error("no drive to protect: give one with -volume, like C:"));
  std::set<std::string> seen;
  for (const ProtectedDrive& d : Drives) {
    if (d.Volume.empty() || normalVolume(d.Volume) != d.Volume) {
      return fail(errorf("volume must look like C:\\ or \\\\?\\Volume{...}\\, not %q", d.Volume));
    }
    if (!d.VolumeID.empty() && !isVolumeGuidPath(d.VolumeID)) {
      return fail(errorf("volume_id must look like \\\\?\\Volume{...}\\, not %q", d.VolumeID));
    }
    const std::string key = toLower(d.VolumeID.empty() ? d.Volume : d.VolumeID);
    if (!seen.insert(key).second)
      return fail(errorf("drive %s is named twice", driveName(d.Volume)));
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
  if (auto it = m.find("volume"); it != m.end()) {
    s.Drives.clear();
    for (const std::string& volume : splitList(it->second, ';')) {
      // A letter written by hand in lower case is still that drive.
      const std::string normal = normalVolume(volume);
      s.Drives.push_back({normal.empty() ? volume : normal, "", 0});
    }
    // An empty value stays one drive of that text, for validate to name.
    if (s.Drives.empty()) s.Drives.push_back({it->second, "", 0});
  }
  // The volumes in the order of the drives; a file without them is read as
  // before, and gains them at the next install or run.
  if (auto it = m.find("volume_id"); it != m.end()) {
    const std::vector<std::string> ids = splitList(it->second, ';');
    if (ids.size() != s.Drives.size()) {
      result.error = errorf("settings.txt: volume_id names %d volumes for %d drives", ids.size(),
                            s.Drives.size());
      return result;
    }
    for (size_t i = 0; i < ids.size(); ++i) s.Drives[i].VolumeID = ids[i];
  }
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
  // One maximum a drive, in the order of the drives; a missing one is none.
  if (auto it = m.find("maxspace"); it != m.end()) {
    const std::vector<std::string> maxima = splitList(it->second, ';');
    for (size_t i = 0; i < maxima.size() && i < s.Drives.size(); ++i) {
      s.Drives[i].MaxSpace = parseUnsigned(maxima[i]);
    }
  }
  if (auto v = s.validate(); !v) result.error = v.error();
  return result;
}

Done saveSettings(const Settings& settings) {
  std::vector<std::string> volumes, ids, maxima;
  for (const ProtectedDrive& d : settings.Drives) {
    volumes.push_back(d.Volume);
    if (!d.VolumeID.empty()) ids.push_back(d.VolumeID);
    maxima.push_back(std::to_string(d.MaxSpace));
  }
  KeyValues kv{
      {"volume", joinList(volumes, ";")},
      {"keephours", std::to_string(settings.KeepHours)},
      {"keepdays", std::to_string(settings.KeepDays)},
      {"maxspace", joinList(maxima, ";")},
  };
  // Only a complete list: a volume_id line always pairs with the drives.
  if (ids.size() == volumes.size()) kv["volume_id"] = joinList(ids, ";");
  auto path = verifiedFile("settings.txt");
  if (!path) return fail(path.error());
  return writeKV(*path, kv, kSettingsHeader);
}
