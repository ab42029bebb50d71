// Runs the built program as separate processes against a throwaway
// ProgramData holding the simulated machine, for the end-to-end tests that
// both builds share. Natively the stand-in schtasks.exe and icacls.exe serve
// the program; under Wine the real sorvane-snapshots.exe runs with Wine's own
// tools and the simulated WMI registered as a COM server in the prefix.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/time.h"

namespace e2e {

#ifdef _WIN32
inline constexpr bool kWine = true;
#else
inline constexpr bool kWine = false;
#endif

struct Outcome {
  int exitCode = -1;
  std::string out;  // line ends as LF on both builds
  std::string err;
};

// One volume C: with room for snapshots; its device ID is kVolumeC.
inline const std::string kVolumeC = "\\\\?\\Volume{5C0E6B1A-0D3F-4E71-9A8B-1C2D3E4F5A6B}\\";
inline const std::string kVolumeD = "\\\\?\\Volume{D0D0D0D0-1111-2222-3333-444455556666}\\";

class Machine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the program with `args`, ProgramData pointing at this test's folder.
  Outcome run(const std::vector<std::string>& args) const;
  // The same with `folder` as the program's current folder.
  Outcome runIn(const std::string& folder, const std::vector<std::string>& args) const;
  // The same with another copy of the program.
  Outcome runCopy(const std::string& program, const std::vector<std::string>& args) const;
#ifndef _WIN32
  // Drops to user `uid` first; that user runs copies of the program and tools.
  Outcome runAs(const std::vector<std::string>& args, int uid) const;
  // Runs the program with the tools of `toolDir` first on PATH.
  Outcome runWithTools(const std::vector<std::string>& args, const std::string& toolDir) const;
  // The same with another copy of the program.
  Outcome runCopyWithTools(const std::string& program, const std::vector<std::string>& args,
                           const std::string& toolDir) const;
  // Runs a stand-in tool with the same environment.
  Outcome runTool(const std::string& program, const std::vector<std::string>& args) const;
#endif
  // schtasks /Delete of the program's task: the stand-in natively, Wine's own
  // tool under Wine.
  Outcome deleteTask() const;
  // Whether the task is registered: the stand-in's Tasks folder natively,
  // the task file that Wine's Task Scheduler keeps under Wine.
  bool taskRegistered() const;
  // Makes the Task Scheduler fail to answer for the task with
  // SCHED_E_MALFORMEDXML (0x8004131A): natively a Fail line for GetTask with
  // German words; under Wine a definition that is no task in place of the
  // one Wine's scheduler keeps, which it cannot read. Unblocking removes that
  // file under Wine, and the Fail line natively.
  void blockTaskAnswer() const;
  void unblockTaskAnswer() const;
  // The file that holds the registered task, and putting one back in place.
  std::string taskDefinition() const;
  void putTaskDefinition(const std::string& text) const;

  // A drive whose files the simulated copies keep (its Sim.Root), R: or S::
  // natively a folder of this test; under Wine that drive of the prefix,
  // which scripts/test maps to a folder of the build, so that the real
  // program resolves paths through Windows' own volume names. Returns the
  // path the program is given for the drive's root ("R:\" under Wine);
  // empty when Wine has no such drive.
  std::string fileDrive(char letter = 'R') const;
  // Empties it (under Wine the folder outlives each test).
  void emptyFileDrive(char letter = 'R') const;
  // That drive's volume name as Windows gives it (natively a fixed one).
  std::string fileDriveVolume(char letter = 'R') const;
  // A volume line for that drive, with its Sim.Root.
  std::string fileDriveLine(char letter = 'R') const;
  // Writes a file with the given last-write time.
  void writeAt(const std::string& path, const std::string& text, Time lastWrite) const;
  Time lastWrite(const std::string& path) const;

  // The status record published for users (HKLM\SOFTWARE\Sorvane Snapshots,
  // value Record): natively the stand-in registry's file, under Wine as
  // "reg query ... /reg:64" prints it. Empty when there is none.
  std::vector<std::string> publishedRecord() const;

  std::string dataDir() const;
  std::string simDir() const;
  // The folder and the copy that install makes for the task to run: natively
  // under this test's ProgramFiles, under Wine in the prefix's Program Files
  // (the known folder, which no environment variable moves), emptied before
  // and after each test.
  std::string programDir() const;
  std::string installedProgram() const;
  // The paths registered for deletion at the next restart, in order: under
  // Wine from Session Manager's PendingFileRenameOperations, natively from
  // the stand-in's list. Cleared after each test.
  std::vector<std::string> pendingDeletes() const;
  void clearPendingDeletes() const;
  std::string read(const std::string& path) const;  // "" when missing
  // The IDs the program lists as its own: snapshots.txt's (the first
  // drive's), then those of each further volume's list.
  std::vector<std::string> recordedIDs() const;
  void write(const std::string& path, const std::string& text) const;
  bool exists(const std::string& path) const;
  void makeDir(const std::string& path) const;
  void remove(const std::string& path) const;

  // machine.txt with the given lines (tab-separated fields), one volume C:.
  void writeMachine(const std::vector<std::string>& extraLines,
                    const std::string& volumeLine = defaultVolume()) const;
  // Adds `field` (such as a Sim. knob) to every volume line of machine.txt.
  void addVolumeField(const std::string& field) const;
  static std::string defaultVolume();
  static std::string shadowLine(const std::string& id, Time created,
                                const std::string& volume = kVolumeC);
  // The IDs of the shadow copies in machine.txt, in file order.
  std::vector<std::string> shadowIDs() const;
  std::vector<std::string> logLines() const;
  // A second volume, D: (kVolumeD), for machine.txt.
  static std::string volumeD();
  // The shadow copies of machine.txt on `volume`, by ID, sorted.
  std::vector<std::string> copiesOn(const std::string& volume) const;
  // The value of `key` in a key-value file of the data folder; "<absent>".
  std::string value(const std::string& file, const std::string& key) const;

  std::string root_;
  std::string program_;

 private:
  // The current folder of the next program run; empty for this process's.
  mutable std::string runFolder_;
  Outcome exec(const std::string& program, const std::vector<std::string>& args, int uid,
               const std::string& toolDir = "") const;
};

// An installed program: settings, one recorded snapshot and the task.
class Installed : public Machine {
 protected:
  void SetUp() override;
  // A value of status.txt; "<absent>" when the key is not there.
  std::string statusValue(const std::string& key) const;
};

// The error text of a WMI call that failed with WMI's `code` (its short text,
// as "Generic failure") and the Fail line's `description`: natively the
// simulation's text; on Windows the text of DISP_E_EXCEPTION, since WMI
// reports its failures as exceptions, with WMI's description in parentheses.
std::string wmiFailure(const std::string& code, const std::string& description = "");
// The error text of a call that failed with `hresult` as its own result, with
// no exception (as a failed fetch of a walk does): natively the Fail line's
// `text`; on Windows the system's text for the code.
std::string plainFailure(uint32_t hresult, const std::string& text);

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::string cimTime(Time t);
std::string guid(int n);  // a fixed, valid, upper-case braced GUID per n
std::vector<std::string> lines(const std::string& text);  // split at LF, CR dropped

}  // namespace e2e
