#include "commands/shared.h"

#include <cstdio>
#include <set>

#include "core/format.h"
#include "core/text.h"
#include "platform/fs.h"
#include "retention.h"

namespace commands {

namespace {

// A command waits this long for another one to finish before giving up: well
// inside the task's ten-minute limit, so a waiting run still records why.
constexpr int kLockWaitSeconds = 300;

}  // namespace

Result<CommandLock> lockCommand() {
  auto path = verifiedFile("lock");
  if (!path) return CommandLock();
  auto lock = platform::commandLock(*path, kLockWaitSeconds);
  if (!lock) return fail(lock.error());
  if (!*lock) return fail(Error("another sorvane-snapshots command is still running"));
  return std::move(*lock);
}

std::string minuteText(Time t) {
  CivilTime c = t.local().civil();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute);
  return buf;
}

bool needsElevation(const std::string& word) {
  // list, versions, restore, changes and find ask WMI for the drive's shadow
  // copies, which needs it too.
  return word == "run" || word == "install" || word == "uninstall" || word == "list" ||
         word == "versions" || word == "restore" || word == "changes" || word == "find";
}

std::string volumeOf(const ProtectedDrive& drive) {
  return drive.VolumeID.empty() ? drive.Volume : drive.VolumeID;
}

DriveFiles filesOf(const Settings& settings, size_t index) {
  return driveFiles(settings.Drives[index].VolumeID, index == 0);
}

Status freshRecord(const Settings& settings, size_t index) {
  Status record;
  record.Volume = settings.Drives[index].Volume;
  record.VolumeID = settings.Drives[index].VolumeID;
  if (index == 0) {
    for (size_t i = 1; i < settings.Drives.size(); ++i) {
      if (!settings.Drives[i].VolumeID.empty()) {
        record.MoreVolumes.push_back(settings.Drives[i].VolumeID);
      }
    }
  }
  return record;
}

void fillCounts(const wmi& conn, const Settings& settings, const ProtectedDrive& drive,
                Status& record) {
  std::set<std::string> ours;
  if (auto copies = ownCopies()) {
    for (const OwnCopy& c : *copies) ours.insert(toUpper(c.ID));
  }
  // The volume's figures come first: they tell which listed copies are this drive's.
  WithError<VolumeInfo> volume = conn.volumeInfo(volumeOf(drive));
  Time driveOldest;  // of every copy on the drive: they all share its storage
  if (auto list = conn.shadows()) {
    record.Total = 0;
    record.Ours = 0;
    record.Oldest = Time();
    for (const Shadow& s : *list) {
      if (!volume.error && !equalFold(s.VolumeName, volume.value.DeviceID)) continue;
      // Without the volume, only a one-drive installation can count the rest.
      if (volume.error && settings.Drives.size() > 1) continue;
      ++record.Total;
      if (driveOldest.isZero() || s.Created < driveOldest) driveOldest = s.Created;
      if (!ours.contains(toUpper(s.ID))) continue;
      ++record.Ours;
      if (record.Oldest.isZero() || s.Created < record.Oldest) record.Oldest = s.Created;
    }
  }
  if (!volume.error) {
    record.Used = volume.value.UsedSpace;
    record.Max = volume.value.MaxSpace;
    if (!driveOldest.isZero()) {
      if (auto reach = ReachHours(volume.value.MaxSpace, volume.value.UsedSpace,
                                  Time::now() - driveOldest)) {
        record.ReachHours = *reach;
        record.ReachWantedHours = KeptReach(settings.KeepHours, settings.KeepDays) / kHour;
        record.ReachSince = driveOldest;
      }
    }
  }
  record.SetMax = drive.MaxSpace;
}

Error unrecorded(const wmi& conn, const std::string& id, const Error& why) {
  if (auto deleted = conn.deleteShadow(id); !deleted) {
    return errorf("created %s but could not record it: %w; could not delete it: %v", id, why,
                  deleted.error());
  }
  return errorf("created %s but could not record it: %w; deleted it again", id, why);
}

std::string pathBelow(const std::string& top, std::string_view relative) {
  const char separator = platform::pathSeparator();
  std::string out = top;
  if (relative.empty()) return out;
  if (!out.empty() && out.back() != separator) out += separator;
  for (char c : relative) out += c == '/' ? separator : c;
  return out;
}

}  // namespace commands
