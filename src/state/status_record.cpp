/*
 * Turns one drive's Status into key-value pairs and back. Saving replaces the file first and then
 * publishes the same pairs as registry strings; loading takes the file, and turns to the registry
 * only when the file is there but cannot be read. The first drive's record also lists the further
 * volumes, and loadDriveStatuses follows that list to the other records.
 */
#include "state/status_record.h"

#include <cmath>

#include "core/format.h"
#include "core/text.h"
#include "platform/registry.h"
#include "state/data_folder.h"
#include "state/key_values.h"

// A failed file write returns before the registry is touched. When only publishing fails, the
// error comes back although the new file is already in place.
Done saveStatus(const Status& s, const DriveFiles& files) {
  KeyValues kv{
      {"last_attempt", s.LastAttempt.rfc3339()},
      {"last_error", s.LastError},
      {"seconds", formatFixed1(s.Seconds)},
      {"ours", std::to_string(s.Ours)},
      {"total", std::to_string(s.Total)},
      {"used", std::to_string(s.Used)},
      {"max", std::to_string(s.Max)},
      {"setmax", std::to_string(s.SetMax)},
      {"volume", s.Volume},
  };
  // From here on, a key without a value is left out instead of written blank: loadStatus reads a
  // missing key as empty or zero, but notes a time or number key with blank text as damaged.
  if (!s.VolumeID.empty()) kv["volume_id"] = s.VolumeID;
  if (!s.MoreVolumes.empty()) kv["more_volumes"] = joinList(s.MoreVolumes, ";");
  if (!s.LastOK.isZero()) kv["last_ok"] = s.LastOK.rfc3339();
  if (!s.Oldest.isZero()) kv["oldest"] = s.Oldest.rfc3339();
  if (s.Lost > 0) {
    kv["lost"] = std::to_string(s.Lost);
    kv["lost_last"] = s.LostLast.rfc3339();
    if (!s.LostAll.isZero()) kv["lost_all"] = s.LostAll.rfc3339();
  }
  if (s.ReachHours > 0) {
    kv["reach_hours"] = formatFixed1(s.ReachHours);
    kv["reach_wanted_hours"] = std::to_string(s.ReachWantedHours);
    kv["reach_since"] = s.ReachSince.rfc3339();
  }
  auto path = verifiedFile(files.Status);
  if (!path) return fail(path.error());
  if (auto r = writeKV(*path, kv, ""); !r) return r;
  // Users read the record there: no user may open the data folder's files.
  if (auto r = platform::setMachineStrings(std::string(kStatusKey), files.RecordValue, kvLines(kv));
      !r) {
    return fail(errorf("publish the status for users: %w", r.error()));
  }
  return {};
}

WithError<Status> loadStatus(const DriveFiles& files) {
  WithError<Status> result;
  // By path, without verification: status and the window only show what it
  // says. A user who may not open it reads the copy published in the
  // registry; a missing file is no status, whatever was published.
  auto kv = readKV(dataFile(files.Status));
  if (kv.error && isNotExist(*kv.error)) {
    result.error = kv.error;
    return result;
  }
  if (kv.error) {
    auto published = platform::machineStrings(std::string(kStatusKey), files.RecordValue);
    if (!published) {
      result.error = kv.error;
      return result;
    }
    std::string text;
    for (const std::string& line : *published) text += line + "\n";
    kv = parseKV(text, "the published status");
    if (kv.error) {
      result.error = kv.error;
      return result;
    }
  }
  const KeyValues& m = kv.value;
  Status& s = result.value;
  // Each value is read as leniently as ever; text that gives no number or
  // time is also noted, so that status -json shows it as damaged, not as 0.
  auto note = [&](const char* key, bool readable) {
    // A missing key reads as "", which does not parse either, so contains keeps optional keys out
    // of the list. "ours = x" gives Ours 0 and notes "ours"; a record without last_ok notes
    // nothing.
    if (!readable && m.contains(key)) s.Damaged.emplace_back(key);
  };
  auto time = [&](const char* key) {
    const std::string text = valueOf(m, key);
    note(key, Time::parseRFC3339(text).has_value());
    return parseTime(text);
  };
  auto signedValue = [&](const char* key) {
    const std::string text = valueOf(m, key);
    note(key, parseInt64(text).ok());
    return parseSigned(text);
  };
  auto unsignedValue = [&](const char* key) {
    const std::string text = valueOf(m, key);
    note(key, parseUint64(text).ok());
    return parseUnsigned(text);
  };
  auto real = [&](const char* key) {
    auto p = parseDouble(valueOf(m, key));
    note(key, p.ok() && std::isfinite(p.value));
    return p;
  };
  // The order of these reads is the order of the keys in Damaged.
  s.LastAttempt = time("last_attempt");
  s.LastOK = time("last_ok");
  s.LastError = valueOf(m, "last_error");
  auto seconds = real("seconds");
  // Only text that is no number becomes 0. After any other parse error the value parseDouble gave
  // is kept, and real has already noted the key.
  s.Seconds = seconds.error == NumError::Syntax ? 0 : seconds.value;
  s.Ours = signedValue("ours");
  s.Total = signedValue("total");
  s.Oldest = time("oldest");
  s.Used = unsignedValue("used");
  s.Max = unsignedValue("max");
  s.SetMax = unsignedValue("setmax");
  s.Volume = valueOf(m, "volume");
  s.VolumeID = valueOf(m, "volume_id");
  for (const std::string& volumeID : splitList(valueOf(m, "more_volumes"), ';')) {
    if (isVolumeGuidPath(volumeID)) s.MoreVolumes.push_back(volumeID);
  }
  s.Lost = signedValue("lost");
  s.LostLast = time("lost_last");
  s.LostAll = time("lost_all");
  auto reach = real("reach_hours");
  // Written as !(value > 0) so that NaN, for which every comparison is false, also becomes 0, no
  // forecast, as a negative number does.
  s.ReachHours = reach.error == NumError::Syntax || !(reach.value > 0) ? 0 : reach.value;
  s.ReachWantedHours = signedValue("reach_wanted_hours");
  s.ReachSince = time("reach_since");
  return result;
}

std::vector<WithError<Status>> loadDriveStatuses() {
  std::vector<WithError<Status>> drives{loadStatus()};
  // Without the first record the further volumes are unknown, so the list holds just this one
  // failed entry.
  if (drives.front().error) return drives;
  // A copy, not a reference: push_back below may move the elements of drives, and a reference into
  // the first would then dangle.
  const std::vector<std::string> more = drives.front().value.MoreVolumes;
  for (const std::string& volumeID : more) {
    WithError<Status> loaded = loadStatus(driveFiles(volumeID, false));
    // A record that failed to load still tells the caller which volume it belongs to.
    if (loaded.value.VolumeID.empty()) loaded.value.VolumeID = volumeID;
    drives.push_back(std::move(loaded));
  }
  return drives;
}
