// The flat JSON of the printer helper: a reader for one object of scalar members, the writer of
// quoted strings, and member access as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorvel::printer {

enum class JsonValueKind : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3 };

// Names and texts are views into the request bytes that the reader decoded them in (a decoded
// string is never longer than its escaped form), so a request's members live exactly as long as
// its line and the large "data" member is never copied.
struct JsonValue {
  JsonValueKind kind = JsonValueKind::Null;
  std::string_view text;  // a String's decoded UTF-8, or a Number's characters as they stood
  bool boolValue = false;
};

// Member name -> value, ordered by plain byte comparison; a repeated name keeps its last value.
using JsonObject = std::map<std::string_view, JsonValue, std::less<>>;

// Reads the grammar of one flat object; every deviation throws "El pedido no es un JSON valido.".
// The bytes are writable: strings are unescaped where they stand.
class JsonReader {
 public:
  JsonReader(char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  // Bytes after the closing "}" are not examined.
  JsonObject ParseObject();
  // pos at the opening quote; returns the decoded text (no UTF-8 validation of raw bytes).
  std::string_view ParseString();
  // pos at the first byte of a value.
  JsonValue ParseValue();

  std::size_t pos() const { return pos_; }

 private:
  void SkipWhitespace();
  bool AtEnd() const { return pos_ >= size_; }
  std::uint32_t ReadHexCodeUnit();

  char* bytes_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

[[noreturn]] void ThrowInvalidJson();

// Appends 1 to 4 bytes; surrogate code points become three-byte sequences.
void AppendUtf8CodePoint(std::string& text, std::uint32_t codePoint);
// The same bytes written at `out`; returns the end of what was written.
char* WriteUtf8CodePoint(char* out, std::uint32_t codePoint);

// A JSON string literal of the text's bytes (control bytes escaped, other bytes unchanged).
std::string JsonQuote(std::string_view text);

// A member as text: String its text, Number its characters, Bool "True"/"False", Null or missing "".
std::string GetFieldText(const JsonObject& object, std::string_view name);
// The same text without a copy: a view into the request bytes, or a fixed text.
std::string_view FieldView(const JsonObject& object, std::string_view name);
// Whether FieldView of the member points into the request bytes (String and Number), where it may
// be rewritten in place.
bool FieldIsInRequestBytes(const JsonObject& object, std::string_view name);

// "wait" in ms: "" gives 0; otherwise the number at the start of the text read as strtod reads it
// in the C locale (NumberReading.h), truncated toward zero; outside the signed 32-bit range,
// infinity and NaN give INT32_MIN. Throws "invalid stod argument" when no character converts and
// "stod argument out of range" on a range error of the double (overflow, or an inexact result
// below the smallest normal double). One pass over the text; no C runtime conversion is used.
std::int32_t GetWaitMilliseconds(const JsonObject& object);

}  // namespace quorvel::printer
