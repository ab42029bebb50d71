// run: the hourly snapshot, recorded at once, then pruning, losses and the
// status record.
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/commands.h"
#include "commands/copy_hold.h"
#include "commands/create_when_free.h"
#include "commands/shared.h"
#include "core/format.h"
#include "core/text.h"
#include "events.h"
#include "retention.h"
#include "state.h"
#include "window.h"
#include "wmi.h"

namespace commands {

namespace {

// Records a run that failed before its snapshot was made and recorded, keeping
// what the previous status said about the last good snapshot.
Error failRun(const Settings& settings, Error failure) {
  logf("FAILED: %v", failure);
  events::runFailed(failure);
  Status record = loadStatus().value;
  record.LastAttempt = Time::now();
  record.LastError = failure.message();
  if (record.Volume.empty()) record.Volume = settings.Volume;
  (void)saveStatus(record);
  return failure;
}

// Own snapshots that Windows no longer listed when pruning began.
struct Vanished {
  int64_t Count = 0;
  Time OldestListed;  // the oldest own snapshot still listed, the new one included
  // Shadow copies of the drive listed besides the new one, anyone's; -1
  // when the drive's copies could not be told apart.
  int64_t EarlierOnDrive = -1;
};

// Deletes the program's own snapshots that the retention rule no longer keeps,
// and tells which of them Windows no longer listed.
Done prune(const wmi& conn, const Settings& settings, const std::string& newID,
           Vanished& vanished) {
  auto stored = ourIDs();
  if (!stored) return fail(stored.error());
  auto listed = conn.shadows();
  if (!listed) return fail(listed.error());

  std::unordered_map<std::string, const Shadow*> byID;
  for (const Shadow& s : *listed) byID[toUpper(s.ID)] = &s;
  if (WithError<VolumeInfo> volume = conn.volumeInfo(settings.Volume); !volume.error) {
    vanished.EarlierOnDrive = 0;
    for (const Shadow& s : *listed) {
      if (equalFold(s.VolumeName, volume.value.DeviceID) && !equalFold(s.ID, newID)) {
        ++vanished.EarlierOnDrive;
      }
    }
  }
  if (!byID.contains(toUpper(newID))) {
    return fail(
        errorf("Windows listed %d shadow copies and not the one just made (%s); pruning skipped",
               listed->size(), newID));
  }

  // IDs that Windows no longer lists drop out here and leave the file below.
  std::vector<std::string> kept;
  std::vector<Snap> candidates;
  std::set<std::string> gone;
  for (const std::string& id : *stored) {
    auto it = byID.find(toUpper(id));
    if (it == byID.end()) {
      gone.insert(toUpper(id));
      continue;
    }
    kept.push_back(id);
    candidates.push_back(Snap{id, it->second->Created});
    if (vanished.OldestListed.isZero() || it->second->Created < vanished.OldestListed) {
      vanished.OldestListed = it->second->Created;
    }
  }
  vanished.Count = static_cast<int64_t>(gone.size());

  std::set<std::string> deleted;
  std::optional<Error> firstError;
  for (const Snap& snap :
       SelectToDelete(candidates, Time::now(), settings.KeepHours, settings.KeepDays)) {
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
    deleted.insert(snap.ID);
    logf("pruned %s from %s", snap.ID, minuteText(snap.Created));
  }

  std::vector<std::string> remaining;
  for (const std::string& id : kept) {
    if (!deleted.contains(id)) remaining.push_back(id);
  }
  if (remaining.size() != stored->size()) {
    if (auto r = saveIDs(remaining); !r) return r;
  }
  if (firstError) return fail(*firstError);
  return {};
}

// Counts the vanished snapshots that the retention rule still kept, adds them
// to the tally in lost.txt and reports them; then gives the record the tally
// while its last loss is recent. Runs before this run's record is saved.
void countLosses(const Settings& settings, const Vanished& vanished, Status& record) {
  const Time now = Time::now();
  LostTally tally = loadLostTally();
  if (!lossIsRecent(tally.Lost, tally.LostLast, now)) tally = LostTally();
  const Status previous = loadStatus().value;
  // A run whose pruning failed may have deleted snapshots and then not
  // struck them from snapshots.txt: this run cannot tell those from losses.
  const bool unfinishedPruning = previous.LastError.starts_with("prune: ");
  // Everything gone that the previous run saw, its own copy included, which
  // no pruning ever deletes: not the space, whatever the figures say.
  const bool allAtOnce = vanished.Count > 0 && vanished.EarlierOnDrive == 0 &&
                         previous.Total >= 2 && equalFold(previous.Volume, settings.Volume);
  if (allAtOnce) {
    tally.Lost += vanished.Count;
    tally.LostLast = now;
    tally.LostAll = now;
    if (auto r = saveLostTally(tally); !r) logf("could not write lost.txt: %v", r.error());
    const std::string text = events::allDeletedText(vanished.Count, settings.Volume);
    logf("%s", text);
    events::allDeletedAtOnce(text);
  } else if (vanished.Count > 0 && !unfinishedPruning &&
             LostEarly(vanished.OldestListed, now, settings.KeepHours, settings.KeepDays)) {
    tally.Lost += vanished.Count;
    tally.LostLast = now;
    if (auto r = saveLostTally(tally); !r) logf("could not write lost.txt: %v", r.error());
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
void warnOfForecast(const Status& record) {
  const Time now = Time::now();
  const Time warned = loadForecastWarned();
  if (!forecastShort(now, record)) {
    if (!warned.isZero()) (void)saveForecastWarned(Time());
    return;
  }
  if (!warned.isZero() && now - warned < kDay) return;
  const std::string text = forecastText(record);
  logf("%s", text);
  events::forecastShort(text);
  if (auto r = saveForecastWarned(now); !r) logf("could not write forecast.txt: %v", r.error());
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
  WithError<Settings> loaded = loadSettings();
  if (!lock) return fail(failRun(loaded.value, lock.error()));
  if (loaded.error) return fail(failRun(loaded.value, errorf("settings: %w", *loaded.error)));
  const Settings& settings = loaded.value;
  // Read before anything is made: a list that cannot be read now could not be
  // added to after the copy exists. The command lock keeps it as read.
  Result<std::vector<std::string>> ids = ourIDs();
  if (!ids) return fail(failRun(settings, errorf("snapshot list: %w", ids.error())));

  // Declared after the lock so the connection closes first, as the very last
  // action of the command.
  Result<wmi> conn = openWMI();
  if (!conn) return fail(failRun(settings, conn.error()));

  // Start and duration are those of the try that made the copy.
  Time start;
  Stopwatch watch;
  auto tryCreate = [&] {
    start = Time::now();
    watch = Stopwatch();
    return conn->createShadow(settings.Volume);
  };
  Result<std::string> id =
      createWhenFree(tryCreate, settings.Volume, platform::sleepPause, randomJitter);
  if (!id) return fail(failRun(settings, errorf("create: %w", id.error())));
  double seconds = watch.seconds();

  ids->push_back(*id);
  if (auto r = saveIDs(*ids); !r) return fail(failRun(settings, unrecorded(*conn, *id, r.error())));
  logf("created %s on %s in %.1f s", *id, settings.Volume, seconds);
  // Before this run's record replaces the one that may tell of failures.
  events::snapshotTaken(loadStatus().value, *id, settings.Volume);

  Vanished vanished;
  Done pruned = prune(*conn, settings, *id, vanished);
  if (!pruned) {
    logf("prune FAILED: %v", pruned.error());
    events::pruneFailed(pruned.error());
  }

  Status record;
  record.LastAttempt = start;
  record.LastOK = start;
  record.Seconds = seconds;
  record.Volume = settings.Volume;
  if (!pruned) record.LastError = "prune: " + pruned.error().message();
  fillCounts(*conn, settings, record);
  countLosses(settings, vanished, record);
  warnOfForecast(record);
  if (auto r = saveStatus(record); !r) {
    logf("could not write status: %v", r.error());
    events::statusNotWritten(r.error());
  }
  return pruned;
}

}  // namespace commands
