#include "commands/shared.h"

#include <cstdio>
#include <set>

#include "core/format.h"
#include "core/text.h"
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
  // list, versions and restore ask WMI for the drive's shadow copies, which
  // needs it too.
  return word == "run" || word == "install" || word == "uninstall" || word == "list" ||
         word == "versions" || word == "restore";
}

void fillCounts(const wmi& conn, const Settings& settings, Status& record) {
  std::set<std::string> ours;
  if (auto ids = ourIDs()) {
    for (const std::string& id : *ids) ours.insert(toUpper(id));
  }
  // The volume's figures come first: they tell which listed copies are this drive's.
  WithError<VolumeInfo> volume = conn.volumeInfo(settings.Volume);
  Time driveOldest;  // of every copy on the drive: they all share its storage
  if (auto list = conn.shadows()) {
    record.Total = 0;
    record.Ours = 0;
    record.Oldest = Time();
    for (const Shadow& s : *list) {
      if (volume.error || equalFold(s.VolumeName, volume.value.DeviceID)) {
        ++record.Total;
        if (driveOldest.isZero() || s.Created < driveOldest) driveOldest = s.Created;
      }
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
  record.SetMax = settings.MaxSpace;
}

Error unrecorded(const wmi& conn, const std::string& id, const Error& why) {
  if (auto deleted = conn.deleteShadow(id); !deleted) {
    return errorf("created %s but could not record it: %w; could not delete it: %v", id, why,
                  deleted.error());
  }
  return errorf("created %s but could not record it: %w; deleted it again", id, why);
}

}  // namespace commands
