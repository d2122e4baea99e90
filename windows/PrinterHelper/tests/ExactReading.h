// The reading a correctly rounding strtod gives a text in the C locale, worked out by MPFR: the
// value the tests and the fuzz target judge the helper's reading by. Native tests only (the cross
// build has no MPFR); glibc's own strtod is no such judge, as it misrounds some hexadecimal texts
// below the smallest normal double and leaves some inexact ones there without a range error.
#pragma once

#include <optional>
#include <string>

#include "NumberReading.h"

namespace quorvel::printer::testing {

// The text's number (ending where strtod of this C runtime ends it; text after a NUL is not read)
// rounded to the nearest double, ties to even, with its range error: an overflow, or an inexact
// result whose value rounded to 53 bits with no lower exponent bound is below 2^-1022. nullopt
// when no character converts.
std::optional<DoubleReading> ExactReading(const std::string& text);

}  // namespace quorvel::printer::testing
