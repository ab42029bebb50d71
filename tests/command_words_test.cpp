// The words after a command, read the one way every command that takes a
// subject reads them.
#include "commands/command_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using commands::readCommandWords;

TEST(CommandWords, OptionsInAnyCaseAndInAnyOrder) {
  auto words = readCommandWords({"-TO", "now", "C:\\Docs", "-Json", "-from", "-x"},
                                {"-from", "-to"}, {"-all", "-json"}, "one folder at a time", "U");
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(words->Subject, "C:\\Docs");
  EXPECT_EQ(words->value("-to"), "now");
  EXPECT_EQ(words->value("-from"), "-x");  // a value is taken as it stands
  EXPECT_TRUE(words->flag("-json"));
  EXPECT_FALSE(words->flag("-all"));
  auto none = readCommandWords({}, {"-from"}, {}, "one", "U");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Subject);
}

TEST(CommandWords, WhatIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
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

}  // namespace
