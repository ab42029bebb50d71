// The program's own command line and its installed copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace platform {

// The process arguments as UTF-8 (on Windows read from the wide command line,
// so letters outside the ANSI code page survive).
std::vector<std::string> programArgs(int argc, char** argv);

// The root of the program folders: on Windows the known folder
// FOLDERID_ProgramFiles (the 64-bit Program Files, never taken from the
// environment); natively the ProgramFiles variable, else /opt.
Result<std::string> programFilesFolder();

// The file name of the installed copy: "sorvane-snapshots.exe" on Windows.
std::string installedProgramName();

// The file this process was started from, held open from the start of a
// command until it ends. On Windows it is opened for reading with read sharing
// only, so nobody can change, rename or delete it meanwhile; natively it is a
// descriptor of the very file that was started (/proc/self/exe), whatever
// happens to its name.
class RunningProgram {
 public:
  RunningProgram(RunningProgram&& other) noexcept;
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  RunningProgram& operator=(RunningProgram&&) = delete;
  ~RunningProgram();

  // The path the program was started by.
  const std::string& path() const { return path_; }
  // Every byte of the file, read through the held handle.
  Result<std::string> read() const;
  // Whether `path` names this very file (by file identity, not by its text).
  bool isAt(const std::string& path) const;

 private:
  friend Result<RunningProgram> openRunningProgram();
  RunningProgram(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_ = -1;  // a HANDLE on Windows, a descriptor natively
};

Result<RunningProgram> openRunningProgram();

// Puts `bytes` at `target` (executable), replacing an older copy even while
// that one is running: the bytes go to a temporary file first, the old copy is
// moved aside under a name of its own (see moveAside), the new one renamed in
// place and the old one removed when possible, else at the next restart.
Done installProgramBytes(const std::string& target, std::string_view bytes);

// Renames `file` to a name of its own in the same folder, never replacing
// anything: "<file>.<16 hex digits>.old". Returns the new path. A running
// program can be renamed so on Windows, though not deleted.
Result<std::string> moveAside(const std::string& file);

// Has `path` (a file, or an empty folder) deleted at the next restart, for a
// file that cannot go now, such as the running program: Windows
// MoveFileExW(path, NULL, MOVEFILE_DELAY_UNTIL_REBOOT), in the order of the
// calls. The stand-in records it as a line of
// "Simulated Windows/pending-deletes.txt".
Done removeAtRestart(const std::string& path);

// Whether two paths name the same file: by file identity (volume serial number
// and file index on Windows, device and inode natively), so another spelling
// of the same file (letter case, a short 8.3 name, a \\?\ prefix) counts; a
// path that cannot be opened names no file.
bool samePath(const std::string& a, const std::string& b);

// "<file>.<16 hex digits>.old", a fresh random name each call.
std::string asideName(const std::string& file);

}  // namespace platform
