// The words after a command: one thing it acts on (a path, a pattern),
// options that take a value, and options that stand alone. Options are read
// without regard to case, as every command reads them, and one given twice
// is refused rather than one of the two silently winning.
#pragma once

#include <functional>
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

// An option as it stands among the words: the word whole ("-Volume=D:"), its
// name as written ("-Volume") and the option that names, in lower case
// ("-volume"). A word that is no option has the word as its name.
struct OptionWord {
  std::string Word;
  std::string Name;
  std::string Option;
};

// Why words are refused; each command says it in its own words.
enum class WordFault {
  NeedsValue,  // an option that takes a value is the last word
  GivenTwice,
  Unknown,     // an option the command does not take
  Unexpected,  // a word that is no option, beyond the subject the command takes
};

// How one command reads its words.
struct WordRules {
  std::vector<std::string> Valued;      // options that take a value ("-from")
  std::vector<std::string> Flags;       // options that stand alone ("-json")
  std::vector<std::string> Repeatable;  // of Valued, those that may be given again
  bool TakesSubject = true;
  // "-name=value" too, and "--name" for "-name", as list and check have
  // always read their options.
  bool EqualsForm = false;
  // An option given again is refused before its value is looked for, as
  // check has always done; otherwise a missing value is told first.
  bool TwiceBeforeValue = false;
  std::function<Error(WordFault, const OptionWord&)> Refuse;
  // Each value as it is read, in the order given: the command takes it, or
  // its error ends the reading. Values keeps a repeated option's last value.
  std::function<Done(const OptionWord&, const std::string& value)> Take;
};

Result<CommandWords> readCommandWords(const std::vector<std::string>& args, const WordRules& rules);

// Reads `args` by the options each kind takes ("-from"); `oneAtATime` says
// what a second subject is refused as ("one folder at a time"), and every
// message ends with `usage`. A missing subject is the caller's to refuse.
Result<CommandWords> readCommandWords(const std::vector<std::string>& args,
                                      const std::vector<std::string>& valued,
                                      const std::vector<std::string>& flags,
                                      std::string_view oneAtATime, std::string_view usage);

}  // namespace commands
