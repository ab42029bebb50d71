#include "package.h"

#include <optional>
#include <string>

#include "core/format.h"
#include "installed.h"
#include "platform/fs.h"
#include "platform/installer.h"
#include "platform/program.h"
#include "state.h"

namespace {

// The product code of the installed package, if there is one: Windows
// Installer's own record, not a trace the program left itself.
Result<std::optional<std::string>> installedPackage() {
  auto products = platform::relatedProducts(std::string(PackageUpgradeCode));
  if (!products) {
    return fail(errorf("ask Windows Installer whether the %s package is installed: %w", ProductName,
                       products.error()));
  }
  if (products->empty()) return std::optional<std::string>();
  return std::optional<std::string>(products->front());
}

std::string packageText(const std::string& productCode) {
  return format("the Windows Installer package of %s (product code %s) is installed", ProductName,
                productCode);
}

}  // namespace

Done refuseInstallBesidePackage(const platform::RunningProgram& self) {
  auto dir = programDir();
  if (!dir) return fail(dir.error());
  std::string installed =
      joinPath(*dir, platform::installedProgramName(), platform::pathSeparator());
  if (self.isAt(installed)) return {};
  auto package = installedPackage();
  if (!package) return fail(package.error());
  if (!*package) return {};
  return fail(
      errorf("%s and owns %s: to change the settings, run \"%s\" install with your "
             "options, or repair the package with new properties; to upgrade, install the "
             "newer package",
             packageText(**package), installed, installed));
}

Done refuseUninstallBesidePackage() {
  auto package = installedPackage();
  if (!package) return fail(package.error());
  if (!*package) return {};
  return fail(
      errorf("%s: remove it in Apps & features (Programs and Features), or with msiexec "
             "/x %s",
             packageText(**package), **package));
}
