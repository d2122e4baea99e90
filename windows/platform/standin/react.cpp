// The stand-in React instance and its context.
// - Calls, results and events reach the JavaScript side on the instance's JavaScript thread, in
//   the order they were handed to it.
// - An unload releases the module objects on the JavaScript thread. What they settle and emit
//   while they are released still reaches the JavaScript side, and the unload completes only once
//   the JavaScript thread has handed all of that on; the instance's context drops every event
//   emitted after that. The loaded instances are the system's callers of deployments: once none
//   is left, the system ends what it holds for the process (deployment.cpp).
#include "platform/react.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/dispatch.h"
#include "platform/standin/access.h"
#include "platform/standin/desktop.h"
#include "platform/standin/fabric.h"
#include "platform/standin/scheduler.h"
#include "platform/standin/storage_model.h"
#include "platform/standin/window_model.h"
#include "platform/testing/react.h"
#include "platform/text.h"

namespace plat {

// Out-of-line defaulted destructors of the interfaces; the two component notifications below
// default to doing nothing, so a side need not override them.
IReactDispatcher::~IReactDispatcher() = default;
IReactModuleBuilder::~IReactModuleBuilder() = default;
IReactViewComponentBuilder::~IReactViewComponentBuilder() = default;
IReactPackageBuilder::~IReactPackageBuilder() = default;
testing::ReactInstanceHandle::~ReactInstanceHandle() = default;
testing::JavaScriptSide::~JavaScriptSide() = default;
void testing::JavaScriptSide::ComponentStarted(const std::string&) {}
void testing::JavaScriptSide::ComponentFailed(const std::string&) {}

namespace {

// The side in use when no test has set one and whenever null is set; it drops every notification.
struct NoJavaScriptSide : testing::JavaScriptSide {
  void Loaded(std::shared_ptr<testing::ReactInstanceHandle>) override {}
  void LoadFailed(const std::string&) override {}
  void Event(const std::string&, const std::optional<JSValue>&) override {}
  void Unloaded() override {}
};

// Process-wide controls of the stand-in instance; guarded by their own mutex.
struct InstanceControls {
  std::mutex mutex;
  // Each notification looks this up again through CurrentJs, so a replacement takes effect for
  // later notifications.
  std::shared_ptr<testing::JavaScriptSide> js = std::make_shared<NoJavaScriptSide>();
  testing::UnloadBehaviour unload = testing::UnloadBehaviour::Complete;
  // Overwritten by each Load, so it describes the package of the most recent load attempt.
  testing::BuiltPackage lastPackage;
  std::vector<AsyncCompletion<void>> neverCompleted;  // kept so they stay pending
};

InstanceControls& Controls() {
  // Never deleted, so the controls outlive static destruction.
  static auto* controls = new InstanceControls();
  return *controls;
}

// Copies the pointer under the lock, so the side stays alive while it is called after the lock is
// released.
std::shared_ptr<testing::JavaScriptSide> CurrentJs() {
  std::lock_guard lock(Controls().mutex);
  return Controls().js;
}

// Property-bag keys for the top-level window id and the compositor; values are stored as std::any
// and read back with their exact type.
const std::wstring kTopLevelWindowIdProperty = L"ReactNative.Injection.TopLevelWindowId";
const std::wstring kCompositorProperty = L"ReactNative.Composition.Compositor";

class QueueDispatcher : public IReactDispatcher {
 public:
  explicit QueueDispatcher(DispatcherQueue queue) : queue_(std::move(queue)) {}
  bool HasThreadAccess() const override { return queue_.HasThreadAccess(); }
  void Post(std::function<void()> callback) const override { queue_.TryEnqueue(std::move(callback)); }

 private:
  DispatcherQueue queue_;
};

// The instance's JavaScript thread: its own queue, run for the life of the process.
class JsThread {
 public:
  // Blocks until the new thread has created its queue, so Post never sees a null queue_.
  JsThread() {
    std::mutex mutex;
    std::condition_variable ready;
    std::unique_lock lock(mutex);
    std::thread([&] {
      auto queue = std::make_shared<detail::ThreadQueue>();
      // Makes the queue the thread's current one before it runs, so code posted to it finds this
      // queue as its own.
      detail::ThreadQueue::Current() = queue;
      {
        // Notified under the lock: the constructor's wait cannot end, and its condition
        // variable go away, before this thread is done with it.
        std::lock_guard inner(mutex);
        queue_ = queue;
        ready.notify_one();
      }
      // RunLoop does not return here, and the thread is detached, so the queue lasts for the rest
      // of the process.
      queue->RunLoop();
    }).detach();
    // The predicate covers both a spurious wake-up and a notify that came before this wait
    // started.
    ready.wait(lock, [&] { return queue_ != nullptr; });
  }
  void Post(std::function<void()> work) { queue_->Enqueue(DispatcherQueuePriority::Normal, std::move(work)); }

