// "wait" texts shared by the native tests and the check of the cross-compiled reading under wine,
// and the description of one conversion that both sides print alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Json.h"
#include "NumberReading.h"

namespace quorvel::printer::testing {

struct LongWaitText {
  std::string text;
  std::int32_t wait;
  std::string_view error;  // empty: no failure
};

// Texts longer than the digits a double can tell apart, with the milliseconds or failure text
// each must give.
std::vector<LongWaitText> LongWaitTexts();

// Texts of every form strtod reads (and some it reads nothing of), short enough for any strtod;
// those of LongWaitTexts() and BelowTheSmallestNormal() up to 10 000 characters are included.
std::vector<std::string> NumberForms();

struct KnownReading {
  std::string_view text;
  std::uint64_t bits;  // of the double
  bool rangeError;
};

// Hexadecimal texts below the smallest normal double, each with the reading exact arithmetic
// gives it; glibc 2.36's strtod reads every one of them otherwise.
std::vector<KnownReading> BelowTheSmallestNormal();

// A reading as text: the double's bits in hexadecimal (every NaN alike) and "E" for a range error
// or "-"; "none" when no character converts.
std::string DescribeReading(const std::optional<DoubleReading>& reading);
// The helper's reading of a text: ConvertShortNumberText of its ShortNumberText, described so.
std::string DescribeHelperReading(std::string_view text);
// GetWaitMilliseconds of an object whose "wait" is the text: "=" and the milliseconds, or the
// failure text.
std::string DescribeWait(std::string_view text);

}  // namespace quorvel::printer::testing
