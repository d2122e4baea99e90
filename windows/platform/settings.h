#pragma once
// App settings: named values of the Windows Runtime's basic types that the system keeps for the
// app from one run to the next (ApplicationData::Current().LocalSettings().Values()), and the
// boxing of such values. Settings may be read and written from any thread.
// - One container for every process of the app: a change is kept at once and whole, every
//   process sees it at its next read, and changes are made one at a time across processes, so
//   two copies of the app changing different values at the same moment both keep theirs.
// - A read never waits for a change: it sees the values before it or after it, never a mix.
// - A change that fails (a full disk, the values held by a copy that stopped running) raises
//   hresult_error and leaves every value as it was.
// - The container may hold values of basic types that box_value does not make (a Single, a
//   Guid, a DateTime): such a value looks up as an IPropertyValue of its type that unboxes as
//   none of the types here, and stays as it was through every change of other values.
// - A damaged value raises hresult_error (ERROR_BADDB, 0x800703F1) when its key is looked up,
//   and only then: the other values read and change as usual. A container damaged as a whole
//   raises it for every read and removal; the next Insert starts the container anew, holding
//   only the value inserted, so the damage costs the values it held, never a later change.
// - The container is the user's alone, as a Windows profile's is: what another user put where it
//   is kept holds none of its values (a read sees none of them) and neither refuses nor holds up
//   a change, which puts the user's own in its place.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/activation.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/storage.h"

namespace plat {

constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000B);

// The platform's numbering. Only Int32, Int64, Double, Boolean and String box and unbox here; a
// stored value of another type reports it through IPropertyValue::Type.
enum class PropertyType : int32_t {
  Empty = 0,
  UInt8 = 1,
  Int16 = 2,
  UInt16 = 3,
  Int32 = 4,
  UInt32 = 5,
  Int64 = 6,
  UInt64 = 7,
  Single = 8,
  Double = 9,
  Char16 = 10,
  Boolean = 11,
  String = 12,
  // 14 and 15 are DateTime and TimeSpan, whose names here are the types themselves.
  Guid = 16,
  Point = 17,
  Size = 18,
  Rect = 19,
};

// A boxed value of one of the basic types.
struct IPropertyValue : IInspectable {
  virtual PropertyType Type() const = 0;
};

namespace detail {
template <typename T>
struct PropertyTypeOf;
template <>
struct PropertyTypeOf<int32_t> : std::integral_constant<PropertyType, PropertyType::Int32> {};
template <>
struct PropertyTypeOf<int64_t> : std::integral_constant<PropertyType, PropertyType::Int64> {};
template <>
struct PropertyTypeOf<double> : std::integral_constant<PropertyType, PropertyType::Double> {};
template <>
struct PropertyTypeOf<bool> : std::integral_constant<PropertyType, PropertyType::Boolean> {};
template <>
struct PropertyTypeOf<std::wstring> : std::integral_constant<PropertyType, PropertyType::String> {};

template <typename T>
struct BoxedValue final : IPropertyValue {
  explicit BoxedValue(T v) : value(std::move(v)) {}
  PropertyType Type() const override { return PropertyTypeOf<T>::value; }
  T value;
};
}  // namespace detail

// Boxes an int32_t, int64_t, double, bool or wide text.
template <typename T>
std::shared_ptr<IInspectable> box_value(T value) {
  return std::make_shared<detail::BoxedValue<T>>(std::move(value));
}
inline std::shared_ptr<IInspectable> box_value(const wchar_t* text) { return box_value(std::wstring(text)); }

// The boxed value as T; raises hresult_error (E_NOINTERFACE) for null or a value of another type
// (an Int32 does not unbox as a double).
template <typename T>
T unbox_value(const std::shared_ptr<IInspectable>& value) {
  if (auto* boxed = dynamic_cast<const detail::BoxedValue<T>*>(value.get())) return boxed->value;
  throw hresult_error(E_NOINTERFACE, L"No such interface supported");
}
// The boxed value as T, or `fallback` for null or a value of another type.
template <typename T>
T unbox_value_or(const std::shared_ptr<IInspectable>& value, T fallback) {
  if (auto* boxed = dynamic_cast<const detail::BoxedValue<T>*>(value.get())) return boxed->value;
  return fallback;
}

namespace detail {
struct StandinAccess;
struct SettingsStore;
}

// The values of a settings container. Only boxed basic values can be stored (E_INVALIDARG
// otherwise).
class ApplicationDataContainerSettings {
 public:
  // Null when there is no such key; raises hresult_error (ERROR_BADDB) for a damaged value.
  std::shared_ptr<IInspectable> TryLookup(const std::wstring& key) const;
  // Raises hresult_error (E_BOUNDS) when there is no such key.
  std::shared_ptr<IInspectable> Lookup(const std::wstring& key) const;
  bool HasKey(const std::wstring& key) const;
  // Adds the value or replaces the one there; true when one was replaced.
  bool Insert(const std::wstring& key, const std::shared_ptr<IInspectable>& value) const;
  // Raises hresult_error (E_BOUNDS) when there is no such key.
  void Remove(const std::wstring& key) const;
  uint32_t Size() const;

 private:
  friend struct detail::StandinAccess;
  explicit ApplicationDataContainerSettings(std::shared_ptr<detail::SettingsStore> store) : store_(std::move(store)) {}
  std::shared_ptr<detail::SettingsStore> store_;
};

class ApplicationDataContainer {
 public:
  ApplicationDataContainerSettings Values() const;

 private:
  friend struct detail::StandinAccess;
  explicit ApplicationDataContainer(std::shared_ptr<detail::SettingsStore> store) : store_(std::move(store)) {}
  std::shared_ptr<detail::SettingsStore> store_;
};

}  // namespace plat
