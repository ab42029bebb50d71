// The words after a command: one thing it acts on (a path, a pattern),
// options that take a value, and options that stand alone. Options are read
// without regard to case, as every command reads them, and one given twice
// is refused rather than one of the two silently winning.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace commands {

struct CommandWords {
  std::optional<std::string> Subject;         // the one word that is no option
  std::map<std::string, std::string> Values;  // by the option in lower case
  std::set<std::string> Flags;                // in lower case

  std::optional<std::string> value(const std::string& option) const {
    auto it = Values.find(option);
    return it == Values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool flag(const std::string& option) const { return Flags.contains(option); }
};

// Reads `args` by the options each kind takes ("-from"); `oneAtATime` says
// what a second subject is refused as ("one folder at a time"), and every
// message ends with `usage`. A missing subject is the caller's to refuse.
Result<CommandWords> readCommandWords(const std::vector<std::string>& args,
                                      const std::vector<std::string>& valued,
                                      const std::vector<std::string>& flags,
                                      std::string_view oneAtATime, std::string_view usage);

}  // namespace commands
