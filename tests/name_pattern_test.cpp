// The names `find` looks for: `*` and `?`, case ignored as Windows ignores it.
#include "name_pattern.h"

#include <gtest/gtest.h>

namespace {

TEST(NamePattern, StarsQuestionMarksAndCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"report.docx", "Report.DOCX", true},
      {"report.docx", "report.doc", false},
      {"*.docx", "q1 report.docx", true},
      {"*.docx", "report.docx.locked", false},
      {"*", "anything at all", true},
      {"*report*", "Annual REPORT 2024.xlsx", true},
      {"report?.txt", "report1.txt", true},
      {"report?.txt", "report.txt", false},
      {"report?.txt", "report12.txt", false},
      {"?", "ü", true},  // one character, not one byte
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*b", "abab", true},
      {"*a", "bbb", false},
      {"ärger*", "ÄRGER.txt", true},
      {"Σ*", "σίγμα", true},
      {"straße", "STRASSE", false},  // simple mapping only, as Windows compares
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamePattern(c.pattern).matches(c.name), c.want) << c.pattern << " " << c.name;
  }
}

}  // namespace
