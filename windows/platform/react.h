#pragma once
// React Native for Windows as the host sees it: the host and its instance settings, package
// providers and module builders, the React context, dispatchers and the native window.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/activation.h"
#include "platform/async.h"
#include "platform/content.h"
#include "platform/json.h"
#include "platform/windowing.h"

namespace plat {

namespace detail {
struct StandinAccess;
}

// ---- property bags ----

class ReactPropertyBag {
 public:
  ReactPropertyBag();
  std::any Get(const std::wstring& name) const;
  void Set(const std::wstring& name, std::any value) const;
  bool operator==(const ReactPropertyBag& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- dispatchers ----

struct IReactDispatcher {
  virtual ~IReactDispatcher();
  virtual bool HasThreadAccess() const = 0;
  virtual void Post(std::function<void()> callback) const = 0;
};
using ReactDispatcher = std::shared_ptr<IReactDispatcher>;

namespace ReactDispatcherHelper {
// The React dispatcher of the calling thread's dispatcher queue; empty when it has none.
ReactDispatcher UIThreadDispatcher();
const std::wstring& UIDispatcherProperty();
}  // namespace ReactDispatcherHelper

// ---- the context modules receive ----

class ReactContext {
 public:
  struct Impl;
  ReactContext() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const ReactContext& other) const { return impl_ == other.impl_; }

  ReactPropertyBag Properties() const;
  ReactDispatcher UIDispatcher() const;
  // Calls `args` to write the payload (one value, or nothing for an event without one).
  void EmitJSEvent(std::string_view emitter, std::string_view eventName,
                   const std::function<void(IJSValueWriter&)>& args) const;

 private:
  friend struct detail::StandinAccess;
  explicit ReactContext(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// ---- modules and packages ----

enum class MethodReturnType { Void, Callback, TwoCallbacks, Promise };

// Receives the result written as an array (one value for a resolve, one error object for a reject).
using MethodResultCallback = std::function<void(const JSValue& outputs)>;
using MethodDelegate =
    std::function<void(const JSValueArray& args, const MethodResultCallback& resolve, const MethodResultCallback& reject)>;
using InitializerDelegate = std::function<void(const ReactContext&)>;
using JsiInitializerDelegate = std::function<void(const ReactContext&, void* runtime)>;
using ConstantProviderDelegate = std::function<void(IJSValueWriter&)>;

struct IReactModuleBuilder {
  virtual ~IReactModuleBuilder();
  virtual void AddInitializer(InitializerDelegate initializer) = 0;
  virtual void AddJsiInitializer(JsiInitializerDelegate initializer) = 0;
  virtual void AddConstantProvider(ConstantProviderDelegate provider) = 0;
  virtual void AddMethod(std::wstring_view name, MethodReturnType returnType, MethodDelegate method) = 0;
};

// Makes the module object; React Native owns it for the life of the instance.
using ReactModuleProvider = std::function<std::shared_ptr<void>(IReactModuleBuilder&)>;

// What a view component's provider configures; the composition form of the builder is in
// platform/fabric.h.
struct IComponentProps;
class ViewProps;
using ViewPropsFactory =
    std::function<std::shared_ptr<IComponentProps>(const ViewProps& props, const std::shared_ptr<IComponentProps>& cloneFrom)>;
struct IReactViewComponentBuilder {
  virtual ~IReactViewComponentBuilder();
  virtual void SetCreateProps(ViewPropsFactory factory) = 0;
};
using ReactViewComponentProvider = std::function<void(IReactViewComponentBuilder&)>;

struct IReactPackageBuilder {
  virtual ~IReactPackageBuilder();
  virtual void AddTurboModule(std::wstring_view name, ReactModuleProvider provider) = 0;
  virtual void AddViewComponent(std::wstring_view name, ReactViewComponentProvider provider) = 0;
};

struct IReactPackageProvider : IInspectable {
  virtual void CreatePackage(IReactPackageBuilder& builder) = 0;
};

// ---- host and instance settings ----

class ReactInstanceSettings {
 public:
  struct State;
  ReactInstanceSettings();

  ReactPropertyBag Properties() const;
  std::vector<std::shared_ptr<IReactPackageProvider>>& PackageProviders() const;
  std::wstring BundleRootPath() const;
  void BundleRootPath(std::wstring_view value) const;
  std::wstring JavaScriptBundleFile() const;
  void JavaScriptBundleFile(std::wstring_view value) const;
  bool UseFastRefresh() const;
  void UseFastRefresh(bool value) const;
  bool UseDirectDebugger() const;
  void UseDirectDebugger(bool value) const;
  bool UseDeveloperSupport() const;
  void UseDeveloperSupport(bool value) const;

 private:
  std::shared_ptr<State> state_;
};

class ReactNativeHost {
 public:
  struct Impl;
  ReactNativeHost();

  ReactInstanceSettings InstanceSettings() const;
  // Loads the instance: builds every provider's package in order, makes the modules, runs their
  // initializers with the instance's context, then starts the JavaScript side.
  IAsyncAction ReloadInstance() const;
  // Releases the module objects on the JavaScript thread. The results and events of their
  // teardown still reach JavaScript, and the action completes once they have; the context then
  // drops whatever is emitted through it.
  IAsyncAction UnloadInstance() const;

 private:
  friend struct detail::StandinAccess;
  const std::shared_ptr<Impl>& Internal() const { return impl_; }
  std::shared_ptr<Impl> impl_;
};

class ReactViewOptions {
 public:
  std::wstring ComponentName() const { return componentName_; }
  void ComponentName(std::wstring_view name) { componentName_ = name; }

 private:
  std::wstring componentName_;
};

struct ReactViewHost {
  ReactNativeHost host;
  ReactViewOptions options;
};

namespace ReactCoreInjection {
void SetTopLevelWindowId(const ReactPropertyBag& properties, uint64_t windowId);
// 0 when none was set.
uint64_t GetTopLevelWindowId(const ReactPropertyBag& properties);
std::shared_ptr<ReactViewHost> MakeViewHost(const ReactNativeHost& host, const ReactViewOptions& options);
}  // namespace ReactCoreInjection

namespace CompositionUIService {
void SetCompositor(const ReactInstanceSettings& settings, const Compositor& compositor);
// The compositor set for the instance of these properties; raises hresult_error when none was.
Compositor GetCompositor(const ReactPropertyBag& properties);
}

class ReactNativeIsland {
 public:
  struct State;
  ReactNativeIsland();
  std::shared_ptr<ReactViewHost> ViewHost() const;
  void ViewHost(std::shared_ptr<ReactViewHost> host) const;

  // The content island the React content is drawn in (platform/content.h); none until a window
  // hosts the island. On the window's thread.
  ContentIsland Island() const;
  // The scale React lays the content out for (DIPs to pixels).
  float ScaleFactor() const;
  void ScaleFactor(float value) const;
  // Lays the React content out within the constraints (DIPs). React lays out again only when the
  // constraints or the scale factor differ from the last layout's.
  void Arrange(const LayoutConstraints& constraints, Point viewportOffset) const;

 private:
  friend struct detail::StandinAccess;
  std::shared_ptr<State> state_;
  std::shared_ptr<detail::IslandContent> content_;
};

// The main window as React Native for Windows makes it: an AppWindow hosting a ReactNativeIsland
// through a site bridge. Copies refer to the same window.
class ReactNativeWindow {
 public:
  struct Impl;
  ReactNativeWindow() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  static ReactNativeWindow CreateFromCompositor(const Compositor& compositor);
  plat::AppWindow AppWindow() const;
  plat::ReactNativeIsland ReactNativeIsland() const;
  // The bridge that places the island in the window (platform/content.h).
  plat::ContentSiteBridge ContentSiteBridge() const;
  ContentSizePolicy ResizePolicy() const;
  void ResizePolicy(ContentSizePolicy value) const;

 private:
  friend struct detail::StandinAccess;
  explicit ReactNativeWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& Internal() const { return impl_; }
  std::shared_ptr<Impl> impl_;
};

}  // namespace plat
