// install: the data directory, the settings, the storage cap, the first
// snapshot, the installed copy of the program and the hourly task.
#include <cstdio>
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
void carryLosses(Status& record) {
  LostTally tally = loadLostTally();
  if (!lossIsRecent(tally.Lost, tally.LostLast, Time::now())) return;
  record.Lost = tally.Lost;
  record.LostLast = tally.LostLast;
  record.LostAll = tally.LostAll;
}

Done install(const std::vector<std::string>& args, const platform::RunningProgram& self) {
  if (auto r = refuseInstallBesidePackage(self); !r) return r;
  // The stored settings are the options' defaults: read only from our own folder.
  // What others left in an earlier folder goes before anything is read from it.
  if (auto r = verifyDataDir(kReinstallAdvice, platform::Strangers::Delete); !r) {
    return fail(r.error());
  }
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
  return cmdStatus({});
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
