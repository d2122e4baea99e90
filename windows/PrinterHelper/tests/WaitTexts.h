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
// those of LongWaitTexts() up to 10 000 characters are included.
std::vector<std::string> NumberForms();

// A reading as text: the double's bits in hexadecimal (every NaN alike) and "E" for a range error
// or "-"; "none" when no character converts.
std::string DescribeReading(const std::optional<DoubleReading>& reading);
// strtod of a whole text in this program's C runtime, described so.
std::string DescribeStrtod(const std::string& text);
// The helper's reading of a text: ConvertShortNumberText of its ShortNumberText, described so.
std::string DescribeHelperReading(std::string_view text);
// GetWaitMilliseconds of an object whose "wait" is the text: "=" and the milliseconds, or the
// failure text.
std::string DescribeWait(std::string_view text);

}  // namespace quorvel::printer::testing
