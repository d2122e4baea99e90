// The printer helper's base64 and flat JSON reader on any bytes, against the plain references:
// both accept the same inputs and give the same bytes and members; the encoder matches the
// reference encoder and decodes back; JsonQuote always gives one valid JSON string of the text.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base64.h"
#include "Json.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckBase64(input);
  CheckJson(input);
  CheckQuote(input);
  return 0;
}
