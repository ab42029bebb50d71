// A name pattern as `find` takes it: `*` stands for any run of characters
// (none too), `?` for exactly one; everything else is compared as Windows
// compares names, ignoring case by the simple upper-case mapping, the same
// on every build. A pure function with no file access.
#pragma once

#include <string>
#include <string_view>

class NamePattern {
 public:
  explicit NamePattern(std::string_view pattern);
  // Whether the whole of `name` (one name, not a path) matches.
  bool matches(std::string_view name) const;

 private:
  std::u32string pattern_;  // in upper case
};
