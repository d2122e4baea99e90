#include "WaitTexts.h"

#include <cstring>
#include <exception>

namespace quorvel::printer::testing {
namespace {

// The exact decimal digits of 5^n, so that D x 10^-n is exactly 2^-n.
std::string PowerOfFiveDigits(int n) {
  std::string digits = "1";  // least significant first
  for (int i = 0; i < n; ++i) {
    int carry = 0;
    for (char& d : digits) {
      const int product = (d - '0') * 5 + carry;
      d = static_cast<char>('0' + product % 10);
      carry = product / 10;
    }
    if (carry != 0) digits.push_back(static_cast<char>('0' + carry));
  }
  return std::string(digits.rbegin(), digits.rend());
}

std::string Zeros(std::size_t n) { return std::string(n, '0'); }

}  // namespace

// Expected values: the exact value of each text rounded to the nearest double (ties to even),
// worked out by hand; MPFR (ExactReading.h) and glibc's strtod agree with every one.
std::vector<LongWaitText> LongWaitTexts() {
  const std::string smallestDouble = PowerOfFiveDigits(1074);  // x 10^-1074 is 2^-1074, 751 digits
  return {
      {"1" + Zeros(30000) + "e-30000", 1, ""},
      {"1" + Zeros(10000) + "e-10000", 1, ""},
      {"2." + Zeros(800000) + "1", 2, ""},  // 800 003 characters
      {"0." + Zeros(99999) + "1e100000", 1, ""},
      {Zeros(50000) + "7." + Zeros(50000), 7, ""},
      {"1" + Zeros(400), 0, "stod argument out of range"},
      {"1" + Zeros(400) + "e-400", 1, ""},
      {"0." + Zeros(400) + "1", 0, "stod argument out of range"},
      {"0." + Zeros(400) + "1e401", 1, ""},
      {"1e" + std::string(100, '9'), 0, "stod argument out of range"},
      {"1e-" + std::string(100, '9'), 0, "stod argument out of range"},
      {"0e" + std::string(100, '9'), 0, ""},
      {"-0." + Zeros(5000) + "e99999999999999999999", 0, ""},
      {"1" + Zeros(100000) + "e-99990", INT32_MIN, ""},  // 10^10
      // 2^31 - 2^-23 lies halfway between 2^31 - 2^-22 and 2^31, and rounds to the even 2^31.
      {"2147483647.99999988079071044921875", INT32_MIN, ""},
      {"2147483647.99999988079071044921875" + Zeros(2000) + "1", INT32_MIN, ""},
      {"2147483647.99999988079071044921874" + std::string(2000, '9'), INT32_MAX, ""},
      // The smallest double is exact; a nonzero digit far beyond its 751 digits makes it inexact,
      // which strtod reports as a range error.
      {smallestDouble + "e-1074", 0, ""},
      {smallestDouble + Zeros(200) + "1e-1275", 0, "stod argument out of range"},
      {smallestDouble + Zeros(200) + "e-1274", 0, ""},
      {"0x1" + Zeros(100000) + "p-400000", 1, ""},
      {"0x" + Zeros(50000) + "8p-3", 1, ""},
      {"0x0." + Zeros(3000) + "1p12004", 1, ""},
      {"0x1" + Zeros(300) + "p0", 0, "stod argument out of range"},
      {"0x1." + Zeros(300) + "1p-1074", 0, "stod argument out of range"},
      {"0x7fffffff.fffff" + Zeros(300), INT32_MAX, ""},        // 2^31 - 2^-20, exact
      {"0x7fffffff." + std::string(300, 'f'), INT32_MIN, ""},  // rounds to 2^31
      {"0x1p" + std::string(100, '9'), 0, "stod argument out of range"},
      {" \t\n\v\f\r-" + Zeros(1000) + "5e-1" + std::string(3000, 'x'), 0, ""},
  };
}

std::vector<std::string> NumberForms() {
  std::vector<std::string> forms = {
      "0", "-0", "+0", "00012", "12abc", "1.5", "-1.5e3", "1e", "1e+", "1e-", "1E2", "1e+2x", ".5", "5.", "-.5e1", ".",
      "-.", ".e1", "e1", "+", "-", "", " ", "- 5", "+-5", "1.2.3", "1..2", "\v\f\r\n\t 12", "\x01" "12",
      std::string("12\0" "3", 4), "inf", "-INF", "Infinity", "infin", "in", "nan", "-NaN", "nan(abc_12)", "nan(", "0x",
      "0X1", "-0x1.8p1", "0x.8", "0x.", "0x.p1", "0xg", "0x1p", "0x1p+", "0x1P-2", "0x1e3", "0x.1e3p4", "0xABCDEFp-20",
      "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "2.2250738585072014e-308", "2.2250738585072012e-308", "2.2250738585072011e-308",
      "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-320", "0x1p-1074",
      "0x1p-1075", "0x1.8p-1075", "0x0.fffffffffffffp-1022", "0x1.fffffffffffff8p1023", "0x1.fffffffffffff7ffffp1023",
      "1e-400", "1e999", "-1e999", "9007199254740993", "9007199254740993.0000000000000000000001",
      "9007199254740992.9999999999999999999999", "0.1", "0.30000000000000004", "123456789012345678901234567890e-30",
      "4e-2147483648", "4e2147483648", "1e-9223372036854775809", "1e9223372036854775808", "0x1p-9223372036854775809",
      "2147483647.9", "-2147483648.9", "3000000000", "250ms", " 15 ",
  };
  // Digit counts on both sides of the digits kept, with and without a nonzero digit after them.
  for (const std::size_t digits : {790u, 799u, 800u, 801u, 802u, 1500u}) {
    for (const char* tail : {"", "1", "5", "9"}) {
      forms.push_back(std::string(digits, '9') + tail + "e-700");
      forms.push_back("0." + std::string(digits, '3') + tail);
      forms.push_back(std::string("1").append(digits, '0').append(tail).append("e-").append(std::to_string(digits + 1)));
      forms.push_back("0x" + std::string(digits / 20, 'f') + tail + "p-1000");
    }
  }
  for (const LongWaitText& c : LongWaitTexts()) {
    if (c.text.size() <= 10000) forms.push_back(c.text);
  }
  for (const KnownReading& known : BelowTheSmallestNormal()) forms.emplace_back(known.text);
  return forms;
}

// Each value is an integer times 2^-1074 plus the part below that last unit, in brackets. The
// answers are exact rational arithmetic (Python's fractions.Fraction, rounding to nearest, ties
// to even) and MPFR agrees; with the exponent -1078 the last hexadecimal digit is that part in
// sixteenths. glibc 2.36 gives the first six one unit too low and sets no range error for the
// last five, all inexact.
std::vector<KnownReading> BelowTheSmallestNormal() {
  return {
      {"+0X9CcC0dd5ADfca4p-1080", 0x000273303756b7f3, true},  // [9/16]
      {"0x2Dab68BB4FC441p-1081", 0x00005b56d1769f89, true},   // [65/128]
      {"0X853C3B50B1F0acp-1078", 0x000853c3b50b1f0b, true},   // [3/4]
      {"0xfBf7b0B67A8B2cP-1078", 0x000fbf7b0b67a8b3, true},   // [3/4]
      {"-0x4a1DeBcbe5E726P-1077", 0x800943bd797cbce5, true},  // [3/4]
      {"0x3ff126d220E7fbP-1076", 0x000ffc49b48839ff, true},   // [3/4]
      {"0X000000E9B5e0B57a62e4p-1078", 0x000e9b5e0b57a62e, true},  // [1/4]
      {"-0x3fdF9b14F1eAE1p-1078", 0x8003fdf9b14f1eae, true},       // [1/16]
      {"0xEDF6Fba97c04E4p-1079", 0x00076fb7dd4be027, true},        // [1/8]
      {"0xADE6cdEF4d6AD4P-1078", 0x000ade6cdef4d6ad, true},        // [1/4]
      {"+0x293586aB8E6Db9P-1077", 0x000526b0d571cdb7, true},       // [1/8]
  };
}

std::string DescribeReading(const std::optional<DoubleReading>& reading) {
  if (!reading) return "none";
  std::uint64_t bits = 0;
  std::memcpy(&bits, &reading->value, sizeof bits);
  if (reading->value != reading->value) bits = 0x7FF8000000000000ull;
  std::string described;
  for (int shift = 60; shift >= 0; shift -= 4) described.push_back("0123456789abcdef"[(bits >> shift) & 0xF]);
  return described + (reading->rangeError ? " E" : " -");
}

std::string DescribeHelperReading(std::string_view text) {
  const std::optional<std::string> number = ShortNumberText(text);
  if (!number) return DescribeReading(std::nullopt);
  return DescribeReading(ConvertShortNumberText(*number));
}

std::string DescribeWait(std::string_view text) {
  JsonObject object;
  object.emplace("wait", JsonValue{JsonValueKind::String, text, false});
  try {
    return std::string("=").append(std::to_string(GetWaitMilliseconds(object)));
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

}  // namespace quorvel::printer::testing
