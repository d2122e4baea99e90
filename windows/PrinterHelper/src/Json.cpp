/*
 * Parses one flat JSON object of scalar members inside its own writable buffer, answers member
 * lookups as text, and writes JSON string literals. ParseObject drives whitespace skipping,
 * ParseString and ParseValue, all advancing the one shared pos_. ParseString unescapes each string
 * over its own bytes and returns a view of them, so the names and texts in the JsonObject are
 * valid only while that buffer lives unchanged. Lookups read the resulting map, and
 * GetWaitMilliseconds passes "wait" through ShortNumberText and ConvertShortNumberText.
 */
#include "Json.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "NumberReading.h"
#include "RequestError.h"

namespace quorvel::printer {

void ThrowInvalidJson() { throw RequestError("El pedido no es un JSON valido."); }

void JsonReader::SkipWhitespace() {
  while (!AtEnd()) {
    const char c = bytes_[pos_];
    // Only the four JSON white-space bytes are skipped; any other byte, such as a vertical tab,
    // ends the skip.
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
    ++pos_;
  }
}

JsonObject JsonReader::ParseObject() {
  JsonObject object;
  SkipWhitespace();
  if (AtEnd() || bytes_[pos_] != '{') ThrowInvalidJson();
  ++pos_;
  SkipWhitespace();
  if (!AtEnd() && bytes_[pos_] == '}') {
    ++pos_;
    return object;
  }
  for (;;) {
    SkipWhitespace();
    const std::string_view name = ParseString();
    SkipWhitespace();
    if (AtEnd() || bytes_[pos_] != ':') ThrowInvalidJson();
    ++pos_;
    SkipWhitespace();
    // Later strings are decoded only at or after pos, so the views of earlier names and values are
    // not overwritten. A repeated name keeps its last value.
    object.insert_or_assign(name, ParseValue());
    SkipWhitespace();
    if (AtEnd()) ThrowInvalidJson();
    const char next = bytes_[pos_++];
    if (next == '}') return object;
    // After a ',' the loop goes back to ParseString, so a trailing comma, as in {"a":1,}, throws.
    if (next != ',') ThrowInvalidJson();
  }
}

// Reads exactly four hex digits of either case, most significant first; "00e9" gives 0xE9.
std::uint32_t JsonReader::ReadHexCodeUnit() {
  std::uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (AtEnd()) ThrowInvalidJson();
    const char c = bytes_[pos_++];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      // ThrowInvalidJson never returns, so digit is never read unset.
      ThrowInvalidJson();
    }
    unit = (unit << 4) | digit;
  }
  return unit;
}

std::string_view JsonReader::ParseString() {
  if (AtEnd() || bytes_[pos_] != '"') ThrowInvalidJson();
  ++pos_;
  char* const text = bytes_ + pos_;
  char* out = text;  // the decoded text is written here, never past the next unread byte
  char* const end = bytes_ + size_;
  char* quote = nullptr;  // the next quote byte at or after pos, or end when there is none
  for (;;) {
    // Take the run up to the next quote or backslash in one piece (memchr keeps long "data" fast).
    // The quote found is kept until pos passes it, so a long string with many escapes is still
    // scanned once.
    char* const start = bytes_ + pos_;
    const std::size_t rest = size_ - pos_;
    // The quote is searched again only when it is unknown or pos has passed it; quote == end means
    // no quote is left.
    if (quote == nullptr || (quote != end && quote < start)) {
      quote = static_cast<char*>(std::memchr(start, '"', rest));
      if (quote == nullptr) quote = end;
    }
    const std::size_t runLimit = static_cast<std::size_t>(quote - start);
    // The backslash is looked for only before the quote. Example: in a\"b", the first quote found
    // is the escaped one, the run "a" is copied, and the escape moves pos past that quote, so the
    // next round searches again and finds the closing quote.
    auto* backslash = static_cast<char*>(std::memchr(start, '\\', runLimit));
    const std::size_t run = backslash != nullptr ? static_cast<std::size_t>(backslash - start) : runLimit;
    // Once an escape has shrunk the text, out lags start and the regions may overlap, hence
    // memmove.
    if (out != start) std::memmove(out, start, run);
    out += run;
    pos_ += run;
    if (backslash == nullptr) {
      if (quote == end) ThrowInvalidJson();  // unterminated
      ++pos_;
      return std::string_view(text, static_cast<std::size_t>(out - text));
    }
    ++pos_;
    if (AtEnd()) ThrowInvalidJson();
    const char escape = bytes_[pos_++];
    switch (escape) {
      case '"':
      case '/':
      case '\\':
        *out++ = escape;
        break;
      case 'b': *out++ = '\x08'; break;
      case 'f': *out++ = '\x0C'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'u': {
        std::uint32_t codePoint = ReadHexCodeUnit();
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF && !AtEnd() && bytes_[pos_] == '\\') {
          ++pos_;
          if (AtEnd() || bytes_[pos_] != 'u') ThrowInvalidJson();
          ++pos_;
          const std::uint32_t low = ReadHexCodeUnit();
          if (low < 0xDC00 || low > 0xDFFF) ThrowInvalidJson();
          codePoint = (codePoint - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
        }
        // At most 4 bytes from at least 6 consumed (12 for a pair): out stays behind pos.
        out = WriteUtf8CodePoint(out, codePoint);
        break;
      }
      default:
        ThrowInvalidJson();
    }
  }
}

