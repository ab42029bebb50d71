// The entry point and the commands: run (hourly), install, uninstall, status,
// version and the status window.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "events.h"
#include "installed.h"
#include "options.h"
#include "package.h"
#include "platform/program.h"
#include "platform/system.h"
#include "retention.h"
#include "state.h"
#include "task.h"
#include "window.h"
#include "wmi.h"

namespace {

// A command waits this long for another one to finish before giving up: well
// inside the task's ten-minute limit, so a waiting run still records why.
constexpr int kLockWaitSeconds = 300;

// How uninstall ends when the data directory is someone else's.
constexpr std::string_view kNotDeletedAdvice =
    "no snapshot was deleted, since its list cannot be trusted; remove it before installing again";

using CommandLock = std::unique_ptr<platform::FileLock>;

// run, install and uninstall change the machine one at a time, so that a
// snapshot ID is never lost between two rewrites of snapshots.txt. Without a
// verified data directory there is nothing to serialise.
Result<CommandLock> lockCommand() {
  auto path = verifiedFile("lock");
  if (!path) return CommandLock();
  auto lock = platform::commandLock(*path, kLockWaitSeconds);
  if (!lock) return fail(lock.error());
  if (!*lock) return fail(Error("another sorvane-snapshots command is still running"));
  return std::move(*lock);
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count();
    return static_cast<double>(ns / kSecond) + static_cast<double>(ns % kSecond) / 1e9;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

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

void fillCounts(const wmi& conn, const Settings& settings, Status& record) {
  std::set<std::string> ours;
  if (auto ids = ourIDs()) {
    for (const std::string& id : *ids) ours.insert(toUpper(id));
  }
  // The volume's figures come first: they tell which listed copies are this drive's.
  WithError<VolumeInfo> volume = conn.volumeInfo(settings.Volume);
  if (auto list = conn.shadows()) {
    record.Total = 0;
    record.Ours = 0;
    record.Oldest = Time();
    for (const Shadow& s : *list) {
      if (volume.error || equalFold(s.VolumeName, volume.value.DeviceID)) ++record.Total;
      if (!ours.contains(toUpper(s.ID))) continue;
      ++record.Ours;
      if (record.Oldest.isZero() || s.Created < record.Oldest) record.Oldest = s.Created;
    }
  }
  if (!volume.error) {
    record.Used = volume.value.UsedSpace;
    record.Max = volume.value.MaxSpace;
  }
  record.SetMax = settings.MaxSpace;
}

// "2024-03-05 14:07", the minute a snapshot was taken on the local clock.
std::string minuteText(Time t) {
  CivilTime c = t.civil();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute);
  return buf;
}

std::string clockText(Time t) {
  CivilTime c = t.civil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

// A copy that is not in snapshots.txt would never be pruned: it goes again at
// once, or the error names it so that an administrator can delete it.
Error unrecorded(const wmi& conn, const std::string& id, const Error& why) {
  if (auto deleted = conn.deleteShadow(id); !deleted) {
    return errorf("created %s but could not record it: %w; could not delete it: %v", id, why,
                  deleted.error());
  }
  return errorf("created %s but could not record it: %w; deleted it again", id, why);
}

// Own snapshots that Windows no longer listed when pruning began.
struct Vanished {
  int64_t Count = 0;
  Time OldestListed;  // the oldest own snapshot still listed, the new one included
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
    if (auto r = conn.deleteShadow(snap.ID); !r) {
      logf("could not delete %s: %v", snap.ID, r.error());
      if (!firstError) firstError = r.error();
      continue;
    }
    deleted.insert(snap.ID);
    logf("pruned %s from %s", snap.ID, minuteText(snap.Created.local()));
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
  // A run whose pruning failed may have deleted snapshots and then not
  // struck them from snapshots.txt: this run cannot tell those from losses.
  const bool unfinishedPruning = loadStatus().value.LastError.starts_with("prune: ");
  if (vanished.Count > 0 && !unfinishedPruning &&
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
  }
}

// A fresh record that install writes still tells of a recent loss.
void carryLosses(Status& record) {
  LostTally tally = loadLostTally();
  if (!lossIsRecent(tally.Lost, tally.LostLast, Time::now())) return;
  record.Lost = tally.Lost;
  record.LostLast = tally.LostLast;
}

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

  Time start = Time::now();
  Stopwatch watch;
  Result<std::string> id = conn->createShadow(settings.Volume);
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
  if (auto r = saveStatus(record); !r) {
    logf("could not write status: %v", r.error());
    events::statusNotWritten(r.error());
  }
  return pruned;
}

void printStatus(const Status& status) {
  platform::writeOut(format("%s %s\n\n", ProductName, ProductVersion));
  platform::writeOut(statusText(Time::now(), status) + "\n");
  if (const std::string task = taskSentence(hourlyTaskExists()); !task.empty()) {
    platform::writeOut("\n" + task + "\n");
  }
}

Done cmdStatus() {
  WithError<Status> loaded = loadStatus();
  if (loaded.error) return fail(errorf("no status yet: %w", *loaded.error));
  printStatus(loaded.value);
  return {};
}

Done cmdInstall(const std::vector<std::string>& args, const platform::RunningProgram& self) {
  if (auto r = refuseInstallBesidePackage(self); !r) return r;
  // The stored settings are the options' defaults: read only from our own folder.
  if (auto r = verifyDataDir(); !r) return fail(r.error());
  Settings settings;
  if (WithError<Settings> stored = loadSettings(); !stored.error) settings = stored.value;

  std::string diagnostics;
  Done parsed = parseInstallOptions(args, settings, diagnostics);
  platform::writeErr(diagnostics);
  if (!parsed) return parsed;

  settings.Volume = toUpper(settings.Volume);
  if (settings.Volume.empty() || settings.Volume.back() != '\\') settings.Volume += '\\';
  if (auto r = settings.validate(); !r) return r;
  if (auto r = prepareDataDir(); !r) return r;
  Result<CommandLock> lock = lockCommand();
  if (!lock) return fail(lock.error());
  if (auto r = saveSettings(settings); !r) return r;

  Result<wmi> conn = openWMI();
  if (!conn) return fail(conn.error());
  WithError<VolumeInfo> before = conn->volumeInfo(settings.Volume);
  if (before.error) return fail(*before.error);
  Result<uint64_t> cap =
      StorageCap(before.value.Capacity, before.value.FreeSpace, before.value.MaxSpace);
  if (!cap) {
    logf("not installed: %v", cap.error());
    return fail(cap.error());
  }

  // As in the hourly run: the list is read before the copy exists, and a
  // copy that cannot be added to it goes again.
  Result<std::vector<std::string>> ids = ourIDs();
  if (!ids) return fail(errorf("snapshot list: %w", ids.error()));
  Time start = Time::now();
  Stopwatch watch;
  Result<std::string> id = conn->createShadow(settings.Volume);
  if (!id) return fail(errorf("first snapshot: %w", id.error()));
  double seconds = watch.seconds();
  ids->push_back(*id);
  if (auto r = saveIDs(*ids); !r) return fail(unrecorded(*conn, *id, r.error()));
  logf("created %s on %s in %.1f s", *id, settings.Volume, seconds);

  WithError<VolumeInfo> after = conn->volumeInfo(settings.Volume);
  if (after.error) return fail(*after.error);
  settings.MaxSpace = after.value.MaxSpace;
  if (after.value.MaxSpace >= *cap && after.value.HasStorage) {
    logf("shadow storage on %s left at %s", settings.Volume, formatGB(after.value.MaxSpace));
  } else {
    if (auto r = conn->setMaxStorage(after.value.DeviceID, *cap); !r) return r;
    settings.MaxSpace = *cap;
    logf("shadow storage on %s capped at %s", settings.Volume, formatGB(*cap));
  }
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

  Status record;
  record.LastAttempt = start;
  record.LastOK = start;
  record.Seconds = seconds;
  record.Volume = settings.Volume;
  fillCounts(*conn, settings, record);
  carryLosses(record);
  // Installed all the same: one user holding status.txt open must not make
  // every install fail. The report shows the record that could not be written.
  if (auto r = saveStatus(record); !r) {
    logf("could not write status: %v", r.error());
    events::installedWithoutStatus(r.error());
    printStatus(record);
    return {};
  }
  return cmdStatus();
}

// uninstall could delete none of the snapshots: the events say so too.
Done notDeleted(const Error& failure) {
  events::snapshotsNotDeleted(failure);
  return fail(failure);
}

// Deletes the snapshots listed in snapshots.txt; none when there is no
// verified data directory.
Done deleteOurSnapshots() {
  auto ids = ourIDs();
  if (!ids) return notDeleted(ids.error());
  if (ids->empty()) {
    events::uninstalled(0, 0);
    return {};
  }

  Result<wmi> conn = openWMI();
  if (!conn) return notDeleted(conn.error());
  std::vector<std::string> failed;
  for (const std::string& id : *ids) {
    if (auto r = conn->deleteShadow(id); !r) {
      logf("could not delete %s: %v", id, r.error());
      failed.push_back(id);
      continue;
    }
    logf("deleted %s", id);
  }
  if (auto r = saveIDs(failed); !r) return r;
  events::uninstalled(ids->size() - failed.size(), failed.size());
  if (!failed.empty()) return fail(errorf("%d snapshots could not be deleted", failed.size()));
  return {};
}

Done cmdUninstall(const std::vector<std::string>& args) {
  UninstallOptions options;
  std::string diagnostics;
  Done parsed = parseUninstallOptions(args, options, diagnostics);
  platform::writeErr(diagnostics);
  if (!parsed) return parsed;
  if (!options.Package) {
    if (auto r = refuseUninstallBesidePackage(); !r) return r;
  }
  // Only a data directory verified here and now is read or written, even if
  // one appears later. A foreign one is left alone, but the task and the
  // program go all the same: that is what its refusal asks for.
  Result<bool> found = verifyDataDir(kNotDeletedAdvice);
  Result<CommandLock> lock = lockCommand();
  // A package whose removal can fail for good can never be removed: for it,
  // only a task that stays (and would run a program about to go) fails.
  if (!lock && !options.Package) return fail(lock.error());
  if (auto r = deleteTask(); !r) return r;
  logf("removed task %q", TaskName);
  events::SourceRemoval removeSource;
  Done deleted = !lock   ? notDeleted(lock.error())
                 : found ? deleteOurSnapshots()
                         : notDeleted(found.error());
  if (options.Package) {
    // The program's files are the package's to remove.
    if (!deleted) logf("the removal goes on with snapshots left: %v", deleted.error());
    return {};
  }
  removeProgram();
  return deleted;
}

bool needsElevation(const std::string& word) {
  return word == "run" || word == "install" || word == "uninstall";
}

}  // namespace

