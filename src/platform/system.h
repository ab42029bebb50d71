// Process-level facilities: environment, elevation, console, message box,
// executable path and the command lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace platform {

std::optional<std::string> getEnv(const std::string& name);

// Windows: DLLs that are later loaded by name (by COM, WMI and the shell as
// well) come from System32 only, never from the program's folder, through
// SetDefaultDllDirectories where the system has it (Windows 7 only with
// KB2533623). True when that took effect. Elsewhere: nothing to do, false.
bool restrictDllSearch();

// Windows: the process token is elevated. Elsewhere: effective uid 0.
bool isElevated();

// Writes UTF-8 text to standard output / error: through WriteConsoleW when the
// stream is a Windows console, as bytes otherwise. Failures are ignored.
void writeOut(std::string_view text);
void writeErr(std::string_view text);
// Standard output is a console (a terminal elsewhere), where a line may be
// rewritten in place; not when it is a file or a pipe.
bool outputIsConsole();

// Lets go of a console that only this process uses (Windows); no-op elsewhere.
void detachConsole();

// Windows: MessageBoxW(nullptr, text, caption, style), with a null text or
// caption when it holds a NUL. Elsewhere: the caption, "icon: warning" when the
// style has MB_ICONWARNING (0x30) or else "icon: information", a blank line and
// the text, on standard output.
void messageBox(const std::string& text, const std::string& caption, unsigned style);

Result<std::string> executablePath();

// An exclusive lock on a file, held until destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};
// Waits up to `timeoutSeconds` for the lock; nullptr result with no error
// means the wait timed out.
Result<std::unique_ptr<FileLock>> lockFile(const std::string& path, int timeoutSeconds);

// The lock that lets one command at a time change the machine, held until
// destroyed, taken on `path`, a file in the verified data directory, such that
// a standard user can neither take it nor hold it: protectPath(PrivateFile)
// first, then on Windows the file opened without sharing and not through a
// link (created owned by Administrators, for SYSTEM and Administrators only),
// elsewhere flock on it as a 0600 file of root's. A holder that ends lets go
// with its handle. Waits up to `timeoutSeconds`; nullptr with no error means
// the wait timed out.
Result<std::unique_ptr<FileLock>> commandLock(const std::string& path, int timeoutSeconds);

}  // namespace platform