JsonValue JsonReader::ParseValue() {
  JsonValue value;
  if (AtEnd()) ThrowInvalidJson();
  const std::string_view rest(bytes_ + pos_, size_ - pos_);
  // AtEnd was checked just above, so front() has a byte.
  if (rest.front() == '"') {
    value.kind = JsonValueKind::String;
    value.text = ParseString();
  } else if (rest.starts_with("true")) {
    value.kind = JsonValueKind::Bool;
    value.boolValue = true;
    pos_ += 4;
  } else if (rest.starts_with("false")) {
    value.kind = JsonValueKind::Bool;
    pos_ += 5;
  } else if (rest.starts_with("null")) {
    // null only advances pos; the value keeps its default Null kind.
    pos_ += 4;
  } else {
    const char first = rest.front();
    if (first != '-' && (first < '0' || first > '9')) ThrowInvalidJson();
    // The number is not checked beyond its first byte: any run of these characters, such as
    // "1-2e", is kept as text. With no terminator the run reaches the end.
    const std::size_t length = rest.find_first_not_of("+-.eE0123456789");
    value.kind = JsonValueKind::Number;
    value.text = rest.substr(0, length);
    pos_ += value.text.size();
  }
  return value;
}

// Example: 0xE9 gives C3 A9. Code points above 0x10FFFF cannot come from ParseString, whose
// largest pair gives 0x10FFFF.
char* WriteUtf8CodePoint(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

void AppendUtf8CodePoint(std::string& text, std::uint32_t cp) {
  char bytes[4];
  text.append(bytes, static_cast<std::size_t>(WriteUtf8CodePoint(bytes, cp) - bytes));
}

std::string JsonQuote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '\t': quoted += "\\t"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          quoted += escaped;
        } else {
          quoted.push_back(c);
        }
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::string_view FieldView(const JsonObject& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) return {};
  switch (found->second.kind) {
    case JsonValueKind::Bool: return found->second.boolValue ? "True" : "False";
    case JsonValueKind::Number:
    case JsonValueKind::String: return found->second.text;
    case JsonValueKind::Null: break;
  }
  return {};
}

std::string GetFieldText(const JsonObject& object, std::string_view name) {
  return std::string(FieldView(object, name));
}

bool FieldIsInRequestBytes(const JsonObject& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() &&
         (found->second.kind == JsonValueKind::String || found->second.kind == JsonValueKind::Number);
}

// Examples: "12.9" gives 12, "-0.5" gives 0 and "3e10" gives INT32_MIN. A Bool reads as "True" or
// "False", which has no digit and throws "invalid stod argument"; "1e999" overflows and throws the
// range error.
std::int32_t GetWaitMilliseconds(const JsonObject& object) {
  const std::string_view text = FieldView(object, "wait");
  if (text.empty()) return 0;
  const std::optional<std::string> number = ShortNumberText(text);
  if (!number) throw std::invalid_argument("invalid stod argument");
  const DoubleReading reading = ConvertShortNumberText(*number);
  if (reading.rangeError) throw std::out_of_range("stod argument out of range");
  const double value = reading.value;
  // Truncation toward zero stays inside int32 exactly for -2^31 - 1 < value < 2^31; the negated
  // test also catches NaN.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace quorvel::printer
