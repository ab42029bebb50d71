// The shared core: errors, formatting, text helpers and time values.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "local_zone.h"
#include "platform/fs.h"
#include "test_support.h"

namespace {

// These are the ends of the ranges, and also the values expected when a number or a time
// difference does not fit.
constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();

// The fields are a clock reading at the given offset in seconds, UTC by default: 14:05:09 with
// 3600 is the instant 13:05:09 UTC. The result is dereferenced unchecked, so pass only dates that
// exist.
Time utc(int64_t y, int mo, int d, int h, int mi, int s, int32_t offset = 0) {
  CivilTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s;
  return *Time::fromCivil(c, offset);
}

// ---- errors -------------------------------------------------------------

TEST(Error, WrapKeepsInnerAndNotExistCause) {
  Error root("open C:\\x: The system cannot find the file specified.", Error::Cause::NotExist);
  Error mid = errorf("read settings: %w", root);
  Error top = errorf("install: %w", mid);
  EXPECT_EQ(top.message(),
            "install: read settings: open C:\\x: The system cannot find the file specified.");
  ASSERT_NE(top.inner(), nullptr);
  EXPECT_EQ(top.inner()->message(), mid.message());
  ASSERT_NE(top.inner()->inner(), nullptr);
  EXPECT_EQ(top.inner()->inner()->message(), root.message());
  // Only the root was given the cause, so the check has to follow the inner errors through both
  // wrappers.
  EXPECT_TRUE(isNotExist(top));
  EXPECT_FALSE(isNotExist(Error("other")));
}

TEST(Error, PercentVKeepsTextOnly) {
  Error root("gone", Error::Cause::NotExist);
  // With %v the message reads the same as with %w, but there is no inner error and the cause is
  // lost. Callers that test for a missing file depend on %w at every level.
  Error e = errorf("step: %v", root);
  EXPECT_EQ(e.message(), "step: gone");
  EXPECT_EQ(e.inner(), nullptr);
  EXPECT_FALSE(isNotExist(e));
}

TEST(Error, FirstWrappedErrorIsInner) {
  Error a("a"), b("b");
  // The inner error is the first one given with %w, here b. The a before it is text only, and so
  // is the a of the second %w.
  Error e = errorf("%v then %w then %w", a, b, a);
  EXPECT_EQ(e.message(), "a then b then a");
  ASSERT_NE(e.inner(), nullptr);
  EXPECT_EQ(e.inner()->message(), "b");
}

TEST(Error, ComCodesReachableThroughTheChain) {
  Error root("Ausnahmefehler (Objekt nicht gefunden)", ComCode{0x80020009, 0x80041002});
  Error top = errorf("delete x: %w", errorf("Get x: %w", root));
  // The codes sit two wrappers down; findCode gives both from there, and hasCode matches either
  // one.
  ASSERT_TRUE(findCode(top).has_value());
  EXPECT_EQ(findCode(top)->HResult, 0x80020009u);
  EXPECT_EQ(findCode(top)->Scode, 0x80041002u);
  EXPECT_TRUE(hasCode(top, 0x80041002));  // as scode
  EXPECT_TRUE(hasCode(top, 0x80020009));  // as HRESULT
  EXPECT_FALSE(hasCode(top, 0x80041001));
  EXPECT_EQ(top.comCode(), nullptr);  // the wrapper carries none itself
  // "%v" keeps the text only, and with it no code.
  EXPECT_FALSE(findCode(errorf("x: %v", root)).has_value());
  EXPECT_FALSE(hasCode(errorf("x: %v", root), 0x80041002));
  EXPECT_FALSE(findCode(Error("plain")).has_value());
  // A zero scode means "none": asking for code 0 never matches.
  EXPECT_FALSE(hasCode(Error("hr only", ComCode{0x80041002, 0}), 0));
}

TEST(Error, MissingFileFromThePlatformIsNotExist) {
  std::string dir = testsupport::makeTempDir();
  // The directory has just been made and nothing is written to it, so reading this path has to
  // fail for want of the file.
  std::string path = dir + (platform::pathSeparator() == '\\' ? "\\" : "/") + "missing.txt";
  auto read = platform::readFile(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(isNotExist(errorf("load: %w", read.error())));
  EXPECT_FALSE(isNotExist(errorf("load: %v", read.error())));
}

// ---- formatting ---------------------------------------------------------

TEST(Format, Placeholders) {
  Error err("boom");
  EXPECT_EQ(format("%s=%d", "a", 42), "a=42");
  // Signed and unsigned 64-bit values both go through %d with their full range; the second would
  // read -1 if it were taken as signed.
  EXPECT_EQ(format("%d %d", int64_t{-7}, kMaxU), "-7 18446744073709551615");
  // 12.25 is exact in binary, a true tie, and goes to the even digit 2. The doubled percent sign
  // prints one.
  EXPECT_EQ(format("%.1f%%", 12.25), "12.2%");
  EXPECT_EQ(format("%q", "a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(format("%v / %w", err, err), "boom / boom");
  // A placeholder without an argument leaves a visible marker in the text instead of failing, and
  // a percent sign at the very end stands for itself.
  EXPECT_EQ(format("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(format("100%"), "100%");
}

// ---- text ---------------------------------------------------------------

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xc2\x85\xc2\x9f", R"("\u0085\u009f")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},        // cut-off sequence: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"C:\\Temp\\é 😀", R"("C:\\Temp\\é 😀")"},
      {"\xc2\xa0\xe2\x80\xa8", "\"\xc2\xa0\xe2\x80\xa8\""},  // printed as they are
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(FormatFixed1, CorrectlyRounded) {
  // The exact binary value is rounded, and only true ties go to the even digit: 0.25 gives 0.2.
  // 0.35 is stored slightly below its decimal value and gives 0.3, 3.35 slightly above and gives
  // 3.4. Multiplying by ten first would turn 0.35 into an exact 3.5 and round it up.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0.0"},
      {0.05, "0.1"},
      {0.04, "0.0"},
      {0.25, "0.2"},
      {0.35, "0.3"},
      {3.25, "3.2"},
      {3.35, "3.4"},
      {2.5, "2.5"},
      {9.96, "10.0"},
      {-1.25, "-1.2"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFixed1(c.in), c.want) << c.in;
}

// The program writes these with printf (std::to_chars would link its large
// tables): the same text as std::to_chars, which the tests may use.
TEST(ShortestText, AsToChars) {
  // Without a format argument std::to_chars writes the shortest text that reads back as the same
  // double. That is at most 24 characters, so the buffer suffices and the error code needs no
  // check.
  auto toChars = [](double v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  std::vector<double> values{0.0,
                             -0.0,
                             1.0,
                             -1.5,
                             0.1,
                             1.5,
                             100000.0,
                             1e21,
                             1e22,
                             123456789012345680000.0,
                             1e-7,
                             0.0001,
                             5e-324,
                             1.7976931348623157e308,
                             2.5e-5,
                             12345.678,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
  // The seed is fixed, and the standard fixes the generator's sequence, so a failing value comes
  // up again on the next run.
  std::mt19937_64 random(20261218);
  // Random bits, rather than random numbers from a range, reach all magnitudes and both signs.
  // NaNs are left out because their text can vary with sign and payload; a plain one is checked
  // after the loop.
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isnan(v)) values.push_back(v);
  }
  for (double v : values) EXPECT_EQ(shortestText(v), toChars(v)) << toChars(v);
  EXPECT_EQ(shortestText(std::nan("")), "nan");
  // JSON and the formats: one decimal, or the shortest general form.
  EXPECT_EQ(format("%v %.1f", 0.25, 0.25), "0.25 0.2");
}

TEST(FormatGB, Table) {
  // The unit is 2^30 bytes: 3 << 29 is one and a half of them. One byte short of four units still
  // rounds to 4.0. 53687091 times 20 is 1073741820, four less than 2^30, so it stays under the
  // half step and gives 0.0.
  struct Case {
    uint64_t in;
    const char* want;
  } cases[] = {
      {0, "0.0 GB"},
      {uint64_t{1} << 30, "1.0 GB"},
      {(uint64_t{3} << 29), "1.5 GB"},
      {(uint64_t{4} << 30) - 1, "4.0 GB"},
      {uint64_t{107374182}, "0.1 GB"},  // 0.09999999 GiB
      {uint64_t{53687091}, "0.0 GB"},   // just under 0.05 GiB
      {kMaxU, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatGB(c.in), c.want) << c.in;
}

// status -json's numbers: one decimal from 0.1 up to 1e15, as the record
// keeps them; beyond, the shortest form that reads back as the same double;
// never a number cut short or out of the JSON grammar.
TEST(JsonNumber, ValidJsonAndTheValueGiven) {
  // JSON allows no plus sign in front, no leading zero and no point without digits on both sides.
  const std::regex grammar("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?");
  // The rows sit on both sides of each switch of form: 0.1 has one decimal, the double just below
  // it is written out in full, and 1e15 is the first to take an exponent. Infinity and NaN have no
  // JSON number and become null.
  struct Case {
    double in;
    const char* want;
    bool exact;  // reads back as `in`
  } cases[] = {
      {1.5, "1.5", true},
      {216, "216.0", true},
      {0, "0.0", true},
      {-12.34, "-12.3", false},
      {0.1, "0.1", true},
      {999999999999999.9, "999999999999999.9", false},
      {0.09999999999999999, "0.09999999999999999", true},
      {0.05, "0.05", true},
      {1e-300, "1e-300", true},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324", true},
      {1e15, "1e+15", true},
      {-1e20, "-1e+20", true},
      {123456789012345678901234567890.0, "1.2345678901234568e+29", true},
      {1e308, "1e+308", true},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", true},
      {std::numeric_limits<double>::infinity(), "null", false},
      {std::numeric_limits<double>::quiet_NaN(), "null", false},
  };
  for (const auto& c : cases) {
    // A new writer for each case, so that its text holds this one number and nothing else.
    JsonWriter w;
    w.number(c.in);
    EXPECT_EQ(w.text(), c.want) << c.in;
    // The null of a non-finite value would not match the number grammar, so only finite inputs are
    // held to it.
    if (std::isfinite(c.in)) {
      EXPECT_TRUE(std::regex_match(c.want, grammar)) << c.want;
    }
    if (c.exact) {
      // Compared for equality without a tolerance: the text must lead back to the very same
      // double.
      EXPECT_EQ(parseDouble(c.want).value, c.in) << c.want;
    }
  }
}

TEST(ParseInt64, Table) {
  // A number out of range is reported as Range and comes back as the nearest limit, so
  // "-9223372036854775809" gives the minimum. Spaces, separators, prefixes and fractions are
  // syntax errors; a leading zero is allowed and stays decimal.
  struct Case {
    std::string in;
    int64_t value;
    NumError error;
  } cases[] = {
      {"0", 0, NumError::None},
      {"+17", 17, NumError::None},
      {"-17", -17, NumError::None},
      {"007", 7, NumError::None},
      {"9223372036854775807", kMaxI, NumError::None},
      {"-9223372036854775808", kMinI, NumError::None},
      {"9223372036854775808", kMaxI, NumError::Range},
      {"-9223372036854775809", kMinI, NumError::Range},
      {"99999999999999999999999", kMaxI, NumError::Range},
      {"", 0, NumError::Syntax},
      {"+", 0, NumError::Syntax},
      {"-", 0, NumError::Syntax},
      {"+-1", 0, NumError::Syntax},
      {" 1", 0, NumError::Syntax},
      {"1 ", 0, NumError::Syntax},
      {"1_000", 0, NumError::Syntax},
      {"0x10", 0, NumError::Syntax},
      {"1.0", 0, NumError::Syntax},
  };
  for (const auto& c : cases) {
    auto r = parseInt64(c.in);
    EXPECT_EQ(r.error, c.error) << c.in;
    // The value is left unchecked after a syntax error, so nothing should rely on what it holds
    // then.
    if (c.error != NumError::Syntax) {
      EXPECT_EQ(r.value, c.value) << c.in;
    }
  }
}

TEST(ParseInt64Prefixed, Table) {
  // The prefix chooses the base, and a bare leading zero means octal: "017" is 15 and "08" fails.
  // An underscore may stand between digits or right after the prefix, but not first, last or
  // doubled. "-0x8000000000000000" has to pass although its digits without the sign exceed the
  // largest int64.
  struct Case {
    std::string in;
    int64_t value;
    NumError error;
  } cases[] = {
      {"36", 36, NumError::None},
      {"-5", -5, NumError::None},
      {"+5", 5, NumError::None},
      {"0", 0, NumError::None},
      {"0x1F", 31, NumError::None},
      {"0X1f", 31, NumError::None},
      {"-0x10", -16, NumError::None},
      {"0b101", 5, NumError::None},
      {"0o17", 15, NumError::None},
      {"017", 15, NumError::None},
      {"0_7", 7, NumError::None},
      {"1_000", 1000, NumError::None},
      {"0x_1f", 31, NumError::None},
      {"0x7fff_ffff_ffff_ffff", kMaxI, NumError::None},
      {"-0x8000000000000000", kMinI, NumError::None},
      {"9223372036854775808", kMaxI, NumError::Range},
      {"-9223372036854775809", kMinI, NumError::Range},
      {"08", 0, NumError::Syntax},
      {"0x", 0, NumError::Syntax},
      {"0b2", 0, NumError::Syntax},
      {"1__0", 0, NumError::Syntax},
      {"_1", 0, NumError::Syntax},
      {"1_", 0, NumError::Syntax},
      {"", 0, NumError::Syntax},
      {"-", 0, NumError::Syntax},
      {"12a", 0, NumError::Syntax},
      {" 12", 0, NumError::Syntax},
  };
  for (const auto& c : cases) {
    auto r = parseInt64Prefixed(c.in);
    EXPECT_EQ(r.error, c.error) << c.in;
    if (c.error != NumError::Syntax) {
      EXPECT_EQ(r.value, c.value) << c.in;
    }
  }
}

TEST(ParseUint64, Table) {
  // No sign is accepted, not even in "+1" or "-0", which differs from parseInt64. Overflow again
  // gives the upper limit with Range.
  struct Case {
    std::string in;
    uint64_t value;
    NumError error;
  } cases[] = {
      {"0", 0, NumError::None},
      {"42", 42, NumError::None},
      {"18446744073709551615", kMaxU, NumError::None},
      {"18446744073709551616", kMaxU, NumError::Range},
      {"", 0, NumError::Syntax},
      {"+1", 0, NumError::Syntax},
      {"-0", 0, NumError::Syntax},
      {" 1", 0, NumError::Syntax},
      {"0x10", 0, NumError::Syntax},
  };
  for (const auto& c : cases) {
    auto r = parseUint64(c.in);
    EXPECT_EQ(r.error, c.error) << c.in;
    if (c.error != NumError::Syntax) {
      EXPECT_EQ(r.value, c.value) << c.in;
    }
  }
}

TEST(ParseDouble, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // Too small and too large are treated differently: 1e-400 becomes 0 without an error, 1e400
  // becomes infinity with Range, and the sign is kept.
  struct Case {
    std::string in;
    double value;
    NumError error;
  } cases[] = {
      {"1.5", 1.5, NumError::None},      {"-2", -2, NumError::None},
      {"+0.25", 0.25, NumError::None},   {"3e2", 300, NumError::None},
      {"1e-400", 0, NumError::None},     {"1e400", inf, NumError::Range},
      {"-1e400", -inf, NumError::Range}, {"", 0, NumError::Syntax},
      {"abc", 0, NumError::Syntax},      {"1.5s", 0, NumError::Syntax},
      {"--1", 0, NumError::Syntax},      {" 1", 0, NumError::Syntax},
  };
  for (const auto& c : cases) {
    auto r = parseDouble(c.in);
    EXPECT_EQ(r.error, c.error) << c.in;
    if (c.error != NumError::Syntax) {
      EXPECT_EQ(r.value, c.value) << c.in;
    }
  }
}

TEST(TrimSpace, Table) {
  // Whole Unicode characters are trimmed, not bytes. An invalid byte stops the trimming, so the
  // spaces inside "\xff x \xff" stay.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\nabc \r\n", "abc"},
      {"a b", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},  // no-break space, ideographic space
      {"\xc2\x85x\xe2\x80\xa9", "x"},  // NEL, paragraph separator
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not space
      {"x\xe2\x80", "x\xe2\x80"},      // a cut-off sequence is kept
  };
  // The input is quoted in the failure message because most of these characters would be invisible
  // there.
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(CaseMapping, Table) {
  EXPECT_EQ(toLower("İNSTALL"), "install");
  EXPECT_EQ(toLower("\u212A"), "k");  // Kelvin sign
  EXPECT_EQ(toLower("RUN"), "run");
  EXPECT_EQ(toLower("ÄÖÜ ΣΑΣ"), "äöü σασ");  // simple mapping: no final sigma
  EXPECT_EQ(toUpper("straße"), "STRAßE");    // ß has no simple upper case
  EXPECT_EQ(toUpper("{0a1b2c3d-ffff}"), "{0A1B2C3D-FFFF}");
  EXPECT_EQ(toUpper("ǆ"), "Ǆ");
  EXPECT_EQ(toUpper("ı"), "I");
  // An invalid byte is replaced by U+FFFD, three bytes in UTF-8, so mapping text that is not valid
  // UTF-8 loses the original bytes.
  EXPECT_EQ(toLower("A\xffZ"), "a\xef\xbf\xbdz");
  EXPECT_EQ(toLowerRune(U'\U00010400'), U'\U00010428');  // Deseret, beyond the BMP
}

TEST(CaseMapping, EqualFoldAgreesWithLowerCasing) {
  // Equality means equal lower case, not Unicode case folding: capital sigma lowers to the
  // ordinary small sigma, so it differs from the final one. Two different invalid bytes compare as
  // equal, since both turn into U+FFFD.
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"Win32_Volume", "WIN32_VOLUME", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"ÄB", "äb", true},
      {"\u212A", "k", true},
      {"İ", "i", true},
      {"Σ", "ς", false},
      {"a\xff", "A\xfe", true},  // both invalid: U+FFFD
      {"x", "y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Ties the two functions together: a lookup by lower-cased key and a comparison with equalFold
    // must agree on these pairs.
    EXPECT_EQ(equalFold(c.a, c.b), toLower(c.a) == toLower(c.b)) << c.a << " / " << c.b;
  }
}

TEST(Utf16, RoundTripAndInvalidInput) {
  EXPECT_EQ(toUtf16("aé€"), u"aé€");
  // U+1F600 lies beyond 16 bits: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give D83D
  // and lower ten bits 0x200 give DE00.
  EXPECT_EQ(toUtf16("😀"), std::u16string({0xD83D, 0xDE00}));
  EXPECT_EQ(fromUtf16(std::u16string({0xD83D, 0xDE00})), "😀");
  EXPECT_EQ(fromUtf16(u"Grüße"), "Grüße");
  // Invalid UTF-8 bytes and lone surrogates become U+FFFD.
  EXPECT_EQ(toUtf16("a\xffz"), u"a\uFFFDz");
  // Each byte of a bad sequence is replaced on its own, so the three bytes of an encoded
  // surrogate, or of a cut-off emoji, give three replacement characters.
  EXPECT_EQ(toUtf16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(toUtf16("\xf0\x9f\x98"), u"\uFFFD\uFFFD\uFFFD");
  // Only the unpaired surrogate is replaced; the x after it must not be swallowed as its other
  // half.
  EXPECT_EQ(fromUtf16(std::u16string({0xD800, u'x'})), "\xef\xbf\xbdx");
  EXPECT_EQ(fromUtf16(std::u16string({0xDE00})), "\xef\xbf\xbd");
  EXPECT_EQ(fromUtf16(std::u16string({u'a', 0xD83D})), "a\xef\xbf\xbd");
  // A NUL is ordinary content in both directions of thought here: the strings are built with a
  // count because a literal would come out empty.
  EXPECT_EQ(fromUtf16(std::u16string(1, u'\0')), std::string(1, '\0'));
}

// ---- time ---------------------------------------------------------------

TEST(Time, ZeroIsUnset) {
  // A default Time is the first second of year 1, not the Unix epoch. 1970 is therefore a real,
  // set time, and an unset one sorts before it.
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::fromUnix(0, 0, 0).isZero());
  EXPECT_LT(zero, Time::fromUnix(0, 0, 0));
}

TEST(Time, Rfc3339RoundTrip) {
  // Offset 0 is written as Z, any other as hours and minutes: minus 19800 seconds gives -05:30.
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {utc(2024, 3, 5, 14, 5, 9, 3600), "2024-03-05T14:05:09+01:00"},
      {utc(2024, 3, 5, 14, 5, 9, 0), "2024-03-05T14:05:09Z"},
      {utc(2024, 3, 5, 14, 5, 9, -(5 * 3600 + 30 * 60)), "2024-03-05T14:05:09-05:30"},
      {utc(1999, 12, 31, 23, 59, 59, 19800), "1999-12-31T23:59:59+05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.rfc3339(), c.text);
    auto back = Time::parseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t);
    // Times compare equal when the instant is the same, so the offset needs a check of its own.
    EXPECT_EQ(back->offset(), c.t.offset());
  }
}

TEST(Time, Rfc3339ParsesFractionsAndOffsets) {
  auto t = Time::parseRFC3339("2024-03-05T14:05:09.123456789+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nanos(), 123456789);
  EXPECT_EQ(t->offset(), 7200);
  EXPECT_EQ(t->utc().rfc3339(), "2024-03-05T12:05:09Z");
  EXPECT_EQ(t->rfc3339(), "2024-03-05T14:05:09+02:00");  // the fraction is dropped

  // A tenth digit is accepted, but nanos holds nine, so it has no effect on the result.
  auto longer = Time::parseRFC3339("2024-03-05T14:05:09.1234567891Z");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->nanos(), 123456789);
  // The fraction is scaled by its number of digits: .5 is 500000000 nanoseconds, not 5. A
  // lower-case z is accepted as well.
  auto tenth = Time::parseRFC3339("2024-03-05T14:05:09.5z");
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth->nanos(), 500000000);

  // Fields have to exist, not just look right: 30 February, month 13, hour 24 and second 60 are
  // refused. So are a missing or shortened offset, a space in place of the T, a point without
  // digits and text after the end.
  for (const char* bad :
       {"", "2024-03-05T14:05:09", "2024-03-05 14:05:09Z", "2024-03-05T14:05:09+0100",
        "2024-03-05T14:05:09+01", "2024-13-05T14:05:09Z", "2024-02-30T14:05:09Z",
        "2024-03-05T24:00:00Z", "2024-03-05T14:05:60Z", "2024-03-05T14:05:09.Z",
        "2024-03-05T14:05:09Zx", "24-03-05T14:05:09Z"}) {
    EXPECT_FALSE(Time::parseRFC3339(bad)) << bad;
  }
}

TEST(Time, CivilFieldsAndCalendar) {
  // The fields are those at the time's own offset, so the hour is 15 although it is 14 in UTC.
  // Weekdays count from Sunday as 0.
  CivilTime c = utc(2024, 3, 6, 15, 4, 5, 3600).civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 6);
  EXPECT_EQ(c.hour, 15);
  EXPECT_EQ(c.weekday, 3);  // Wednesday
  // A date before 1970 has a negative day count, where a plain remainder could turn out negative;
  // the weekday must still be 3, a Wednesday.
  EXPECT_EQ(utc(1969, 12, 31, 0, 0, 0).civil().weekday, 3);
  EXPECT_EQ(daysInMonth(2024, 2), 29);
  // 1900 is divisible by 100 but not by 400, so it is no leap year, whereas 2000 is.
  EXPECT_EQ(daysInMonth(1900, 2), 28);
  EXPECT_EQ(daysInMonth(2000, 2), 29);
  CivilTime feb30;
  // 2023 has no 29 February. The date is refused, not carried over into March.
  feb30.year = 2023, feb30.month = 2, feb30.day = 29;
  EXPECT_FALSE(Time::fromCivil(feb30, 0));
}

TEST(Time, ArithmeticAndComparison) {
  Time a = utc(2024, 3, 5, 12, 0, 0, 0);
  Time b = a.at(3600);
  EXPECT_EQ(a, b);  // the same instant at another offset
  EXPECT_EQ(b.civil().hour, 13);
  EXPECT_EQ(a.add(-1).add(1), a);
  EXPECT_EQ(a.add(90 * kMinute) - a, 90 * kMinute);
  // One nanosecond before a full second belongs to the second before, with nanos 999999999: the
  // field never shows a negative number here.
  EXPECT_EQ(a.add(-1).nanos(), 999999999);
  // An int64 of nanoseconds spans about 292 years each way, so a difference of some 2023 years
  // stops at the minimum instead of wrapping round to a wrong sign.
  EXPECT_EQ(Time() - a, kMinI);  // saturated
  // Truncating goes down to the full hour, dropping the 30 minutes and the 5 nanoseconds, and
  // leaves the offset as it was.
  EXPECT_EQ(a.add(30 * kMinute + 5).truncate(kHour), a);
  EXPECT_EQ(a.truncate(kHour).offset(), 0);
}

// ---- local zone ---------------------------------------------------------

// Checks that the machine's zone is the one TZ names, on both builds; on Wine
// this shows that the Windows zone it mapped TZ to (local_zone.h) is in force.
TEST(LocalZoneTime, OffsetsOfKnownInstantsMatchTZ) {
  REQUIRE_KNOWN_ZONE();
  const Time winter = utc(2024, 1, 15, 12, 0, 0);
  const Time summer = utc(2024, 7, 15, 12, 0, 0);
  int32_t wantWinter = 0, wantSummer = 0;
  // Berlin is one hour ahead in winter and two in summer, Kolkata five and a half all year. The
  // default keeps both expectations at 0, so another zone added to the known ones needs its own
  // case unless it stays at UTC.
  switch (localzone::current()) {
    case localzone::Zone::Berlin:
      wantWinter = 3600, wantSummer = 7200;
      break;
    case localzone::Zone::Kolkata:
      wantWinter = wantSummer = 19800;
      break;
    default:
      break;
  }
  EXPECT_EQ(winter.local().offset(), wantWinter);
  EXPECT_EQ(summer.local().offset(), wantSummer);
  // now() must already carry the local offset, so that turning its result into local time changes
  // nothing.
  EXPECT_EQ(Time::now().offset(), Time::now().local().offset());
}

TEST(LocalZoneTime, AcrossBerlinDaylightSavingChanges) {
  REQUIRE_KNOWN_ZONE();
  const bool berlin = localzone::current() == localzone::Zone::Berlin;
  // Outside Berlin every case expects this one January offset, which holds only for zones without
  // daylight saving time.
  const int32_t base = localzone::offsetOf(2024, 1, 1, 12);
  // The changes come at 01:00 UTC, and the cases stand one second before and exactly on them. In
  // October the clock goes from 02:59:59 back to 02:00:00, so only the offset tells the repeated
  // hour apart. The last case is 23:30 UTC on 26 October, well before the change.
  struct Case {
    Time instant;
    int32_t berlinOffset;
    const char* berlinText;
  } cases[] = {
      {utc(2024, 3, 31, 0, 59, 59), 3600, "2024-03-31T01:59:59+01:00"},
      {utc(2024, 3, 31, 1, 0, 0), 7200, "2024-03-31T03:00:00+02:00"},
      {utc(2024, 10, 27, 0, 59, 59), 7200, "2024-10-27T02:59:59+02:00"},
      {utc(2024, 10, 27, 1, 0, 0), 3600, "2024-10-27T02:00:00+01:00"},
      // Its clock reading read as UTC would fall after the change: the zone is
      // looked up at the instant.
      {utc(2024, 10, 27, 1, 30, 0, 7200), 7200, "2024-10-27T01:30:00+02:00"},
  };
  for (const auto& c : cases) {
    Time local = c.instant.local();
    // Going to local time may change the offset but never the instant.
    EXPECT_EQ(local, c.instant);
    if (berlin) {
      EXPECT_EQ(local.offset(), c.berlinOffset);
      EXPECT_EQ(local.rfc3339(), c.berlinText);
    } else {
      EXPECT_EQ(local.offset(), base);
    }
  }
}

// Around New Year the zone's rules are those of the local year: an instant of
// 31 December UTC is already 1 January east of UTC, and the reverse just after.
TEST(LocalZoneTime, AroundNewYear) {
  REQUIRE_KNOWN_ZONE();
  for (const Time& instant :
       {utc(2024, 12, 31, 18, 0, 0), utc(2024, 12, 31, 23, 30, 0), utc(2025, 1, 1, 0, 30, 0)}) {
    Time local = instant.local();
    EXPECT_EQ(local, instant);
    // The offset at noon on 1 January serves for all three instants, since none of the zones
    // changes its offset in between.
    EXPECT_EQ(local.offset(), localzone::offsetOf(2025, 1, 1, 12)) << instant.rfc3339();
    // A second way to the local date: the instants have offset 0, so moving one by the local
    // offset makes its UTC fields read like the local clock. In Berlin 23:30 on 31 December
    // becomes 00:30 on 1 January 2025.
    Time shifted = instant.add(static_cast<int64_t>(local.offset()) * kSecond);
    EXPECT_EQ(local.civil().year, shifted.civil().year) << instant.rfc3339();
    EXPECT_EQ(local.civil().day, shifted.civil().day) << instant.rfc3339();
  }
}

#ifndef _WIN32
// The tz database's history; Wine applies today's rules to every year.
TEST(LocalZoneTime, HistoricalRulesOnNative) {
  REQUIRE_KNOWN_ZONE();
  const Time summer1975 = utc(1975, 7, 1, 12, 0, 0);     // Germany had no summer time
  const Time october1995 = utc(1995, 10, 15, 12, 0, 0);  // summer time then ended in September
  // One expectation serves both dates. Under today's rules Berlin would be at 7200 on each of
  // them, so 3600 shows that the rules of the year itself were used.
  const int32_t want = localzone::current() == localzone::Zone::Berlin    ? 3600
                       : localzone::current() == localzone::Zone::Kolkata ? 19800
                                                                          : 0;
  EXPECT_EQ(summer1975.local().offset(), want);
  EXPECT_EQ(october1995.local().offset(), want);
}
#endif

}  // namespace
