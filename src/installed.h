// The installed copy of the program, the one the hourly task starts: where it
// lives, putting it there, and taking it (and an earlier version's copy) away.
#pragma once

#include <string>

#include "core/error.h"

// The folder of the installed copy, <Program Files>\Sorvane Snapshots; the
// stand-in takes its root from ProgramFiles (default /opt).
Result<std::string> programDir();
// Creates the program folder as prepareDataDir creates the data directory, or
// verifies the one there; returns the path of the installed copy in it.
Result<std::string> prepareProgramDir();

// Puts the running program into the program folder and returns the path the
// task is to start.
Result<std::string> installedProgram();

// Removes the copy an earlier version kept in the data directory. Only logged:
// the install itself is done by then.
void removeEarlierCopy();

// Removes the installed copy and its folder, or has them removed at the next
// restart when this is that copy. Only logged: the task and the snapshots are
// what uninstall is for.
void removeProgram();
