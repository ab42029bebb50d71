#include "state/settings.h"

#include <algorithm>
#include <optional>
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

namespace {

// The same drive in settings.txt and drives.txt: by its volume where both
// know it, else by its letter.
bool sameDrive(const ProtectedDrive& a, const ProtectedDrive& b) {
  if (!a.VolumeID.empty() && !b.VolumeID.empty()) return equalFold(a.VolumeID, b.VolumeID);
  return equalFold(a.Volume, b.Volume);
}

std::string namesOf(const std::vector<ProtectedDrive>& drives) {
  std::vector<std::string> names;
  for (const ProtectedDrive& d : drives) names.push_back(driveName(d.Volume));
  return joinList(names, ", ");
}

// settings.txt names one drive (0.1.1's form, or this version's first): the
// list is drives.txt's, with that drive first and its maximum. A drive that
// an older version or a hand edit put there is added in front, and none of
// drives.txt's is dropped.
std::string reconcile(Settings& s, const DriveList& list) {
  if (list.Drives.empty()) return "";
  if (s.Drives.size() != 1) {
    // A list by hand, in the form of a build from before drives.txt: it
    // decides, with the volumes drives.txt knows.
    for (ProtectedDrive& d : s.Drives) {
      for (const ProtectedDrive& known : list.Drives) {
        if (d.VolumeID.empty() && equalFold(d.Volume, known.Volume)) d.VolumeID = known.VolumeID;
      }
    }
    return "";
  }
  const ProtectedDrive named = s.Drives.front();
  std::vector<ProtectedDrive> drives = list.Drives;
  auto it = std::find_if(drives.begin(), drives.end(),
                         [&named](const ProtectedDrive& d) { return sameDrive(d, named); });
  const bool moved = it != drives.begin();
  ProtectedDrive first = it == drives.end() ? named : *it;
  first.MaxSpace = named.MaxSpace;
  if (it != drives.end()) drives.erase(it);
  drives.insert(drives.begin(), first);
  s.Drives = drives;
  if (!moved) return "";
  return format(
      "settings.txt names %s, which drives.txt does not have first (an older version or a hand "
      "edit changed it): %s is protected first and no drive is dropped: %s",
      driveName(named.Volume), driveName(named.Volume), namesOf(drives));
}

constexpr std::string_view kSettingsKeys[] = {"volume", "volume_id", "keephours", "keepdays",
                                              "maxspace"};

}  // namespace

WithError<Settings> loadSettings(std::string* reconciled) {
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
  // The volumes in the order of the drives, in the form of a build from
  // before drives.txt.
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
  Result<std::optional<DriveList>> list = loadDriveList();
  if (!list) {
    result.error = list.error();
    return result;
  }
  if (*list) {
    std::string done = reconcile(s, **list);
    if (reconciled) *reconciled = std::move(done);
  }
  if (auto v = s.validate(); !v) result.error = v.error();
  return result;
}

Done saveSettings(const Settings& settings) {
  // drives.txt first: the whole list is there before settings.txt names a
  // new first drive, which alone would read as a drive an older version set.
  Result<std::optional<DriveList>> stored = loadDriveList();
  if (!stored) return fail(stored.error());
  DriveList list = *stored ? **stored : DriveList();
  list.Drives = settings.Drives;
  if (auto r = saveDriveList(list); !r) return r;

  auto path = verifiedFile("settings.txt");
  if (!path) return fail(path.error());
  // Keys a later version (or a hand) added stay; this version's are written
  // anew. A file that cannot be read as key-value lines is no later version's.
  WithError<KeyValues> old = readKV(*path);
  KeyValues kv;
  if (!old.error) {
    for (const auto& [key, value] : old.value) {
      bool ours = false;
      for (std::string_view k : kSettingsKeys) ours = ours || key == k;
      if (!ours) kv[key] = value;
    }
  }
  const ProtectedDrive first = settings.Drives.empty() ? ProtectedDrive() : settings.Drives.front();
  kv["volume"] = first.Volume;
  kv["keephours"] = std::to_string(settings.KeepHours);
  kv["keepdays"] = std::to_string(settings.KeepDays);
  kv["maxspace"] = std::to_string(first.MaxSpace);
  return writeKV(*path, kv, kSettingsHeader);
}