 private:
  std::shared_ptr<detail::ThreadQueue> queue_;
};

// What one turbo module registered through its builder, together with the object its provider
// returned.
struct ModuleRecord {
  std::wstring name;
  std::shared_ptr<void> object;
  std::vector<InitializerDelegate> initializers;
  std::vector<JsiInitializerDelegate> jsiInitializers;
  std::vector<ConstantProviderDelegate> constants;
  struct Method {
    MethodReturnType returnType;
    MethodDelegate delegate;
  };
  // Keyed by the UTF-8 method name; adding a method under the same name again replaces the earlier
  // one.
  std::map<std::string, Method, std::less<>> methods;
};

class ModuleBuilder : public IReactModuleBuilder {
 public:
  // Holds only a reference, so the record must outlive the builder, as it does in Load.
  explicit ModuleBuilder(ModuleRecord& record) : record_(record) {}
  void AddInitializer(InitializerDelegate initializer) override { record_.initializers.push_back(std::move(initializer)); }
  void AddJsiInitializer(JsiInitializerDelegate initializer) override {
    record_.jsiInitializers.push_back(std::move(initializer));
  }
  void AddConstantProvider(ConstantProviderDelegate provider) override { record_.constants.push_back(std::move(provider)); }
  void AddMethod(std::wstring_view name, MethodReturnType returnType, MethodDelegate method) override {
    record_.methods[to_string(name)] = {returnType, std::move(method)};
  }

 private:
  ModuleRecord& record_;
};

class PackageBuilder : public IReactPackageBuilder {
 public:
  // Entries are kept in the order they are added, and duplicate names are not merged.
  void AddTurboModule(std::wstring_view name, ReactModuleProvider provider) override {
    modules.emplace_back(std::wstring(name), std::move(provider));
  }
  void AddViewComponent(std::wstring_view name, ReactViewComponentProvider provider) override {
    views.emplace_back(std::wstring(name), std::move(provider));
  }
  std::vector<std::pair<std::wstring, ReactModuleProvider>> modules;
  std::vector<std::pair<std::wstring, ReactViewComponentProvider>> views;
};

// Tells an event written with no value from one whose value is null.
class PayloadWriter : public JSValueTreeWriter {
 public:
  using IJSValueWriter::WriteString;
  // Stays false when the args callback is null or writes nothing, so EmitJSEvent sends no payload
  // instead of a null one; only the value-starting writes mark it, because an end is always
  // preceded by its begin.
  bool wroteSomething = false;
  void WriteNull() override { Mark(), JSValueTreeWriter::WriteNull(); }
  void WriteBoolean(bool v) override { Mark(), JSValueTreeWriter::WriteBoolean(v); }
  void WriteInt64(int64_t v) override { Mark(), JSValueTreeWriter::WriteInt64(v); }
  void WriteDouble(double v) override { Mark(), JSValueTreeWriter::WriteDouble(v); }
  // The using declaration keeps the base's other WriteString overloads callable, which this
  // override would otherwise hide.
  void WriteString(std::string_view v) override { Mark(), JSValueTreeWriter::WriteString(v); }
  void WriteObjectBegin() override { Mark(), JSValueTreeWriter::WriteObjectBegin(); }
  void WriteArrayBegin() override { Mark(), JSValueTreeWriter::WriteArrayBegin(); }

 private:
  void Mark() { wroteSomething = true; }
};

}  // namespace

// ---- property bags ----

struct ReactPropertyBag::State {
  mutable std::mutex mutex;
  std::map<std::wstring, std::any> values;
};

// Copies of a bag share this one state, so a value set through any copy is seen by all of them.
ReactPropertyBag::ReactPropertyBag() : state_(std::make_shared<State>()) {}

std::any ReactPropertyBag::Get(const std::wstring& name) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->values.find(name);
  // A missing name yields an empty std::any.
  return it == state_->values.end() ? std::any() : it->second;
}

void ReactPropertyBag::Set(const std::wstring& name, std::any value) const {
  std::lock_guard lock(state_->mutex);
  state_->values[name] = std::move(value);
}

ReactDispatcher ReactDispatcherHelper::UIThreadDispatcher() {
  auto queue = DispatcherQueue::GetForCurrentThread();
  // Null when the calling thread has no DispatcherQueue.
  if (!queue) return nullptr;
  return std::make_shared<QueueDispatcher>(queue);
}

