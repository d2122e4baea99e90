#include "app/host/ModuleRegistry.h"

#include <gtest/gtest.h>

#include <array>
#include <list>
#include <string>
#include <vector>

#include "app/host/ModuleRegistryTesting.h"
#include "platform/testing/async.h"
#include "platform/testing/package.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"
#include "platform/text.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;

namespace {

// Registration order of the sixteen modules, as React Native must not see it: it meets them
// from the list's head, last registered first.
const std::array<std::wstring, 16> kRegistered = {
    L"KitchenReadyNotification", L"ImageFilePicker", L"FileSaver",    L"HtmlToPdf",
    L"AppUpdater",               L"DeviceCipher",    L"AppClose",     L"UiScale",
    L"WindowMode",               L"AppStartup",      L"NetworkState", L"WindowsSpeech",
    L"LiveAudio",                L"AppProfile",      L"WheelPan",     L"TouchKeyboard",
};

// Registers no members, so it can stand in for a module while the walk only looks at names.
struct EmptyModule {
  static void RegisterMembers(ModuleMembers<EmptyModule>&) {}
};

// Records only the names added, in the order the provider adds them; the providers themselves are
// dropped.
struct RecordingPackageBuilder : IReactPackageBuilder {
  void AddTurboModule(std::wstring_view name, ReactModuleProvider) override { modules.emplace_back(name); }
  void AddViewComponent(std::wstring_view name, ReactViewComponentProvider) override { views.emplace_back(name); }
  std::vector<std::wstring> modules, views;
};


// Builds a new package each time, so the result reflects every record linked so far.
std::vector<std::wstring> Walk() {
  RecordingPackageBuilder builder;
  CompReactPackageProvider().CreatePackage(builder);
  return builder.modules;
}

}  // namespace

TEST(ModuleRegistry, TheWalkMeetsTheModulesInReverseRegistrationOrderWhateverOrderTheyLink) {
  // Modules not built into this program are stood in for, linked in a scrambled order.
  std::vector<std::wstring> present = Walk();
  // Records live as long as the list that links them: to the end of the process.
  static std::list<ModuleRegistrationOf<EmptyModule>> standIns;
  for (int i : {3, 15, 0, 9, 7, 12, 1, 14, 5, 10, 2, 13, 8, 4, 11, 6}) {
    if (std::find(present.begin(), present.end(), kRegistered[i]) == present.end())
      standIns.emplace_back(kRegistered[i].c_str());
  }
  // The expected walk is the registration order reversed: the record ranked last sits at the head.
  std::vector<std::wstring> expected(kRegistered.rbegin(), kRegistered.rend());
  EXPECT_EQ(Walk(), expected);
  EXPECT_EQ(Walk().front(), L"TouchKeyboard");
  EXPECT_EQ(Walk().back(), L"KitchenReadyNotification");
}

TEST(ModuleRegistry, AnEmptyListAddsNoModules) {
  // The head is restored before the check. EXPECT does not return early, so later tests still see
  // the full list.
  auto* saved = ModuleRegistrationHead;
  ModuleRegistrationHead = nullptr;
  RecordingPackageBuilder builder;
  CompReactPackageProvider().CreatePackage(builder);
  ModuleRegistrationHead = saved;
  EXPECT_TRUE(builder.modules.empty());
}

namespace {
struct SampleModule {
  static void RegisterMembers(ModuleMembers<SampleModule>& members) {
    members.Initializer(&SampleModule::Initialize);
    members.Constants(&SampleModule::Constants);
    members.PromiseMethod(L"first", &SampleModule::First);
    members.VoidMethod(L"second", &SampleModule::Second);
  }
  void Initialize(const ReactContext&) {}
  void Constants(IJSValueWriter&) {}
  void First(std::wstring, ReactPromise<bool>) {}
  void Second(int64_t) {}
};
}  // namespace

TEST(ModuleRegistry, AProviderAddsMembersInDeclaredOrderAndInitializersLast) {
  // Static because the record links itself into the process-wide list and must live as long as
  // that list. "Sample" is not in the order table, so it ranks after every known module.
  static ModuleRegistrationOf<SampleModule> record(L"Sample");
  RecordingModuleBuilder builder;
  // The provider returns the created module, so a non-null result means construction and
  // registration ran.
  EXPECT_TRUE(record.MakeModuleProvider()(builder));
  // The initializer is declared first but only queued, and the provider adds it after the other
  // members.
  EXPECT_EQ(builder.calls, (std::vector<std::string>{"constants", "first (promise)", "second (void)", "initializer"}));
}

