// The decision of an hourly run's pruning.
#include "prune_plan.h"

#include <unordered_map>

#include "core/format.h"
#include "core/text.h"

std::vector<OwnCopy> withListedVolumes(std::vector<OwnCopy> copies,
                                       const std::vector<Shadow>& listed) {
  std::unordered_map<std::string, std::string> volumeByID;
  for (const Shadow& s : listed) volumeByID[toUpper(s.ID)] = s.VolumeName;
  for (OwnCopy& c : copies) {
    if (!c.VolumeID.empty()) continue;
    if (auto it = volumeByID.find(toUpper(c.ID)); it != volumeByID.end()) c.VolumeID = it->second;
  }
  return copies;
}

PrunePlan planPruning(const std::vector<OwnCopy>& stored, const std::vector<Shadow>& listed,
                      const std::vector<DriveHour>& drives,
                      const std::set<std::string>& presentVolumes, int64_t keepHours,
                      int64_t keepDays, Time now, const std::set<std::string>& pinned) {
  PrunePlan plan;
  plan.Gone.resize(drives.size());
  const std::vector<OwnCopy> copies = withListedVolumes(stored, listed);

  std::unordered_map<std::string, const Shadow*> byID;
  for (const Shadow& s : listed) byID[toUpper(s.ID)] = &s;
  std::set<std::string> known;
  for (const std::string& volume : presentVolumes) known.insert(toUpper(volume));
  std::set<std::string> pinnedIDs;
  for (const std::string& id : pinned) pinnedIDs.insert(toUpper(id));

  // A drive whose copy failed this hour keeps every copy it has, as a run
  // that makes none prunes none. A listing without a copy just made is not
  // trusted for its volume: none of its copies is pruned or counted as gone.
  std::set<std::string> untrusted;
  for (const DriveHour& drive : drives) {
    if (drive.NewID.empty()) {
      if (!drive.DeviceID.empty()) untrusted.insert(toUpper(drive.DeviceID));
      continue;
    }
    if (byID.contains(toUpper(drive.NewID))) continue;
    untrusted.insert(toUpper(drive.DeviceID));
    if (!plan.Unlisted) {
      plan.Unlisted =
          errorf("Windows listed %d shadow copies and not the one just made (%s); pruning skipped",
                 listed.size(), drive.NewID);
    }
  }

  // Which volumes are present and trusted, by upper-case volume, and which
  // drive each stands for: none for a drive taken off the list.
  std::unordered_map<std::string, std::optional<size_t>> present;
  bool everyDrivePresent = true;
  for (size_t i = 0; i < drives.size(); ++i) {
    const DriveHour& drive = drives[i];
    if (drive.DeviceID.empty() || untrusted.contains(toUpper(drive.DeviceID))) {
      everyDrivePresent = false;
      continue;
    }
    present[toUpper(drive.DeviceID)] = i;
    if (drive.NewID.empty()) continue;
    Vanished& gone = plan.Gone[i];
    gone.EarlierOnDrive = 0;
    for (const Shadow& s : listed) {
      if (equalFold(s.VolumeName, drive.DeviceID) && !equalFold(s.ID, drive.NewID)) {
        ++gone.EarlierOnDrive;
      }
    }
  }
  for (const OwnCopy& c : copies) {
    const std::string volume = toUpper(c.VolumeID);
    if (volume.empty() || present.contains(volume) || untrusted.contains(volume)) continue;
    if (known.contains(volume)) present[volume] = std::nullopt;
  }

  // Copies that Windows no longer lists leave the list here, but only those
  // of a volume that is present (or, for a copy whose volume was never
  // learnt, while every drive is: it was the first drive's).
  std::unordered_map<std::string, std::vector<Snap>> groups;
  for (const OwnCopy& c : copies) {
    const std::string volume = toUpper(c.VolumeID);
    auto it = byID.find(toUpper(c.ID));
    if (it != byID.end()) {
      plan.Kept.push_back(c);
      const std::string group = volume.empty() ? toUpper(it->second->VolumeName) : volume;
      groups[group].push_back(Snap{c.ID, it->second->Created});
      if (auto drive = present.find(group); drive != present.end() && drive->second) {
        Vanished& gone = plan.Gone[*drive->second];
        if (gone.OldestListed.isZero() || it->second->Created < gone.OldestListed) {
          gone.OldestListed = it->second->Created;
        }
      }
      continue;
    }
    const bool volumePresent = volume.empty() ? everyDrivePresent : present.contains(volume);
    if (!volumePresent) {
      plan.Kept.push_back(c);
      continue;
    }
    const std::optional<size_t> drive = volume.empty() ? std::optional<size_t>(0) : present[volume];
    if (drive && *drive < plan.Gone.size()) ++plan.Gone[*drive].Count;
  }

  for (const auto& [volume, group] : groups) {
    if (!present.contains(volume)) continue;
    for (Snap& snap : SelectToDelete(group, now, keepHours, keepDays)) {
      if (!pinnedIDs.contains(toUpper(snap.ID))) plan.ToDelete.push_back(std::move(snap));
    }
  }
  return plan;
}