const std::wstring& ReactDispatcherHelper::UIDispatcherProperty() {
  static const std::wstring name = L"ReactNative.Dispatcher.UIDispatcher";
  return name;
}

// ---- the instance ----

struct ReactContext::Impl {
  ReactPropertyBag properties;
  std::shared_ptr<JsThread> jsThread;
  std::mutex mutex;
  bool alive = true;  // false once the instance has unloaded
};

ReactPropertyBag ReactContext::Properties() const { return impl_->properties; }

ReactDispatcher ReactContext::UIDispatcher() const {
  // A missing property, or one holding another type, yields a null dispatcher.
  auto value = impl_->properties.Get(ReactDispatcherHelper::UIDispatcherProperty());
  auto* dispatcher = std::any_cast<ReactDispatcher>(&value);
  return dispatcher ? *dispatcher : nullptr;
}

void ReactContext::EmitJSEvent(std::string_view emitter, std::string_view eventName,
                               const std::function<void(IJSValueWriter&)>& args) const {
  {
    std::lock_guard lock(impl_->mutex);
    // Once Unload has cleared alive, events are dropped here.
    if (!impl_->alive) return;
  }
  // Only events for RCTDeviceEventEmitter are forwarded; events for any other emitter are dropped.
  if (emitter != "RCTDeviceEventEmitter") return;
  PayloadWriter writer;
  if (args) args(writer);
  std::optional<JSValue> payload;
  if (writer.wroteSomething) payload = writer.TakeValue();
  // Emitted while the instance was there, the module teardown included: delivered.
  impl_->jsThread->Post([name = std::string(eventName), payload = std::move(payload)] { CurrentJs()->Event(name, payload); });
}

struct ReactInstanceSettings::State {
  ReactPropertyBag properties;
  std::vector<std::shared_ptr<IReactPackageProvider>> providers;
  std::mutex mutex;
  std::wstring bundleRoot, bundleFile;
  bool fastRefresh = true, directDebugger = false, developerSupport = true;
};

ReactInstanceSettings::ReactInstanceSettings() : state_(std::make_shared<State>()) {}
ReactPropertyBag ReactInstanceSettings::Properties() const { return state_->properties; }
// Returns a reference into the shared state, so assigning through it changes the providers for
// every copy of these settings.
std::vector<std::shared_ptr<IReactPackageProvider>>& ReactInstanceSettings::PackageProviders() const {
  return state_->providers;
}

// Each expansion defines a getter that copies the field under the settings' mutex.
#define SETTING(Type, Name, field)                        \
  Type ReactInstanceSettings::Name() const {              \
    std::lock_guard lock(state_->mutex);                  \
    return state_->field;                                 \
  }
SETTING(std::wstring, BundleRootPath, bundleRoot)
SETTING(std::wstring, JavaScriptBundleFile, bundleFile)
SETTING(bool, UseFastRefresh, fastRefresh)
SETTING(bool, UseDirectDebugger, directDebugger)
SETTING(bool, UseDeveloperSupport, developerSupport)
#undef SETTING
void ReactInstanceSettings::BundleRootPath(std::wstring_view value) const {
  std::lock_guard lock(state_->mutex);
  state_->bundleRoot = value;
}
void ReactInstanceSettings::JavaScriptBundleFile(std::wstring_view value) const {
  std::lock_guard lock(state_->mutex);
  state_->bundleFile = value;
}
void ReactInstanceSettings::UseFastRefresh(bool value) const {
  std::lock_guard lock(state_->mutex);
  state_->fastRefresh = value;
}
void ReactInstanceSettings::UseDirectDebugger(bool value) const {
  std::lock_guard lock(state_->mutex);
  state_->directDebugger = value;
}
void ReactInstanceSettings::UseDeveloperSupport(bool value) const {
  std::lock_guard lock(state_->mutex);
  state_->developerSupport = value;
}