TEST(ModuleRegistry, EachOfTheSixteenModulesRegistersItsMembersInOrderWithTheirKinds) {
  // What each module registers ("constants", methods with their return kind, the initializer
  // last, as the provider adds it) and the names its constants object holds.
  struct Case {
    const wchar_t* module;
    std::vector<std::string> calls;
    std::vector<std::string> constants;
  } cases[] = {
      {L"KitchenReadyNotification", {"isAppInForeground (promise)", "show (promise)", "initializer"}, {}},
      {L"ImageFilePicker", {"pickImage (promise)", "copyImageToClipboard (promise)", "initializer"}, {}},
      {L"FileSaver", {"saveFile (promise)", "openFile (promise)", "initializer"}, {}},
      {L"HtmlToPdf", {"convert (promise)", "initializer"}, {}},
      {L"AppUpdater",
       {"constants", "getDownloadState (promise)", "download (promise)", "hashFile (promise)", "removeFile (promise)",
        "cancel (promise)", "stagePackage (promise)", "registerStagedPackage (promise)", "exitApp (promise)",
        "install (promise)", "initializer"},
       {"architecture", "canUpdatePackage", "hostBundleManifest", "installedLocation", "installedVersion"}},
      {L"DeviceCipher", {"protect (promise)", "unprotect (promise)"}, {}},
      {L"AppClose", {"watch (promise)", "unwatch (promise)", "acknowledge (promise)", "confirm (promise)", "initializer"}, {}},
      {L"UiScale", {"constants", "setScaleFactor (promise)"}, {"appliedScaleFactor"}},
      {L"WindowMode", {"setFullScreen (promise)", "isFullScreen (promise)", "initializer"}, {}},
      {L"AppStartup", {"getState (promise)", "setEnabled (promise)"}, {}},
      {L"NetworkState", {"getState (promise)", "getServiceState (promise)", "initializer"}, {}},
      {L"WindowsSpeech",
       {"addListener (void)", "removeListeners (void)", "getVoices (promise)", "speak (promise)", "stopSpeaking (promise)",
        "getRecognitionSupport (promise)", "startListening (promise)", "stopListening (promise)",
        "cancelListening (promise)", "openSettings (promise)", "initializer"},
       {}},
      {L"LiveAudio",
       {"addListener (void)", "removeListeners (void)", "startCapture (promise)", "stopCapture (promise)",
        "enqueuePlayback (promise)", "flushPlayback (promise)", "stopAll (promise)", "isDuplexAvailable (promise)",
        "startDuplex (promise)", "stopDuplex (promise)", "speak (promise)", "stopSpeaking (promise)",
        "setExternalSpeech (promise)", "initializer"},
       {}},
      {L"AppProfile", {"constants"}, {"packageName", "profile"}},
      {L"WheelPan", {"addListener (void)", "removeListeners (void)", "attach (promise)", "detach (void)", "initializer"}, {}},
      {L"TouchKeyboard", {"watch (promise)", "hide (promise)", "initializer"}, {}},
  };
  // The table must list exactly the modules in kRegistered, one row per module, in registration
  // order.
  ASSERT_EQ(std::size(cases), kRegistered.size());
  pt::TemporaryAppData appData;
  pt::TestReactInstance instance({std::make_shared<CompReactPackageProvider>()});
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(plat::to_string(c.module));
    EXPECT_EQ(c.module, kRegistered[i]) << "the table follows the registration order";
    // Builds the module through its own record, so `calls` is exactly what its RegisterMembers
    // added.
    UninitializedModule module(c.module);
    EXPECT_TRUE(module.object);
    EXPECT_EQ(module.calls, c.calls);
    // Constants are read through the instance. A module without a constant provider still yields
    // an object, expected to be empty. Names are compared in the order the object iterates them,
    // which the expectations list alphabetically.
    auto constants = instance.Js().Constants(plat::to_string(c.module));
    ASSERT_TRUE(constants.has_value());
    std::vector<std::string> names;
    for (auto& [name, value] : constants->AsObject()) names.push_back(name);
    EXPECT_EQ(names, c.constants);
  }
}

TEST(ModuleRegistry, AppProfileHasConstantsAndNoMethods) {
  pt::SetPackageIdentity(L"Quorvel.Restaurant");
  pt::TestReactInstance instance({std::make_shared<CompReactPackageProvider>()});
  EXPECT_EQ(instance.Js().Constants("AppProfile"),
            JSValue(JSValueObject{{"profile", JSValue("restaurant")}, {"packageName", JSValue("Quorvel.Restaurant")}}));
  // Without identity, GetPackageName catches the failure and returns an empty string. The
  // constants are read anew, so packageName changes while the instance lives.
  pt::SetPackageIdentity(std::nullopt);
  EXPECT_EQ(instance.Js().Constants("AppProfile"),
            JSValue(JSValueObject{{"profile", JSValue("restaurant")}, {"packageName", JSValue("")}}));
  // Constants are not exposed as a method, so the call reports an unknown method rather than
  // resolving.
  auto call = instance.Js().Call("AppProfile", "getConstants");
  pt::RunUntilIdle();
  EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::UnknownMethod);
}

