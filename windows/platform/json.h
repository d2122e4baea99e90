#pragma once
// JavaScript values as native modules receive and return them: method arguments, results,
// constants and event payloads. Strings are UTF-8. 64-bit integers and doubles are kept apart,
// so a value written as Int64 is read back as Int64.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace plat {

enum class JSValueType { Null, Object, Array, String, Boolean, Int64, Double };

class JSValue;
using JSValueObject = std::map<std::string, JSValue, std::less<>>;
using JSValueArray = std::vector<JSValue>;

namespace json_detail {

// Character types hold text, not numbers; a JSValue made from one is almost always a mistake.
template <typename T>
concept Character = std::same_as<T, char> || std::same_as<T, wchar_t> ||
                    std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
                    std::same_as<T, char32_t>;

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !Character<T>;

}  // namespace json_detail

class JSValue {
 public:
  JSValue() noexcept = default;
  JSValue(std::nullptr_t) noexcept {}
  // A template so that pointers and other types that convert to bool are not taken for one.
  template <std::same_as<bool> T>
  JSValue(T value) noexcept : value_(std::in_place_type<bool>, value) {}
  // Unsigned values above the int64 range become the int64 maximum.
  template <json_detail::Integer T>
  JSValue(T value) noexcept : value_(std::in_place_type<int64_t>, ClampToInt64(value)) {}
  template <std::floating_point T>
  JSValue(T value) noexcept : value_(std::in_place_type<double>, static_cast<double>(value)) {}
  JSValue(std::string utf8) noexcept : value_(std::in_place_type<std::string>, std::move(utf8)) {}
  JSValue(std::string_view utf8) : value_(std::in_place_type<std::string>, utf8) {}
  // A null pointer gives a null value.
  JSValue(const char* utf8);
  JSValue(std::wstring_view text);
  JSValue(const std::wstring& text) : JSValue(std::wstring_view(text)) {}
  // A null pointer gives a null value.
  JSValue(const wchar_t* text);
  JSValue(JSValueObject object) : value_(std::in_place_type<JSValueObject>, std::move(object)) {}
  JSValue(JSValueArray array) : value_(std::in_place_type<JSValueArray>, std::move(array)) {}

  JSValueType Type() const noexcept { return static_cast<JSValueType>(value_.index()); }
  bool IsNull() const noexcept { return Type() == JSValueType::Null; }

  // The held value when it has that type, else nullptr.
  const JSValueObject* TryGetObject() const noexcept { return std::get_if<JSValueObject>(&value_); }
  JSValueObject* TryGetObject() noexcept { return std::get_if<JSValueObject>(&value_); }
  const JSValueArray* TryGetArray() const noexcept { return std::get_if<JSValueArray>(&value_); }
  JSValueArray* TryGetArray() noexcept { return std::get_if<JSValueArray>(&value_); }
  const std::string* TryGetString() const noexcept { return std::get_if<std::string>(&value_); }
  std::string* TryGetString() noexcept { return std::get_if<std::string>(&value_); }
  const bool* TryGetBoolean() const noexcept { return std::get_if<bool>(&value_); }
  bool* TryGetBoolean() noexcept { return std::get_if<bool>(&value_); }
  const int64_t* TryGetInt64() const noexcept { return std::get_if<int64_t>(&value_); }
  int64_t* TryGetInt64() noexcept { return std::get_if<int64_t>(&value_); }
  const double* TryGetDouble() const noexcept { return std::get_if<double>(&value_); }
  double* TryGetDouble() noexcept { return std::get_if<double>(&value_); }

  // Readers for a native method that takes an argument as the type it declares, whatever
  // JavaScript sent. They never throw. Objects and arrays read as "", false or 0.
  //   AsString:  null ""; booleans "true"/"false"; integers in decimal; doubles in the
  //              shortest text that reads back exactly, "3" for 3.0 and "0" for -0.0, and
  //              "NaN", "Infinity", "-Infinity".
  //   AsBoolean: null false; numbers true unless 0 or NaN; strings true unless "", "false"
  //              or "0".
  //   AsInt64:   doubles truncated toward zero and clamped to the int64 range, NaN 0; booleans
  //              0/1; a string that is wholly a decimal number is read as that number, any
  //              other string 0.
  //   AsDouble:  integers converted; booleans 0/1; strings as for AsInt64.
  //   AsInt32:   AsInt64 clamped to the int32 range.
  std::string AsString() const;
  bool AsBoolean() const noexcept;
  int64_t AsInt64() const noexcept;
  int32_t AsInt32() const noexcept;
  double AsDouble() const noexcept;
  // The held object or array, or a shared empty one.
  const JSValueObject& AsObject() const noexcept;
  const JSValueArray& AsArray() const noexcept;

