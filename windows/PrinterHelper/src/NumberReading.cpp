#include "NumberReading.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorvel::printer {
namespace {

// Significant digits kept (see ShortNumberText), before the digit that stands for those dropped.
constexpr std::size_t kDecimalDigitsKept = 800;
constexpr std::size_t kHexDigitsKept = 32;
// Clamps of the short text's exponent. With under 10^801 (2^132) as its digits, a decimal exponent
// below -1126 (binary -1207) leaves the value under 2^-1075, which rounds to zero; with at least 1
// as its digits, one above 308 (binary 1023) overflows. Clamped to these, either stays so.
constexpr std::int64_t kDecimalExponentLow = -1500;
constexpr std::int64_t kDecimalExponentHigh = 500;
constexpr std::int64_t kBinaryExponentLow = -1500;
constexpr std::int64_t kBinaryExponentHigh = 1200;
// A written exponent stops growing here: no text in memory holds enough digits to bring it back
// into a double's range, and the sums with digit counts stay far inside 64 bits.
constexpr std::int64_t kWrittenExponentCeiling = 100'000'000'000'000'000;

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool StartsWithWord(std::string_view text, std::string_view lowerWord) {
  if (text.size() < lowerWord.size()) return false;
  for (std::size_t i = 0; i < lowerWord.size(); ++i) {
    if (LowerAscii(text[i]) != lowerWord[i]) return false;
  }
  return true;
}
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  const char lower = LowerAscii(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// A non-negative integer in 32-bit limbs, least significant first, no zero limb at the top.
class BigNumber {
 public:
  void MultiplyAdd(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (std::uint32_t& limb : limbs_) {
      carry += std::uint64_t{limb} * factor;
      limb = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  void MultiplyByPowerOfFive(std::int64_t exponent) {
    constexpr std::uint32_t kFiveTo13 = 1220703125;  // the largest power of 5 in 32 bits
    for (; exponent >= 13; exponent -= 13) MultiplyAdd(kFiveTo13, 0);
    for (; exponent > 0; --exponent) MultiplyAdd(5, 0);
  }
  void ShiftLeft(std::size_t bits) {
    if (limbs_.empty()) return;
    const std::size_t whole = bits / 32;
    const unsigned part = static_cast<unsigned>(bits % 32);
    if (part != 0) {
      std::uint32_t carry = 0;
      for (std::uint32_t& limb : limbs_) {
        const std::uint32_t next = limb >> (32 - part);
        limb = (limb << part) | carry;
        carry = next;
      }
      if (carry != 0) limbs_.push_back(carry);
    }
    limbs_.insert(limbs_.begin(), whole, 0);
  }
  void ShiftRightOne() {
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      const std::uint32_t high = i + 1 < limbs_.size() ? limbs_[i + 1] << 31 : 0;
      limbs_[i] = (limbs_[i] >> 1) | high;
    }
    Trim();
  }
  std::size_t BitLength() const {
    if (limbs_.empty()) return 0;
    return 32 * (limbs_.size() - 1) + static_cast<std::size_t>(std::bit_width(limbs_.back()));
  }
  bool IsZero() const { return limbs_.empty(); }
  bool NotLessThan(const BigNumber& other) const {
    if (limbs_.size() != other.limbs_.size()) return limbs_.size() > other.limbs_.size();
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      if (limbs_[i] != other.limbs_[i]) return limbs_[i] > other.limbs_[i];
    }
    return true;
  }
  // Requires *this >= other.
  void Subtract(const BigNumber& other) {
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::int64_t difference = std::int64_t{limbs_[i]} - borrow - (i < other.limbs_.size() ? other.limbs_[i] : 0);
      borrow = difference < 0 ? 1 : 0;
      if (difference < 0) difference += std::int64_t{1} << 32;
      limbs_[i] = static_cast<std::uint32_t>(difference);
    }
    Trim();
  }

 private:
  void Trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }

  std::vector<std::uint32_t> limbs_;
};

struct Rounded {
  std::uint64_t mantissa;
  bool inexact;
};

