// settings.txt: the protected drive and the retention limits, written by
// install from its options over the stored values (an administrator may edit
// it by hand and run install again); read by every command that acts.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

struct Settings {
  std::string Volume = "C:\\";
  int64_t KeepHours = 36;
  int64_t KeepDays = 14;
  uint64_t MaxSpace = 0;

  Done validate() const;
};

// The settings in force; with an error, the values read before the failure.
WithError<Settings> loadSettings();
Done saveSettings(const Settings& settings);