namespace {

// The message of the exception in flight.
std::string ThrownMessage() {
  // The bare throw rethrows the exception being handled, so this must be called only from inside a
  // catch handler.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

class Instance : public testing::ReactInstanceHandle, public std::enable_shared_from_this<Instance> {
 public:
  ReactContext context;
  std::shared_ptr<ReactContext::Impl> contextImpl;
  std::vector<ModuleRecord> modules;  // touched only on the JavaScript thread
  std::shared_ptr<JsThread> jsThread;
  std::wstring scriptUrl;
  std::vector<std::string> registeredComponents;  // by the bundle

  // A linear search comparing each module's converted name; with duplicate names, the first record
  // wins.
  ModuleRecord* Find(std::string_view name) {
    for (auto& m : modules)
      if (to_string(m.name) == name) return &m;
    return nullptr;
  }

  void Call(std::string module, std::string method, JSValueArray args,
            std::function<void(const testing::CallOutcome&)> done) override {
    // The posted work holds the instance through shared_from_this, so the Instance stays alive
    // until the work has run, even after Unload has reset the host's pointer to it.
    jsThread->Post([self = shared_from_this(), module, method, args = std::move(args), done = std::move(done)] {
      using Kind = testing::CallOutcome::Kind;
      auto* record = self->Find(module);
      // For an unknown module or method, done runs at once on the JavaScript thread and reports
      // the missing name.
      if (!record) return done({Kind::UnknownModule, JSValue(module)});
      auto it = record->methods.find(method);
      if (it == record->methods.end()) return done({Kind::UnknownMethod, JSValue(method)});
      // A non-promise method gets null resolve and reject callbacks and is always answered with
      // NoResult, whether it returns or throws.
      if (it->second.returnType != MethodReturnType::Promise) {
        try {
          it->second.delegate(args, nullptr, nullptr);
        } catch (...) {  // a JavaScript exception the caller does not see: the method returns nothing
        }
        return done({Kind::NoResult, JSValue()});
      }
      // Results travel to the JavaScript thread, like every call into JavaScript.
      auto js = self->jsThread;
      // Builds the resolve or reject callback; each one reports the first element of the outputs
      // array, or a default JSValue when the array is empty, so resolving with [42] reports 42 and
      // resolving with [] reports nothing.
      auto settle = [js, done](Kind kind) {
        return [js, done, kind](const JSValue& outputs) {
          JSValue value = outputs.AsArray().empty() ? JSValue() : outputs.AsArray().front();
          // Posting instead of calling done directly queues the result behind any work already
          // handed to the JavaScript thread.
          js->Post([done, kind, value] { done({kind, value}); });
        };
      };
      try {
        it->second.delegate(args, settle(Kind::Resolved), settle(Kind::Rejected));
      } catch (...) {
        // A method that throws rejects its promise with the error's message, and the JavaScript
        // thread goes on.
        settle(Kind::Rejected)(JSValue(JSValueArray{JSValue(JSValueObject{
            {"code", JSValue("EUNSPECIFIED")}, {"message", JSValue(ThrownMessage())}, {"userInfo", JSValue()}})}));
      }
    });
  }

  void Constants(std::string module, std::function<void(const std::optional<JSValue>&)> done) override {
    jsThread->Post([self = shared_from_this(), module, done = std::move(done)] {
      auto* record = self->Find(module);
      // An unknown module yields nullopt, while a known module with no providers yields an empty
      // object.
      if (!record) return done(std::nullopt);
      JSValueObject all;
      // Each provider writes into its own object; the keys are then merged in provider order, so a
      // later provider's key overwrites an earlier one's.
      for (auto& provider : record->constants) {
        JSValueTreeWriter writer;
        writer.WriteObjectBegin();
        provider(writer);
        writer.WriteObjectEnd();
        JSValue written = writer.TakeValue();
        for (auto& [key, value] : written.AsObject()) all[key] = value;
      }
      done(JSValue(std::move(all)));
    });
  }

  ReactContext Context() const override { return context; }
  std::wstring ScriptUrl() const override { return scriptUrl; }
};

// The components a bundle registers: its lines AppRegistry.registerComponent("NAME", ...), with
// either kind of quote.
std::vector<std::string> RegisteredComponents(const std::string& bundle) {
  std::vector<std::string> names;
  const std::string call = "AppRegistry.registerComponent(";
  // Each search restarts one character past the previous match.
  for (size_t at = bundle.find(call); at != std::string::npos; at = bundle.find(call, at + 1)) {
    size_t open = at + call.size();
    // A call whose first argument is not a quoted literal, such as registerComponent(name, ...),
    // is skipped.
    if (open >= bundle.size() || (bundle[open] != '"' && bundle[open] != '\'')) continue;
    // The closing quote must be the same kind as the opening one: registerComponent("Main", ...)
    // yields Main, and a quote that is never closed yields nothing.
    size_t close = bundle.find(bundle[open], open + 1);
    if (close != std::string::npos) names.push_back(bundle.substr(open + 1, close - open - 1));
  }
  return names;
}

}  // namespace

struct ReactNativeHost::Impl {
  ReactInstanceSettings settings;
  // Each host makes its own JavaScript thread when it is constructed.
  std::shared_ptr<JsThread> jsThread = std::make_shared<JsThread>();
  std::shared_ptr<Instance> instance;  // touched only on the JavaScript thread
  std::vector<std::wstring> viewComponents;  // of the view hosts attached to islands; JavaScript thread

