#include "NumberReading.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ExactReading.h"
#include "WaitTexts.h"

namespace quorvel::printer {
namespace {

using testing::DescribeHelperReading;
using testing::DescribeReading;

std::string DescribeExactReading(const std::string& text) { return DescribeReading(testing::ExactReading(text)); }

// The conversion only ever works on a text of bounded length: after the one pass over the text,
// its cost does not grow with the text.
TEST(ShortNumberText, IsBoundedWhateverTheTextsLength) {
  for (const testing::LongWaitText& c : testing::LongWaitTexts()) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const std::optional<std::string> number = ShortNumberText(c.text);
    ASSERT_TRUE(number.has_value());
    EXPECT_LE(number->size(), 1u + 801u + 1u + 5u) << *number;  // sign, digits, letter, exponent
    // The integer arithmetic grows with the exponent: it stays within a few thousand.
    const std::size_t letter = number->find_last_of("ep");
    if (letter != std::string::npos) {
      EXPECT_LE(std::abs(std::stol(number->substr(letter + 1))), 2000) << *number;
    }
  }
}

// The short text has the whole text's exact reading: the same double (bit for bit, the sign of
// zero included), the same range error, and nothing converted for the same texts.
TEST(ShortNumberText, ReadsExactlyAsTheWholeText) {
  for (const std::string& form : testing::NumberForms()) {
    SCOPED_TRACE(form.substr(0, 80));
    const std::optional<std::string> number = ShortNumberText(form);
    EXPECT_EQ(number ? DescribeExactReading(*number) : "none", DescribeExactReading(form)) << number.value_or("");
  }
}

// The exact decimal expansion of a long double, which holds every double and every point halfway
// between two neighbouring doubles exactly; glibc's printf prints exact digits.
std::string ExactDecimal(long double value) {
  std::vector<char> text(1200);
  std::snprintf(text.data(), text.size(), "%.800Le", value);
  return text.data();
}

// The same text with the digit 1 put after the mantissa's digits: just above its value.
std::string JustAbove(const std::string& exact) {
  const std::size_t e = exact.find('e');
  return exact.substr(0, e) + "1" + exact.substr(e);
}

// The first 25 significant digits: at or just below the value.
std::string JustBelow(const std::string& exact) {
  const std::size_t e = exact.find('e');
  return exact.substr(0, 26) + exact.substr(e);
}

// Doubles where rounding is decided: the largest, the normal and subnormal boundaries, powers of
// two (whose neighbours below lie closer), integers near 2^31 and 2^53, and random bit patterns.
std::vector<double> DecidingDoubles() {
  std::vector<double> doubles = {DBL_MAX, std::nextafter(DBL_MAX, 0.0), DBL_MIN, std::nextafter(DBL_MIN, 0.0),
                                 std::nextafter(DBL_MIN, 1.0), DBL_TRUE_MIN, 2 * DBL_TRUE_MIN, 3 * DBL_TRUE_MIN,
                                 1.0, 2.0, 0.5, 0.1, 2147483647.0, 2147483648.0, 9007199254740992.0, 1e22, 1e23,
                                 5e-324, 1e-310, 1e308};
  for (int e = -1074; e <= 1023; e += 37) doubles.push_back(std::ldexp(1.0, e));
  std::mt19937_64 random(20240611);
  while (doubles.size() < 3000) {
    const std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) doubles.push_back(std::fabs(value));
  }
  return doubles;
}

// Texts at, just above and just below each double and each point halfway to its neighbours,
// in decimal and in hexadecimal, read exactly.
TEST(ConvertShortNumberText, RoundsExactlyAtTheDecidingPoints) {
  for (const double value : DecidingDoubles()) {
    const long double below = std::nextafter(value, 0.0);
    // Above the largest double, 2^1024 stands in for the next: the halfway point is where overflow starts.
    const long double above = value == DBL_MAX ? std::ldexp(1.0L, 1024) : std::nextafter(value, HUGE_VAL);
    const long double points[] = {value, (value + below) / 2, (value + above) / 2};
    for (const long double point : points) {
      const std::string exact = ExactDecimal(point);
      char hex[64];
      std::snprintf(hex, sizeof hex, "%La", point);
      for (const std::string& text : {exact, JustAbove(exact), JustBelow(exact), "-" + exact, std::string(hex)}) {
        SCOPED_TRACE(text.substr(0, 40) + "..." + text.substr(text.size() - 6));
        ASSERT_EQ(DescribeHelperReading(text), DescribeExactReading(text));
      }
    }
  }
}

