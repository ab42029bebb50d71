// settings.txt and drives.txt: the protected drives and the retention limits,
// written by install from its options over the stored values (an administrator
// may edit them by hand and run install again); read by every command that
// acts. settings.txt keeps the form 0.1.1 reads: the first drive, its storage
// maximum and the limits; drives.txt the whole list. Keys this version does not
// know stay in either file when it is rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "state/drive_list.h"

struct Settings {
  std::vector<ProtectedDrive> Drives{{"C:\\", ""}};
  int64_t KeepHours = 36;
  int64_t KeepDays = 14;

  Done validate() const;
};

// "D:" of "D:\", or a volume GUID path as it stands: how messages name a drive.
std::string driveName(const std::string& volume);
// "drive D: " or "drive \\?\Volume{GUID}\: ": what starts a message about
// one drive of several.
std::string aboutDrive(const std::string& volume);
// A drive as the -volume option and settings.txt may give it ("d", "D:",
// "d:\" or a volume GUID path, with or without its last backslash) in its
// stored form: "D:\" or "\\?\Volume{GUID}\". Empty when it is neither.
std::string normalVolume(const std::string& text);

// The settings in force; with an error, the values read before the failure.
// `reconciled` gets what loading did where settings.txt named another first
// drive than drives.txt (an older version or a hand edit changed it), and
// stays empty when the two agreed: install and the hourly run say it and store
// the result.
WithError<Settings> loadSettings(std::string* reconciled = nullptr);
Done saveSettings(const Settings& settings);
