// settings.txt: the protected drives and the retention limits, written by
// install from its options over the stored values (an administrator may edit
// it by hand and run install again); read by every command that acts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

// A drive is known by its volume: the letter it had at install is only its
// name in reports, since a letter can move to another disk.
struct ProtectedDrive {
  // "D:\"; for a volume that has no letter, its volume GUID path.
  std::string Volume;
  // "\\?\Volume{GUID}\"; empty until install or a run has learnt it (a file
  // written before drives were known by their volume has none).
  std::string VolumeID;
  // The shadow storage maximum install set on the drive (0: none yet).
  uint64_t MaxSpace = 0;
};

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
WithError<Settings> loadSettings();
Done saveSettings(const Settings& settings);