// The quotient without its `dropped` low bits (9 to 63), rounded to nearest, ties to even;
// `remainder` tells a nonzero fraction below the quotient's last bit.
Rounded RoundedMantissa(std::uint64_t quotient, std::int64_t dropped, bool remainder) {
  Rounded rounded{quotient >> dropped, false};
  const std::uint64_t rest = quotient & ((std::uint64_t{1} << dropped) - 1);
  const std::uint64_t half = std::uint64_t{1} << (dropped - 1);
  rounded.inexact = rest != 0 || remainder;
  if (rest > half || (rest == half && (remainder || (rounded.mantissa & 1) != 0))) ++rounded.mantissa;
  return rounded;
}

// value = digits x 2^binaryExponent / 5^-decimalExponent (or x 5^decimalExponent when positive),
// rounded to the nearest double, ties to even.
DoubleReading RoundToDouble(BigNumber numerator, std::int64_t decimalExponent, std::int64_t binaryExponent) {
  BigNumber denominator;
  denominator.MultiplyAdd(0, 1);
  if (decimalExponent >= 0) {
    numerator.MultiplyByPowerOfFive(decimalExponent);
  } else {
    denominator.MultiplyByPowerOfFive(-decimalExponent);
  }
  // The quotient of 62 or 63 bits: numerator x 2^shift / denominator lies in (2^61, 2^63).
  constexpr std::int64_t kQuotientBits = 62;
  const std::int64_t shift = kQuotientBits + static_cast<std::int64_t>(denominator.BitLength()) -
                             static_cast<std::int64_t>(numerator.BitLength());
  if (shift >= 0) {
    numerator.ShiftLeft(static_cast<std::size_t>(shift));
  } else {
    denominator.ShiftLeft(static_cast<std::size_t>(-shift));
  }
  denominator.ShiftLeft(kQuotientBits);
  std::uint64_t quotient = 0;
  for (std::int64_t bit = kQuotientBits; bit >= 0; --bit) {
    quotient <<= 1;
    if (numerator.NotLessThan(denominator)) {
      numerator.Subtract(denominator);
      quotient |= 1;
    }
    denominator.ShiftRightOne();
  }
  const bool remainder = !numerator.IsZero();
  // value = (quotient + a fraction that is nonzero exactly when `remainder`) x 2^scale.
  const std::int64_t scale = binaryExponent - shift;
  const auto quotientBits = static_cast<std::int64_t>(std::bit_width(quotient));
  const std::int64_t leadingBit = quotientBits - 1 + scale;
  // A value below 2^-1022 is tiny unless rounding it to 53 bits, as if the exponent had no lower
  // bound, gives 2^-1022 (tininess after rounding, which glibc applies).
  const bool tiny = leadingBit < -1022 &&
                    !(leadingBit == -1023 && RoundedMantissa(quotient, quotientBits - 53, remainder).mantissa ==
                                                 std::uint64_t{1} << 53);
  // Low bits of the quotient below the double's last bit: 53 bits kept for a normal result, bits
  // down to 2^-1074 for a subnormal one; 64 or more drop a value below 2^-1075, which rounds to 0.
  const std::int64_t dropped = leadingBit >= -1022 ? quotientBits - 53 : -1074 - scale;
  Rounded rounded{0, true};
  std::int64_t exponent = -1074;
  if (dropped < 64) {
    rounded = RoundedMantissa(quotient, dropped, remainder);
    exponent = scale + dropped;
    if (rounded.mantissa == std::uint64_t{1} << 53) {
      rounded.mantissa >>= 1;
      ++exponent;
    }
  }
  DoubleReading reading;
  if (static_cast<std::int64_t>(std::bit_width(rounded.mantissa)) + exponent > 1024) {
    reading.value = std::numeric_limits<double>::infinity();
    reading.rangeError = true;
    return reading;
  }
  // Exact: the mantissa has at most 53 bits and its last bit is at 2^-1074 or above.
  reading.value = std::ldexp(static_cast<double>(rounded.mantissa), static_cast<int>(exponent));
  reading.rangeError = tiny && rounded.inexact;
  return reading;
}

}  // namespace

