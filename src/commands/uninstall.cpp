// uninstall: the task, the program's own snapshots and the installed copy go;
// the data directory and the storage maximum stay.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "commands/shared.h"
#include "core/format.h"
#include "core/text.h"
#include "events.h"
#include "installed.h"
#include "options.h"
#include "package.h"
#include "platform/registry.h"
#include "state.h"
#include "task.h"
#include "wmi.h"

namespace commands {

namespace {

// How uninstall ends when the data directory is someone else's.
constexpr std::string_view kNotDeletedAdvice =
    "no snapshot was deleted, since its list cannot be trusted; remove it before installing again";

// uninstall could delete none of the snapshots: the events say so too.
Done notDeleted(const Error& failure) {
  events::snapshotsNotDeleted(failure);
  return fail(failure);
}

// Deletes the snapshots listed in snapshots.txt, on every drive; none when
// there is no verified data directory. The copies of a drive that is not
// connected stay listed: Windows cannot delete them now, and they come back
// with the disk.
Done deleteOurSnapshots() {
  auto copies = ownCopies();
  if (!copies) return notDeleted(copies.error());
  if (copies->empty()) {
    events::uninstalled(0, 0);
    return {};
  }

  Result<wmi> conn = openWMI();
  if (!conn) return notDeleted(conn.error());
  std::map<std::string, bool> present;  // by upper-case volume
  std::vector<OwnCopy> left;
  std::set<std::string> absentDrives;
  size_t failed = 0;
  for (const OwnCopy& c : *copies) {
    if (!c.VolumeID.empty()) {
      auto [it, added] = present.try_emplace(toUpper(c.VolumeID), true);
      if (added) {
        WithError<VolumeInfo> volume = conn->volumeInfo(c.VolumeID);
        it->second = !(volume.error && isNotExist(*volume.error));
      }
      if (!it->second) {
        logf("left %s: its drive (%s) is not connected", c.ID, volumeGuid(c.VolumeID));
        absentDrives.insert(volumeGuid(c.VolumeID));
        left.push_back(c);
        continue;
      }
    }
    if (auto r = conn->deleteShadow(c.ID); !r) {
      logf("could not delete %s: %v", c.ID, r.error());
      left.push_back(c);
      ++failed;
      continue;
    }
    logf("deleted %s", c.ID);
  }
  if (auto r = saveOwnCopies(left); !r) return r;
  events::uninstalled(copies->size() - left.size(), left.size());
  std::vector<std::string> problems;
  if (failed > 0) problems.push_back(format("%d snapshots could not be deleted", failed));
  if (!absentDrives.empty()) {
    problems.push_back(
        format("%d snapshots of a drive that is not connected (%s) were left; connect it and run "
               "\"sorvane-snapshots uninstall\" again to delete them",
               left.size() - failed, joinList({absentDrives.begin(), absentDrives.end()}, ", ")));
  }
  if (!problems.empty()) return fail(Error(joinList(problems, "; ")));
  return {};
}

// Going back to an earlier version by removing this one and installing
// that: the snapshots and their list stay for its install to take over.
Done keepOurSnapshots() {
  auto copies = ownCopies();
  if (!copies) return fail(copies.error());
  logf("kept %d snapshots and their list, for the next install to take over", copies->size());
  events::uninstalledKeeping(copies->size());
  return {};
}

}  // namespace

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
  // The status published for users goes with the task; status.txt stays.
  if (auto r = platform::removeMachineKey(std::string(kStatusKey)); !r) {
    logf("could not remove the published status: %v", r.error());
  }
  events::SourceRemoval removeSource;
  Done deleted = !lock                   ? notDeleted(lock.error())
                 : !found                ? notDeleted(found.error())
                 : options.KeepSnapshots ? keepOurSnapshots()
                                         : deleteOurSnapshots();
  if (options.Package) {
    // The program's files are the package's to remove.
    if (!deleted) logf("the removal goes on with snapshots left: %v", deleted.error());
    return {};
  }
  removeProgram();
  return deleted;
}

}  // namespace commands
