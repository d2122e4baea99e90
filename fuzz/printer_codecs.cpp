// The printer helper's base64 and flat JSON reader on any bytes, against the plain references:
// both accept the same inputs and give the same bytes and members; the encoder matches the
// reference encoder and decodes back; JsonQuote always gives one valid JSON string of the text;
// a "wait" of the bytes reads as MPFR's exact reading of the whole text (its short text has that
// reading too, and the helper's conversion of the short text gives it), and the milliseconds and
// failure texts follow from that reading. glibc's strtod is no judge of the value: it misreads
// some hexadecimal texts below the smallest normal double.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base64.h"
#include "ExactReading.h"
#include "Json.h"
#include "NumberReading.h"
#include "printer_reference.h"

using namespace quorvel;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

void CheckBase64(std::string_view input) {
  const std::optional<std::string> expected = fuzz::ReferenceBase64Decode(input);
  std::optional<std::string> decoded;
  try {
    decoded = printer::Base64Decode(input);
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) != "El pedido no es base64 valido.") Fail("base64 failure text");
  }
  if (decoded != expected) Fail("Base64Decode differs from the reference");
  std::string inPlace(input);
  try {
    const std::size_t size = printer::Base64DecodeInPlace(inPlace.data(), inPlace.size());
    if (!expected || inPlace.substr(0, size) != *expected) Fail("Base64DecodeInPlace differs from the reference");
  } catch (const std::runtime_error&) {
    if (expected) Fail("Base64DecodeInPlace refused what the reference accepts");
  }
  const std::string encoded = printer::Base64Encode(input);
  if (encoded != fuzz::ReferenceBase64Encode(input)) Fail("Base64Encode differs from the reference");
  if (printer::Base64Decode(encoded) != input) Fail("Base64Encode does not decode back");
}

void CheckJson(std::string_view input) {
  const std::optional<fuzz::ReferenceObject> expected = fuzz::ReferenceParseObject(input);
  std::vector<char> bytes(input.begin(), input.end());
  std::optional<fuzz::ReferenceObject> parsed;
  try {
    printer::JsonReader reader(bytes.data(), bytes.size());
    const printer::JsonObject object = reader.ParseObject();
    parsed.emplace();
    for (const auto& [name, value] : object) {
      (*parsed)[std::string(name)] =
          fuzz::ReferenceValue{static_cast<int>(value.kind), std::string(value.text), value.boolValue};
      if (printer::GetFieldText(object, name) != fuzz::ReferenceFieldText(*parsed, std::string(name))) {
        Fail("GetFieldText");
      }
      if (printer::FieldView(object, name) != printer::GetFieldText(object, name)) Fail("FieldView");
    }
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) != "El pedido no es un JSON valido.") Fail("JSON failure text");
  }
  if (parsed.has_value() != expected.has_value()) Fail("JsonReader accepts differently from the reference");
  if (parsed && *parsed != *expected) Fail("JsonReader members differ from the reference");
}

void CheckQuote(std::string_view input) {
  const std::string quoted = printer::JsonQuote(input);
  std::string decoded;
  if (!fuzz::StrictJsonIsValid(quoted, &decoded)) Fail("JsonQuote is no valid JSON string");
  if (decoded != input) Fail("JsonQuote does not read back as the text");
}

bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void CheckWait(std::string_view input) {
  const std::optional<printer::DoubleReading> whole = printer::testing::ExactReading(std::string(input));
  const std::optional<std::string> number = printer::ShortNumberText(input);
  if (number.has_value() != whole.has_value()) Fail("ShortNumberText converts where strtod does not, or the reverse");
  if (number) {
    if (number->size() > 808) Fail("the short text is not short");
    const std::optional<printer::DoubleReading> shortened = printer::testing::ExactReading(*number);
    if (!shortened) Fail("nothing of the short text converts");
    if (shortened->rangeError != whole->rangeError) Fail("the short text reads with another range error");
    if (!SameDouble(shortened->value, whole->value)) Fail("the short text reads as another double");
    const printer::DoubleReading reading = printer::ConvertShortNumberText(*number);
    if (reading.rangeError != whole->rangeError) Fail("ConvertShortNumberText gives another range error");
    if (!SameDouble(reading.value, whole->value)) Fail("ConvertShortNumberText gives another double");
  }

  printer::JsonObject object;
  object.emplace("wait", printer::JsonValue{printer::JsonValueKind::String, input, false});
  std::string expected;
  if (input.empty()) {
    expected = "0";
  } else if (!whole) {
    expected = "invalid stod argument";
  } else if (whole->rangeError) {
    expected = "stod argument out of range";
  } else if (!(whole->value > -2147483649.0 && whole->value < 2147483648.0)) {
    expected = std::to_string(std::numeric_limits<std::int32_t>::min());
  } else {
    expected = std::to_string(static_cast<std::int32_t>(whole->value));
  }
  std::string got;
  try {
    got = std::to_string(printer::GetWaitMilliseconds(object));
  } catch (const std::exception& e) {
    got = e.what();
  }
  if (got != expected) Fail("GetWaitMilliseconds differs from the whole text's exact reading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckBase64(input);
  CheckJson(input);
  CheckQuote(input);
  CheckWait(input);
  return 0;
}