std::optional<std::string> ShortNumberText(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && IsCSpace(text[at])) ++at;
  std::string out;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    if (text[at] == '-') out.push_back('-');
    ++at;
  }
  const std::string_view rest = text.substr(at);
  if (StartsWithWord(rest, "inf")) return out + "inf";
  if (StartsWithWord(rest, "nan")) return out + "nan";
  const bool hex = rest.size() >= 3 && rest[0] == '0' && LowerAscii(rest[1]) == 'x' &&
                   (DigitValue(rest[2], true) >= 0 || (rest.size() >= 4 && rest[2] == '.' && DigitValue(rest[3], true) >= 0));
  if (hex) at += 2;

  // The value read is `kept` (its digits as an integer) x base^scale.
  std::string kept;
  bool anyDigit = false;
  bool nonzeroDropped = false;
  std::int64_t scale = 0;
  bool afterPoint = false;
  const std::size_t limit = hex ? kHexDigitsKept : kDecimalDigitsKept;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && !afterPoint) {
      afterPoint = true;
      continue;
    }
    const int digit = DigitValue(c, hex);
    if (digit < 0) break;
    anyDigit = true;
    if (kept.empty() && digit == 0) {
      if (afterPoint) --scale;
    } else if (kept.size() < limit) {
      kept.push_back(c);
      if (afterPoint) --scale;
    } else {
      if (digit != 0) nonzeroDropped = true;
      if (!afterPoint) ++scale;
    }
  }
  if (!anyDigit) return std::nullopt;

  std::int64_t written = 0;
  const char exponentLetter = hex ? 'p' : 'e';
  if (at + 1 < text.size() && LowerAscii(text[at]) == exponentLetter) {
    std::size_t e = at + 1;
    bool negative = false;
    if (text[e] == '+' || text[e] == '-') negative = text[e++] == '-';
    for (; e < text.size() && DigitValue(text[e], false) >= 0; ++e) {
      if (written < kWrittenExponentCeiling) written = written * 10 + (text[e] - '0');
    }
    if (negative) written = -written;
  }

  if (kept.empty()) return out + "0";
  if (nonzeroDropped) {
    kept.push_back('1');
    --scale;
  }
  while (kept.back() == '0') {
    kept.pop_back();
    ++scale;
  }
  std::int64_t exponent = hex ? 4 * scale + written : scale + written;
  const std::int64_t low = hex ? kBinaryExponentLow : kDecimalExponentLow;
  const std::int64_t high = hex ? kBinaryExponentHigh : kDecimalExponentHigh;
  exponent = exponent < low ? low : exponent > high ? high : exponent;
  if (hex) out += "0x";
  out += kept;
  out.push_back(exponentLetter);
  out += std::to_string(exponent);
  return out;
}

DoubleReading ConvertShortNumberText(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  DoubleReading reading;
  if (text == "inf") {
    reading.value = std::numeric_limits<double>::infinity();
  } else if (text == "nan") {
    reading.value = std::numeric_limits<double>::quiet_NaN();
  } else if (text != "0") {
    const bool hex = text.starts_with("0x");
    if (hex) text.remove_prefix(2);
    BigNumber digits;
    std::size_t at = 0;
    for (; at < text.size() && DigitValue(text[at], hex) >= 0; ++at) {
      digits.MultiplyAdd(hex ? 16 : 10, static_cast<std::uint32_t>(DigitValue(text[at], hex)));
    }
    std::int64_t exponent = 0;
    const bool negativeExponent = at + 1 < text.size() && text[at + 1] == '-';
    for (at += negativeExponent ? 2 : 1; at < text.size(); ++at) exponent = exponent * 10 + (text[at] - '0');
    if (negativeExponent) exponent = -exponent;
    reading = hex ? RoundToDouble(std::move(digits), 0, exponent) : RoundToDouble(std::move(digits), exponent, exponent);
  }
  if (negative) reading.value = -reading.value;
  return reading;
}

}  // namespace quorvel::printer
