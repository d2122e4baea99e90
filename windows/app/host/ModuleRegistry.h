#pragma once
// How native modules reach React Native: one static registration record per module, linked into
// a process-wide list before WinMain runs, and the package provider that offers every module on
// that list as a TurboModule. Also the contract every module follows: promises settled once,
// arguments read by type, events only while a React context is held.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/react.h"
#include "platform/text.h"

namespace quorvel {

// ---- registration records ----

class ModuleRegistration {
 public:
  // Links the record into the list. The list's order is the registration order of the modules,
  // fixed by their names, whatever order the records' sources are initialised in.
  explicit ModuleRegistration(const wchar_t* moduleName) noexcept;
  virtual ~ModuleRegistration() = default;
  ModuleRegistration(const ModuleRegistration&) = delete;
  ModuleRegistration& operator=(const ModuleRegistration&) = delete;

  virtual plat::ReactModuleProvider MakeModuleProvider() const noexcept = 0;
  // No module needs to be created before JavaScript asks for it; the walk never calls this.
  virtual bool ShouldCreateEagerly() const noexcept { return false; }

  const wchar_t* ModuleName() const noexcept { return moduleName_; }
  const ModuleRegistration* Next() const noexcept { return next_; }

 private:
  const wchar_t* moduleName_;
  const ModuleRegistration* next_ = nullptr;
  int rank_;
};

// The record registered last; each record's Next is the one registered before it.
// Written only while the records link themselves during static initialisation.
extern const ModuleRegistration* ModuleRegistrationHead;

// ---- promises ----

namespace detail {
struct PromiseState {
  enum : int { Pending, Resolved, Rejected };
  std::atomic<int> state{Pending};
  plat::MethodResultCallback resolve, reject;
  bool TrySettle(int to) {
    int expected = Pending;
    return state.compare_exchange_strong(expected, to);
  }
  void Reject(std::string_view message);
  // The last copy dropped while pending rejects.
  ~PromiseState();
};
}  // namespace detail

// A JavaScript promise: settled at most once, from any thread; copies share one state.
template <typename T>
class ReactPromise {
 public:
  ReactPromise(plat::MethodResultCallback resolve, plat::MethodResultCallback reject)
      : state_(std::make_shared<detail::PromiseState>()) {
    state_->resolve = std::move(resolve);
    state_->reject = std::move(reject);
  }

  template <typename U = T>
    requires(!std::is_void_v<U>)
  void Resolve(const U& value) const {
    if (!state_->TrySettle(detail::PromiseState::Resolved)) return;
    if (state_->resolve) state_->resolve(plat::JSValue(plat::JSValueArray{plat::JSValue(value)}));
  }
  void Resolve() const
    requires std::is_void_v<T>
  {
    if (!state_->TrySettle(detail::PromiseState::Resolved)) return;
    if (state_->resolve) state_->resolve(plat::JSValue(plat::JSValueArray{}));
  }
  void Reject(std::wstring_view message) const { Reject(plat::to_string(message)); }
  void Reject(std::string_view utf8) const {
    if (state_->TrySettle(detail::PromiseState::Rejected)) state_->Reject(utf8);
  }
  void Reject(const char* utf8) const { Reject(std::string_view(utf8)); }
  void Reject(const wchar_t* message) const { Reject(std::wstring_view(message)); }

 private:
  std::shared_ptr<detail::PromiseState> state_;
};

// ---- arguments ----

// Reads argument `index` as the type the operation declares; a missing argument reads as null.
template <typename T>
T ReadArgument(const plat::JSValueArray& args, size_t index) {
  static const plat::JSValue none;
  const plat::JSValue& value = index < args.size() ? args[index] : none;
  if constexpr (std::is_same_v<T, std::wstring>) {
    return plat::to_hstring(value.AsString());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.AsString();
  } else if constexpr (std::is_same_v<T, bool>) {
    return value.AsBoolean();
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return value.AsInt32();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return value.AsInt64();
  } else if constexpr (std::is_same_v<T, double>) {
    return value.AsDouble();
  } else if constexpr (std::is_same_v<T, plat::JSValueObject>) {
    return value.AsObject();
  } else if constexpr (std::is_same_v<T, plat::JSValueArray>) {
    return value.AsArray();
  } else {
    static_assert(std::is_same_v<T, plat::JSValue>, "no reader for this argument type");
    return value;
  }
}

// ---- events ----

inline constexpr std::string_view kEventEmitter = "RCTDeviceEventEmitter";

// Emits through the device event emitter; dropped without error when the module holds no context.
void EmitDeviceEvent(const plat::ReactContext& context, std::string_view eventName,
                     const std::optional<plat::JSValue>& payload = std::nullopt);
// The same with a payload: taken by reference, so that a caller's value is written as it is,
// never first moved into an optional.
void EmitDeviceEvent(const plat::ReactContext& context, std::string_view eventName, const plat::JSValue& payload);

// ---- module providers ----

namespace detail {
template <typename T>
struct PromiseResult;
template <typename T>
struct PromiseResult<ReactPromise<T>> {
  using type = T;
};
}  // namespace detail

// What one provider call works with while a module registers its members.
template <typename Module>
struct ModuleMembers {
  Module* module;
  plat::IReactModuleBuilder& builder;
  const wchar_t* moduleName;
  std::string_view eventEmitterName = kEventEmitter;
  std::vector<plat::InitializerDelegate> initializers;
  std::vector<plat::JsiInitializerDelegate> jsiInitializers;