  // On the JavaScript thread, with the instance loaded.
  void StartComponent(const std::wstring& component) {
    auto name = to_string(component);
    auto& registered = instance->registeredComponents;
    // A name that the bundle does not register is reported as a failure, and the component is not
    // started.
    if (std::find(registered.begin(), registered.end(), name) == registered.end())
      return CurrentJs()->ComponentFailed("Invariant Violation: \"" + name + "\" has not been registered.");
    CurrentJs()->ComponentStarted(name);
  }

  // On the JavaScript thread. The context takes events until the module objects have ended, so
  // that what their teardown emits reaches JavaScript, as what it settles does.
  void Unload() {
    // Without a loaded instance, nothing is notified and no deployment caller is released.
    if (!instance) return;
    // Order matters: the side is told first, then the views, then the module objects end while the
    // context still accepts their events, then the context is closed, and only then is the
    // deployment caller released.
    CurrentJs()->Unloaded();
    standin::ViewsUnloading(instance->context);
    instance->modules.clear();  // module objects end here, on the JavaScript thread
    {
      std::lock_guard lock(instance->contextImpl->mutex);
      instance->contextImpl->alive = false;
    }
    // Work already queued that holds shared_from_this keeps the Instance until that work has run.
    instance.reset();
    standin::DeploymentCallerUnloaded();
  }

