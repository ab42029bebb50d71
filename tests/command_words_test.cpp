// The words after a command, read the one way every command that takes a
// subject reads them.
#include "commands/command_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using commands::readCommandWords;

TEST(CommandWords, OptionsInAnyCaseAndInAnyOrder) {
  // Options match in any case but are looked up by the spelling in the lists: "-TO" is found as
  // "-to". A valued option takes the next word even when that begins with a dash, so "-x" is no
  // unknown option here.
  auto words = readCommandWords({"-TO", "now", "C:\\Docs", "-Json", "-from", "-x"},
                                {"-from", "-to"}, {"-all", "-json"}, "one folder at a time", "U");
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(words->Subject, "C:\\Docs");
  EXPECT_EQ(words->value("-to"), "now");
  EXPECT_EQ(words->value("-from"), "-x");  // a value is taken as it stands
  EXPECT_TRUE(words->flag("-json"));
  EXPECT_FALSE(words->flag("-all"));
  // No words at all is a success without a subject, so a command that needs one must check for it
  // itself.
  auto none = readCommandWords({}, {"-from"}, {}, "one", "U");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Subject);
}

TEST(CommandWords, WhatIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The text passed last follows each message after a semicolon. A repeated option is named in its
  // listed spelling, "-from" for a typed "-FROM", while an unknown option is shown as typed.
  const std::vector<Case> cases = {
      {{"a", "-from"}, "-from needs a value; U"},
      {{"-From", "1", "a", "-FROM", "2"}, "-from is given twice; U"},
      {{"-all", "a", "-ALL"}, "-all is given twice; U"},
      {{"a", "-Since"}, "unknown option -Since; U"},
      {{"a", "b"}, "one folder at a time, not also \"b\"; U"},
  };
  for (const Case& c : cases) {
    auto words = readCommandWords(c.args, {"-from"}, {"-all"}, "one folder at a time", "U");
    ASSERT_FALSE(words) << c.message;
    EXPECT_EQ(words.error().message(), c.message);
  }
}

// The form list and check read: "-name=value" and "--name", an option that
// may be given again, and each value taken in order, so that a bad value is
// told before a fault further on.
TEST(CommandWords, EqualsFormRepeatedOptionsAndValuesInOrder) {
  std::vector<std::string> taken;
  commands::WordRules rules;
  rules.Valued = {"-volume", "-hours"};
  rules.Repeatable = {"-volume"};
  // Without a subject, a bare word is a fault: "C:" after "-volume=C:" is refused below as
  // unexpected.
  rules.TakesSubject = false;
  rules.EqualsForm = true;
  // The fault's number indexes the names, so their order must follow the order of the WordFault
  // values; a new or moved value needs the same change here.
  rules.Refuse = [](commands::WordFault fault, const commands::OptionWord& w) {
    const char* names[] = {"needs a value", "twice", "unknown", "unexpected"};
    return Error(w.Name + ": " + names[static_cast<int>(fault)]);
  };
  // Name is the word as typed and Option the listed spelling, which is why the values collected
  // below begin with "-volume" although "--Volume" was given. An error returned here ends the
  // reading and becomes its result.
  rules.Take = [&](const commands::OptionWord& w, const std::string& value) -> Done {
    if (value == "bad") return fail(Error(w.Name + ": bad"));
    taken.push_back(w.Option + "=" + value);
    return {};
  };
  // An equals sign with nothing after it gives an empty value, which is accepted, whereas a
  // missing next word is a fault.
  auto words = readCommandWords({"--Volume=C:", "-volume", "D:", "-Hours="}, rules);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(taken, (std::vector<std::string>{"-volume=C:", "-volume=D:", "-hours="}));
  // For a repeated option value() gives the last one; the earlier ones are seen only by Take.
  EXPECT_EQ(words->value("-volume"), "D:");

  struct Case {
    std::vector<std::string> args;
    bool twiceBeforeValue;
    std::string message;
  };
  // The first case has two faults, and the bad value wins because it comes first. The second and
  // third have the same words, with "-HOURS" both repeated and lacking a value: TwiceBeforeValue
  // decides which of the two is told.
  const std::vector<Case> cases = {
      {{"-hours=bad", "-x"}, false, "-hours: bad"},
      {{"-hours", "1", "-HOURS"}, false, "-HOURS: needs a value"},
      {{"-hours", "1", "-HOURS"}, true, "-HOURS: twice"},
      {{"-volume=C:", "C:"}, false, "C:: unexpected"},
      {{"--x=1"}, false, "--x: unknown"},
  };
  for (const Case& c : cases) {
    rules.TwiceBeforeValue = c.twiceBeforeValue;
    auto refused = readCommandWords(c.args, rules);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

}  // namespace
