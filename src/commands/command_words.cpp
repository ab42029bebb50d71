#include "commands/command_words.h"

#include <algorithm>

#include "core/format.h"
#include "core/text.h"

namespace commands {

namespace {

bool among(const std::vector<std::string>& options, const std::string& option) {
  return std::find(options.begin(), options.end(), option) != options.end();
}

}  // namespace

Result<CommandWords> readCommandWords(const std::vector<std::string>& args,
                                      const WordRules& rules) {
  CommandWords words;
  for (size_t i = 0; i < args.size(); ++i) {
    OptionWord w{args[i], args[i], ""};
    std::optional<std::string> value;
    if (size_t eq = w.Name.find('='); rules.EqualsForm && eq != std::string::npos) {
      value = w.Name.substr(eq + 1);
      w.Name.resize(eq);
    }
    w.Option = toLower(w.Name);
    if (rules.EqualsForm && w.Option.starts_with("--")) w.Option.erase(0, 1);
    if (w.Name.empty() || w.Name[0] != '-') {
      if (!rules.TakesSubject || words.Subject) return fail(rules.Refuse(WordFault::Unexpected, w));
      words.Subject = args[i];
      continue;
    }
    // A flag takes no value, not even after "=".
    if (among(rules.Flags, w.Option) && !value) {
      if (!words.Flags.insert(w.Option).second) return fail(rules.Refuse(WordFault::GivenTwice, w));
      continue;
    }
    if (!among(rules.Valued, w.Option)) return fail(rules.Refuse(WordFault::Unknown, w));
    const bool twice = words.Values.contains(w.Option) && !among(rules.Repeatable, w.Option);
    if (twice && rules.TwiceBeforeValue) return fail(rules.Refuse(WordFault::GivenTwice, w));
    if (!value) {
      if (i + 1 >= args.size()) return fail(rules.Refuse(WordFault::NeedsValue, w));
      value = args[++i];
    }
    if (twice) return fail(rules.Refuse(WordFault::GivenTwice, w));
    if (rules.Take) {
      if (Done taken = rules.Take(w, *value); !taken) return fail(taken.error());
    }
    words.Values.insert_or_assign(w.Option, *value);
  }
  return words;
}

Result<CommandWords> readCommandWords(const std::vector<std::string>& args,
                                      const std::vector<std::string>& valued,
                                      const std::vector<std::string>& flags,
                                      std::string_view oneAtATime, std::string_view usage) {
  WordRules rules;
  rules.Valued = valued;
  rules.Flags = flags;
  rules.Refuse = [&](WordFault fault, const OptionWord& w) {
    switch (fault) {
      case WordFault::NeedsValue:
        return errorf("%s needs a value; %s", w.Word, usage);
      case WordFault::GivenTwice:
        return errorf("%s is given twice; %s", w.Option, usage);
      case WordFault::Unknown:
        return errorf("unknown option %s; %s", w.Word, usage);
      case WordFault::Unexpected:
        break;
    }
    return errorf("%s, not also \"%s\"; %s", oneAtATime, w.Word, usage);
  };
  return readCommandWords(args, rules);
}

}  // namespace commands
