#include "commands/command_words.h"

#include <algorithm>

#include "core/format.h"
#include "core/text.h"

namespace commands {

Result<CommandWords> readCommandWords(const std::vector<std::string>& args,
                                      const std::vector<std::string>& valued,
                                      const std::vector<std::string>& flags,
                                      std::string_view oneAtATime, std::string_view usage) {
  auto among = [](const std::vector<std::string>& options, const std::string& word) {
    return std::find(options.begin(), options.end(), word) != options.end();
  };
  CommandWords words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string word = toLower(args[i]);
    if (among(valued, word)) {
      if (i + 1 >= args.size()) return fail(errorf("%s needs a value; %s", args[i], usage));
      if (!words.Values.emplace(word, args[i + 1]).second) {
        return fail(errorf("%s is given twice; %s", word, usage));
      }
      ++i;
    } else if (among(flags, word)) {
      if (!words.Flags.insert(word).second) {
        return fail(errorf("%s is given twice; %s", word, usage));
      }
    } else if (!args[i].empty() && args[i][0] == '-') {
      return fail(errorf("unknown option %s; %s", args[i], usage));
    } else if (!words.Subject) {
      words.Subject = args[i];
    } else {
      return fail(errorf("%s, not also \"%s\"; %s", oneAtATime, args[i], usage));
    }
  }
  return words;
}

}  // namespace commands
