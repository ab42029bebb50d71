/*
 * Stores the ordered list of protected drives as three parallel lists joined by semicolons, for
 * the volumes, their IDs and their maxima. Only the place in a list ties the three together, so
 * loading keeps empty places and saving adds one entry per drive to each list. Both go through
 * verifiedFile, so the data folder must have been checked earlier in the same process.
 */
#include "state/drive_list.h"

#include "core/text.h"
#include "state/data_folder.h"

namespace {

constexpr std::string_view kHeader =
    "# Sorvane Snapshots: the protected drives, in order; settings.txt holds the first one too.\r\n"
    "# Change them with \"sorvane-snapshots install -volume ...\".\r\n";
constexpr std::string_view kKnownKeys[] = {"volume", "volume_id", "maxspace"};

// "a;;b" is three places, the middle one empty: the lists pair by place.
std::vector<std::string> places(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t end = text.find(';');
    out.emplace_back(trimSpace(text.substr(0, end)));
    // Text without a semicolon, empty text included, still gives one place.
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

Result<std::optional<DriveList>> loadDriveList() {
  auto path = verifiedFile("drives.txt");
  if (!path) {
    if (isNotExist(path.error())) return std::optional<DriveList>();
    return fail(path.error());
  }
  WithError<KeyValues> kv = readKV(*path);
  if (kv.error) {
    if (isNotExist(*kv.error)) return std::optional<DriveList>();
    return fail(*kv.error);
  }
  DriveList list;
  const std::vector<std::string> volumes = places(valueOf(kv.value, "volume"));
  const std::vector<std::string> ids = places(valueOf(kv.value, "volume_id"));
  const std::vector<std::string> maxima = places(valueOf(kv.value, "maxspace"));
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (volumes[i].empty()) continue;
    // An ID or maximum list shorter than the volume list leaves the drives past its end with an
    // empty ID or 0.
    ProtectedDrive d{volumes[i], i < ids.size() ? ids[i] : "", 0};
    if (i < maxima.size()) d.MaxSpace = parseUnsigned(maxima[i]);
    list.Drives.push_back(d);
  }
  for (const auto& [key, value] : kv.value) {
    bool known = false;
    // An exact comparison is enough, since parseKV has already put the keys in lower case.
    for (std::string_view k : kKnownKeys) known = known || key == k;
    if (!known) list.Later[key] = value;
  }
  return std::optional<DriveList>(list);
}

Done saveDriveList(const DriveList& list) {
  std::vector<std::string> volumes, ids, maxima;
  for (const ProtectedDrive& d : list.Drives) {
    volumes.push_back(d.Volume);
    ids.push_back(d.VolumeID);
    maxima.push_back(std::to_string(d.MaxSpace));
  }
  // The unknown keys go in first, so the three lists set below win over a key of the same name.
  KeyValues kv = list.Later;
  kv["volume"] = joinList(volumes, ";");
  kv["volume_id"] = joinList(ids, ";");
  kv["maxspace"] = joinList(maxima, ";");
  auto path = verifiedFile("drives.txt");
  if (!path) return fail(path.error());
  return writeKV(*path, kv, kHeader);
}

std::string firstVolumeID() {
  Result<std::optional<DriveList>> list = loadDriveList();
  if (!list || !*list || (*list)->Drives.empty()) return "";
  return (*list)->Drives.front().VolumeID;
}
