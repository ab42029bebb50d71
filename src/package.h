// The program's Windows Installer package (packaging/sorvane-snapshots.wxs)
// as the program sees it: the upgrade code that names it, and the refusals of
// commands run by hand on a machine where it is installed, which would
// otherwise change its files and task behind its back.
#pragma once

#include <string_view>

#include "core/error.h"
#include "platform/program.h"

// Kept here only and never changed: every version's package carries it, so
// that Windows Installer knows each one as an upgrade of the others.
// scripts/package reads it from this line.
inline constexpr std::string_view PackageUpgradeCode = "{BD47FFA7-C0E8-4F51-A178-B92ACB04E4CC}";

// install from a copy other than the installed one (`self` is the running
// program) would replace the package's program: refused while the package is
// installed, naming what to do instead. The package's own install runs the
// installed copy.
Done refuseInstallBesidePackage(const platform::RunningProgram& self);

// uninstall by hand would remove the package's program and task: refused
// while the package is installed. The package's removal passes -package and
// is not asked.
Done refuseUninstallBesidePackage();
