#pragma once
// Weak references to reference-counted platform objects: a weak reference does not keep the
// object alive, and get() gives an empty object once the last strong reference has gone.
#include <memory>
#include <utility>

namespace plat {

namespace detail {
// The object's shared implementation, and an object over one. The platform defines them for the
// types below that share one implementation between their copies.
template <typename T>
std::shared_ptr<void> SharedImplementation(const T& object);
template <typename T>
T FromSharedImplementation(std::shared_ptr<void> implementation);
}  // namespace detail

// For the platform's object types that share one implementation between their copies
// (AppWindow, ReactNativeWindow, ComponentView).
template <typename T>
class weak_ref {
 public:
  weak_ref() = default;
  weak_ref(const T& object) : impl_(detail::SharedImplementation(object)) {}

  // The object, or an empty one when it is gone.
  T get() const {
    if (auto impl = impl_.lock()) return detail::FromSharedImplementation<T>(std::move(impl));
    return T();
  }

 private:
  std::weak_ptr<void> impl_;
};

template <typename T>
weak_ref<T> make_weak(const T& object) {
  return weak_ref<T>(object);
}

}  // namespace plat
