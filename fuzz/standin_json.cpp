// The stand-in's JSON (the bridge's lines and JSValue) on any text: it refuses only with
// std::invalid_argument; what it accepts prints as text that reads back as an equal value of the
// same types (64-bit integers and doubles kept apart), its infinities (numbers beyond a double,
// such as 1e999) as null, and prints the same again; replaying the value into a tree writer
// rebuilds it. Nesting far past the limit is refused, not overflowed.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/json.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "property failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

bool SameTypes(const plat::JSValue& a, const plat::JSValue& b) {
  if (a.Type() != b.Type()) return false;
  if (const auto* object = a.TryGetObject()) {
    const auto* other = b.TryGetObject();
    if (object->size() != other->size()) return false;
    for (auto x = object->begin(), y = other->begin(); x != object->end(); ++x, ++y) {
      if (x->first != y->first || !SameTypes(x->second, y->second)) return false;
    }
  } else if (const auto* array = a.TryGetArray()) {
    const auto* other = b.TryGetArray();
    if (array->size() != other->size()) return false;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (!SameTypes((*array)[i], (*other)[i])) return false;
    }
  }
  return true;
}

// The value as JSON text holds it: infinities, which JSON cannot hold, become null.
plat::JSValue AsWritten(const plat::JSValue& value) {
  if (const auto* number = value.TryGetDouble(); number && !std::isfinite(*number)) return plat::JSValue();
  if (const auto* object = value.TryGetObject()) {
    plat::JSValueObject written;
    for (const auto& [name, member] : *object) written.emplace(name, AsWritten(member));
    return written;
  }
  if (const auto* array = value.TryGetArray()) {
    plat::JSValueArray written;
    for (const auto& element : *array) written.push_back(AsWritten(element));
    return written;
  }
  return value;
}

bool Refused(const std::string& text) {
  try {
    plat::ParseJson(text);
  } catch (const std::invalid_argument&) {
    return true;
  }
  return false;
}

const bool kDeepNestingRefused = [] {
  for (const char* open : {"[", "{\"a\":"}) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open;
    if (!Refused(deep)) Fail("deep nesting accepted");
  }
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  plat::JSValue value;
  try {
    value = plat::ParseJson(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::string printed = plat::ToJson(value);
  plat::JSValue again;
  try {
    again = plat::ParseJson(printed);
  } catch (const std::invalid_argument& e) {
    Fail("printed text does not read back", printed + "\n" + e.what());
  }
  const plat::JSValue written = AsWritten(value);
  if (!(again == written) || !SameTypes(again, written)) Fail("printed text reads back as another value", printed);
  if (plat::ToJson(again) != printed) Fail("printing is not stable", printed);
  plat::JSValueTreeWriter writer;
  plat::WriteValue(writer, value);
  const plat::JSValue rebuilt = writer.TakeValue();
  if (!(rebuilt == value) || !SameTypes(rebuilt, value)) Fail("the tree writer rebuilds another value", printed);
  return 0;
}
