#include "app/host/WindowMode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/dispatch.h"
#include "platform/presenters.h"
#include "platform/settings.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/hooks.h"
#include "platform/testing/input.h"
#include "platform/testing/presenters.h"
#include "platform/testing/react.h"
#include "platform/testing/settings.h"
#include "platform/testing/storage.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;

namespace {

constexpr RectInt32 kBounds{0, 0, 1920, 1080};
constexpr RectInt32 kWorkArea{0, 0, 1920, 1040};
constexpr RectInt32 kPlaced{192, 74, 1536, 891};

void StorePreference(const std::shared_ptr<IInspectable>& value) {
  ApplicationData::Current().LocalSettings().Values().Insert(L"WindowFullScreen", value);
}

std::shared_ptr<IInspectable> StoredPreference() {
  return ApplicationData::Current().LocalSettings().Values().TryLookup(L"WindowFullScreen");
}

// The module loaded in a React instance whose UI thread is this test's thread, and the main
// window on it, placed on the primary display.
struct FullScreen : ::testing::Test {
  pt::TemporaryAppData appData;
  pt::TestReactInstance react{{std::make_shared<CompReactPackageProvider>()}};
  AppWindow window = [] {
    pt::SetDisplays({{kBounds, kWorkArea}});
    return ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
  }();
  HWND hwnd = GetWindowFromWindowId(window.Id());
  int presenterChanges = 0;

  void SetUp() override {
    window.MoveAndResize(kPlaced);
    window.Changed([this](const AppWindow&, const AppWindowChangedEventArgs& args) {
      presenterChanges += args.DidPresenterChange ? 1 : 0;
    });
  }
  void Prepare() {
    PrepareWindowMode(window);
    pt::RunUntilIdle();
  }
  JSValue Call(const char* method, JSValueArray args = {}) {
    auto call = react.Js().Call("WindowMode", method, std::move(args));
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done) << method;
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved) << method;
    return call->outcome.value;
  }
  void PressF11(pt::KeyPress press = {}) {
    pt::PressKey(hwnd, VK_F11, press);
    pt::RunUntilIdle();
  }
  // "windowFullScreenChanged" payloads so far.
  std::vector<JSValue> Announced() {
    std::vector<JSValue> payloads;
    for (auto& event : react.Js().Events())
      if (event.name == "windowFullScreenChanged") payloads.push_back(event.payload.value_or(JSValue()));
    return payloads;
  }
  bool IsFullScreen() const { return pt::PresenterOf(hwnd).kind == AppWindowPresenterKind::FullScreen; }
  OverlappedPresenterState State() const { return pt::PresenterOf(hwnd).state; }
};

JSValue Payload(bool fullScreen) { return JSValueObject{{"fullScreen", JSValue(fullScreen)}}; }

}  // namespace

TEST_F(FullScreen, WithoutThePreferenceTheWindowStartsMaximisedAndF11TogglesSavesAndAnnounces) {
  Prepare();
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(State(), OverlappedPresenterState::Maximized);
  EXPECT_EQ(Call("isFullScreen"), JSValue(false));
  EXPECT_EQ(StoredPreference(), nullptr) << "starting changes no preference";
  EXPECT_TRUE(Announced().empty());

  PressF11();
  EXPECT_TRUE(IsFullScreen());
  EXPECT_EQ(pt::GetWindowState(hwnd).rect, kBounds);
  EXPECT_EQ(Call("isFullScreen"), JSValue(true));
  EXPECT_TRUE(unbox_value<bool>(StoredPreference()));

  PressF11();
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(State(), OverlappedPresenterState::Maximized) << "maximised again, as before full screen";
  EXPECT_FALSE(unbox_value<bool>(StoredPreference()));
  EXPECT_EQ(Announced(), (std::vector<JSValue>{Payload(true), Payload(false)}));
  EXPECT_TRUE(pt::KeysReceived(hwnd).empty()) << "F11 never reaches the window";
}

TEST_F(FullScreen, HoldingF11TogglesOnceAndF11WithAModifierReachesTheWindowUntouched) {
  Prepare();
  PressF11({.repeats = 5});
  EXPECT_TRUE(IsFullScreen());
  EXPECT_EQ(Announced().size(), 1u) << "repeats and the release do not toggle";
  EXPECT_TRUE(pt::KeysReceived(hwnd).empty());

  PressF11({.lookedAtFirst = true});
  EXPECT_FALSE(IsFullScreen()) << "a key looked at before it is taken still toggles once";
  EXPECT_EQ(Announced().size(), 2u);

  struct Case {
    const char* name;
    int modifier;
  } cases[] = {{"Ctrl", VK_CONTROL}, {"Alt", VK_MENU}, {"Shift", VK_SHIFT}};
  size_t received = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::SetKeyDown(c.modifier, true);
    PressF11();
    pt::SetKeyDown(c.modifier, false);
    EXPECT_FALSE(IsFullScreen());
    auto keys = pt::KeysReceived(hwnd);
    ASSERT_EQ(keys.size(), received + 2) << "key down and key up";
    EXPECT_EQ(keys[received].virtualKey, static_cast<WPARAM>(VK_F11));
    received = keys.size();
  }
  pt::PressKey(hwnd, 'A');
  pt::RunUntilIdle();
  EXPECT_EQ(pt::KeysReceived(hwnd).size(), received + 2);
  EXPECT_EQ(Announced().size(), 2u);
}

