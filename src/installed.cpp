#include "installed.h"

#include <optional>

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
  if (auto r = makeOwnFolder(OwnFolder::Program, *dir); !r) return fail(r.error());
  if (auto r = cleanOwnFolder(OwnFolder::Program, *dir); !r) return fail(r.error());
  if (auto r = platform::protectPath(*dir, platform::Keep::OpenFolder); !r) return fail(r.error());
  return joinPath(*dir, platform::installedProgramName(), platform::pathSeparator());
}

namespace {

// Removes the leftover copies in `dir` that can go now, but not `keep`. One
// that is still running, or waits for the restart, stays.
void removeLeftoverCopies(const std::string& dir, const std::string& keep = "") {
  auto entries = platform::folderEntries(dir);
  if (!entries) {
    logf("could not look for old copies: %v", entries.error());
    return;
  }
  for (const std::string& entry : *entries) {
    if (!isLeftoverCopyName(entry) || entry == keep) continue;
    std::string path = joinPath(dir, entry, platform::pathSeparator());
    if (auto r = platform::removeFile(path); !r && !isNotExist(r.error())) {
      logf("could not remove the old copy %s yet: %v", path, r.error());
    }
  }
}

// Deletes an installed copy of the program. The running program cannot delete
// its own file on Windows: that one goes at the next restart. With
// `renameFirst` it is renamed to a name of its own first and that name is what
// goes, so the restart never meets a copy put under the old name later.
// Returns the name that goes at the restart, or nothing when the copy is gone.
Result<std::optional<std::string>> removeCopy(const std::string& file, bool renameFirst) {
  auto running = platform::executablePath();
  if (!running || !platform::samePath(*running, file)) {
    if (auto r = platform::removeFile(file); !r && !isNotExist(r.error())) return fail(r.error());
    return std::optional<std::string>();
  }
  std::string doomed = file;
  if (renameFirst) {
    auto aside = platform::moveAside(file);
    if (!aside) return fail(aside.error());
    doomed = *aside;
  }
  if (auto r = platform::removeAtRestart(doomed); !r) return fail(r.error());
  return std::optional<std::string>(doomed);
}

}  // namespace

// The task runs as SYSTEM, so it must start a copy in a folder that only
// administrators can create or change: not the file the administrator happened
// to start (often in Downloads), nor one under ProgramData, where any user may
// create the folder while it is missing.
Result<std::string> installedProgram(const platform::RunningProgram& self) {
  auto dir = programDir();
  if (!dir) return dir;
  auto target = prepareProgramDir();
  if (!target) return target;
  removeLeftoverCopies(*dir);
  if (self.isAt(*target)) return target;
  auto bytes = self.read();
  if (!bytes) return fail(bytes.error());
  if (auto r = platform::installProgramBytes(*target, *bytes); !r) return fail(r.error());
  auto copied = platform::readFile(*target);
  if (!copied) return fail(copied.error());
  if (*copied != *bytes) {
    return fail(errorf("the copy %s does not hold the program that was started (%s)", *target,
                       self.path()));
  }
  return target;
}

// Earlier versions kept the copy in the data directory; the task no longer
// starts it. Only logged when it fails: the install itself is done. No later
// install puts a copy there again, so one that runs this install (and is held
// by it, so it cannot be renamed) goes at the restart under its own name.
void removeEarlierCopy() {
  auto old = verifiedFile(platform::installedProgramName());
  if (!old || !platform::fileSize(*old)) return;
  auto gone = removeCopy(*old, false);
  if (!gone) {
    logf("could not remove the earlier copy: %v", gone.error());
  } else if (!*gone) {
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
  auto aside = removeCopy(file, true);
  if (!aside) {
    logf("could not remove the program folder: %v", aside.error());
    return;
  }
  // Copies replaced while they ran, if no restart has removed them yet.
  removeLeftoverCopies(*dir, *aside ? std::string(baseName(**aside)) : std::string());
  if (*aside) {
    // The folder goes at the restart too, after the copy, but only when
    // nothing else is in it now: whatever is put there later must stay.
    auto entries = platform::folderEntries(*dir);
    if (!entries) {
      logf("could not remove the program folder: %v", entries.error());
      return;
    }
    if (entries->size() == 1 && entries->front() == baseName(**aside)) {
      if (auto r = platform::removeAtRestart(*dir); !r) {
        logf("could not remove the program folder: %v", r.error());
        return;
      }
      logf("the program folder %s will be removed at the next restart", *dir);
      return;
    }
    logf(
        "the program %s will be removed at the next restart; the program folder %s holds "
        "other files and stays",
        **aside, *dir);
    return;
  }
  if (auto r = platform::removeDir(*dir); !r) {
    logf("could not remove the program folder: %v", r.error());
    return;
  }
  logf("removed the program folder %s", *dir);
}
