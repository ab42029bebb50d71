// The installed copy of the program, the one the hourly task starts: where it
// lives, putting it there, and taking it (and an earlier version's copy) away.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/program.h"

// The folder of the installed copy, <Program Files>\Sorvane Snapshots; the
// stand-in takes its root from ProgramFiles (default /opt).
Result<std::string> programDir();
// Creates the program folder as prepareDataDir creates the data directory, or
// verifies the one there; returns the path of the installed copy in it.
Result<std::string> prepareProgramDir();

// Puts the running program into the program folder and returns the path the
// task is to start. The bytes come through `self`, held since the command
// started, and the copy is checked against them: what the task runs is exactly
// what was started. Leftover copies of earlier installs ("*.old") that can go
// are removed first. Nothing is copied when `self` is that copy.
Result<std::string> installedProgram(const platform::RunningProgram& self);

// Removes the copy an earlier version kept in the data directory. Only logged:
// the install itself is done by then.
void removeEarlierCopy();

// Removes the installed copy and its folder. When this is that copy, it is
// renamed to a name of its own and that name is removed at the next restart,
// with the folder when nothing else is left in it: a restart never deletes a
// program installed after the uninstall. Only logged: the task and the
// snapshots are what uninstall is for.
void removeProgram();
