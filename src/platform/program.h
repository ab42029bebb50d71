// The program's own command line and its installed copy.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

// The process arguments as UTF-8 (on Windows read from the wide command line,
// so letters outside the ANSI code page survive).
std::vector<std::string> programArgs(int argc, char** argv);

// The file name of the installed copy: "sorvane-snapshots.exe" on Windows.
std::string installedProgramName();

// Puts a copy of `source` at `target` (executable), replacing an older copy
// even while that one is running: the new bytes go to a temporary file first,
// the old copy is moved aside, the new one renamed in place and the old one
// removed when possible.
Done installProgram(const std::string& source, const std::string& target);

// Whether two paths name the same file, by the platform's rules for letter case.
bool samePath(const std::string& a, const std::string& b);

}  // namespace platform