  // Queued; added after the other members.
  void Initializer(void (Module::*initialize)(const plat::ReactContext&)) {
    Module* m = module;
    initializers.push_back([m, initialize](const plat::ReactContext& context) { (m->*initialize)(context); });
  }

  void Constants(void (Module::*provide)(plat::IJSValueWriter&)) {
    Module* m = module;
    builder.AddConstantProvider([m, provide](plat::IJSValueWriter& writer) { (m->*provide)(writer); });
  }

  // A method whose last parameter is its ReactPromise; the others are read from the arguments.
  template <typename... P>
  void PromiseMethod(const wchar_t* name, void (Module::*method)(P...)) {
    Module* m = module;
    builder.AddMethod(name, plat::MethodReturnType::Promise,
                      [m, method](const plat::JSValueArray& args, const plat::MethodResultCallback& resolve,
                                  const plat::MethodResultCallback& reject) {
                        CallWithPromise(m, method, args, resolve, reject, std::make_index_sequence<sizeof...(P) - 1>());
                      });
  }

  template <typename... P>
  void VoidMethod(const wchar_t* name, void (Module::*method)(P...)) {
    Module* m = module;
    builder.AddMethod(name, plat::MethodReturnType::Void,
                      [m, method](const plat::JSValueArray& args, const plat::MethodResultCallback&,
                                  const plat::MethodResultCallback&) {
                        CallVoid(m, method, args, std::make_index_sequence<sizeof...(P)>());
                      });
  }

 private:
  template <typename... P, size_t... I>
  static void CallWithPromise(Module* m, void (Module::*method)(P...), const plat::JSValueArray& args,
                              const plat::MethodResultCallback& resolve, const plat::MethodResultCallback& reject,
                              std::index_sequence<I...>) {
    using Params = std::tuple<std::decay_t<P>...>;
    using Promise = std::tuple_element_t<sizeof...(P) - 1, Params>;
    (m->*method)(ReadArgument<std::tuple_element_t<I, Params>>(args, I)..., Promise(resolve, reject));
  }
  template <typename... P, size_t... I>
  static void CallVoid(Module* m, void (Module::*method)(P...), const plat::JSValueArray& args,
                       std::index_sequence<I...>) {
    using Params = std::tuple<std::decay_t<P>...>;
    (m->*method)(ReadArgument<std::tuple_element_t<I, Params>>(args, I)...);
  }
};

// The record of one module class; `Module::RegisterMembers(ModuleMembers<Module>&)` lists its
// members in their declared order.
template <typename Module>
class ModuleRegistrationOf final : public ModuleRegistration {
 public:
  using ModuleRegistration::ModuleRegistration;

  plat::ReactModuleProvider MakeModuleProvider() const noexcept override {
    const wchar_t* name = ModuleName();
    // A builder call that fails ends the process: the lambda does not let the error out.
    return [name](plat::IReactModuleBuilder& builder) noexcept -> std::shared_ptr<void> {
      auto module = std::make_shared<Module>();
      ModuleMembers<Module> members{module.get(), builder, name, kEventEmitter, {}, {}};
      Module::RegisterMembers(members);
      for (auto& initializer : members.initializers) builder.AddInitializer(std::move(initializer));
      for (auto& initializer : members.jsiInitializers) builder.AddJsiInitializer(std::move(initializer));
      return module;
    };
  }
};

// ---- the package provider ----

class CompReactPackageProvider : public plat::IReactPackageProvider {
 public:
  // Adds every registered module, from the list's head, as a TurboModule. Runs each time React
  // Native builds the packages of an instance. A failure ends the process.
  void CreatePackage(plat::IReactPackageBuilder& builder) noexcept override;
};

}  // namespace quorvel
