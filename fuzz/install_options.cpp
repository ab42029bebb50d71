// The install and uninstall option parsers with any arguments (the input cut
// at NUL bytes): never crash; an accepted install list leaves settings that
// parse again the same.
#include "core/text.h"
#include "fuzz_support.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = fuzzing::splitAtNul(fuzzing::text(data, size));
  if (size == 0) args.clear();
  UninstallOptions uninstall;
  std::string uninstallDiagnostics;
  Done uninstallParsed = parseUninstallOptions(args, uninstall, uninstallDiagnostics);
  FUZZ_CHECK(uninstallParsed || !uninstallParsed.error().message().empty());
  Settings settings;
  std::string diagnostics;
  Done parsed = parseInstallOptions(args, settings, diagnostics);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  std::vector<std::string> volumes;
  for (const ProtectedDrive& d : settings.Drives) volumes.push_back(d.Volume);
  Settings again;
  std::string more;
  FUZZ_CHECK(parseInstallOptions(
      {"-volume", joinList(volumes, ";"), "-keep-hours", std::to_string(settings.KeepHours),
       "-keep-days", std::to_string(settings.KeepDays)},
      again, more));
  FUZZ_CHECK(again.Drives.size() == settings.Drives.size());
  for (size_t i = 0; i < again.Drives.size(); ++i) {
    FUZZ_CHECK(again.Drives[i].Volume == settings.Drives[i].Volume);
  }
  FUZZ_CHECK(again.KeepHours == settings.KeepHours && again.KeepDays == settings.KeepDays);
  return 0;
}
