// install: the data directory, the settings, the storage cap, the first
// snapshot, the installed copy of the program and the hourly task.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/shared.h"
#include "core/format.h"
#include "core/text.h"
#include "events.h"
#include "installed.h"
#include "options.h"
#include "package.h"
#include "platform/program.h"
#include "retention.h"
#include "state.h"
#include "task.h"
#include "wmi.h"

namespace commands {

namespace {

std::string clockText(Time t) {
  CivilTime c = t.civil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

// A fresh record that install writes still tells of a recent loss.
void carryLosses(const DriveFiles& files, Status& record) {
  LostTally tally = loadLostTally(files);
  if (!lossIsRecent(tally.Lost, tally.LostLast, Time::now())) return;
  record.Lost = tally.Lost;
  record.LostLast = tally.LostLast;
  record.LostAll = tally.LostAll;
}

// The same drive in two lists: by its volume, or by its letter in a list
// from before volumes were stored.
bool sameDrive(const ProtectedDrive& a, const ProtectedDrive& b) {
  if (!a.VolumeID.empty() && !b.VolumeID.empty()) return equalFold(a.VolumeID, b.VolumeID);
  return equalFold(a.Volume, b.Volume);
}

// A drive that moves to another place in the list takes its tallies along:
// the first drive's are kept under other names than the rest. A first drive
// that was not stored first starts with no tally of another drive's.
void moveTallies(const Settings& stored, const Settings& settings) {
  struct Moved {
    DriveFiles To;
    LostTally Lost;
    Time Warned;
  };
  std::vector<Moved> moves;
  bool firstFound = false;
  for (size_t i = 0; i < settings.Drives.size(); ++i) {
    for (size_t j = 0; j < stored.Drives.size(); ++j) {
      if (!sameDrive(stored.Drives[j], settings.Drives[i])) continue;
      if (i == 0) firstFound = true;
      if ((i == 0) == (j == 0)) break;  // its files keep their names
      const DriveFiles from = filesOf(stored, j);
      moves.push_back(Moved{filesOf(settings, i), loadLostTally(from), loadForecastWarned(from)});
      break;
    }
  }
  if (!firstFound) moves.push_back(Moved{DriveFiles(), LostTally(), Time()});
  for (const Moved& m : moves) {
    if (auto r = saveLostTally(m.Lost, m.To); !r) {
      logf("could not write %s: %v", m.To.Lost, r.error());
    }
    if (auto r = saveForecastWarned(m.Warned, m.To); !r) {
      logf("could not write %s: %v", m.To.Forecast, r.error());
    }
  }
}

// Finds each drive's volume and checks that it may be protected, before any
// copy is made: a drive not present, or with too little room, is refused,
// naming it. Gives each drive's storage maximum to set.
Result<std::vector<uint64_t>> checkDrives(const wmi& conn, Settings& settings) {
  std::vector<uint64_t> caps;
  std::vector<ProtectedDrive> resolved;
  for (const ProtectedDrive& drive : settings.Drives) {
    WithError<VolumeInfo> volume = conn.volumeInfo(volumeOf(drive));
    if (volume.error) {
      if (settings.Drives.size() == 1 || !isNotExist(*volume.error)) return fail(*volume.error);
      return fail(errorf("drive %s is not present: %w", driveName(drive.Volume), *volume.error));
    }
    const VolumeInfo& v = volume.value;
    Result<uint64_t> cap = StorageCap(v.Capacity, v.FreeSpace, v.MaxSpace);
    if (!cap) {
      if (settings.Drives.size() == 1) return fail(cap.error());
      return fail(errorf("%s%w", aboutDrive(drive.Volume), cap.error()));
    }
    ProtectedDrive found = drive;
    found.VolumeID = v.DeviceID;
    // Named by the letter it has now; a volume without one by its GUID path.
    if (!v.DriveLetter.empty()) found.Volume = toUpper(v.DriveLetter) + "\\";
    bool twice = false;
    for (const ProtectedDrive& d : resolved) twice = twice || equalFold(d.VolumeID, found.VolumeID);
    if (twice) continue;  // the same volume named twice, by letter and by GUID
    resolved.push_back(found);
    caps.push_back(*cap);
  }
  settings.Drives = resolved;
  return caps;
}

// 0.1.1 knows one drive, by its letter, from settings.txt: a first drive
// without a letter leaves it nothing it can read.
void warnIfUnreadableByEarlier(const Settings& settings) {
  if (settings.Drives.empty() || !isVolumeGuidPath(settings.Drives.front().Volume)) return;
  logf(
      "note: the first drive, %s, has no letter: Sorvane Snapshots 0.1.1 cannot read settings.txt "
      "while it is first, and its hourly run would fail; to keep going back to 0.1.1 possible, "
      "give a drive with a letter first",
      driveName(settings.Drives.front().Volume));
}

// The first snapshot of one drive, recorded at once, and its storage cap.
struct FirstSnapshot {
  Time Start;
  double Seconds = 0;
};
Result<FirstSnapshot> firstSnapshot(const wmi& conn, ProtectedDrive& drive, uint64_t cap) {
  // As in the hourly run: the list is read before the copy exists, and a
  // copy that cannot be added to it goes again.
  Result<std::vector<OwnCopy>> copies = ownCopies();
  if (!copies) return fail(errorf("snapshot list: %w", copies.error()));
  FirstSnapshot made{Time::now(), 0};
  Stopwatch watch;
  Result<std::string> id = conn.createShadow(volumeOf(drive));
  if (!id) return fail(errorf("first snapshot: %w", id.error()));
  made.Seconds = watch.seconds();
  copies->push_back(OwnCopy{*id, drive.VolumeID});
  if (auto r = saveOwnCopies(*copies); !r) return fail(unrecorded(conn, *id, r.error()));
  logf("created %s on %s in %.1f s", *id, drive.Volume, made.Seconds);

  WithError<VolumeInfo> after = conn.volumeInfo(volumeOf(drive));
  if (after.error) return fail(*after.error);
  drive.MaxSpace = after.value.MaxSpace;
  if (after.value.MaxSpace >= cap && after.value.HasStorage) {
    logf("shadow storage on %s left at %s", drive.Volume, formatGB(after.value.MaxSpace));
  } else {
    if (auto r = conn.setMaxStorage(after.value.DeviceID, cap); !r) return fail(r.error());
    drive.MaxSpace = cap;
    logf("shadow storage on %s capped at %s", drive.Volume, formatGB(cap));
  }
  return made;
}

Done install(const std::vector<std::string>& args, const platform::RunningProgram& self) {
  if (auto r = refuseInstallBesidePackage(self); !r) return r;
  // The stored settings are the options' defaults: read only from our own folder.
  // What others left in an earlier folder goes before anything is read from it.
  if (auto r = verifyDataDir(kReinstallAdvice, platform::Strangers::Delete); !r) {
    return fail(r.error());
  }
  // A newer program's data would lose what this one does not know.
  if (auto r = refuseNewerData(); !r) return r;
  Settings stored;
  std::string reconciled;
  if (WithError<Settings> loaded = loadSettings(&reconciled); !loaded.error) stored = loaded.value;
  if (!reconciled.empty()) logf("%s", reconciled);
  Settings settings = stored;

  std::string diagnostics;
  Done parsed = parseInstallOptions(args, settings, diagnostics);
  platform::writeErr(diagnostics);
  if (!parsed) return parsed;

  if (auto r = settings.validate(); !r) return r;
  if (auto r = prepareDataDir(); !r) return r;
  Result<CommandLock> lock = lockCommand();
  if (!lock) return fail(lock.error());
  // Every drive is checked before anything is stored or made: a refusal
  // leaves the settings, the snapshots and the task as they were.
  Result<wmi> conn = openWMI();
  if (!conn) return fail(conn.error());
  Result<std::vector<uint64_t>> caps = checkDrives(*conn, settings);
  if (!caps) {
    logf("not installed: %v", caps.error());
    return fail(caps.error());
  }
  if (auto r = saveSettings(settings); !r) return r;
  if (auto r = raiseDataFormat(); !r) return r;
  moveTallies(stored, settings);
  warnIfUnreadableByEarlier(settings);

  // Each drive gets its first snapshot; one that fails stays in the list,
  // for the hourly run to try again, and the others go on.
  std::vector<std::optional<FirstSnapshot>> made(settings.Drives.size());
  std::vector<std::string> failures, protectedNow;
  for (size_t i = 0; i < settings.Drives.size(); ++i) {
    ProtectedDrive& drive = settings.Drives[i];
    Result<FirstSnapshot> first = firstSnapshot(*conn, drive, (*caps)[i]);
    if (!first) {
      if (settings.Drives.size() == 1) return fail(first.error());
      failures.push_back(format("%s%v", aboutDrive(drive.Volume), first.error()));
      logf("FAILED: %s", failures.back());
      continue;
    }
    made[i] = *first;
    protectedNow.push_back(driveName(drive.Volume));
  }
  if (protectedNow.empty()) return fail(Error(joinList(failures, "; ")));
  if (auto r = saveSettings(settings); !r) return r;

  Result<std::string> program = installedProgram(self);
  if (!program) return fail(program.error());
  if (auto r = registerTask(*program); !r) return r;
  events::registerSource(*program);
  removeEarlierCopy();
  logf("installed %s %s, task %q: hourly from %s, keep %d h + %d daily", ProductName,
       ProductVersion, TaskName, clockText(taskStart(Time::now())), settings.KeepHours,
       settings.KeepDays);
  events::installed(settings);

  // Installed all the same: one user holding status.txt open must not make
  // every install fail. The report shows the record that could not be written.
  std::vector<WithError<Status>> unsaved;
  for (size_t i = 0, failed = 0; i < settings.Drives.size(); ++i) {
    const DriveFiles files = filesOf(settings, i);
    Status record = freshRecord(settings, i);
    if (made[i]) {
      record.LastAttempt = made[i]->Start;
      record.LastOK = made[i]->Start;
      record.Seconds = made[i]->Seconds;
    } else {
      record.LastAttempt = Time::now();
      record.LastError = failures[failed++];
    }
    fillCounts(*conn, settings, settings.Drives[i], record);
    carryLosses(files, record);
    if (auto r = saveStatus(record, files); !r) {
      logf("could not write status: %v", r.error());
      events::installedWithoutStatus(r.error());
      unsaved.push_back({record, std::nullopt});
    }
  }
  Done shown = unsaved.empty() ? cmdStatus({}) : Done();
  if (!unsaved.empty()) printStatus(unsaved);
  if (!failures.empty()) {
    return fail(
        errorf("%s; protected now: %s", joinList(failures, "; "), joinList(protectedNow, ", ")));
  }
  return shown;
}

}  // namespace

Done cmdInstall(const std::vector<std::string>& args) {
  // Held until the command ends: nobody can change, rename or delete the
  // file that install copies for the task while it runs.
  Result<platform::RunningProgram> self = platform::openRunningProgram();
  Done result = self ? install(args, *self) : fail(self.error());
  // Windows Installer keeps no output of the package's install: its failure
  // must reach log.txt (when there is a data folder) and the event log.
  if (!result && !isHelpRequest(result.error())) {
    logf("install FAILED: %v", result.error());
    events::installFailed(result.error());
  }
  return result;
}

}  // namespace commands
