// Text helpers shared by every area. Text is UTF-8 inside the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Go-style %q: double quotes, \" and \\, \a \b \f \n \r \t \v, other C0
// controls, DEL and invalid UTF-8 bytes as \xhh, C1 controls as \u00hh;
// everything else unchanged.
std::string quote(std::string_view text);

// A double with exactly one decimal, correctly rounded (ties to even on the
// exact binary value), independent of the C runtime's printf.
std::string formatFixed1(double value);
// The shortest text that reads back as `value`, plain or with an exponent,
// whichever is shorter (plain on a tie), as std::to_chars writes it.
std::string shortestText(double value);

// Bytes as gigabytes of 2^30 with one decimal and " GB": 1.5 GB.
std::string formatGB(uint64_t bytes);

enum class NumError { None, Syntax, Range };

template <class T>
struct Parsed {
  T value{};  // on Range: the nearest value the type can hold
  NumError error = NumError::None;
  bool ok() const { return error == NumError::None; }
};

// Signed 64-bit, optional + or -, then decimal digits; nothing else.
Parsed<int64_t> parseInt64(std::string_view text);
// Signed 64-bit with the base taken from a prefix (0x, 0b, 0o or a leading 0,
// else decimal), optional sign, single underscores between digits and after a
// prefix: the syntax of the install options.
Parsed<int64_t> parseInt64Prefixed(std::string_view text);
// Unsigned 64-bit, decimal digits only (no sign, no blanks).
Parsed<uint64_t> parseUint64(std::string_view text);
// A decimal floating-point number with optional sign; Range gives +-infinity.
Parsed<double> parseDouble(std::string_view text);

// Removes leading and trailing white space (ASCII and the other Unicode
// white-space characters).
std::string_view trimSpace(std::string_view text);
// The pieces of `text` between `separator`s, each trimmed; empty ones left out.
std::vector<std::string> splitList(std::string_view text, char separator);
std::string joinList(const std::vector<std::string>& pieces, std::string_view separator);

// Unicode simple case mapping, the same on every build. Invalid UTF-8 bytes
// become U+FFFD.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
char32_t toLowerRune(char32_t c);
// toLower(a) == toLower(b), without building either text.
bool equalFold(std::string_view a, std::string_view b);
char32_t toUpperRune(char32_t c);

// UTF-8 <-> UTF-16 with U+FFFD for invalid input.
std::u16string toUtf16(std::string_view text);
std::string fromUtf16(std::u16string_view text);

// Decodes one UTF-8 sequence at text[pos]; sets `length` (at least 1) and
// returns U+FFFD with length 1 for an invalid byte.
char32_t decodeRune(std::string_view text, size_t pos, size_t& length, bool* valid = nullptr);
void appendUtf8(std::string& out, char32_t c);