  void Load() {
    // If any development setting is on, the load fails before anything is read; fast refresh and
    // developer support default to on, so a caller must switch them off, as LoadTestInstance does.
    for (auto [on, flag] : {std::pair{settings.UseFastRefresh(), "UseFastRefresh"},
                            std::pair{settings.UseDirectDebugger(), "UseDirectDebugger"},
                            std::pair{settings.UseDeveloperSupport(), "UseDeveloperSupport"}})
      if (on)
        throw std::runtime_error(std::string("development instance (") + flag +
                                 " is on): the development server does not answer");
    auto root = settings.BundleRootPath();
    const std::wstring scheme = L"file://";
    if (root.rfind(scheme, 0) == 0) root.erase(0, scheme.size());
    auto bundle = standin::ToLinuxPath(root + settings.JavaScriptBundleFile());
    if (!std::filesystem::is_regular_file(bundle))
      throw std::runtime_error("JavaScript bundle not found: " + bundle);
    const std::string script = standin::ReadRegularFile(bundle);

    PackageBuilder package;
    // Providers add to one builder in their list order.
    for (auto& provider : settings.PackageProviders()) provider->CreatePackage(package);
    {
      std::lock_guard lock(Controls().mutex);
      auto& built = Controls().lastPackage;
      // Recorded before any module object is made, so a test can see what the package held even if
      // a later step throws.
      built = {};
      for (auto& m : package.modules) built.turboModules.push_back(m.first);
      for (auto& v : package.views) built.viewComponents.push_back(v.first);
    }

    // The new instance is built completely before it is published; if a step throws first,
    // instance stays null, because Unload has already reset it.
    auto next = std::make_shared<Instance>();
    next->jsThread = jsThread;
    next->contextImpl = std::make_shared<ReactContext::Impl>();
    next->contextImpl->properties = settings.Properties();
    next->contextImpl->jsThread = jsThread;
    next->context = detail::StandinAccess::Make<ReactContext>(next->contextImpl);
    next->scriptUrl = settings.BundleRootPath() + settings.JavaScriptBundleFile();
    next->registeredComponents = RegisteredComponents(script);
    for (auto& [name, provider] : package.modules) {
      ModuleRecord record;
      record.name = name;
      ModuleBuilder builder(record);
      // The provider registers its initializers, constants and methods through the builder and
      // returns the module object.
      record.object = provider(builder);
      next->modules.push_back(std::move(record));
    }
    // Initializers run only after every module object exists, in module order and then in
    // registration order, each with the new context.
    for (auto& module : next->modules)
      for (auto& initializer : module.initializers) initializer(next->context);
    standin::ViewComponentsLoaded(next->context, package.views);
    instance = next;
    // Paired with DeploymentCallerUnloaded in Unload, so each loaded instance counts once as a
    // deployment caller.
    standin::DeploymentCallerLoaded();
    CurrentJs()->Loaded(next);
    // Components of islands attached before this load start now, and again after each reload.
    for (auto& component : viewComponents) StartComponent(component);
  }
};

ReactNativeHost::ReactNativeHost() : impl_(std::make_shared<Impl>()) {}
ReactInstanceSettings ReactNativeHost::InstanceSettings() const { return impl_->settings; }

IAsyncAction ReactNativeHost::ReloadInstance() const {
  AsyncCompletion<void> completion;
  // The unload and the load both run on the JavaScript thread; a std::exception from either step
  // is reported to the side as LoadFailed and fails the returned action.
  impl_->jsThread->Post([impl = impl_, completion] {
    try {
      impl->Unload();
      impl->Load();
      completion.Complete();
    } catch (const std::exception& e) {
      CurrentJs()->LoadFailed(e.what());
      completion.Fail(std::current_exception());
    }
  });
  return completion.Async();
}

IAsyncAction ReactNativeHost::UnloadInstance() const {
  AsyncCompletion<void> completion;
  testing::UnloadBehaviour behaviour;
  {
    std::lock_guard lock(Controls().mutex);
    // The behaviour is read when UnloadInstance is called, not when the unload runs.
    behaviour = Controls().unload;
  }
  // Two hops: results and events that the call running on the JavaScript thread settles before
  // it returns are queued behind the first hop, so they reach JavaScript before the unload.
  auto unload = [impl = impl_, completion, behaviour] {
    switch (behaviour) {
      case testing::UnloadBehaviour::Complete:
        impl->Unload();
        // Behind the results and events the teardown handed to the JavaScript thread.
        impl->jsThread->Post([completion] { completion.Complete(); });
        break;
      case testing::UnloadBehaviour::Fail:
        // With Fail, the instance stays loaded and nothing is torn down.
        completion.Fail(hresult_error(E_FAIL, L"The instance could not be unloaded."));
        break;
      case testing::UnloadBehaviour::Never: {
        std::lock_guard lock(Controls().mutex);
        // With Never, the instance stays loaded and the action never completes.
        Controls().neverCompleted.push_back(completion);
        break;
      }
    }
  };
  impl_->jsThread->Post([js = impl_->jsThread, unload] { js->Post(unload); });
  return completion.Async();
}

// ---- injection, composition, the native window ----

void ReactCoreInjection::SetTopLevelWindowId(const ReactPropertyBag& properties, uint64_t windowId) {
  // The id is stored as uint64_t; the getter returns 0 both when it is missing and when it holds
  // another type, so 0 cannot be told apart from unset.
  properties.Set(kTopLevelWindowIdProperty, windowId);
}

uint64_t ReactCoreInjection::GetTopLevelWindowId(const ReactPropertyBag& properties) {
  auto value = properties.Get(kTopLevelWindowIdProperty);
  auto* id = std::any_cast<uint64_t>(&value);
  return id ? *id : 0;
}

std::shared_ptr<ReactViewHost> ReactCoreInjection::MakeViewHost(const ReactNativeHost& host,
                                                                const ReactViewOptions& options) {
  return std::make_shared<ReactViewHost>(ReactViewHost{host, options});
}

void CompositionUIService::SetCompositor(const ReactInstanceSettings& settings, const Compositor& compositor) {
  // Load copies the settings' bag into the context, and copies share one state, so a compositor
  // set after loading is still visible to the instance.
  settings.Properties().Set(kCompositorProperty, compositor);
}

Compositor CompositionUIService::GetCompositor(const ReactPropertyBag& properties) {
  auto value = properties.Get(kCompositorProperty);
  if (auto* compositor = std::any_cast<Compositor>(&value)) return *compositor;
  // A missing compositor, or a value of another type, throws instead of returning an empty one.
  throw hresult_error(E_ILLEGAL_METHOD_CALL, L"The instance has no compositor.");
}

struct ReactNativeIsland::State {
  std::mutex mutex;
  std::shared_ptr<ReactViewHost> viewHost;
};

ReactNativeIsland::ReactNativeIsland() : state_(std::make_shared<State>()), content_(standin::MakeIslandContent()) {}
const std::shared_ptr<detail::IslandContent>& detail::StandinAccess::Content(const ReactNativeIsland& island) {
  return island.content_;
}
std::shared_ptr<ReactViewHost> ReactNativeIsland::ViewHost() const {
  std::lock_guard lock(state_->mutex);
  return state_->viewHost;
}
void ReactNativeIsland::ViewHost(std::shared_ptr<ReactViewHost> host) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->viewHost = host;
  }
  // A null host only clears the island's host and starts nothing.
  if (!host) return;
  // The view's component runs in the view host's instance, now if it has loaded, else once it has.
  auto impl = detail::StandinAccess::Internal(host->host);
  impl->jsThread->Post([impl, component = host->options.ComponentName()] {
    // Kept so that each later load starts the component again; it starts now only if an instance
    // is already loaded.
    impl->viewComponents.push_back(component);
    if (impl->instance) impl->StartComponent(component);
  });
}

// ReactNativeWindow, its island's content and site bridge: standin/content.cpp.

// ---- test controls ----

