/*
 * Tests that a test React instance builds each provider's package in order, runs module
 * initializers with the instance's context, routes calls from the recorded JavaScript side to
 * module methods and back, and delivers events only while the instance lives. It also checks that
 * a load fails when its bundle path does not exist, that each instance gets a private bundle
 * folder that is removed with it, and that unloading can be forced to fail or to hang.
 * RecordingProvider appends to a shared Journal at each stage, so tests read the order of the
 * package, create and init steps from its entries. The Journal must outlive every provider,
 * because providers and their lambdas hold a reference to it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/react.h"
#include "platform/text.h"
#include "platform/testing/async.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"

using namespace plat;
namespace pt = plat::testing;
using Kind = pt::CallOutcome::Kind;

namespace {

// A provider that adds one module named after itself and records what loading did to it.
struct Journal {
  // One line per step, in the order the steps ran: "package X" when the package is built, "create
  // X" when the module factory runs, "init X" from the initializer, and "notify X" from the void
  // method.
  std::vector<std::string> entries;
  // Each initializer overwrites this, so with two providers it holds the context given to the
  // later init.
  ReactContext context;
};

// Registers one turbo module named after name. Its factory adds an initializer, a constant
// provider writing {"name": name}, and three methods: echo resolves with its first argument (or a
// null JSValue when called with none), refuse rejects with an object whose message is "no", and
// notify returns nothing but logs.
struct RecordingProvider : IReactPackageProvider {
  RecordingProvider(std::string moduleName, Journal& journal) : name(std::move(moduleName)), log(journal) {}
  void CreatePackage(IReactPackageBuilder& builder) override {
    log.entries.push_back("package " + name);
    // The factory and its callbacks capture this, so the provider must stay alive for as long as
    // the module may be used. The shared_ptr<int> returned is the module object; the methods keep
    // their state only through the provider.
    builder.AddTurboModule(to_hstring(name), [this](IReactModuleBuilder& module) -> std::shared_ptr<void> {
      log.entries.push_back("create " + name);
      module.AddInitializer([this](const ReactContext& context) {
        log.entries.push_back("init " + name);
        log.context = context;
      });
      module.AddConstantProvider([this](IJSValueWriter& writer) {
        writer.WritePropertyName("name");
        writer.WriteString(std::string_view(name));
      });
      module.AddMethod(L"echo", MethodReturnType::Promise,
                       [](const JSValueArray& args, const MethodResultCallback& resolve, const MethodResultCallback&) {
                         // resolve takes an array of results, and its single element is what
                         // JavaScript receives; echo of 2^40 resolves to 2^40.
                         resolve(JSValue(JSValueArray{args.empty() ? JSValue() : args[0]}));
                       });
      module.AddMethod(L"refuse", MethodReturnType::Promise,
                       [](const JSValueArray&, const MethodResultCallback&, const MethodResultCallback& reject) {
                         // The reject value is also a one-element array; the test reads message
                         // from the outcome value, so the element's object is what reaches
                         // JavaScript.
                         reject(JSValue(JSValueArray{JSValue(JSValueObject{{"message", JSValue("no")}})}));
                       });
      module.AddMethod(L"notify", MethodReturnType::Void,
                       [this](const JSValueArray&, const MethodResultCallback&, const MethodResultCallback&) {
                         log.entries.push_back("notify " + name);
                       });
      return std::make_shared<int>(0);
    });
  }
  std::string name;
  Journal& log;
};

}  // namespace

// Both packages are built before any module is created, and every module is created before any
// initializer runs.
TEST(ReactInstance, LoadingBuildsEveryPackageInOrderThenRunsInitializersWithTheInstanceContext) {
  Journal journal;
  pt::TestReactInstance instance(
      {std::make_shared<RecordingProvider>("A", journal), std::make_shared<RecordingProvider>("B", journal)}, 0xABCD);
  EXPECT_EQ(journal.entries,
            (std::vector<std::string>{"package A", "package B", "create A", "create B", "init A", "init B"}));
  ASSERT_TRUE(journal.context);
  // The 0xABCD given to the instance comes back as the top-level window id stored in the context's
  // properties.
  EXPECT_EQ(ReactCoreInjection::GetTopLevelWindowId(journal.context.Properties()), 0xABCDu);
  ASSERT_TRUE(journal.context.UIDispatcher());
  EXPECT_TRUE(journal.context.UIDispatcher()->HasThreadAccess());
  // LastBuiltPackage lists the turbo module names in the order they were registered.
  EXPECT_EQ(pt::LastBuiltPackage().turboModules, (std::vector<std::wstring>{L"A", L"B"}));
}

TEST(ReactInstance, CallsReachTheModuleAndTheirResultsReachJavaScript) {
  Journal journal;
  pt::TestReactInstance instance({std::make_shared<RecordingProvider>("A", journal)});
  auto& js = instance.Js();
  // 2^40 needs more than 32 bits, so getting it back unchanged shows the integer kept its full
  // 64-bit width through the call.
  auto echo = js.Call("A", "echo", {JSValue(int64_t{1} << 40)});
  auto refuse = js.Call("A", "refuse");
  auto notify = js.Call("A", "notify");
  auto unknownModule = js.Call("Z", "echo");
  auto unknownMethod = js.Call("A", "nope");
  // Calls are only queued; outcomes are read after the dispatcher has run until idle.
  pt::RunUntilIdle();

  EXPECT_EQ(echo->outcome.kind, Kind::Resolved);
  EXPECT_EQ(echo->outcome.value, JSValue(int64_t{1} << 40));
  EXPECT_EQ(refuse->outcome.kind, Kind::Rejected);
  EXPECT_EQ(refuse->outcome.value["message"], JSValue("no"));
  EXPECT_EQ(notify->outcome.kind, Kind::NoResult);
  // notify gives JavaScript no result, so its effect is checked in the journal instead.
  EXPECT_EQ(journal.entries.back(), "notify A");
  EXPECT_EQ(unknownModule->outcome.kind, Kind::UnknownModule);
  EXPECT_EQ(unknownMethod->outcome.kind, Kind::UnknownMethod);
  EXPECT_EQ(js.Constants("A"), JSValue(JSValueObject{{"name", JSValue("A")}}));
  // An unknown module has no constants: the result is nullopt, not an empty object.
  EXPECT_EQ(js.Constants("Z"), std::nullopt);
}

TEST(ReactInstance, EventsCarryTheirPayloadOrNoneAndStopWithTheInstance) {
  Journal journal;
  auto instance = std::make_unique<pt::TestReactInstance>(
      std::vector<std::shared_ptr<IReactPackageProvider>>{std::make_shared<RecordingProvider>("A", journal)});
  // Non-owning shared_ptr with a no-op deleter: the instance owns its JavaScript side, so js is
  // only used before the instance is reset.
  auto js = std::shared_ptr<pt::RecordingJavaScriptSide>(&instance->Js(), [](auto*) {});
  auto context = journal.context;
  context.EmitJSEvent("RCTDeviceEventEmitter", "withPayload", [](IJSValueWriter& w) { w.WriteInt64(3); });
  context.EmitJSEvent("RCTDeviceEventEmitter", "withNull", [](IJSValueWriter& w) { w.WriteNull(); });
  // Three payload forms: a written value, an explicit null, and no writer at all. The recorded
  // payload tells a null JSValue apart from nullopt.
  context.EmitJSEvent("RCTDeviceEventEmitter", "bare", nullptr);
  pt::RunUntilIdle();
  auto events = js->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, JSValue(int64_t{3}));
  EXPECT_EQ(events[1].payload, JSValue());
  EXPECT_EQ(events[2].payload, std::nullopt);

  auto recorder = std::make_shared<pt::RecordingJavaScriptSide>();
  instance.reset();  // unloads
  // A fresh recorder is installed after unloading, so an event that the old context still
  // delivered would land in it; an empty recorder shows the context no longer reaches JavaScript.
  pt::SetJavaScriptSide(recorder);
  context.EmitJSEvent("RCTDeviceEventEmitter", "late", nullptr);
  pt::RunUntilIdle();
  EXPECT_TRUE(recorder->Events().empty());
}

TEST(ReactInstance, AMissingBundleFailsTheLoad) {
  // This host is built directly rather than through TestReactInstance, so the current thread gets
  // its own dispatcher queue first.
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  auto js = std::make_shared<pt::RecordingJavaScriptSide>();
  pt::SetJavaScriptSide(js);
  ReactNativeHost host;
  host.InstanceSettings().BundleRootPath(L"file://Z:\\no\\such\\folder\\Bundle\\");
  host.InstanceSettings().JavaScriptBundleFile(L"index.windows");
  host.InstanceSettings().UseFastRefresh(false);
  host.InstanceSettings().UseDeveloperSupport(false);
  auto loading = host.ReloadInstance();
  pt::RunUntilIdle();
  EXPECT_EQ(loading.Status(), AsyncStatus::Error);
  EXPECT_FALSE(js->IsLoaded());
  EXPECT_NE(js->LoadError().find("/no/such/folder/Bundle/index.windows"), std::string::npos);
}

// A test instance's bundle is in a folder made for it alone and private to the user; reloads read
// it while the instance lives, and it goes with the instance, so tests leave nothing behind.
TEST(ReactInstance, ATestInstancesBundleFolderIsItsOwnAndGoesWithIt) {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto instance = std::make_unique<pt::TestReactInstance>(std::vector<std::shared_ptr<IReactPackageProvider>>{});
    std::wstring url = instance->Js().ScriptUrl();
    const std::wstring scheme = L"file://";
    ASSERT_EQ(url.rfind(scheme, 0), 0u);
    const fs::path folder = pt::LinuxPath(url.substr(scheme.size())).parent_path();
    // Each instance's folder must differ from every earlier one.
    for (auto& before : folders) EXPECT_NE(folder, before);
    folders.push_back(folder);
    struct stat about {};
    // lstat rather than stat, so a link in the folder's place fails S_ISDIR. Mode 0700 and the
    // effective uid show the folder is private to this user.
    ASSERT_EQ(lstat(folder.c_str(), &about), 0);
    EXPECT_TRUE(S_ISDIR(about.st_mode));
    EXPECT_EQ(about.st_mode & 07777, 0700u);
    EXPECT_EQ(about.st_uid, geteuid());

    // A reload reads the bundle from the folder again while the instance is alive.
    instance->Host().ReloadInstance();
    pt::RunUntilIdle();
    EXPECT_TRUE(instance->Js().IsLoaded()) << instance->Js().LoadError();
    instance.reset();
    EXPECT_FALSE(fs::exists(folder));
  }
}

// Each UnloadInstance call picks up the behaviour set just before it, even though both run only at
// RunUntilIdle: the first fails and the second stays Started. The last line sets the behaviour
// back to Complete, so the instance's own teardown and later tests unload normally.
TEST(ReactInstance, UnloadCanBeMadeToFailOrNeverComplete) {
  Journal journal;
  pt::TestReactInstance instance({std::make_shared<RecordingProvider>("A", journal)});
  pt::SetUnloadBehaviour(pt::UnloadBehaviour::Fail);
  auto failed = instance.Host().UnloadInstance();
  pt::SetUnloadBehaviour(pt::UnloadBehaviour::Never);
  auto hanging = instance.Host().UnloadInstance();
  pt::RunUntilIdle();
  EXPECT_EQ(failed.Status(), AsyncStatus::Error);
  EXPECT_EQ(hanging.Status(), AsyncStatus::Started);
  pt::SetUnloadBehaviour(pt::UnloadBehaviour::Complete);
}