// Digit strings of every length the short text holds, with exponents around a double's range.
TEST(ConvertShortNumberText, ReadsRandomDigitsExactly) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 4000; ++i) {
    const bool hex = i % 4 == 0;
    const std::size_t digits = 1 + random() % (hex ? 33 : 801);
    std::string text = hex ? "0x" : "";
    for (std::size_t d = 0; d < digits; ++d) text.push_back((hex ? "0123456789abcdef" : "0123456789")[random() % (hex ? 16 : 10)]);
    const auto span = hex ? 2400 : 700;
    const auto exponent = static_cast<long>(random() % span) - span / 2 - static_cast<long>(hex ? 4 * digits : digits);
    text.append(hex ? "p" : "e").append(std::to_string(exponent));
    SCOPED_TRACE(text);
    ASSERT_EQ(DescribeHelperReading(text), DescribeExactReading(text));
  }
}

TEST(ConvertShortNumberText, ReadsTheKnownAnswersBelowTheSmallestNormal) {
  for (const testing::KnownReading& known : testing::BelowTheSmallestNormal()) {
    double value = 0;
    std::memcpy(&value, &known.bits, sizeof value);
    EXPECT_EQ(DescribeHelperReading(known.text), DescribeReading(DoubleReading{value, known.rangeError})) << known.text;
  }
}

// Hexadecimal texts of 13 to 16 significant digits (leading zeros, signs and letter cases mixed)
// whose values lie among the subnormals, near the smallest normal double and just below the
// smallest subnormal: where rounding reaches the subnormals' fixed last unit.
TEST(ConvertShortNumberText, ReadsRandomHexadecimalSubnormalsExactly) {
  std::mt19937_64 random(1080);
  const std::string_view digits = "0123456789abcdefABCDEF";
  for (int i = 0; i < 50000; ++i) {
    std::string text = i % 3 == 0 ? "" : i % 3 == 1 ? "-" : "+";
    text += random() % 2 ? "0x" : "0X";
    text.append(random() % 4 == 0 ? random() % 8 : 0, '0');
    const int count = 13 + static_cast<int>(random() % 4);
    for (int d = 0; d < count; ++d) text.push_back(digits[random() % digits.size()]);
    // The leading digit's unit from 2^-1130 to 2^-1014.
    const long exponent = -1130 - 4 * (count - 1) + static_cast<long>(random() % 117);
    text.append(random() % 2 ? "p" : "P").append(std::to_string(exponent));
    SCOPED_TRACE(text);
    ASSERT_EQ(DescribeHelperReading(text), DescribeExactReading(text));
  }
}

TEST(ConvertShortNumberText, WordsAndZeros) {
  const std::pair<const char*, DoubleReading> cases[] = {
      {"inf", {HUGE_VAL, false}}, {"-inf", {-HUGE_VAL, false}}, {"0", {0.0, false}}, {"-0", {-0.0, false}},
      {"1e500", {HUGE_VAL, true}}, {"-0x1p1200", {-HUGE_VAL, true}}, {"1e-1500", {0.0, true}}, {"-0x1p-1500", {-0.0, true}},
  };
  for (const auto& [text, reading] : cases) EXPECT_EQ(DescribeReading(ConvertShortNumberText(text)), DescribeReading(reading)) << text;
  EXPECT_TRUE(std::isnan(ConvertShortNumberText("nan").value));
  EXPECT_FALSE(ConvertShortNumberText("-nan").rangeError);
}

}  // namespace
}  // namespace quorvel::printer
