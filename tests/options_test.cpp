// The install and uninstall option parsers: forms accepted, values, and the
// exact texts.
#include "options.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace {

// What one parser call leaves behind. The error is flattened to its message, so a test can compare
// success and failure alike as text.
struct Parsed {
  Settings settings;
  std::string diagnostics;
  std::string error;  // "" when parsing succeeded
};

// Parsing works on a copy of `start`, so the settings passed in serve as the defaults and the
// caller's own stay unchanged. Without `start` the defaults of Settings apply, which the rows
// below expect to be C:\, 36 hours and 14 days.
Parsed parse(const std::vector<std::string>& args, Settings start = {}) {
  Parsed p{start, "", ""};
  if (auto r = parseInstallOptions(args, p.settings, p.diagnostics); !r) {
    p.error = r.error().message();
  }
  return p;
}

TEST(InstallOptions, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string volume;  // the drives, ";" between them
    // Numbers follow their prefix: a leading 0 means octal, so "010" is 8, "0x10" is 16, "-0b11"
    // is -3 and "0o17" is 15. Single underscores between digits are skipped.
    int64_t hours, days;
  } cases[] = {
      {{}, "C:\\", 36, 14},
      {{"-volume=D:\\"}, "D:\\", 36, 14},
      {{"--volume", "d:"}, "D:\\", 36, 14},
      {{"-volume", "e"}, "E:\\", 36, 14},
      // Repeated, and as the installer package passes a list, they add up.
      {{"-volume", "C:", "-VOLUME", "d:\\"}, "C:\\;D:\\", 36, 14},
      {{"-volume=C:;D:\\;", "-volume", "e:"}, "C:\\;D:\\;E:\\", 36, 14},
      {{"-volume", "\\\\?\\Volume{3F1C8D52-6A0E-4B7D-9E21-5C4A7B80D1E6}"},
       "\\\\?\\Volume{3f1c8d52-6a0e-4b7d-9e21-5c4a7b80d1e6}\\",
       36,
       14},
      {{"-keep-hours", "010"}, "C:\\", 8, 14},
      {{"-keep-hours=0x10", "--keep-days", "-0b11"}, "C:\\", 16, -3},
      {{"-keep-days", "1_000", "-keep-days", "0o17"}, "C:\\", 36, 15},  // last one wins
      {{"extra", "-volume", "D:\\"}, "C:\\", 36, 14},                   // stops at a non-option
      {{"--", "-volume", "D:\\"}, "C:\\", 36, 14},
      {{"-", "-volume", "D:\\"}, "C:\\", 36, 14},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.error, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.diagnostics, "");
    // Joined into one text, the drives are checked for number, order and spelling at once.
    std::vector<std::string> volumes;
    for (const ProtectedDrive& d : p.settings.Drives) volumes.push_back(d.Volume);
    EXPECT_EQ(joinList(volumes, ";"), c.volume);
    EXPECT_EQ(p.settings.KeepHours, c.hours);
    EXPECT_EQ(p.settings.KeepDays, c.days);
  }
}

// The message names the option with one dash however it was typed, so "--nope=1" gives "-nope",
// and a quoted value has its backslashes doubled. "08" fails because 8 is no octal digit, and
// 9223372036854775808 is one more than a signed 64-bit number holds. An option that needs a value
// takes the next argument even if that starts with a dash, as "-volume -keep-hours" shows.
TEST(InstallOptions, ErrorsCarryTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-keep-hours", "1__0"}, "invalid value \"1__0\" for flag -keep-hours: parse error"},
      {{"-keep-hours", "08"}, "invalid value \"08\" for flag -keep-hours: parse error"},
      {{"-keep-hours", "_1"}, "invalid value \"_1\" for flag -keep-hours: parse error"},
      {{"-keep-hours", ""}, "invalid value \"\" for flag -keep-hours: parse error"},
      {{"-keep-days", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -keep-days: value out of range"},
      {{"-keep-days"}, "flag needs an argument: -keep-days"},
      {{"---keep-days=1"}, "bad flag syntax: ---keep-days=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-volume", "-keep-hours"},
       "invalid value \"-keep-hours\" for flag -volume: \"-keep-hours\" is not a drive: give a "
       "letter like D:, or a volume like \\\\?\\Volume{...}\\"},
      {{"-volume", "D:\\x"},
       "invalid value \"D:\\\\x\" for flag -volume: \"D:\\\\x\" is not a drive: give a letter "
       "like D:, or a volume like \\\\?\\Volume{...}\\"},
      {{"-volume", ";"}, "invalid value \";\" for flag -volume: no drive given"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.error, c.message);
    EXPECT_EQ(p.diagnostics, c.message + "\n" + installUsage(Settings{}));
  }
}

TEST(InstallOptions, HelpShowsUsageWithCurrentDefaults) {
  // Two drives, 12 hours and 0 days. The 5 kept with the first drive must leave no trace in the
  // usage, whose default lists only the volumes.
  Settings stored{{{"D:\\", "", 5}, {"E:\\", "", 0}}, 12, 0};
  // Help ends parsing at once: the unknown "-x" after it is not reported.
  for (std::string h : {"-h", "--help", "-help"}) {
    Parsed p = parse({h, "-x"}, stored);
    EXPECT_EQ(p.error, "flag: help requested");
    // A zero default is not shown.
    EXPECT_EQ(p.diagnostics,
              "Usage of install:\n"
              "  -keep-days int\n    \tthen one a day for this many days\n"
              "  -keep-hours int\n    \tkeep every snapshot this many hours (default 12)\n"
              "  -volume string\n    \tdrive to protect, like C:\\ (repeat it, or give a list like "
              "C:;D:, to protect several) (default \"D:\\\\;E:\\\\\")\n");
  }
  // The largest number fits: signed 64-bit.
  EXPECT_EQ(parse({"-keep-days", "-9223372036854775808"}).settings.KeepDays, INT64_MIN);
}

// A bare "-package" means true, and only "=" can give it another value. Parsing stops at the first
// argument that is no option, so "extra" in front hides a later "-package".
TEST(UninstallOptions, PackageIsABoolFlag) {
  struct Case {
    std::vector<std::string> args;
    bool package;
    std::string error;
  } cases[] = {
      {{}, false, ""},
      {{"-package"}, true, ""},
      {{"--package"}, true, ""},
      {{"-package=false"}, false, ""},
      {{"-package=T", "extra"}, true, ""},
      {{"-package", "false"}, true, ""},  // a bool takes no value from the next argument
      {{"extra", "-package"}, false, ""},
      {{"-package=no"}, false, "invalid boolean value \"no\" for -package: parse error"},
      {{"-volume", "C:\\"}, false, "flag provided but not defined: -volume"},
  };
  for (const auto& c : cases) {
    UninstallOptions options;
    std::string diagnostics;
    Done r = parseUninstallOptions(c.args, options, diagnostics);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(diagnostics, c.error.empty() ? "" : c.error + "\n" + uninstallUsage());
    // After an error only the texts count; the `package` value in those rows is a filler.
    if (c.error.empty()) {
      EXPECT_EQ(options.Package, c.package);
    }
  }
  // Options that take no value show no type after their name, unlike "-keep-days int" in the
  // install usage.
  EXPECT_EQ(uninstallUsage(),
            "Usage of uninstall:\n"
            "  -keep-snapshots\n    \tremove the program and its task but leave its snapshots and "
            "their list, for the next install to take over (going back to an earlier version "
            "without losing any)\n"
            "  -package\n    \tfor the Windows Installer package: leave the program folder to "
            "it, and fail only when the task cannot be removed\n");
}

}  // namespace
