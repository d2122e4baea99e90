// The shared implementations behind weak references (platform/weak.h), for each type that has
// one.
#include "platform/weak.h"

#include <type_traits>

#include "platform/fabric.h"
#include "platform/react.h"
#include "platform/standin/access.h"
#include "platform/windowing.h"

namespace plat::detail {

// Hands out the object's implementation as a type-erased shared pointer, so a weak reference can
// hold it without knowing T.
template <typename T>
std::shared_ptr<void> SharedImplementation(const T& object) {
  return StandinAccess::Internal(object);
}

// Rebuilds a T around a pointer that SharedImplementation gave out; the implementation type is
// taken from what Internal returns for T, so the cast holds only for a pointer that came from the
// same T.
template <typename T>
T FromSharedImplementation(std::shared_ptr<void> implementation) {
  using Implementation =
      typename std::remove_cvref_t<decltype(StandinAccess::Internal(std::declval<const T&>()))>::element_type;
  return StandinAccess::Make<T>(std::static_pointer_cast<Implementation>(std::move(implementation)));
}

// Only these three types get both functions defined in this file.
template std::shared_ptr<void> SharedImplementation(const AppWindow&);
template AppWindow FromSharedImplementation(std::shared_ptr<void>);
template std::shared_ptr<void> SharedImplementation(const ReactNativeWindow&);
template ReactNativeWindow FromSharedImplementation(std::shared_ptr<void>);
template std::shared_ptr<void> SharedImplementation(const ComponentView&);
template ComponentView FromSharedImplementation(std::shared_ptr<void>);

}  // namespace plat::detail
