/*
 * Converts JSValue variants loosely to strings, booleans and numbers, builds JSValue trees from
 * writer calls, and reads and prints JSON text. ParseJson first rejects text that is not UTF-8. A
 * recursive descent parser then reads exactly one value, with nesting capped at 512, and keeps
 * integers as Int64 when they fit and as Double otherwise. JSValueTreeWriter keeps a stack of open
 * containers: each finished value goes into the innermost one or becomes the single top-level
 * result, which TakeValue hands over. WriteValue replays a tree into any writer, and ToJson prints
 * compact text with no whitespace.
 */
#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "platform/text.h"

namespace plat {
namespace {

// RFC 8259 lets a parser limit nesting; 512 is far beyond any payload the screens send and keeps
// the recursive parser well inside the stack.
constexpr int kMaxNesting = 512;

// Shortest decimal text that reads back as the same double: at most 24 characters
// ("-2.2250738585072014e-308").
std::string ShortestText(double value) {
  // 32 bytes covers the 24-character maximum. to_chars with no format picks the shortest
  // round-trip form and switches to exponent notation when that is shorter, for example "1e+20".
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string DecimalText(int64_t value) {
  // 24 bytes holds the longest value, "-9223372036854775808", which is 20 characters.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Truncates toward zero, saturates out-of-range values and maps NaN to 0. For example, -2.9 gives
// -2 and 1e19 gives INT64_MAX.
int64_t TruncateToInt64(double value) {
  // 2^63 is exactly representable; every double below it and at or above -2^63 truncates
  // into range.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// A string that is wholly a decimal number; nullopt for anything else, "inf" and "nan" too.
std::optional<double> ParseDoubleText(std::string_view text) {
  // Requiring a digit or '.' after an optional '-' keeps out "inf", "nan", a leading '+' and
  // leading spaces. from_chars alone would accept the first two.
  const std::string_view magnitude = text.starts_with('-') ? text.substr(1) : text;
  if (magnitude.empty() || (magnitude[0] != '.' && (magnitude[0] < '0' || magnitude[0] > '9'))) {
    return std::nullopt;
  }
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole string must be consumed, so "12px" gives nullopt, not 12. Out-of-range text also
  // gives nullopt, because from_chars reports an error for it.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returned by the indexers for a missing key or index. It is a static, so the returned reference
// never dangles.
const JSValue& SharedNull() noexcept {
  static const JSValue kNull;
  return kNull;
}

// ASCII is always valid UTF-8, so it skips the costly round trip.
bool IsUtf8(std::string_view text) {
  const auto isAscii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(text.begin(), text.end(), isAscii)) return true;
  // Decoding replaces every ill-formed sequence, so only well-formed text survives a round trip.
  return to_string(to_hstring(text)) == text;
}

}  // namespace

// --- JSValue ---

JSValue::JSValue(const char* utf8) {
  // A null pointer leaves the value default-constructed, the same as JSValue().
  if (utf8 != nullptr) value_.emplace<std::string>(utf8);
}

JSValue::JSValue(std::wstring_view text)
    : value_(std::in_place_type<std::string>, to_string(text)) {}

JSValue::JSValue(const wchar_t* text) {
  if (text != nullptr) value_.emplace<std::string>(to_string(text));
}

// Null, objects and arrays give an empty string. Doubles follow JavaScript for the special cases:
// 2.5 gives "2.5", NaN gives "NaN", and -0.0 gives "0".
std::string JSValue::AsString() const {
  switch (Type()) {
    case JSValueType::String:
      return *TryGetString();
    case JSValueType::Boolean:
      return *TryGetBoolean() ? "true" : "false";
    case JSValueType::Int64:
      return DecimalText(*TryGetInt64());
    case JSValueType::Double: {
      const double value = *TryGetDouble();
      if (std::isnan(value)) return "NaN";
      if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
      if (value == 0) return "0";  // also for -0.0, as JavaScript prints it
      return ShortestText(value);
    }
    case JSValueType::Null:
    case JSValueType::Object:
    case JSValueType::Array:
      break;
  }
  return {};
}

// A string is true unless it is empty, "false" or "0", so "0.0" and " " are true. A double is
// false for both zeros and for NaN.
bool JSValue::AsBoolean() const noexcept {
  switch (Type()) {
    case JSValueType::Boolean:
      return *TryGetBoolean();
    case JSValueType::Int64:
      return *TryGetInt64() != 0;
    case JSValueType::Double: {
      const double value = *TryGetDouble();
      return value != 0 && !std::isnan(value);
    }
    case JSValueType::String: {
      const std::string& text = *TryGetString();
      return !text.empty() && text != "false" && text != "0";
    }
    case JSValueType::Null:
    case JSValueType::Object:
    case JSValueType::Array:
      break;
  }
  return false;
}

// A string first tries an exact int64 read, so "42" gives 42 without passing through a double.
int64_t JSValue::AsInt64() const noexcept {
  switch (Type()) {
    case JSValueType::Int64:
      return *TryGetInt64();
    case JSValueType::Double:
      return TruncateToInt64(*TryGetDouble());
    case JSValueType::Boolean:
      return *TryGetBoolean() ? 1 : 0;
    case JSValueType::String: {
      const std::string& text = *TryGetString();
      int64_t value = 0;
      const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
      // The read must reach the end of the text. "1.5" fails here and truncates to 1 below.
      // "9999999999999999999" is out of range here and saturates to INT64_MAX. "+5" and "42abc"
      // give 0.
      if (result.ec == std::errc() && result.ptr == text.data() + text.size()) return value;
      // Fractions, exponents and integers past the int64 range go the way of doubles.
      const std::optional<double> number = ParseDoubleText(text);
      return number ? TruncateToInt64(*number) : 0;
    }
    case JSValueType::Null:
    case JSValueType::Object:
    case JSValueType::Array:
      break;
  }
  return 0;
}

int32_t JSValue::AsInt32() const noexcept {
  // Clamps instead of wrapping: 3000000000 gives INT32_MAX, not a negative number.
  return static_cast<int32_t>(std::clamp<int64_t>(AsInt64(), std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

double JSValue::AsDouble() const noexcept {
  switch (Type()) {
    case JSValueType::Double:
      return *TryGetDouble();
    case JSValueType::Int64:
      return static_cast<double>(*TryGetInt64());
    case JSValueType::Boolean:
      return *TryGetBoolean() ? 1.0 : 0.0;
    case JSValueType::String:
      // Unparsable or empty text gives 0.0.
      return ParseDoubleText(*TryGetString()).value_or(0.0);
    case JSValueType::Null:
    case JSValueType::Object:
    case JSValueType::Array:
      break;
  }
  return 0;
}

// A non-object reads as a shared empty object, so callers can chain lookups without checking the
// type.
const JSValueObject& JSValue::AsObject() const noexcept {
  static const JSValueObject kEmpty;
  const JSValueObject* object = TryGetObject();
  return object != nullptr ? *object : kEmpty;
}

const JSValueArray& JSValue::AsArray() const noexcept {
  static const JSValueArray kEmpty;
  const JSValueArray* array = TryGetArray();
  return array != nullptr ? *array : kEmpty;
}

// A missing key or a non-object gives the shared null. For example, v["a"]["b"] on a number yields
// null.
const JSValue& JSValue::operator[](std::string_view key) const noexcept {
  const JSValueObject& object = AsObject();
  const auto member = object.find(key);
  return member != object.end() ? member->second : SharedNull();
}

const JSValue& JSValue::operator[](size_t index) const noexcept {
  const JSValueArray& array = AsArray();
  return index < array.size() ? array[index] : SharedNull();
}

// Compares the variants directly, so type and value must both match: Int64 1 differs from Double
// 1.0, and a NaN double never equals itself.
bool operator==(const JSValue& a, const JSValue& b) { return a.value_ == b.value_; }

// --- Writers ---

IJSValueWriter::~IJSValueWriter() = default;

// Converts UTF-16 to UTF-8 and forwards to the UTF-8 overload.
void IJSValueWriter::WriteString(std::wstring_view text) {
  WriteString(std::string_view(to_string(text)));
}

void JSValueTreeWriter::WriteNull() { AddValue(JSValue()); }
void JSValueTreeWriter::WriteBoolean(bool value) { AddValue(JSValue(value)); }
void JSValueTreeWriter::WriteInt64(int64_t value) { AddValue(JSValue(value)); }
void JSValueTreeWriter::WriteDouble(double value) { AddValue(JSValue(value)); }
void JSValueTreeWriter::WriteString(std::string_view utf8) { AddValue(JSValue(utf8)); }

void JSValueTreeWriter::WriteObjectBegin() {
  // Checked when the container opens, not only when it closes, so a misplaced object or array
  // fails at once.
  CheckValueAllowed();
  // Built in place: g++ 12 at -O2 and above takes the move of a temporary variant for a read of
  // an uninitialised member (-Wmaybe-uninitialized).
  open_.emplace_back().value = JSValue(JSValueObject());
}

void JSValueTreeWriter::WritePropertyName(std::string_view utf8) {
  // An object holds at most one pending name, which AddValue clears once the value for it arrives.
  if (open_.empty() || open_.back().value.TryGetObject() == nullptr) {
    throw std::logic_error("JSValueTreeWriter: property name outside an object");
  }
  if (open_.back().name) {
    throw std::logic_error("JSValueTreeWriter: two property names in a row");
  }
  open_.back().name.emplace(utf8);
}

void JSValueTreeWriter::WriteObjectEnd() {
  if (open_.empty() || open_.back().value.TryGetObject() == nullptr) {
    throw std::logic_error("JSValueTreeWriter: object end without an open object");
  }
  if (open_.back().name) {
    throw std::logic_error("JSValueTreeWriter: object end after a property name");
  }
  // Moved out before pop_back destroys the entry. AddValue then puts it into the new innermost
  // container, or makes it the result.
  JSValue finished = std::move(open_.back().value);
  open_.pop_back();
  AddValue(std::move(finished));
}

void JSValueTreeWriter::WriteArrayBegin() {
  CheckValueAllowed();
  open_.emplace_back().value = JSValue(JSValueArray());
}

void JSValueTreeWriter::WriteArrayEnd() {
  if (open_.empty() || open_.back().value.TryGetArray() == nullptr) {
    throw std::logic_error("JSValueTreeWriter: array end without an open array");
  }
  JSValue finished = std::move(open_.back().value);
  open_.pop_back();
  AddValue(std::move(finished));
}

// With nothing written this returns null. Clearing the result lets the same writer build another
// top-level value.
JSValue JSValueTreeWriter::TakeValue() {
  if (!open_.empty()) {
    throw std::logic_error("JSValueTreeWriter: value taken with an open object or array");
  }
  JSValue value = result_ ? std::move(*result_) : JSValue();
  result_.reset();
  return value;
}

// A value is allowed at top level only once, inside an object only after a property name, and
// inside an array at any time.
void JSValueTreeWriter::CheckValueAllowed() const {
  if (open_.empty()) {
    if (result_) throw std::logic_error("JSValueTreeWriter: a second top-level value");
    return;
  }
  const OpenContainer& innermost = open_.back();
  if (innermost.value.TryGetObject() != nullptr && !innermost.name) {
    throw std::logic_error("JSValueTreeWriter: value in an object without a property name");
  }
}

void JSValueTreeWriter::AddValue(JSValue value) {
  CheckValueAllowed();
  if (open_.empty()) {
    result_.emplace(std::move(value));
    return;
  }
  OpenContainer& innermost = open_.back();
  if (JSValueArray* array = innermost.value.TryGetArray()) {
    array->push_back(std::move(value));
    return;
  }
  // A repeated property name replaces the earlier value, as the parser also does.
  innermost.value.TryGetObject()->insert_or_assign(std::move(*innermost.name), std::move(value));
  innermost.name.reset();
}

// Recursion depth follows the tree's depth. Members are replayed in the object's iteration order.
void WriteValue(IJSValueWriter& writer, const JSValue& value) {
  switch (value.Type()) {
    case JSValueType::Null:
      writer.WriteNull();
      return;
    case JSValueType::Object:
      writer.WriteObjectBegin();
      for (const auto& [name, member] : *value.TryGetObject()) {
        writer.WritePropertyName(name);
        WriteValue(writer, member);
      }
      writer.WriteObjectEnd();
      return;
    case JSValueType::Array:
      writer.WriteArrayBegin();
      for (const JSValue& element : *value.TryGetArray()) WriteValue(writer, element);
      writer.WriteArrayEnd();
      return;
    case JSValueType::String:
      writer.WriteString(std::string_view(*value.TryGetString()));
      return;
    case JSValueType::Boolean:
      writer.WriteBoolean(*value.TryGetBoolean());
      return;
    case JSValueType::Int64:
      writer.WriteInt64(*value.TryGetInt64());
      return;
    case JSValueType::Double:
      writer.WriteDouble(*value.TryGetDouble());
      return;
  }
}

// --- JSON text ---

namespace {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Reads from a string_view it does not own, so the text must outlive the parser. pos_ moves
// backward only when backing out of a bad escape or an unpaired surrogate. Every error throws
// invalid_argument with the byte offset.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  JSValue ParseDocument() {
    SkipWhitespace();
    JSValue value = ParseValue(0);
    SkipWhitespace();
    // Trailing text, as in "1 2" or "{}x", is an error.
    if (pos_ != text_.size()) Fail("unexpected text after the value");
    return value;
  }

 private:
  [[noreturn]] void Fail(std::string_view what) const {
    throw std::invalid_argument("invalid JSON: " + std::string(what) + " at offset " +
                                std::to_string(pos_));
  }

  // The byte at the read position, or -1 at the end.
  int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

  void SkipWhitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  void Expect(char c, std::string_view what) {
    if (Peek() != c) Fail(what);
    ++pos_;
  }

  // `depth` counts the arrays and objects around the value.
  JSValue ParseValue(int depth) {
    // Depth rises only when a container is entered, so scalars never count toward the limit. Fail
    // never returns, so no case falls through.
    switch (Peek()) {
      case -1:
        Fail("unexpected end of text");
      case '{':
        return ParseObject(depth + 1);
      case '[':
        return ParseArray(depth + 1);
      case '"':
        return ParseString();
      case 't':
        return ParseLiteral("true", true);
      case 'f':
        return ParseLiteral("false", false);
      case 'n':
        return ParseLiteral("null", nullptr);
      default:
        // A leading '+' or '.' fails here, since JSON allows neither.
        if (Peek() == '-' || IsDigit(Peek())) return ParseNumber();
        Fail("unexpected character");
    }
  }

  JSValue ParseLiteral(std::string_view word, JSValue value) {
    // substr stops at the end of the text, so a truncated "tru" fails the comparison instead of
    // reading past it.
    if (text_.substr(pos_, word.size()) != word) Fail("unexpected character");
    pos_ += word.size();
    return value;
  }

  JSValue ParseObject(int nesting) {
    // The outermost container is nesting 1. A 513th nested level fails before any of its contents
    // are read.
    if (nesting > kMaxNesting) Fail("nesting deeper than 512");
    ++pos_;
    JSValueObject object;
    SkipWhitespace();
    if (Peek() == '}') {
      ++pos_;
      return object;
    }
    for (;;) {
      // After a ',' the next token must be a quoted name, so a trailing comma in an object fails
      // here.
      if (Peek() != '"') Fail("expected a property name");
      std::string name = ParseString();
      SkipWhitespace();
      Expect(':', "expected ':'");
      SkipWhitespace();
      JSValue member = ParseValue(nesting);
      // With duplicate names the last value wins: {"a":1,"a":2} yields a=2.
      object.insert_or_assign(std::move(name), std::move(member));
      SkipWhitespace();
      if (Peek() == '}') {
        ++pos_;
        return object;
      }
      Expect(',', "expected ',' or '}'");
      SkipWhitespace();
    }
  }

  JSValue ParseArray(int nesting) {
    if (nesting > kMaxNesting) Fail("nesting deeper than 512");
    ++pos_;
    JSValueArray array;
    SkipWhitespace();
    if (Peek() == ']') {
      ++pos_;
      return array;
    }
    for (;;) {
      // A trailing comma in an array fails inside ParseValue, since ']' cannot start a value.
      array.push_back(ParseValue(nesting));
      SkipWhitespace();
      if (Peek() == ']') {
        ++pos_;
        return array;
      }
      Expect(',', "expected ',' or ']'");
      SkipWhitespace();
    }
  }

  // The read position is at the opening quote; the text is known to be UTF-8.
  std::string ParseString() {
    ++pos_;
    std::string out;
    for (;;) {
      const int c = Peek();
      if (c == -1) Fail("unterminated string");
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw bytes below 0x20 must be escaped in JSON. Bytes 0x80 and above are copied as they are,
      // since ParseJson already checked the text is UTF-8.
      if (c < 0x20) Fail("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      // At the end of the text Peek gives -1. That reaches the default case, which steps pos_ back
      // onto the end before failing.
      const int escaped = Peek();
      ++pos_;
      switch (escaped) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': AppendUnicodeEscape(out); break;
        default:
          --pos_;
          Fail("invalid escape in string");
      }
    }
  }

  // The read position is just past "\u". A high surrogate takes a following \u low surrogate
  // with it; to_string turns any surrogate left alone into U+FFFD.
  void AppendUnicodeEscape(std::string& out) {
    wchar_t units[2] = {static_cast<wchar_t>(ReadHex4()), 0};
    size_t count = 1;
    if (IsHighSurrogate(static_cast<uint32_t>(units[0])) && text_.substr(pos_, 2) == "\\u") {
      const size_t afterHigh = pos_;
      pos_ += 2;
      const uint32_t next = ReadHex4();
      if (IsLowSurrogate(next)) {
        units[1] = static_cast<wchar_t>(next);
        count = 2;
      } else {
        pos_ = afterHigh;
      }
    }
    out += to_string(std::wstring_view(units, count));
  }

  // Exactly four hex digits of either case. Fewer digits, or the end of the text, fail.
  uint32_t ReadHex4() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = Peek();
      uint32_t digit;
      if (IsDigit(c)) {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        Fail("invalid \\u escape");
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  JSValue ParseNumber() {
    const size_t start = pos_;
    bool integer = true;
    if (Peek() == '-') ++pos_;
    // A leading zero takes no further digits, so "01" stops after the 0 and then fails on the 1 as
    // unexpected text.
    if (Peek() == '0') {
      ++pos_;
    } else if (IsDigit(Peek())) {
      SkipDigits();
    } else {
      Fail("invalid number");
    }
    if (Peek() == '.') {
      integer = false;
      ++pos_;
      if (!IsDigit(Peek())) Fail("invalid number");
      SkipDigits();
    }
    if (Peek() == 'e' || Peek() == 'E') {
      integer = false;
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) Fail("invalid number");
      SkipDigits();
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Integer literals that fit stay Int64. "-9223372036854775808" fits, while
    // "9223372036854775808" falls through to a double.
    if (integer) {
      int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return value;
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec != std::errc()) return BeyondDoubleRange(std::string_view(first, last));
    return value;
  }

  // A literal whose value lies beyond a double's range either way (from_chars refuses both
  // alike), read as JavaScript's JSON.parse reads it: an infinity of its sign above the largest
  // double, a zero of its sign below half the smallest one. Which of the two it is follows from
  // the power of ten of its first significant digit alone: every literal beyond the range lies
  // above 1e308 or below 1e-323, and its digits are not all zeros (those read as 0).
  static double BeyondDoubleRange(std::string_view literal) {
    // For example, in "-0.00012e-320" the mantissa is "0.00012", with pointAt 1 and
    // firstSignificant 5. That gives power -4 and exponent -320, a sum of -324, so the result is
    // -0.0. In "1e309" the power is 0 and the sum is 309, so the result is +infinity.
    const bool negative = literal.front() == '-';
    if (negative) literal.remove_prefix(1);
    const size_t exponentAt = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, exponentAt);
    const size_t pointAt = std::min(mantissa.find('.'), mantissa.size());
    const size_t firstSignificant = mantissa.find_first_of("123456789");
    if (firstSignificant == std::string_view::npos) return negative ? -0.0 : 0.0;
    // Saturated far beyond any power that matters, so that no digit count or exponent of any
    // length overflows.
    constexpr int64_t kSaturation = int64_t{1} << 40;
    int64_t exponent = 0;
    if (exponentAt != std::string_view::npos) {
      std::string_view digits = literal.substr(exponentAt + 1);
      const bool exponentNegative = digits.front() == '-';
      if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
      for (const char digit : digits) exponent = std::min(exponent * 10 + (digit - '0'), kSaturation);
      if (exponentNegative) exponent = -exponent;
    }
    // The first significant digit stands for 10^power before the exponent applies.
    const int64_t power = firstSignificant < pointAt
                              ? static_cast<int64_t>(std::min<size_t>(pointAt - firstSignificant - 1, kSaturation))
                              : -static_cast<int64_t>(std::min<size_t>(firstSignificant - pointAt, kSaturation));
    // A sum of zero or more means the value is at least 1, so it can only be beyond the large end.
    const double magnitude = power + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  void SkipDigits() {
    while (IsDigit(Peek())) ++pos_;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Text that is not UTF-8 is repaired by a UTF-16 round trip that replaces bad sequences, so the
// quoted output is UTF-8. '/' and bytes 0x80 and above are copied unescaped.
void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string repaired;
  if (!IsUtf8(text)) {
    repaired = to_string(to_hstring(text));
    text = repaired;
  }
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes no whitespace. Object members come out in the object's iteration order.
void AppendJson(std::string& out, const JSValue& value) {
  switch (value.Type()) {
    case JSValueType::Null:
      out += "null";
      return;
    case JSValueType::Object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : *value.TryGetObject()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, name);
        out += ':';
        AppendJson(out, member);
      }
      out += '}';
      return;
    }
    case JSValueType::Array: {
      out += '[';
      bool first = true;
      for (const JSValue& element : *value.TryGetArray()) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, element);
      }
      out += ']';
      return;
    }
    case JSValueType::String:
      AppendQuoted(out, *value.TryGetString());
      return;
    case JSValueType::Boolean:
      out += *value.TryGetBoolean() ? "true" : "false";
      return;
    case JSValueType::Int64:
      out += DecimalText(*value.TryGetInt64());
      return;
    case JSValueType::Double: {
      const double number = *value.TryGetDouble();
      // NaN and the infinities have no JSON form and print as null, as JSON.stringify does.
      if (!std::isfinite(number)) {
        out += "null";
        return;
      }
      const std::string text = ShortestText(number);
      out += text;
      // Keeps an integral double a double when read back.
      if (text.find_first_of(".en") == std::string::npos) out += ".0";
      return;
    }
  }
}

}  // namespace

JSValue ParseJson(std::string_view text) {
  // Checked once up front, so ParseString can copy non-ASCII bytes without decoding them.
  if (!IsUtf8(text)) throw std::invalid_argument("invalid JSON: text is not UTF-8");
  return JsonParser(text).ParseDocument();
}

// Round-trips through ParseJson, except that a non-finite double comes back as null and an
// integral double always comes back as Double.
std::string ToJson(const JSValue& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

}  // namespace plat
