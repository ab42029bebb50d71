#include "installed.h"

#include "core/format.h"
#include "platform/fs.h"
#include "platform/program.h"
#include "platform/system.h"
#include "state.h"

Result<std::string> programDir() {
  auto root = platform::programFilesFolder();
  if (!root) return root;
  return joinPath(*root, ProductName, platform::pathSeparator());
}

Result<std::string> prepareProgramDir() {
  auto dir = programDir();
  if (!dir) return dir;
  if (auto r = makeOwnFolder("program folder", *dir); !r) return fail(r.error());
  if (auto r = cleanOwnFolder(OwnFolder::Program, *dir); !r) return fail(r.error());
  if (auto r = platform::protectPath(*dir, platform::Keep::Folder); !r) return fail(r.error());
  return joinPath(*dir, platform::installedProgramName(), platform::pathSeparator());
}

namespace {

// Deletes an installed copy of the program and says whether it is gone now.
// The running program cannot delete its own file on Windows: that one goes at
// the next restart.
Result<bool> removeCopy(const std::string& file) {
  auto running = platform::executablePath();
  if (running && platform::samePath(*running, file)) {
    if (auto r = platform::removeAtRestart(file); !r) return fail(r.error());
    return false;
  }
  if (auto r = platform::removeFile(file); !r && !isNotExist(r.error())) return fail(r.error());
  return true;
}

}  // namespace

// The task runs as SYSTEM, so it must start a copy in a folder that only
// administrators can create or change: not the file the administrator happened
// to start (often in Downloads), nor one under ProgramData, where any user may
// create the folder while it is missing.
Result<std::string> installedProgram() {
  auto running = platform::executablePath();
  if (!running) return running;
  auto target = prepareProgramDir();
  if (!target) return target;
  if (platform::samePath(*running, *target)) return target;
  if (auto r = platform::installProgram(*running, *target); !r) return fail(r.error());
  return target;
}

// Earlier versions kept the copy in the data directory; the task no longer
// starts it. Only logged when it fails: the install itself is done.
void removeEarlierCopy() {
  auto old = verifiedFile(platform::installedProgramName());
  if (!old || !platform::fileSize(*old)) return;
  auto gone = removeCopy(*old);
  if (!gone) {
    logf("could not remove the earlier copy: %v", gone.error());
  } else if (*gone) {
    logf("removed the earlier copy %s", *old);
  } else {
    logf("the earlier copy %s will be removed at the next restart", *old);
  }
}

// Once the task is gone nothing starts the installed copy. Failures are only
// logged: the task and the snapshots are what uninstall is for.
void removeProgram() {
  auto dir = programDir();
  if (!dir) {
    logf("could not remove the program folder: %v", dir.error());
    return;
  }
  if (auto r = checkOwnFolder("program folder", *dir); !r) {
    if (!isNotExist(r.error())) logf("could not remove the program folder: %v", r.error());
    return;
  }
  std::string file = joinPath(*dir, platform::installedProgramName(), platform::pathSeparator());
  auto gone = removeCopy(file);
  if (gone && !*gone) {
    // Deleted in the order registered: the file first, then the empty folder.
    if (auto r = platform::removeAtRestart(*dir); !r) gone = fail(r.error());
  }
  if (!gone) {
    logf("could not remove the program folder: %v", gone.error());
    return;
  }
  if (!*gone) {
    logf("the program folder %s will be removed at the next restart", *dir);
    return;
  }
  // A copy that was replaced while it ran, if no restart has removed it yet.
  (void)platform::removeFile(file + ".old");
  if (auto r = platform::removeDir(*dir); !r) {
    logf("could not remove the program folder: %v", r.error());
    return;
  }
  logf("removed the program folder %s", *dir);
}
