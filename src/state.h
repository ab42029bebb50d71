// The data directory and the files kept in it: key-value files, settings, the
// list of the program's own snapshot IDs, the status record and the log.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/time.h"
#include "platform/fs.h"

inline constexpr std::string_view ProductName = "Sorvane Snapshots";
inline constexpr std::string_view ProductVersion = "0.1.1";
inline constexpr std::string_view TaskName = "Sorvane Snapshots";
// Where every writer of status.txt also publishes the record for users, who
// may open no file of the data folder: HKLM\<kStatusKey>, value kStatusValue,
// one "key = value" string per key.
inline constexpr std::string_view kStatusKey = "SOFTWARE\\Sorvane Snapshots";
inline constexpr std::string_view kStatusValue = "Record";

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

using KeyValues = std::map<std::string, std::string>;
// Reads a key-value file; on error, the map read so far (callers ignore it).
WithError<KeyValues> readKV(const std::string& path);
// The same for text read elsewhere; `path` names it in errors.
WithError<KeyValues> parseKV(std::string_view text, const std::string& path);
// "key = value" for each key, in the file's order.
std::vector<std::string> kvLines(const KeyValues& values);
// Replaces a key-value file whole; a file that only the administrators may read
// (by its name: see state.cpp) stays theirs alone.
Done writeKV(const std::string& path, const KeyValues& values, std::string_view header);

struct Settings {
  std::string Volume = "C:\\";
  int64_t KeepHours = 36;
  int64_t KeepDays = 14;
  uint64_t MaxSpace = 0;

  Done validate() const;
};

// The settings in force; with an error, the values read before the failure.
WithError<Settings> loadSettings();
Done saveSettings(const Settings& settings);

Result<std::vector<std::string>> ourIDs();
// "{8-4-4-4-12}" in hexadecimal digits of either case, nothing around it.
bool isSnapshotID(std::string_view text);
// The data folder's file that a restore locks while it reads the shadow copy
// `id` (see commands/copy_hold.h): "hold-{ID}", the ID in upper case.
std::string holdFileName(std::string_view id);
bool isHoldFileName(std::string_view name);
Done saveIDs(const std::vector<std::string>& ids);

struct Status {
  Time LastAttempt;
  Time LastOK;
  std::string LastError;
  double Seconds = 0;
  int64_t Ours = 0;
  int64_t Total = 0;
  Time Oldest;
  uint64_t Used = 0;
  uint64_t Max = 0;
  uint64_t SetMax = 0;
  std::string Volume;
  // The tally of lost.txt while a loss is recent; written only while Lost > 0.
  int64_t Lost = 0;
  Time LostLast;
  // When the last loss was every shadow copy of the drive at once (with
  // LostLast while that loss is recent).
  Time LostAll;
  // The forecast: how many hours of snapshots the space allowed holds at the
  // drive's rate of change since ReachSince (its oldest shadow copy), against
  // the hours the settings ask for. ReachHours 0: no forecast.
  double ReachHours = 0;
  int64_t ReachWantedHours = 0;
  Time ReachSince;
  // Keys whose text is there but gives no number or time (no parse, out of
  // range, not finite), in the record's order; noted by loadStatus, never
  // written.
  std::vector<std::string> Damaged;
};

Done saveStatus(const Status& status);
// With an error (file unreadable), a fresh all-zero record.
WithError<Status> loadStatus();

// Own snapshots that Windows deleted while the retention rule still kept
// them (lost.txt): how many, and when the last of them were found. Kept apart
// from status.txt, which every successful run builds afresh.
struct LostTally {
  int64_t Lost = 0;
  Time LostLast;
  Time LostAll;  // the last loss was every copy of the drive at once
};
// A missing or unreadable lost.txt is no loss, as the other readers of state
// are lenient.
LostTally loadLostTally();
Done saveLostTally(const LostTally& tally);
// A loss is reported until its LostLast is more than 7 days old.
inline constexpr int64_t kLossReportedFor = 7 * kDay;
inline bool lossIsRecent(int64_t lost, Time lostLast, Time now) {
  return lost > 0 && !lostLast.isZero() && now - lostLast <= kLossReportedFor;
}

// When the run last warned that the space allowed will not hold the snapshots
// kept (forecast.txt); zero: not since the forecast was last good.
Time loadForecastWarned();
Done saveForecastWarned(Time warned);

inline constexpr uint64_t kLogLimit = 524288;
// Logs one time-stamped line to standard output and log.txt; never fails.
void vlogf(std::string_view format, std::initializer_list<FormatArg> args);
template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  vlogf(fmt, {FormatArg(args)...});
}
void trimLog(const std::string& path);
