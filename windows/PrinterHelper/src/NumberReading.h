// Reading a number from text as strtod does in the C locale, in one pass and exactly, without the
// C runtime's conversion.
//
// - Form read: leading C white space (blank, tab, LF, VT, FF, CR), an optional sign, then "inf"
//   or "nan" in any letter case ("infinity" and a "(chars)" payload give the same value), or
//   decimal digits with an optional point and an optional exponent "e"/"E" with optional sign and
//   decimal digits, or "0x"/"0X" with hexadecimal digits, an optional point and an optional binary
//   exponent "p"/"P". An exponent letter not followed by a digit, and "0x" not followed by a
//   hexadecimal digit, end the number before them. What follows the number is ignored.
// - The value is the text's exact value rounded to the nearest double, ties to the even one. A
//   range error is an overflow (the result is infinity) or a nonzero value whose rounded result is
//   below the smallest normal double (2^-1022) and not exact (the result is that rounded value,
//   possibly zero). Infinity and NaN words are no range error.
// - Time: one pass over the text, then work bounded by constants. The C runtimes differ here:
//   mingw-w64's strtod takes time that grows with the square of the digits, clamps an explicit
//   exponent at 19 999, misrounds some texts of 34 digits or more and leaves some inexact tiny
//   hexadecimal results without a range error; none of that reaches the helper.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::printer {

// The number at the start of a text in a short form of the same value: "[-]inf", "[-]nan",
// "[-]0", "[-]<digits>e<exponent>" or "[-]0x<hex digits>p<binary exponent>", where the digits
// are an integer without leading or trailing zeros. At most 801 decimal (33 hexadecimal)
// significant digits are kept: every double, and every point halfway between two neighbouring
// doubles, has at most 767 significant decimal digits, so the first 800 digits, with a digit 1
// after them standing for any nonzero digit dropped, lie between the same two such points as the
// whole text and round alike, exactly or not (32 hexadecimal digits are 125 bits or more). The
// exponent is clamped where it decides the outcome alone. A correctly rounding strtod gives this
// text the same double and range error as the whole text. nullopt when no character converts.
std::optional<std::string> ShortNumberText(std::string_view text);

struct DoubleReading {
  double value = 0;
  bool rangeError = false;  // overflow, or an inexact result below the smallest normal double
};

// The double of a text ShortNumberText gave, computed exactly with integer arithmetic.
DoubleReading ConvertShortNumberText(std::string_view shortText);

}  // namespace quorvel::printer
