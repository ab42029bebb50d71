// The option parsers of install (-volume, -keep-hours, -keep-days over the
// given settings) and uninstall (-package), with the usage texts and messages
// administrators know from Go-style command-line tools.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "state.h"

// Parses `args` into `settings`. The defaults shown in the usage text are the
// values `settings` holds on entry. Whatever must reach standard error (a
// message line and the usage text) is appended to `diagnostics`; the returned
// error carries the message ("flag: help requested" for -h).
Done parseInstallOptions(const std::vector<std::string>& args, Settings& settings,
                         std::string& diagnostics);

std::string installUsage(const Settings& defaults);

// The error of -h or -help: a request for the usage text, not a failure.
bool isHelpRequest(const Error& err);

struct UninstallOptions {
  // Run by the Windows Installer package, which owns the program folder.
  bool Package = false;
  // The snapshots and their list stay, for the next install to take over.
  bool KeepSnapshots = false;
};

// The same for uninstall.
Done parseUninstallOptions(const std::vector<std::string>& args, UninstallOptions& options,
                           std::string& diagnostics);

std::string uninstallUsage();
