#include "ExactReading.h"

#include <mpfr.h>

#include <cstdlib>
#include <stdexcept>

namespace quorvel::printer::testing {
namespace {

// MPFR's exponent is that of a mantissa in [1/2, 1): a double's range is 2^-1074 (0.1b x 2^-1073)
// to below 2^1024, and 2^-1022, the smallest normal double, has the exponent -1021.
constexpr mpfr_exp_t kLowestExponent = -1073;
constexpr mpfr_exp_t kHighestExponent = 1024;
constexpr mpfr_exp_t kSmallestNormalExponent = -1021;

// The exponent range set for one reading and put back after it.
class DoubleExponentRange {
 public:
  DoubleExponentRange() : low_(mpfr_get_emin()), high_(mpfr_get_emax()) {
    mpfr_set_emin(kLowestExponent);
    mpfr_set_emax(kHighestExponent);
  }
  ~DoubleExponentRange() {
    mpfr_set_emin(low_);
    mpfr_set_emax(high_);
  }
  DoubleExponentRange(const DoubleExponentRange&) = delete;
  DoubleExponentRange& operator=(const DoubleExponentRange&) = delete;

 private:
  mpfr_exp_t low_;
  mpfr_exp_t high_;
};

class Float53 {
 public:
  Float53() { mpfr_init2(value_, 53); }
  ~Float53() { mpfr_clear(value_); }
  Float53(const Float53&) = delete;
  Float53& operator=(const Float53&) = delete;
  mpfr_ptr get() { return value_; }

 private:
  mpfr_t value_;
};

}  // namespace

std::optional<DoubleReading> ExactReading(const std::string& text) {
  // Only where the number ends is asked of the C runtime.
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  const std::string number(text.c_str(), static_cast<std::size_t>(end - text.c_str()));

  const DoubleExponentRange range;
  Float53 value;
  mpfr_clear_flags();
  char* read = nullptr;
  int ternary = mpfr_strtofr(value.get(), number.c_str(), &read, 0, MPFR_RNDN);
  // MPFR reads a few forms strtod does not ("0b", "@"), but none inside what strtod read.
  if (read != number.c_str() + number.size()) throw std::logic_error("MPFR ends the number elsewhere: " + number);
  // Rounded to 53 bits with the exponent bounded only far below the subnormals.
  const bool tiny = mpfr_zero_p(value.get()) || (mpfr_regular_p(value.get()) && mpfr_get_exp(value.get()) < kSmallestNormalExponent);
  ternary = mpfr_subnormalize(value.get(), ternary, MPFR_RNDN);
  DoubleReading reading;
  reading.value = mpfr_get_d(value.get(), MPFR_RNDN);  // exact: the value is a double now
  reading.rangeError = mpfr_overflow_p() || (tiny && ternary != 0);
  return reading;
}

}  // namespace quorvel::printer::testing