namespace testing {

void SetJavaScriptSide(std::shared_ptr<JavaScriptSide> side) {
  std::lock_guard lock(Controls().mutex);
  // Passing null restores the silent side instead of storing null.
  Controls().js = side ? std::move(side) : std::make_shared<NoJavaScriptSide>();
}

void SetUnloadBehaviour(UnloadBehaviour behaviour) {
  std::lock_guard lock(Controls().mutex);
  Controls().unload = behaviour;
}

BuiltPackage LastBuiltPackage() {
  std::lock_guard lock(Controls().mutex);
  return Controls().lastPackage;
}

void RecordingJavaScriptSide::Loaded(std::shared_ptr<ReactInstanceHandle> instance) {
  std::lock_guard lock(mutex_);
  instance_ = std::move(instance);
}
void RecordingJavaScriptSide::LoadFailed(const std::string& message) {
  std::lock_guard lock(mutex_);
  loadError_ = message;
}
void RecordingJavaScriptSide::Event(const std::string& name, const std::optional<JSValue>& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({name, payload});
  // arrivals_ places events and call outcomes on one timeline, in the order they reached the side.
  arrivals_.push_back("event:" + name);
}
void RecordingJavaScriptSide::Unloaded() {
  std::lock_guard lock(mutex_);
  instance_.reset();
}
void RecordingJavaScriptSide::ComponentStarted(const std::string& component) {
  std::lock_guard lock(mutex_);
  startedComponents_.push_back(component);
}
void RecordingJavaScriptSide::ComponentFailed(const std::string& message) {
  std::lock_guard lock(mutex_);
  componentError_ = message;
}

std::shared_ptr<RecordingJavaScriptSide::PendingCall> RecordingJavaScriptSide::Call(std::string module,
                                                                                     std::string method,
                                                                                     JSValueArray args) {
  auto pending = std::make_shared<PendingCall>();
  std::shared_ptr<ReactInstanceHandle> instance;
  {
    std::lock_guard lock(mutex_);
    instance = instance_;
    // Ids start at 1 and are used up even when no instance is loaded and the call then throws.
    pending->id = ++lastCallId_;
  }
  if (!instance) throw std::logic_error("no instance is loaded");
  // The outcome is written on the JavaScript thread and read by the test after it ran until idle.
  instance->Call(std::move(module), std::move(method), std::move(args), [pending, this](const CallOutcome& outcome) {
    {
      std::lock_guard lock(mutex_);
      pending->outcome = outcome;
      pending->done = true;
      // With a Resolved outcome, the third call appends resolve:3; NoResult, UnknownModule and
      // UnknownMethod all record answer:.
      const char* kind = outcome.kind == CallOutcome::Kind::Resolved   ? "resolve:"
                         : outcome.kind == CallOutcome::Kind::Rejected ? "reject:"
                                                                       : "answer:";
      arrivals_.push_back(kind + std::to_string(pending->id));
    }
    answered_.notify_all();
  });
  return pending;
}

bool RecordingJavaScriptSide::AwaitAnswer(const std::shared_ptr<PendingCall>& call,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns false if the call was not answered within the limit.
  return answered_.wait_for(lock, limit, [&] { return call->done; });
}

std::optional<JSValue> RecordingJavaScriptSide::Constants(std::string module) {
  std::shared_ptr<ReactInstanceHandle> instance;
  {
    std::lock_guard lock(mutex_);
    instance = instance_;
  }
  if (!instance) throw std::logic_error("no instance is loaded");
  auto result = std::make_shared<std::optional<JSValue>>();
  instance->Constants(std::move(module), [result, this](const std::optional<JSValue>& constants) {
    std::lock_guard lock(mutex_);
    *result = constants;
  });
  // The result stays nullopt until the callback has run, so constants that are not yet delivered
  // look the same as an unknown module.
  standin::Scheduler::Get().RunUntilIdle();
  std::lock_guard lock(mutex_);
  return *result;
}

bool RecordingJavaScriptSide::IsLoaded() const {
  std::lock_guard lock(mutex_);
  return instance_ != nullptr;
}
std::string RecordingJavaScriptSide::LoadError() const {
  std::lock_guard lock(mutex_);
  return loadError_;
}
std::wstring RecordingJavaScriptSide::ScriptUrl() const {
  std::lock_guard lock(mutex_);
  // The instance's ScriptUrl is called while mutex_ is held.
  return instance_ ? instance_->ScriptUrl() : std::wstring();
}
std::vector<std::string> RecordingJavaScriptSide::StartedComponents() const {
  std::lock_guard lock(mutex_);
  return startedComponents_;
}
std::string RecordingJavaScriptSide::ComponentError() const {
  std::lock_guard lock(mutex_);
  return componentError_;
}
std::vector<RecordingJavaScriptSide::RecordedEvent> RecordingJavaScriptSide::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<JSValue> RecordingJavaScriptSide::Payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<JSValue> payloads;
  // An event sent with no payload contributes a default JSValue.
  for (auto& event : events_)
    if (event.name == name) payloads.push_back(event.payload.value_or(JSValue()));
  return payloads;
}
std::vector<std::string> RecordingJavaScriptSide::EventNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (auto& e : events_) names.push_back(e.name);
  return names;
}
std::vector<std::string> RecordingJavaScriptSide::Arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}
ReactContext RecordingJavaScriptSide::Context() const {
  std::lock_guard lock(mutex_);
  return instance_ ? instance_->Context() : ReactContext();
}

