#pragma once
// Weak references to reference-counted platform objects: a weak reference does not keep the
// object alive, and get() gives an empty object once the last strong reference has gone.
#include <memory>
#include <type_traits>
#include <utility>

namespace plat {

// For the platform's object types that share one implementation between their copies
// (AppWindow, ReactNativeWindow, ...).
template <typename T>
class weak_ref {
  using Impl = typename std::remove_cvref_t<decltype(std::declval<const T&>().Internal())>::element_type;

 public:
  weak_ref() = default;
  weak_ref(const T& object) : impl_(object.Internal()) {}

  // The object, or an empty one when it is gone.
  T get() const {
    if (auto impl = impl_.lock()) return T(std::move(impl));
    return T();
  }

 private:
  std::weak_ptr<Impl> impl_;
};

template <typename T>
weak_ref<T> make_weak(const T& object) {
  return weak_ref<T>(object);
}

}  // namespace plat
