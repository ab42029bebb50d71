// What the commands share: the command lock, which commands need elevation,
// and the steps that run and install both take around a new snapshot.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "platform/system.h"
#include "state.h"
#include "wmi.h"

namespace commands {

using CommandLock = std::unique_ptr<platform::FileLock>;

// run, install and uninstall change the machine one at a time, so that a
// snapshot ID is never lost between two rewrites of snapshots.txt. Without a
// verified data directory there is nothing to serialise.
Result<CommandLock> lockCommand();

// run, install and uninstall change the machine, and list, versions and
// restore ask WMI for the shadow copies: they need an elevated prompt.
bool needsElevation(const std::string& word);

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count();
    return static_cast<double>(ns / kSecond) + static_cast<double>(ns % kSecond) / 1e9;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// "2024-03-05 14:07": the minute of `t` on the local clock, as the log names
// snapshots and restore -from takes a time.
std::string minuteText(Time t);

// How WMI is asked for a protected drive: by its volume once known, so that a
// letter that moved to another disk never gets this drive's snapshots.
std::string volumeOf(const ProtectedDrive& drive);

// Where the drive's record and tallies are kept: the first drive's under
// today's names, every further one's under its volume GUID.
DriveFiles filesOf(const Settings& settings, size_t index);

// A fresh status record of the drive: its names, and for the first drive
// the further drives' volumes.
Status freshRecord(const Settings& settings, size_t index);

// The counts and storage figures of a fresh status record of `drive`.
void fillCounts(const wmi& conn, const Settings& settings, const ProtectedDrive& drive,
                Status& record);

// A copy that is not in snapshots.txt would never be pruned: it goes again at
// once, or the error names it so that an administrator can delete it.
Error unrecorded(const wmi& conn, const std::string& id, const Error& why);

// A path of a walked tree (`relative`, names joined by '/') below its top
// folder, as people write it: with the platform's separator.
std::string pathBelow(const std::string& top, std::string_view relative);

}  // namespace commands