TEST_F(FullScreen, SetFullScreenToTheStateTheWindowIsInLeavesItAloneButStillSavesAndAnnounces) {
  Prepare();
  presenterChanges = 0;
  EXPECT_EQ(Call("setFullScreen", {JSValue(false)}), JSValue(false));
  EXPECT_EQ(presenterChanges, 0);
  EXPECT_EQ(State(), OverlappedPresenterState::Maximized);
  EXPECT_FALSE(unbox_value<bool>(StoredPreference()));

  EXPECT_EQ(Call("setFullScreen", {JSValue(true)}), JSValue(true));
  EXPECT_EQ(Call("setFullScreen", {JSValue(true)}), JSValue(true));
  EXPECT_EQ(presenterChanges, 1);
  EXPECT_TRUE(IsFullScreen());
  EXPECT_TRUE(unbox_value<bool>(StoredPreference()));

  EXPECT_EQ(Call("setFullScreen"), JSValue(false)) << "a missing argument counts as false";
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(Call("isFullScreen"), JSValue(false));
  EXPECT_EQ(Announced(), (std::vector<JSValue>{Payload(false), Payload(true), Payload(true), Payload(false)}));
}

TEST_F(FullScreen, WithThePreferenceOnTheWindowStartsInFullScreenAndLeavesItUnmaximised) {
  StorePreference(box_value(true));
  Prepare();
  EXPECT_TRUE(IsFullScreen());
  EXPECT_EQ(Call("isFullScreen"), JSValue(true)) << "known from the start";
  EXPECT_TRUE(Announced().empty());

  // It went full screen before it was ever maximised.
  PressF11();
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(State(), OverlappedPresenterState::Restored);
  EXPECT_EQ(pt::GetWindowState(hwnd).rect, kPlaced);
  EXPECT_EQ(Announced(), std::vector<JSValue>{Payload(false)});
}

TEST(FullScreenPreference, OnlyAStoredBooleanCounts) {
  pt::TemporaryAppData appData;
  struct Case {
    const char* what;
    std::shared_ptr<IInspectable> stored;
    bool expected;
  } cases[] = {
      {"true", box_value(true), true},          {"false", box_value(false), false},
      {"the text true", box_value(L"true"), false}, {"the number 1", box_value(int32_t{1}), false},
      {"the double 1", box_value(1.0), false},
  };
  EXPECT_FALSE(LoadFullScreenPreference()) << "nothing stored";
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StorePreference(c.stored);
    EXPECT_EQ(LoadFullScreenPreference(), c.expected);
  }
  StorePreference(box_value(true));
  pt::SetLocalSettingsUnavailable(true);
  EXPECT_FALSE(LoadFullScreenPreference());
  SaveFullScreenPreference(true);  // does nothing, and does not fail
}

TEST_F(FullScreen, APreferenceOfAnotherTypeCountsAsFalseAndIsReplacedByABooleanAtTheNextChange) {
  StorePreference(box_value(L"true"));
  Prepare();
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(Call("isFullScreen"), JSValue(false));
  PressF11();
  EXPECT_TRUE(unbox_value<bool>(StoredPreference()));
}

TEST_F(FullScreen, WithoutAnOverlappedPresenterAtPreparationLeavingFullScreenTakesANewOneUnmaximised) {
  window.SetPresenter(AppWindowPresenterKind::FullScreen);
  Prepare();
  EXPECT_TRUE(IsFullScreen());
  EXPECT_EQ(Call("isFullScreen"), JSValue(false)) << "unknown until the first change";
  PressF11();
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(pt::PresenterOf(hwnd).kind, AppWindowPresenterKind::Overlapped);
  EXPECT_EQ(State(), OverlappedPresenterState::Restored);
  EXPECT_EQ(Announced(), std::vector<JSValue>{Payload(false)});
}

TEST_F(FullScreen, AFailedSwitchResolvesSavesAndAnnouncesTheStateTheWindowIsReallyIn) {
  Prepare();
  pt::FailPresenterChanges(hwnd, true);
  EXPECT_EQ(Call("setFullScreen", {JSValue(true)}), JSValue(false));
  EXPECT_FALSE(IsFullScreen());
  EXPECT_FALSE(unbox_value<bool>(StoredPreference()));
  EXPECT_EQ(Announced(), std::vector<JSValue>{Payload(false)});
}

TEST_F(FullScreen, BeforePreparationAndOnceTheWindowIsGoneCallsResolveTheLastStateAndChangeNothing) {
  EXPECT_EQ(Call("setFullScreen", {JSValue(true)}), JSValue(false));
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(StoredPreference(), nullptr);
  EXPECT_TRUE(Announced().empty());

  Prepare();
  EXPECT_EQ(pt::InstalledHooks(WH_KEYBOARD), 1);
  ASSERT_EQ(Call("setFullScreen", {JSValue(true)}), JSValue(true));
  window.Destroy();
  EXPECT_EQ(pt::InstalledHooks(WH_KEYBOARD), 0) << "the F11 hook goes with the window";
  EXPECT_EQ(Call("setFullScreen", {JSValue(false)}), JSValue(true));
  EXPECT_EQ(Call("isFullScreen"), JSValue(true));
  EXPECT_TRUE(unbox_value<bool>(StoredPreference()));
  EXPECT_EQ(Announced(), std::vector<JSValue>{Payload(true)});
}

TEST(FullScreenWithoutReact, ChangesStillHappenAndAreSavedBeforeTheModuleHasAContext) {
  pt::TemporaryAppData appData;
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  auto window = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
  HWND hwnd = GetWindowFromWindowId(window.Id());
  PrepareWindowMode(window);
  pt::PressKey(hwnd, VK_F11);
  pt::RunUntilIdle();
  EXPECT_EQ(pt::PresenterOf(hwnd).kind, AppWindowPresenterKind::FullScreen);
  EXPECT_TRUE(FullScreenActive.load());
  EXPECT_TRUE(unbox_value<bool>(StoredPreference()));
}
