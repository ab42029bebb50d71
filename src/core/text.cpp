#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

struct CaseMapping {
  char32_t from;
  char32_t to;
};
#include "core/casemap_table.inc"

template <size_t N>
char32_t mapRune(const CaseMapping (&table)[N], char32_t c) {
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const CaseMapping& m, char32_t v) { return m.from < v; });
  return (it != std::end(table) && it->from == c) ? it->to : c;
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

template <class Map>
std::string mapText(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // fast path for ASCII
      out += static_cast<char>(map(static_cast<unsigned char>(text[i])));
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t c = decodeRune(text, i, len);
    appendUtf8(out, map(c));
    i += len;
  }
  return out;
}

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

const char kHex[] = "0123456789abcdef";

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Unsigned magnitude in `base`, skipping single underscores when allowed.
Parsed<uint64_t> parseMagnitude(std::string_view s, int base, bool underscores) {
  Parsed<uint64_t> r;
  if (s.empty()) {
    r.error = NumError::Syntax;
    return r;
  }
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_' && underscores) continue;
    int d = digitValue(c);
    if (d >= base) {
      r.error = NumError::Syntax;
      return r;
    }
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      r.value = std::numeric_limits<uint64_t>::max();
      r.error = NumError::Range;
      return r;
    }
    n = n * base + d;
  }
  r.value = n;
  return r;
}

// Underscores only between digits or right after a base prefix.
bool underscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Parsed<int64_t> signedFrom(bool negative, Parsed<uint64_t> m) {
  Parsed<int64_t> r;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (m.error == NumError::Syntax) {
    r.error = NumError::Syntax;
    return r;
  }
  if (m.error == NumError::Range || (!negative && m.value >= kLimit) ||
      (negative && m.value > kLimit)) {
    r.value = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    r.error = NumError::Range;
    return r;
  }
  r.value = negative ? static_cast<int64_t>(0 - m.value) : static_cast<int64_t>(m.value);
  return r;
}

}  // namespace

char32_t decodeRune(std::string_view s, size_t pos, size_t& length, bool* valid) {
  auto bad = [&]() -> char32_t {
    length = 1;
    if (valid) *valid = false;
    return 0xFFFD;
  };
  unsigned char b0 = static_cast<unsigned char>(s[pos]);
  if (valid) *valid = true;
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  size_t need;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return bad();
  }
  if (pos + need >= s.size()) return bad();
  for (size_t k = 1; k <= need; ++k) {
    unsigned char b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return bad();
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad();
  length = need + 1;
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    bool valid = true;
    char32_t c = decodeRune(text, i, len, &valid);
    if (!valid) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else if (c >= 0x80 && c <= 0x9F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out.append(text.substr(i, len));
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// printf's %.1f rounds correctly on both platforms (glibc, and MinGW's own
// printf in C++); std::to_chars with a precision would link about 100 KB of
// tables into the program for the same digits.
std::string formatFixed1(double value) {
  const int n = std::snprintf(nullptr, 0, "%.1f", value);
  if (n < 0) return "";
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.1f", value);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string shortestText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The fewest significant digits that read back as the value, correctly
  // rounded by printf: "[-]d[.ddd]e[+-]XX".
  char sci[40];
  for (int precision = 0;; ++precision) {
    std::snprintf(sci, sizeof sci, "%.*e", precision, value);
    if (precision == 16 || std::strtod(sci, nullptr) == value) break;
  }
  const std::string_view text = sci;
  const bool negative = text.front() == '-';
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(sci + e + 1);
  // The same digits without an exponent.
  std::string plain = negative ? "-" : "";
  if (exponent >= 0) {
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      // A whole number is written with its exact digits, not zeros after
      // the shortest ones: as many characters either way.
      char exact[400];
      std::snprintf(exact, sizeof exact, "%.0f", value);
      plain = exact;
    } else {
      plain += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  } else {
    plain += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return plain.size() <= text.size() ? plain : std::string(text);
}

std::string formatGB(uint64_t bytes) {
  return formatFixed1(static_cast<double>(bytes) / 1073741824.0) + " GB";
}

Parsed<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return signedFrom(negative, parseMagnitude(s, 10, false));
}

Parsed<int64_t> parseInt64Prefixed(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return signedFrom(negative, {0, NumError::Syntax});
  int base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
      if (s.empty()) return {};  // plain "0"
    }
  }
  Parsed<uint64_t> m = parseMagnitude(s, base, true);
  if (m.error == NumError::None && !underscoresOK(text)) m.error = NumError::Syntax;
  return signedFrom(negative, m);
}

Parsed<uint64_t> parseUint64(std::string_view s) {
  return parseMagnitude(s, 10, false);
}

Parsed<double> parseDouble(std::string_view s) {
  Parsed<double> r;
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') {
    r.error = NumError::Syntax;
    return r;
  }
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v);
  if (res.ptr != body.data() + body.size()) {
    r.error = NumError::Syntax;
    return r;
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow gives infinity; underflow (a negative exponent, or a long run of
    // zeros after the point) gives zero like any tiny number.
    size_t e = body.find_first_of("eE");
    size_t firstSignificant = body.find_first_not_of('0');
    bool underflow = e != std::string_view::npos ? (e + 1 < body.size() && body[e + 1] == '-')
                                                 : (firstSignificant != std::string_view::npos &&
                                                    body[firstSignificant] == '.');
    if (underflow) {
      v = 0;
    } else {
      v = std::numeric_limits<double>::infinity();
      r.error = NumError::Range;
    }
  } else if (res.ec != std::errc()) {
    r.error = NumError::Syntax;
    return r;
  }
  r.value = negative ? -v : v;
  return r;
}

std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 0;
    bool valid = true;
    char32_t c = decodeRune(text, start, len, &valid);
    if (!valid || !isSpaceRune(c)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    size_t len = 0;
    bool valid = true;
    char32_t c = decodeRune(text, begin, len, &valid);
    if (!valid || begin + len != end || !isSpaceRune(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

char32_t toLowerRune(char32_t c) {
  return mapRune(kToLower, c);
}
char32_t toUpperRune(char32_t c) {
  return mapRune(kToUpper, c);
}
std::string toLower(std::string_view text) {
  return mapText(text, toLowerRune);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (static_cast<unsigned char>(a[i]) < 0x80 && static_cast<unsigned char>(b[j]) < 0x80) {
      if (asciiLower(a[i++]) != asciiLower(b[j++])) return false;
      continue;
    }
    size_t la = 0, lb = 0;
    char32_t ra = decodeRune(a, i, la), rb = decodeRune(b, j, lb);
    if (ra != rb && toLowerRune(ra) != toLowerRune(rb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}
std::string toUpper(std::string_view text) {
  return mapText(text, toUpperRune);
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = decodeRune(text, i, len);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

std::string fromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::vector<std::string> splitList(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  while (true) {
    const size_t end = text.find(separator);
    std::string_view piece = trimSpace(text.substr(0, end));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

std::string joinList(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}
