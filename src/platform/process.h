// Running an outside program with its combined output captured.
#pragma once

#include <chrono>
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
  // The code the program ended with by itself; none when it could not be
  // started, was stopped, or (natively) ended by a signal.
  std::optional<unsigned long> exitCode;
  std::string output;  // standard output and standard error together
};

// How long an outside tool may take before it is stopped: a tool stuck on a
// stopped or busy service must not hang a command.
inline constexpr std::chrono::milliseconds kToolTimeout = std::chrono::seconds(120);

// Runs `program` with `args` (each passed as exactly one argument) and empty
// standard input, reading its output while it runs. `program` is a path, or a
// bare name that is looked up the way systemTool() describes. It starts in the
// system folder (natively "/"), never in the caller's current folder. Once the
// program has ended, what it left in the pipe is taken and the call returns,
// even while a process it started still holds the pipe. A program still
// running after `timeout` is stopped, together with the processes it started
// where the platform allows, and the error is timeoutText(). On Windows the
// program and what it starts also end when this process is killed meanwhile.
ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = kToolTimeout);

// The error text of a program stopped after `waited`: it names the program
// and the time ("... did not end within 120 s and was stopped").
std::string timeoutText(const std::string& program, std::chrono::milliseconds waited);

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