// mkdtemp makes the folder 0700 and fails on a name that is there already, so the bundle is never
// written into a folder someone else made or may change.
TestBundle TestBundle::Make() {
  // mkdtemp replaces the XXXXXX in the string's own buffer, which data() lets it write to.
  std::string name = (std::filesystem::temp_directory_path() / "quorvel-test-bundle-XXXXXX").string();
  if (!mkdtemp(name.data()))
    throw std::runtime_error(std::string("cannot make the test bundle's folder: ") + std::strerror(errno));
  TestBundle bundle;
  bundle.folder_ = name;
  std::ofstream file(bundle.folder_ / "index.windows");
  file << "// test bundle\n";
  // The file holds only a comment line; Load reads it and finds no registered components.
  if (!file.flush()) throw std::runtime_error("cannot write the test bundle");
  return bundle;
}

// The source's folder is emptied, so its destructor removes nothing.
TestBundle::TestBundle(TestBundle&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}

TestBundle& TestBundle::operator=(TestBundle&& other) noexcept {
  if (this != &other) {
    // The current folder moves into dropped, whose destructor deletes it when this block ends.
    TestBundle dropped(std::move(*this));
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

TestBundle::~TestBundle() {
  std::error_code ignored;
  // Removal errors are ignored, and a moved-from bundle, whose folder is empty, removes nothing.
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

TestBundle LoadTestInstance(ReactNativeHost& host, std::vector<std::shared_ptr<IReactPackageProvider>> providers,
                            uint64_t topLevelWindowId) {
  // The UI thread of an app is in a single-threaded apartment, as WinMain puts the main thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  TestBundle bundle = TestBundle::Make();
  const auto& folder = bundle.Folder();
  auto settings = host.InstanceSettings();
  // Read from the calling thread, so a dispatcher exists only if that thread has a
  // DispatcherQueue, as TestReactInstance provides.
  settings.Properties().Set(ReactDispatcherHelper::UIDispatcherProperty(), ReactDispatcherHelper::UIThreadDispatcher());
  if (topLevelWindowId) ReactCoreInjection::SetTopLevelWindowId(settings.Properties(), topLevelWindowId);
  settings.PackageProviders() = std::move(providers);
  settings.BundleRootPath(L"file://" + standin::ToWindowsPath(folder.string()) + L"\\");
  settings.JavaScriptBundleFile(L"index.windows");
  settings.UseFastRefresh(false);
  settings.UseDeveloperSupport(false);
  // The returned action is not awaited; after the scheduler idles, the outcome shows on the side
  // as Loaded or LoadFailed.
  host.ReloadInstance();
  standin::Scheduler::Get().RunUntilIdle();
  return bundle;
}

// Creates a DispatcherQueue on the current thread before loading, so the UI dispatcher is found,
// and sets the recording side before the load, so Loaded reaches it.
TestReactInstance::TestReactInstance(std::vector<std::shared_ptr<IReactPackageProvider>> providers,
                                     uint64_t topLevelWindowId)
    : controller_(DispatcherQueueController::CreateOnCurrentThread()),
      js_(std::make_shared<RecordingJavaScriptSide>()) {
  SetJavaScriptSide(js_);
  bundle_ = LoadTestInstance(host_, std::move(providers), topLevelWindowId);
  if (!js_->IsLoaded()) throw std::runtime_error("test instance did not load: " + js_->LoadError());
}

TestReactInstance::~TestReactInstance() {
  // Under the Fail or Never behaviour, the instance stays loaded past this point.
  host_.UnloadInstance();
  standin::Scheduler::Get().RunUntilIdle();
  // Restores the silent side before the queue shuts down, so later notifications do not reach the
  // destroyed recording side.
  SetJavaScriptSide(nullptr);
  controller_.ShutdownQueue();
}

}  // namespace testing

}  // namespace plat