int main(int argc, char** argv) {
  platform::restrictDllSearch();  // before anything can load a DLL by name
  std::vector<std::string> args = platform::programArgs(argc, argv);
  std::string word = args.size() > 1 ? toLower(args[1]) : "window";

  if (needsElevation(word) && !platform::isElevated()) {
    platform::writeErr(format("%s needs an elevated prompt (Run as administrator)\n", word));
    return 1;
  }
  if (word == "window") {
    showWindow();
    return 0;
  }
  if (word == "version") {
    platform::writeOut(format("%s %s\n", ProductName, ProductVersion));
    return 0;
  }

  Done result;
  if (word == "run") {
    result = cmdRun();
  } else if (word == "status") {
    result = cmdStatus();
  } else if (word == "install") {
    // Held until the command ends: nobody can change, rename or delete the
    // file that install copies for the task while it runs.
    Result<platform::RunningProgram> self = platform::openRunningProgram();
    result = self ? cmdInstall(std::vector<std::string>(args.begin() + 2, args.end()), *self)
                  : fail(self.error());
    // Windows Installer keeps no output of the package's install: its failure
    // must reach log.txt (when there is a data folder) and the event log.
    if (!result && !isHelpRequest(result.error())) {
      logf("install FAILED: %v", result.error());
      events::installFailed(result.error());
    }
  } else if (word == "uninstall") {
    result = cmdUninstall(std::vector<std::string>(args.begin() + 2, args.end()));
  } else {
    platform::writeErr(
        format("unknown command %q; use run, install, uninstall, status or version\n", word));
    return 2;
  }
  if (!result) {
    platform::writeErr("error: " + result.error().message() + "\n");
    return 1;
  }
  return 0;
}
