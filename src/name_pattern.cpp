#include "name_pattern.h"

#include "core/text.h"

namespace {

std::u32string upperRunes(std::string_view text) {
  std::u32string out;
  for (size_t at = 0; at < text.size();) {
    size_t length = 1;
    out.push_back(toUpperRune(decodeRune(text, at, length)));
    at += length;
  }
  return out;
}

}  // namespace

NamePattern::NamePattern(std::string_view pattern) : pattern_(upperRunes(pattern)) {}

bool NamePattern::matches(std::string_view name) const {
  const std::u32string text = upperRunes(name);
  // Greedy, going back only to the last star: linear for most patterns,
  // never exponential.
  size_t p = 0, t = 0;
  size_t starAt = std::u32string::npos, resumeAt = 0;
  while (t < text.size()) {
    if (p < pattern_.size() && (pattern_[p] == U'?' || pattern_[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern_.size() && pattern_[p] == U'*') {
      starAt = p++;
      resumeAt = t;
    } else if (starAt != std::u32string::npos) {
      p = starAt + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern_.size() && pattern_[p] == U'*') ++p;
  return p == pattern_.size();
}
