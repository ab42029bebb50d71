// run: the hourly snapshot of each protected drive, each recorded at once,
// then pruning, losses and each drive's status record.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/copy_hold.h"
#include "commands/create_when_free.h"
#include "commands/shared.h"
#include "core/format.h"
#include "core/text.h"
#include "events.h"
#include "prune_plan.h"
#include "retention.h"
#include "state.h"
#include "window.h"
#include "wmi.h"

namespace commands {

namespace {

// With several drives each failure names its drive; one drive's reads as
// it always has.
Error ofDrive(const Settings& settings, size_t index, Error failure) {
  if (settings.Drives.size() == 1) return failure;
  return errorf("%s%w", aboutDrive(settings.Drives[index].Volume), failure);
}

// Records a drive's failed attempt, keeping what its previous record said
// about its last good snapshot. A further drive whose volume was never learnt
// has no record of its own: the log and the event tell of it.
void recordFailure(const Settings& settings, size_t index, const Error& failure) {
  const ProtectedDrive& drive = settings.Drives[index];
  if (index > 0 && drive.VolumeID.empty()) return;
  const DriveFiles files = filesOf(settings, index);
  Status record = loadStatus(files).value;
  const Status fresh = freshRecord(settings, index);
  record.LastAttempt = Time::now();
  record.LastError = failure.message();
  record.Volume = fresh.Volume;
  record.VolumeID = fresh.VolumeID;
  record.MoreVolumes = fresh.MoreVolumes;
  record.Damaged.clear();
  (void)saveStatus(record, files);
}

// A run that failed before any snapshot was made: every drive's record says so.
Error failRun(const Settings& settings, Error failure) {
  logf("FAILED: %v", failure);
  events::runFailed(failure);
  for (size_t i = 0; i < settings.Drives.size(); ++i) recordFailure(settings, i, failure);
  return failure;
}

// One drive's part failed: its record and its own event say so; the other
// drives go on. `named`: the failure names the drive already.
Error failDrive(const Settings& settings, size_t index, Error failure, bool named = false) {
  if (!named) failure = ofDrive(settings, index, std::move(failure));
  logf("FAILED: %v", failure);
  events::runFailed(failure);
  recordFailure(settings, index, failure);
  return failure;
}

// Files of an earlier layout, or a first drive an older version set, are
// stored in this version's form once; a newer program's are left as they are.
void storeLayout(const Settings& settings, const std::string& reconciled) {
  const int64_t format = loadDataFormat().Format;
  if (!reconciled.empty()) logf("%s", reconciled);
  if (format > DataFormat || (format == DataFormat && reconciled.empty())) return;
  if (auto r = saveSettings(settings); !r) {
    logf("could not write settings.txt: %v", r.error());
    return;
  }
  if (auto r = raiseDataFormat(); !r) logf("could not write format.txt: %v", r.error());
}

// A file from before drives were known by their volume names the letter
// alone: the volume it stands for now is learnt once and kept.
void learnVolumes(const wmi& conn, Settings& settings) {
  bool learnt = false;
  for (ProtectedDrive& drive : settings.Drives) {
    if (!drive.VolumeID.empty()) continue;
    WithError<VolumeInfo> volume = conn.volumeInfo(drive.Volume);
    if (volume.value.DeviceID.empty() || !isVolumeGuidPath(volume.value.DeviceID)) continue;
    drive.VolumeID = volume.value.DeviceID;
    learnt = true;
  }
  if (!learnt || loadDataFormat().Format > DataFormat) return;
  if (auto r = saveSettings(settings); !r) logf("could not write settings.txt: %v", r.error());
}

// Deletes the copies the plan chose; adds the deleted IDs to `deleted`.
Done deleteCopies(const wmi& conn, const std::vector<Snap>& chosen,
                  std::set<std::string>& deleted) {
  std::optional<Error> firstError;
  for (const Snap& snap : chosen) {
    // Kept across the deletion, so that no restore begins to read the copy
    // meanwhile; a copy a restore holds is left for a later run.
    Result<CopyHold> hold = holdCopyToDelete(snap.ID);
    if (!hold && isBusy(hold.error())) {
      logf("left %s for a later run: a restore is reading it", snap.ID);
      continue;
    }
    if (!hold) {
      logf("could not delete %s: %v", snap.ID, hold.error());
      if (!firstError) firstError = hold.error();
      continue;
    }
    if (auto r = conn.deleteShadow(snap.ID); !r) {
      logf("could not delete %s: %v", snap.ID, r.error());
      if (!firstError) firstError = r.error();
      continue;
    }
    deleted.insert(toUpper(snap.ID));
    logf("pruned %s from %s", snap.ID, minuteText(snap.Created));
  }
  if (firstError) return fail(*firstError);
  return {};
}

// What one drive's part of the run came to.
struct DriveRun {
  std::string NewID;  // empty: its part failed
  Time Start;
  double Seconds = 0;
  std::string DeviceID;  // the volume's DeviceID, when present
  Vanished Gone;
};

// The volumes present this hour, in upper case: each drive's that was found,
// and of the other volumes of the copies those Windows still knows (a drive
// taken off the list).
std::set<std::string> presentVolumes(const wmi& conn, const std::vector<OwnCopy>& copies,
                                     const std::vector<DriveRun>& runs) {
  std::set<std::string> present;
  for (const DriveRun& run : runs) {
    if (!run.DeviceID.empty()) present.insert(toUpper(run.DeviceID));
  }
  std::set<std::string> asked;
  for (const OwnCopy& c : copies) {
    const std::string volume = toUpper(c.VolumeID);
    if (volume.empty() || present.contains(volume) || !asked.insert(volume).second) continue;
    if (!conn.volumeInfo(c.VolumeID).value.DeviceID.empty()) present.insert(volume);
  }
  return present;
}

// Deletes the program's own snapshots that the retention rule no longer
// keeps, as planned from the lists, and tells each drive which of its own
// Windows no longer listed.
Done prune(const wmi& conn, const Settings& settings, std::vector<DriveRun>& runs) {
  auto stored = ownCopies();
  if (!stored) return fail(stored.error());
  auto listed = conn.shadows();
  if (!listed) return fail(listed.error());

  std::vector<DriveHour> hours;
  for (const DriveRun& run : runs) hours.push_back(DriveHour{run.NewID, run.DeviceID});
  const std::set<std::string> present =
      presentVolumes(conn, withListedVolumes(*stored, *listed), runs);
  const PrunePlan plan = planPruning(*stored, *listed, hours, present, settings.KeepHours,
                                     settings.KeepDays, Time::now(), {});
  for (size_t i = 0; i < runs.size(); ++i) runs[i].Gone = plan.Gone[i];

  std::optional<Error> firstError = plan.Unlisted;
  std::set<std::string> deleted;
  if (Done r = deleteCopies(conn, plan.ToDelete, deleted); !r && !firstError) {
    firstError = r.error();
  }

  std::vector<OwnCopy> remaining;
  for (const OwnCopy& c : plan.Kept) {
    if (!deleted.contains(toUpper(c.ID))) remaining.push_back(c);
  }
  bool changed = remaining.size() != stored->size();
  for (size_t i = 0; !changed && i < remaining.size(); ++i) {
    changed = remaining[i].VolumeID != (*stored)[i].VolumeID;
  }
  if (changed) {
    if (auto r = saveOwnCopies(remaining); !r) return r;
  }
  if (firstError) return fail(*firstError);
  return {};
}

// The previous record was of this same drive.
bool sameDrive(const Status& previous, const ProtectedDrive& drive) {
  if (!previous.VolumeID.empty() && !drive.VolumeID.empty()) {
    return equalFold(previous.VolumeID, drive.VolumeID);
  }
  return equalFold(previous.Volume, drive.Volume);
}

// Counts the drive's vanished snapshots that the retention rule still kept,
// adds them to its tally and reports them; then gives the record the tally
// while its last loss is recent. Runs before this run's record is saved.
void countLosses(const Settings& settings, size_t index, const Vanished& vanished, Status& record) {
  const ProtectedDrive& drive = settings.Drives[index];
  const DriveFiles files = filesOf(settings, index);
  const Time now = Time::now();
  LostTally tally = loadLostTally(files);
  if (!lossIsRecent(tally.Lost, tally.LostLast, now)) tally = LostTally();
  const Status previous = loadStatus(files).value;
  // A run whose pruning failed may have deleted snapshots and then not
  // struck them from snapshots.txt: this run cannot tell those from losses.
  const bool unfinishedPruning = previous.LastError.find("prune: ") != std::string::npos;
  // Everything gone that the previous run saw, its own copy included, which
  // no pruning ever deletes: not the space, whatever the figures say.
  const bool allAtOnce = vanished.Count > 0 && vanished.EarlierOnDrive == 0 &&
                         previous.Total >= 2 && sameDrive(previous, drive);
  if (allAtOnce) {
    tally.Lost += vanished.Count;
    tally.LostLast = now;
    tally.LostAll = now;
    if (auto r = saveLostTally(tally, files); !r) logf("could not write lost.txt: %v", r.error());
    const std::string text = events::allDeletedText(vanished.Count, drive.Volume);
    logf("%s", text);
    events::allDeletedAtOnce(text);
  } else if (vanished.Count > 0 && !unfinishedPruning &&
             LostEarly(vanished.OldestListed, now, settings.KeepHours, settings.KeepDays)) {
    tally.Lost += vanished.Count;
    tally.LostLast = now;
    if (auto r = saveLostTally(tally, files); !r) logf("could not write lost.txt: %v", r.error());
    const std::string text = events::snapshotsLostText(vanished.Count, record);
    logf("%s", text);
    events::snapshotsLost(text);
  }
  if (tally.Lost > 0) {
    record.Lost = tally.Lost;
    record.LostLast = tally.LostLast;
    record.LostAll = tally.LostAll;
  }
}

// Warns when the space allowed will not hold the snapshots kept: when the
// forecast first falls short, then at most once a day while it stays short.
void warnOfForecast(const DriveFiles& files, const Status& record) {
  const Time now = Time::now();
  const Time warned = loadForecastWarned(files);
  if (!forecastShort(now, record)) {
    if (!warned.isZero()) (void)saveForecastWarned(Time(), files);
    return;
  }
  if (!warned.isZero() && now - warned < kDay) return;
  const std::string text = forecastText(record);
  logf("%s", text);
  events::forecastShort(text);
  if (auto r = saveForecastWarned(now, files); !r) {
    logf("could not write %s: %v", files.Forecast, r.error());
  }
}

}  // namespace

Done cmdRun() {
  // Not even a failure is written into a folder that someone else controls. A
  // missing one is made now as install makes it, before anyone else can.
  Result<bool> found = verifyDataDir();
  Done ready = found ? Done() : fail(found.error());
  if (found && !*found) ready = prepareDataDir();
  if (!ready) {
    events::runFailed(ready.error());
    return ready;
  }
  Result<CommandLock> lock = lockCommand();
  std::string reconciled;
  WithError<Settings> loaded = loadSettings(&reconciled);
  if (!lock) return fail(failRun(loaded.value, lock.error()));
  if (loaded.error) return fail(failRun(loaded.value, errorf("settings: %w", *loaded.error)));
  Settings settings = loaded.value;
  storeLayout(settings, reconciled);
  // Read before anything is made: a list that cannot be read now could not be
  // added to after the copy exists. The command lock keeps it as read.
  Result<std::vector<OwnCopy>> copies = ownCopies();
  if (!copies) return fail(failRun(settings, errorf("snapshot list: %w", copies.error())));

  // Declared after the lock so the connection closes first, as the very last
  // action of the command.
  Result<wmi> conn = openWMI();
  if (!conn) return fail(failRun(settings, conn.error()));
  learnVolumes(*conn, settings);

  // One copy per drive, in the order stored; the busy waits of all drives
  // together stay within the one budget.
  const auto budgetFrom = std::chrono::steady_clock::now();
  std::vector<DriveRun> runs(settings.Drives.size());
  std::optional<Error> firstFailure;
  for (size_t i = 0; i < settings.Drives.size(); ++i) {
    const ProtectedDrive& drive = settings.Drives[i];
    DriveRun& run = runs[i];
    WithError<VolumeInfo> volume = conn->volumeInfo(volumeOf(drive));
    if (volume.error && isNotExist(*volume.error)) {
      const Error absent = drive.VolumeID.empty()
                               ? errorf("drive %s is not connected", driveName(drive.Volume))
                               : errorf("drive %s (%s) is not connected", driveName(drive.Volume),
                                        volumeGuid(drive.VolumeID));
      Error failure = failDrive(settings, i, absent, true);
      if (!firstFailure) firstFailure = failure;
      continue;
    }
    run.DeviceID = volume.value.DeviceID;
    Stopwatch watch;
    auto tryCreate = [&] {
      run.Start = Time::now();
      watch = Stopwatch();
      return conn->createShadow(volumeOf(drive));
    };
    Result<std::string> id =
        createWhenFree(tryCreate, drive.Volume, platform::sleepPause, randomJitter,
                       std::chrono::steady_clock::now, budgetFrom);
    if (!id) {
      Error failure = failDrive(settings, i, errorf("create: %w", id.error()));
      if (!firstFailure) firstFailure = failure;
      continue;
    }
    run.Seconds = watch.seconds();
    copies->push_back(OwnCopy{*id, run.DeviceID});
    if (auto r = saveOwnCopies(*copies); !r) {
      copies->pop_back();
      Error failure = failDrive(settings, i, unrecorded(*conn, *id, r.error()));
      if (!firstFailure) firstFailure = failure;
      continue;
    }
    run.NewID = *id;
    logf("created %s on %s in %.1f s", *id, drive.Volume, run.Seconds);
    // Before this run's record replaces the one that may tell of failures.
    events::snapshotTaken(loadStatus(filesOf(settings, i)).value, *id, drive.Volume);
  }

  Done pruned = prune(*conn, settings, runs);
  if (!pruned) {
    logf("prune FAILED: %v", pruned.error());
    events::pruneFailed(pruned.error());
  }

  for (size_t i = 0; i < settings.Drives.size(); ++i) {
    const DriveRun& run = runs[i];
    if (run.NewID.empty()) continue;  // its failure is recorded
    const DriveFiles files = filesOf(settings, i);
    Status record = freshRecord(settings, i);
    record.LastAttempt = run.Start;
    record.LastOK = run.Start;
    record.Seconds = run.Seconds;
    if (!pruned) {
      record.LastError =
          ofDrive(settings, i, Error("prune: " + pruned.error().message())).message();
    }
    fillCounts(*conn, settings, settings.Drives[i], record);
    countLosses(settings, i, run.Gone, record);
    warnOfForecast(files, record);
    if (auto r = saveStatus(record, files); !r) {
      logf("could not write status: %v", r.error());
      events::statusNotWritten(r.error());
    }
  }
  if (firstFailure) return fail(*firstFailure);
  return pruned;
}

}  // namespace commands
