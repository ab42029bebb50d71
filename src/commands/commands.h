// The commands: each one's handler, called by the entry point.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "state.h"

namespace commands {

// The hourly run: one snapshot, recorded, then pruning by the retention rule.
Done cmdRun();
// Sets the program up with the options in `args`, over the stored settings.
// Its failures are logged and written as an event too.
Done cmdInstall(const std::vector<std::string>& args);
// Takes the program off the schedule and deletes its own snapshots.
Done cmdUninstall(const std::vector<std::string>& args);
// Every shadow copy of the protected drive, newest first, and why each of the
// program's own is kept. Reads only.
Done cmdList(const std::vector<std::string>& args);
// Every version of one file that the drive's shadow copies hold.
Done cmdVersions(const std::vector<std::string>& args);
// One file's earlier version back as a new file.
Done cmdRestore(const std::vector<std::string>& args);
// What changed in a folder's tree between two snapshots, or a snapshot and now.
Done cmdChanges(const std::vector<std::string>& args);
// Where files and folders of a name are in the drive's snapshots.
Done cmdFind(const std::vector<std::string>& args);
// The report of the last run, with a line on the task when it needs one; with
// -json, the facts and the health as one JSON object.
Done cmdStatus(const std::vector<std::string>& args);
// One monitoring line; returns the exit status (0 OK … 3 UNKNOWN).
int cmdCheck(const std::vector<std::string>& args);
// The report on every drive, with a line on the task when it needs one.
void printStatus(const std::vector<WithError<Status>>& drives);

}  // namespace commands
