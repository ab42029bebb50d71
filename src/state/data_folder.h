// The data folder (ProgramData\Sorvane Snapshots) and the program folder:
// where they are, checking and protecting them, and the names the program
// keeps files under there. Install makes the data folder; every command that
// acts checks it once before it reads or writes any file in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/fs.h"

// Joins `base` and `name` and brings the result into canonical form with
// `separator`: "/" also separates, doubled separators, "." and ".." resolved,
// no trailing separator. Pure, so both builds test the Windows form.
std::string joinPath(std::string_view base, std::string_view name, char separator);
// The last part of a path, after its last "/" or "\\".
std::string_view baseName(std::string_view path);

// A copy of the program moved aside to be deleted later, by its file name:
// "<program>.<anything>.old", or "<program>.old" from an earlier version.
bool isLeftoverCopyName(std::string_view name);

std::string dataDir();
std::string dataFile(std::string_view name);

// What this process knows of the data directory. Its files are read and
// written only once it is Verified: a directory found Missing stays unused for
// the rest of the command, even if someone creates it afterwards.
enum class DataDirState { Unchecked, Missing, Verified };
// What the refusal of a folder asks the administrator to do.
inline constexpr std::string_view kReinstallAdvice =
    "run \"sorvane-snapshots uninstall\" first, then remove it and run \"sorvane-snapshots "
    "install\" again";
DataDirState dataDirState();
// Checks an existing data directory without creating anything: it must be a
// real folder (not a junction or link) owned by SYSTEM or Administrators (root
// natively), or else it is refused and never used. Returns whether it exists
// (Verified) or not (Missing). `advice` ends the refusal. One that passes is
// given back its protected owner and access list, and so is each file the
// program keeps in it (protectPath), as prepareDataDir does.
// `strangers`: whether entries owned by neither SYSTEM nor Administrators are
// deleted (install) or given back to them (every other command).
Result<bool> verifyDataDir(std::string_view advice = kReinstallAdvice,
                           platform::Strangers strangers = platform::Strangers::Keep);
// Creates the data directory, protected from the first instant, or verifies
// the one that is there (someone may have made it first), deleting what others
// own in it, then sets its access list. Verified afterwards, unless refused.
Done prepareDataDir();
// The path of `name` in the verified data directory. An error otherwise, with
// Error::Cause::NotExist when the directory was found missing, so that readers
// see the empty state of a missing file.
Result<std::string> verifiedFile(std::string_view name);

// The program's two folders, each with the names it keeps files under. Users
// may list the program folder, as any in Program Files, but not the data
// folder: only open the files it holds that they may read.
enum class OwnFolder { Data, Program };
// Creates `dir` (and its parents) protected from the first instant, or checks
// the one there with checkOwnFolder.
Done makeOwnFolder(OwnFolder which, const std::string& dir);
// Readies a checked folder of the program's (one that may have been there
// before, with looser rights) for the steps that pass its access list on:
// platform::cleanFolder with the names the program keeps there (a temporary
// ".tmp" of each, and in the program folder the ".old" copies too). A folder
// under one of those names that is not empty is refused with "the <what>
// <dir> holds a folder named <name> where the program keeps a file, and it is
// not empty; <advice>".
// An entry owned by neither SYSTEM nor Administrators that `strangers` says to
// delete but that cannot be is refused with "the <what> <dir> holds <path>,
// which <owner> made and which could not be deleted (<why>): …; sign <owner>
// out of Windows or restart the computer, then run "sorvane-snapshots
// install" again".
Done cleanOwnFolder(OwnFolder which, const std::string& dir,
                    std::string_view advice = kReinstallAdvice,
                    platform::Strangers strangers = platform::Strangers::Keep);
// Refuses a folder that SYSTEM or Administrators do not own, or a link in its
// place, with "the <what> <dir> <why>; <advice>". Error::Cause::NotExist when
// absent.
Done checkOwnFolder(std::string_view what, const std::string& dir,
                    std::string_view advice = kReinstallAdvice);

// Runs a tool quietly: no error when it exits with 0, else
// "<program>: <exit status or start error>: <trimmed output>".
Done runQuiet(const std::string& program, const std::vector<std::string>& args);

// How a file of the data folder is kept, by its name: private to SYSTEM and
// Administrators, or readable by users.
platform::Keep keepFor(std::string_view path);
