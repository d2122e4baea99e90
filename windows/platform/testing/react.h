#pragma once
// The JavaScript side of the stand-in React instance. The real bundle is outside the system; here
// tests (and the headless bridge) play it: they call module methods on the instance's JavaScript
// thread, read constants and receive events.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/react.h"

namespace plat::testing {

struct CallOutcome {
  enum class Kind { Resolved, Rejected, NoResult, UnknownModule, UnknownMethod };
  Kind kind = Kind::NoResult;
  // Resolved: the value; Rejected: the error object {"code","message","userInfo"}.
  JSValue value;
};

// The loaded instance as its JavaScript side sees it. Every call runs on the JavaScript thread.
class ReactInstanceHandle {
 public:
  virtual ~ReactInstanceHandle();
  virtual void Call(std::string module, std::string method, JSValueArray args,
                    std::function<void(const CallOutcome&)> done) = 0;
  // Empty when the module is unknown; an empty object when it has no constants.
  virtual void Constants(std::string module, std::function<void(const std::optional<JSValue>&)> done) = 0;
  virtual ReactContext Context() const = 0;
  // Where the instance took its JavaScript from: the bundle root followed by the bundle file.
  virtual std::wstring ScriptUrl() const = 0;
};

// The stand-in instance as React Native for Windows acts:
// - any of UseFastRefresh, UseDirectDebugger and UseDeveloperSupport on makes a development
//   instance, which asks the development server for its JavaScript; none runs here, so the load
//   fails (the settings start with fast refresh and developer support on);
// - the bundle is the file at the bundle root followed by the bundle file; the components it
//   registers are its lines `AppRegistry.registerComponent("NAME", ...)`;
// - React content appears only where a view host is attached to an island: once both the view
//   host and the loaded instance are there, the view's component runs (when the bundle registered
//   it) or fails to start (when it did not).
struct JavaScriptSide {
  virtual ~JavaScriptSide();
  // On the JavaScript thread once the instance has loaded.
  virtual void Loaded(std::shared_ptr<ReactInstanceHandle> instance) = 0;
  virtual void LoadFailed(const std::string& message) = 0;
  // On the JavaScript thread when an attached view host runs the bundle's component of that name,
  // or cannot, because the bundle registered no component of the view's name.
  virtual void ComponentStarted(const std::string& component);
  virtual void ComponentFailed(const std::string& message);
  // On the JavaScript thread, in the order emitted from any one thread.
  virtual void Event(const std::string& name, const std::optional<JSValue>& payload) = 0;
  virtual void Unloaded() = 0;
};
void SetJavaScriptSide(std::shared_ptr<JavaScriptSide> side);

// How the next unloads end: completed, failed, or never.
enum class UnloadBehaviour { Complete, Fail, Never };
void SetUnloadBehaviour(UnloadBehaviour behaviour);

// What the last load built: turbo modules in the order they were added, and view components.
struct BuiltPackage {
  std::vector<std::wstring> turboModules;
  std::vector<std::wstring> viewComponents;
};
BuiltPackage LastBuiltPackage();

// A JavaScript side for in-process tests: records events and settles calls into PendingCalls.
class RecordingJavaScriptSide : public JavaScriptSide {
 public:
  struct RecordedEvent {
    std::string name;
    std::optional<JSValue> payload;
  };
  struct PendingCall {
    uint64_t id = 0;  // 1, 2, ... in the order the calls were made
    bool done = false;
    CallOutcome outcome;
  };

  void Loaded(std::shared_ptr<ReactInstanceHandle> instance) override;
  void LoadFailed(const std::string& message) override;
  void Event(const std::string& name, const std::optional<JSValue>& payload) override;
  void Unloaded() override;
  void ComponentStarted(const std::string& component) override;
  void ComponentFailed(const std::string& message) override;

  // Posts the call; the outcome arrives once the test has run until idle.
  std::shared_ptr<PendingCall> Call(std::string module, std::string method, JSValueArray args = {});
  // Waits, in real time, until the call is answered (true) or `limit` has passed (false). For an
  // answer that needs only the JavaScript thread while a ThreadPoolHold keeps RunUntilIdle from
  // ending.
  bool AwaitAnswer(const std::shared_ptr<PendingCall>& call,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) const;
  std::optional<JSValue> Constants(std::string module);

  bool IsLoaded() const;
  std::string LoadError() const;
  // Empty while no instance is loaded.
  std::wstring ScriptUrl() const;
  // The components started so far, in order, and the last start that failed.
  std::vector<std::string> StartedComponents() const;
  std::string ComponentError() const;
  std::vector<RecordedEvent> Events() const;
  std::vector<std::string> EventNames() const;
  // The payloads of the events of that name in the order they came (null for an event without).
  std::vector<JSValue> Payloads(std::string_view name) const;
  // What reached the JavaScript thread, in the order it arrived there: "event:NAME" for an event,
  // "resolve:ID" or "reject:ID" for the answer to the call of that id ("answer:ID" for a call
  // without a promise or of an unknown module or method).
  std::vector<std::string> Arrivals() const;
  ReactContext Context() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  uint64_t lastCallId_ = 0;
  std::vector<std::string> arrivals_;
  std::shared_ptr<ReactInstanceHandle> instance_;
  std::string loadError_;
  std::vector<std::string> startedComponents_;
  std::string componentError_;
  std::vector<RecordedEvent> events_;
};

// The folder of a test instance's one-line bundle: made afresh for it (0700, under $TMPDIR, else
// /tmp), and removed with this object. Empty when default-made.
class TestBundle {
 public:
  TestBundle() = default;
  static TestBundle Make();
  TestBundle(TestBundle&& other) noexcept;
  TestBundle& operator=(TestBundle&& other) noexcept;
  ~TestBundle();
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Loads `host` with the given providers and a one-line bundle, on the calling thread, which
// becomes its UI thread, and runs until idle. The JavaScript side set before it sees the load.
// Returns the bundle's folder: a reload reads it again, so a caller that reloads keeps it while
// it may; one that never reloads drops it, and the folder goes at once.
TestBundle LoadTestInstance(ReactNativeHost& host, std::vector<std::shared_ptr<IReactPackageProvider>> providers,
                            uint64_t topLevelWindowId = 0);

// An instance loaded with the given providers on the calling thread, which becomes its UI
// thread, for module tests that need no main window.
class TestReactInstance {
 public:
  explicit TestReactInstance(std::vector<std::shared_ptr<IReactPackageProvider>> providers,
                             uint64_t topLevelWindowId = 0);
  ~TestReactInstance();
  RecordingJavaScriptSide& Js() { return *js_; }
  ReactNativeHost& Host() { return host_; }

 private:
  DispatcherQueueController controller_;
  ReactNativeHost host_;
  std::shared_ptr<RecordingJavaScriptSide> js_;
  TestBundle bundle_;  // kept for the reloads a test asks for; removed once the instance is unloaded
};

}  // namespace plat::testing