namespace {
struct Settled {
  std::vector<JSValue> resolved, rejected;
  // The callbacks capture `this`, so the Settled object must outlive every promise it hands out.
  ReactPromise<int64_t> Promise() {
    return ReactPromise<int64_t>([this](const JSValue& v) { resolved.push_back(v); },
                                 [this](const JSValue& v) { rejected.push_back(v); });
  }
};
// Matches the array that PromiseState::Reject builds: code "EUNSPECIFIED", the message, and a null
// userInfo.
JSValue ErrorArray(const char* message) {
  return JSValue(JSValueArray{JSValue(JSValueObject{
      {"code", JSValue("EUNSPECIFIED")}, {"message", JSValue(message)}, {"userInfo", JSValue()}})});
}
}  // namespace

TEST(Promise, SettlesOnceWithTheFirstOutcome) {
  Settled s;
  auto promise = s.Promise();
  promise.Resolve(int64_t{5});
  promise.Resolve(int64_t{6});
  // Later outcomes fail the compare-exchange and are dropped silently.
  promise.Reject("too late");
  EXPECT_EQ(s.resolved, (std::vector<JSValue>{JSValue(JSValueArray{JSValue(int64_t{5})})}));
  EXPECT_TRUE(s.rejected.empty());

  Settled t;
  auto rejected = t.Promise();
  // A wide message is converted to UTF-8 and reaches JavaScript with the same text.
  rejected.Reject(L"No se pudo guardar el archivo: disco lleno");
  rejected.Resolve(int64_t{1});
  EXPECT_TRUE(t.resolved.empty());
  EXPECT_EQ(t.rejected, (std::vector<JSValue>{ErrorArray("No se pudo guardar el archivo: disco lleno")}));
}

TEST(Promise, ALastCopyDroppedUnsettledRejectsWithPromiseDestroyed) {
  Settled s;
  {
    auto promise = s.Promise();
    // The copy shares one state, so the rejection happens once, when the last owner is dropped.
    auto copy = promise;
  }
  EXPECT_EQ(s.rejected, (std::vector<JSValue>{ErrorArray("Promise destroyed.")}));

  Settled t;
  { t.Promise().Resolve(int64_t{1}); }
  EXPECT_TRUE(t.rejected.empty());
}

TEST(Promise, SettlesOnceWhenThreadsRace) {
  std::atomic<int> calls{0};
  auto promise = ReactPromise<int64_t>([&](const JSValue&) { ++calls; }, [&](const JSValue&) { ++calls; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([promise, i] {
      if (i % 2) promise.Resolve(int64_t{i});
      else promise.Reject("lost");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
}

TEST(Arguments, MissingArgumentsReadAsNull) {
  JSValueArray args{JSValue("texto"), JSValue(int64_t{7})};
  EXPECT_EQ(ReadArgument<std::wstring>(args, 0), L"texto");
  EXPECT_EQ(ReadArgument<int64_t>(args, 1), 7);
  // Index 2 is past the end, so it reads the static null value: false for bool, empty for strings,
  // 0.0 for double, and an empty object.
  EXPECT_EQ(ReadArgument<bool>(args, 2), false);
  EXPECT_EQ(ReadArgument<std::wstring>(args, 5), L"");
  EXPECT_EQ(ReadArgument<double>(args, 9), 0.0);
  EXPECT_TRUE(ReadArgument<JSValueObject>(args, 3).empty());
}

TEST(Events, AreDroppedWithoutAContextAndDeliveredWithOne) {
  // A default ReactContext is empty, so EmitDeviceEvent returns before emitting anything.
  EmitDeviceEvent(ReactContext(), "appCloseRequested");  // no context: nothing happens

  pt::TestReactInstance instance({});
  auto context = instance.Js().Context();
  EmitDeviceEvent(context, "appCloseRequested");
  EmitDeviceEvent(context, "windowFullScreenChanged", JSValue(JSValueObject{{"fullScreen", JSValue(true)}}));
  // Events are delivered through the instance's queue, so they appear only after pending work
  // runs.
  pt::RunUntilIdle();
  auto events = instance.Js().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "appCloseRequested");
  // With no payload, the writer callback writes nothing, and the event arrives without one.
  EXPECT_FALSE(events[0].payload.has_value());
  EXPECT_EQ(events[1].payload, JSValue(JSValueObject{{"fullScreen", JSValue(true)}}));
}
