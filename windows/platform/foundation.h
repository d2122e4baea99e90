#pragma once
// Windows Runtime foundation values that more than one area hands out: GUIDs, date-times and
// boxed references to them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async.h"
#include "platform/error.h"
#include "platform/win32.h"

namespace plat {

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  friend bool operator==(const GUID&, const GUID&) = default;
};

// The Windows Runtime's time line: 100-ns ticks since 1601-01-01 UTC, the count a FILETIME holds.
struct DateTimeClock {
  using rep = int64_t;
  using period = TimeSpan::period;
  using duration = TimeSpan;
  using time_point = std::chrono::time_point<DateTimeClock, TimeSpan>;
  static constexpr bool is_steady = false;

  static time_point from_file_time(const FILETIME& time) {
    return time_point(TimeSpan((static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime));
  }
  static FILETIME to_file_time(time_point time) {
    auto ticks = static_cast<uint64_t>(time.time_since_epoch().count());
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  }
};
using DateTime = DateTimeClock::time_point;

// A boxed value that may be absent (a null reference).
template <typename T>
class IReference {
 public:
  IReference() = default;
  explicit IReference(T value) : value_(std::move(value)) {}
  explicit operator bool() const { return value_.has_value(); }
  // Reading a null reference fails as calling through a null object does.
  T Value() const {
    if (!value_) throw hresult_error(static_cast<HRESULT>(0x80004003), L"Invalid pointer");
    return *value_;
  }

 private:
  std::optional<T> value_;
};

namespace PropertyValue {
inline IReference<DateTime> CreateDateTime(DateTime value) { return IReference<DateTime>(value); }
}  // namespace PropertyValue

// Points and rectangles of the Windows Runtime, in whatever unit the call names (DIPs or pixels).
struct Point {
  float X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Rect {
  float X = 0, Y = 0, Width = 0, Height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// An absolute URI, kept as written. Raises hresult_error(E_INVALIDARG) for text without a scheme
// (a letter, then letters, digits, "+", "-" or ".", then ":").
class Uri {
 public:
  explicit Uri(std::wstring_view text) : raw_(text) {
    auto colon = raw_.find(L':');
    bool valid = colon != std::wstring::npos && colon > 0 && IsAsciiLetter(raw_[0]);
    for (size_t i = 1; valid && i < colon; ++i)
      valid = IsAsciiLetter(raw_[i]) || (raw_[i] >= L'0' && raw_[i] <= L'9') || raw_[i] == L'+' || raw_[i] == L'-' ||
              raw_[i] == L'.';
    if (!valid) throw hresult_error(static_cast<HRESULT>(0x80070057), L"The parameter is incorrect.");
    scheme_ = raw_.substr(0, colon);
  }
  std::wstring RawUri() const { return raw_; }
  std::wstring SchemeName() const { return scheme_; }

 private:
  static bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
  std::wstring raw_, scheme_;
};

}  // namespace plat
