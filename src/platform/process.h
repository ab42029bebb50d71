// Running an outside program with its combined output captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

struct ProcessOutcome {
  // None when the program ran and exited with code 0. Otherwise "exit status N"
  // ("exit status 0x..." from 65536 on), or the launcher's message when the
  // program could not be started.
  std::optional<Error> error;
  std::string output;  // standard output and standard error together
};

// Runs `program` with `args` (each passed as exactly one argument) and empty
// standard input, and waits for it. `program` is a path, or a bare name that is
// looked up the way systemTool() describes.
ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args);

// Where a Windows system tool such as "schtasks.exe" is run from: the system
// directory by full path on Windows (never the program's or current folder);
// the bare name, found on PATH, elsewhere. A text that is already a path comes
// back unchanged.
std::string systemTool(const std::string& name);

// The text of the "exit status" message for an exit code.
std::string exitStatusText(unsigned long code);

// Windows command-line quoting of one argument (the rules CommandLineToArgvW
// undoes). Pure, so both builds test it.
std::string quoteWindowsArg(const std::string& arg);

}  // namespace platform
