#pragma once
// How the stand-in reaches what the platform's types keep private: the state behind an object,
// the constructors of event arguments and results that only the platform makes. Each class with
// such members names this struct its friend; only the stand-in's own sources include this file.
#include <memory>
#include <utility>

namespace plat {

class Compositor;
class ReactNativeIsland;

namespace detail {

struct IslandContent;

struct StandinAccess {
  // The shared state behind an object (its private Internal()).
  template <typename T>
  static const auto& Internal(const T& object) {
    return object.Internal();
  }
  // An object made through one of its private constructors.
  template <typename T, typename... Args>
  static T Make(Args&&... args) {
    return T(std::forward<Args>(args)...);
  }
  // The private state type of an operation the platform runs (IAsyncOperationWithProgress).
  // Named through a member class: an alias alone is checked where it is used.
  template <typename Operation>
  struct StateOf {
    using type = typename Operation::State;
  };
  template <typename Operation>
  using OperationState = typename StateOf<Operation>::type;

  // Defined in windowing.cpp.
  static bool IsClosed(const Compositor& compositor);
  // What a React Native island draws; made with the island. Defined in react.cpp.
  static const std::shared_ptr<IslandContent>& Content(const ReactNativeIsland& island);
};

}  // namespace detail
}  // namespace plat
