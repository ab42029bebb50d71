// uninstall: the task, the program's own snapshots and the installed copy go;
// the data directory and the storage maximum stay.
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "commands/shared.h"
#include "core/format.h"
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

}  // namespace commands