  // The member or element, or a shared null value when there is none or this is not an object
  // (an array), so that lookups chain: args["order"]["lines"][0]["price"].
  const JSValue& operator[](std::string_view key) const noexcept;
  const JSValue& operator[](size_t index) const noexcept;

  // Deep equality; values of different types are never equal, so Int64 3 != Double 3.0.
  friend bool operator==(const JSValue& a, const JSValue& b);

 private:
  template <typename T>
  static constexpr int64_t ClampToInt64(T value) noexcept {
    if (std::cmp_greater(value, INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(value);
  }

  // Alternatives in JSValueType order, so that the index is the type.
  using Storage =
      std::variant<std::nullptr_t, JSValueObject, JSValueArray, std::string, bool, int64_t, double>;
  static_assert(std::variant_size_v<Storage> == static_cast<size_t>(JSValueType::Double) + 1);
  static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(JSValueType::Int64),
                                                          Storage>,
                               int64_t>);

  Storage value_;
};

// Native modules write results, constants and event payloads through this interface.
struct IJSValueWriter {
  virtual ~IJSValueWriter();
  virtual void WriteNull() = 0;
  virtual void WriteBoolean(bool value) = 0;
  virtual void WriteInt64(int64_t value) = 0;
  virtual void WriteDouble(double value) = 0;
  virtual void WriteString(std::string_view utf8) = 0;
  // Converts to UTF-8 and calls WriteString(std::string_view). A writer that overrides
  // WriteString keeps this one in view with `using IJSValueWriter::WriteString;`.
  void WriteString(std::wstring_view text);
  virtual void WriteObjectBegin() = 0;
  virtual void WritePropertyName(std::string_view utf8) = 0;
  virtual void WriteObjectEnd() = 0;
  virtual void WriteArrayBegin() = 0;
  virtual void WriteArrayEnd() = 0;
};

// Builds one JSValue from the calls made on it. A call that would not make a well-formed value
// (a property name outside an object, an end that matches no begin, a second top-level value)
// throws std::logic_error.
class JSValueTreeWriter : public IJSValueWriter {
 public:
  using IJSValueWriter::WriteString;
  void WriteNull() override;
  void WriteBoolean(bool value) override;
  void WriteInt64(int64_t value) override;
  void WriteDouble(double value) override;
  void WriteString(std::string_view utf8) override;
  void WriteObjectBegin() override;
  void WritePropertyName(std::string_view utf8) override;
  void WriteObjectEnd() override;
  void WriteArrayBegin() override;
  void WriteArrayEnd() override;

  // The value written, or null when nothing was. Throws std::logic_error while an object or
  // array is still open. Afterwards the writer is empty and can build another value.
  JSValue TakeValue();

 private:
  struct OpenContainer {
    JSValue value;                    // an object or an array
    std::optional<std::string> name;  // objects only: the name waiting for its value
  };

  void CheckValueAllowed() const;
  void AddValue(JSValue value);

  std::vector<OpenContainer> open_;  // innermost last
  std::optional<JSValue> result_;
};

// Replays a value as writer calls; object members in the map's order.
void WriteValue(IJSValueWriter& writer, const JSValue& value);

// Strict JSON (RFC 8259): one value, optional surrounding whitespace, nothing else. An integer
// literal (no fraction, no exponent) that fits int64 is an Int64, any other number a Double.
// A number beyond a double's range is read as JavaScript's JSON.parse reads it: an infinity of
// its sign above the largest double (1e999, a 400-digit integer), a zero of its sign below half
// the smallest one (1e-400 is 0.0, -1e-400 is -0.0).
// \u escapes of a surrogate pair give its character, a lone surrogate U+FFFD. Of duplicate
// member names the last one wins. Throws std::invalid_argument on any error, including text
// that is not UTF-8 and nesting deeper than 512.
JSValue ParseJson(std::string_view text);

// Compact JSON that ParseJson reads back as an equal value: members in byte order of their
// names, non-ASCII text as UTF-8 (bytes that are not UTF-8 become U+FFFD), doubles in the
// shortest text that reads back exactly and always marked as doubles ("3.0"). NaN and
// infinities, which JSON cannot hold, are written as null, as JSON.stringify writes them (an
// infinity read from 1e999 goes back as null).
std::string ToJson(const JSValue& value);

}  // namespace plat
