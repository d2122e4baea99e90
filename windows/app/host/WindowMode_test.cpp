/*
 * Tests full-screen switching of the main window against simulated displays, presenters, keyboard
 * hooks and local settings. It covers the preference applied by PrepareWindowMode, the F11 hook,
 * the WindowMode module's promises, the "windowFullScreenChanged" announcements and the stored
 * "WindowFullScreen" value. The FullScreen fixture builds a React instance and a main window on
 * this thread, places the window and counts presenter changes. Its helpers run the queue until
 * idle after each call or key press, because both the hook and setFullScreen only enqueue work on
 * the main thread's queue. Process tests start the app as a child with its own XDG_DATA_HOME and
 * check its answers, events and settings file.
 */
#include "app/host/WindowMode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/presenters.h"
#include "platform/settings.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/hooks.h"
#include "platform/testing/input.h"
#include "platform/testing/presenters.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/settings.h"
#include "platform/testing/storage.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;

namespace {

// One 1920 x 1080 display whose work area is 40 DIPs shorter; full screen fills kBounds and
// maximising fills kWorkArea.
constexpr RectInt32 kBounds{0, 0, 1920, 1080};
constexpr RectInt32 kWorkArea{0, 0, 1920, 1040};
// The restored placement set in SetUp; leaving full screen unmaximised puts the window back here.
constexpr RectInt32 kPlaced{192, 74, 1536, 891};

// Writes under the key the module reads, bypassing the module so that a test can plant any boxed
// type.
void StorePreference(const std::shared_ptr<IInspectable>& value) {
  ApplicationData::Current().LocalSettings().Values().Insert(L"WindowFullScreen", value);
}

// Null when nothing is stored.
std::shared_ptr<IInspectable> StoredPreference() {
  return ApplicationData::Current().LocalSettings().Values().TryLookup(L"WindowFullScreen");
}

// The module loaded in a React instance whose UI thread is this test's thread, and the main
// window on it, placed on the primary display.
struct FullScreen : ::testing::Test {
  // Each test gets its own app-data folder, so a preference saved by one test is not read by
  // another.
  pt::TemporaryAppData appData;
  pt::TestReactInstance react{{std::make_shared<CompReactPackageProvider>()}};
  // The displays are set inside the initializer so they exist before the window is created;
  // members initialise in declaration order, so hwnd below is read from a window already made.
  AppWindow window = [] {
    pt::SetDisplays({{kBounds, kWorkArea}});
    return ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
  }();
  HWND hwnd = GetWindowFromWindowId(window.Id());
  // Counts Changed events that report a presenter change, to show when setFullScreen left the
  // presenter alone.
  int presenterChanges = 0;

  void SetUp() override {
    // A known restored rectangle, so an unmaximised window can be compared with kPlaced.
    window.MoveAndResize(kPlaced);
    window.Changed([this](const AppWindow&, const AppWindowChangedEventArgs& args) {
      presenterChanges += args.DidPresenterChange() ? 1 : 0;
    });
  }
  void Prepare() {
    // PrepareWindowMode captures this thread's dispatcher queue, which RunUntilIdle then drains.
    PrepareWindowMode(window);
    pt::RunUntilIdle();
  }
  JSValue Call(const char* method, JSValueArray args = {}) {
    // setFullScreen only enqueues the change, so the promise resolves while RunUntilIdle drains
    // the queue; done and Resolved confirm it answered and did not reject.
    auto call = react.Js().Call("WindowMode", method, std::move(args));
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done) << method;
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved) << method;
    return call->outcome.value;
  }
  // The hook only enqueues the toggle; the switch happens when RunUntilIdle runs it.
  void PressF11(pt::KeyPress press = {}) {
    pt::PressKey(hwnd, VK_F11, press);
    pt::RunUntilIdle();
  }
  // "windowFullScreenChanged" payloads so far.
  std::vector<JSValue> Announced() { return react.Js().Payloads("windowFullScreenChanged"); }
  // Reads the presenter the platform holds for the window, independent of FullScreenActive, so the
  // window's state is checked apart from the module's.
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
  // PrepareWindowMode only loads the preference; saving happens only on a change by F11 or
  // JavaScript.
  EXPECT_EQ(StoredPreference(), nullptr) << "starting changes no preference";
  EXPECT_TRUE(Announced().empty());

  // F11 toggles to full screen because IsFullScreenPresenter was false; the window then covers the
  // whole display, not only the work area.
  PressF11();
  EXPECT_TRUE(IsFullScreen());
  EXPECT_EQ(pt::GetWindowState(hwnd).rect, kBounds);
  EXPECT_EQ(Call("isFullScreen"), JSValue(true));
  EXPECT_TRUE(unbox_value<bool>(StoredPreference()));

  // RestoreMaximized was taken from the presenter's state, Maximized, at the moment full screen
  // began, so leaving full screen maximises the window again.
  PressF11();
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(State(), OverlappedPresenterState::Maximized) << "maximised again, as before full screen";
  EXPECT_FALSE(unbox_value<bool>(StoredPreference()));
  EXPECT_EQ(Announced(), (std::vector<JSValue>{Payload(true), Payload(false)}));
  // The hook returns 1 for unmodified F11 key down, repeats and key up, so none of them reaches
  // the window.
  EXPECT_TRUE(pt::KeysReceived(hwnd).empty()) << "F11 never reaches the window";
}

TEST_F(FullScreen, HoldingF11TogglesOnceAndF11WithAModifierReachesTheWindowUntouched) {
  Prepare();
  // Repeats carry the previous-state bit (bit 30) and the release carries the transition bit (bit
  // 31), so only the first key down passes both tests and toggles.
  PressF11({.repeats = 5});
  EXPECT_TRUE(IsFullScreen());
  EXPECT_EQ(Announced().size(), 1u) << "repeats and the release do not toggle";
  EXPECT_TRUE(pt::KeysReceived(hwnd).empty());

  // The hook acts only on calls with HC_ACTION and passes any other call to the next hook, so a
  // key looked at before it is taken toggles once.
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
    // A held Ctrl, Alt or Shift, read with GetKeyState, sends F11 on through CallNextHookEx, so
    // the window receives key down and key up and nothing toggles.
    pt::SetKeyDown(c.modifier, true);
    PressF11();
    pt::SetKeyDown(c.modifier, false);
    EXPECT_FALSE(IsFullScreen());
    auto keys = pt::KeysReceived(hwnd);
    ASSERT_EQ(keys.size(), received + 2) << "key down and key up";
    EXPECT_EQ(keys[received].virtualKey, static_cast<WPARAM>(VK_F11));
    received = keys.size();
  }
  // Any key other than F11 is passed on likewise: two more messages and no announcement.
  pt::PressKey(hwnd, 'A');
  pt::RunUntilIdle();
  EXPECT_EQ(pt::KeysReceived(hwnd).size(), received + 2);
  EXPECT_EQ(Announced().size(), 2u);
}

TEST_F(FullScreen, SetFullScreenToTheStateTheWindowIsInLeavesItAloneButStillSavesAndAnnounces) {
  Prepare();
  // Reset so that only changes made by the calls below are counted.
  presenterChanges = 0;
  // Asking for the state the window is already in takes ApplyFullScreen's early branch, which sets
  // no presenter; ChangeFullScreen still saves and announces the result.
  EXPECT_EQ(Call("setFullScreen", {JSValue(false)}), JSValue(false));
  EXPECT_EQ(presenterChanges, 0);
  EXPECT_EQ(State(), OverlappedPresenterState::Maximized);
  EXPECT_FALSE(unbox_value<bool>(StoredPreference()));

  EXPECT_EQ(Call("setFullScreen", {JSValue(true)}), JSValue(true));
  // The second true is again a no-op for the presenter, hence one presenter change for the two
  // calls, but it adds a second announcement.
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
  // Preparation applies the stored true through ApplyFullScreen, which sets FullScreenActive, so
  // isFullScreen knows the state at once; start-up announces nothing.
  Prepare();
  EXPECT_TRUE(IsFullScreen());
  EXPECT_EQ(Call("isFullScreen"), JSValue(true)) << "known from the start";
  EXPECT_TRUE(Announced().empty());

  // It went full screen before it was ever maximised.
  PressF11();
  // ApplyFullScreen set RestoreMaximized on entering full screen, from a presenter that was then
  // restored at kPlaced, so leaving returns to kPlaced unmaximised.
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(State(), OverlappedPresenterState::Restored);
  EXPECT_EQ(pt::GetWindowState(hwnd).rect, kPlaced);
  EXPECT_EQ(Announced(), std::vector<JSValue>{Payload(false)});
}

TEST_F(FullScreen, LeavingFullScreenPutsBackTheWindowsOwnPresenterMaximisedOnlyWhenItWasBefore) {
  // Taken before preparation to compare identity later: leaving full screen must set this very
  // presenter again.
  auto own = window.Presenter().try_as<OverlappedPresenter>();
  Prepare();
  struct Case {
    const char* before;
    bool maximizedBefore;
    OverlappedPresenterState after;
    RectInt32 rect;
  } cases[] = {
      {"maximised", true, OverlappedPresenterState::Maximized, kWorkArea},
      {"restored by the user", false, OverlappedPresenterState::Restored, kPlaced},
      {"maximised again", true, OverlappedPresenterState::Maximized, kWorkArea},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.before);
    // RestoreMaximized is read from the presenter each time full screen begins, so the third case
    // shows that the false from the second case does not stick.
    if (c.maximizedBefore)
      own.Maximize();
    else
      own.Restore();
    pt::RunUntilIdle();
    PressF11();
    ASSERT_TRUE(IsFullScreen());
    PressF11();
    EXPECT_FALSE(IsFullScreen());
    EXPECT_EQ(window.Presenter(), own) << "the same presenter, not a new one";
    EXPECT_EQ(State(), c.after);
    // Maximised fills the work area; restored goes back to the placement set in SetUp.
    EXPECT_EQ(pt::GetWindowState(hwnd).rect, c.rect);
  }
}

TEST_F(FullScreen, AFailureWhilePreparingLeavesTheWindowWithoutF11ButJavaScriptCanStillSwitch) {
  // With presenter changes failing, the Maximize in PrepareWindowMode throws, and the catch skips
  // every later step, the SetWindowsHookExW call among them.
  pt::FailPresenterChanges(hwnd, true);
  Prepare();  // maximising fails: the hook is never installed
  pt::FailPresenterChanges(hwnd, false);
  EXPECT_EQ(State(), OverlappedPresenterState::Restored);
  EXPECT_EQ(pt::InstalledHooks(WH_KEYBOARD), 0);

  // With no hook, F11 is an ordinary key for the window and toggles nothing.
  PressF11();
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(pt::KeysReceived(hwnd).size(), 2u) << "F11 reaches the window";
  EXPECT_TRUE(Announced().empty());

  // The queue was taken before the failure.
  EXPECT_EQ(Call("setFullScreen", {JSValue(true)}), JSValue(true));
  EXPECT_TRUE(IsFullScreen());
  window.Destroy();  // the clean-up was subscribed before the failure too
  // Destroying cleared the window and the queue, so the call cannot enqueue and resolves
  // FullScreenActive, still true from the change before.
  EXPECT_EQ(Call("setFullScreen", {JSValue(false)}), JSValue(true));
}

TEST(FullScreenPreference, OnlyAStoredBooleanCounts) {
  // unbox_value_or<bool> yields the stored value only for a boxed boolean; text, an int32 and a
  // double all fall back to false.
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
  // With the settings unreadable, the lookup throws, and LoadFullScreenPreference catches it and
  // returns false even though true was stored.
  pt::SetLocalSettingsUnavailable(true);
  EXPECT_FALSE(LoadFullScreenPreference());
  SaveFullScreenPreference(true);  // does nothing, and does not fail
}

TEST_F(FullScreen, APreferenceOfAnotherTypeCountsAsFalseAndIsReplacedByABooleanAtTheNextChange) {
  // Boxed text, not a boolean, so preparation treats the preference as false and maximises.
  StorePreference(box_value(L"true"));
  Prepare();
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(Call("isFullScreen"), JSValue(false));
  // ChangeFullScreen saves a boxed boolean under the same key, replacing the text.
  PressF11();
  EXPECT_TRUE(unbox_value<bool>(StoredPreference()));
}

TEST_F(FullScreen, WithoutAnOverlappedPresenterAtPreparationLeavingFullScreenTakesANewOneUnmaximised) {
  // Already full screen, so preparation's try_as finds no overlapped presenter to keep and, with
  // no preference, skips Maximize too.
  window.SetPresenter(AppWindowPresenterKind::FullScreen);
  Prepare();
  EXPECT_TRUE(IsFullScreen());
  // FullScreenActive is written only by ApplyFullScreen, which preparation did not call here, so
  // it does not reflect the window yet.
  EXPECT_EQ(Call("isFullScreen"), JSValue(false)) << "unknown until the first change";
  // F11 asks for false; with no presenter kept, ApplyFullScreen sets a new overlapped one, and
  // nothing maximises it.
  PressF11();
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(pt::PresenterOf(hwnd).kind, AppWindowPresenterKind::Overlapped);
  EXPECT_EQ(State(), OverlappedPresenterState::Restored);
  EXPECT_EQ(Announced(), std::vector<JSValue>{Payload(false)});
}

TEST_F(FullScreen, AFailedSwitchResolvesSavesAndAnnouncesTheStateTheWindowIsReallyIn) {
  Prepare();
  pt::FailPresenterChanges(hwnd, true);
  // SetPresenter throws and is caught; ApplyFullScreen then reads the presenter, still not full
  // screen, and that false is what is resolved, saved and announced.
  EXPECT_EQ(Call("setFullScreen", {JSValue(true)}), JSValue(false));
  EXPECT_FALSE(IsFullScreen());
  EXPECT_FALSE(unbox_value<bool>(StoredPreference()));
  EXPECT_EQ(Announced(), std::vector<JSValue>{Payload(false)});
}

TEST_F(FullScreen, BeforePreparationAndOnceTheWindowIsGoneCallsResolveTheLastStateAndChangeNothing) {
  // Before preparation there is no queue, so setFullScreen resolves FullScreenActive without
  // switching, saving or announcing.
  EXPECT_EQ(Call("setFullScreen", {JSValue(true)}), JSValue(false));
  EXPECT_FALSE(IsFullScreen());
  EXPECT_EQ(StoredPreference(), nullptr);
  EXPECT_TRUE(Announced().empty());

  Prepare();
  EXPECT_EQ(pt::InstalledHooks(WH_KEYBOARD), 1);
  ASSERT_EQ(Call("setFullScreen", {JSValue(true)}), JSValue(true));
  // Destroying the window runs OnWindowDestroying, which unhooks F11 and clears the window, the
  // presenter and the queue.
  window.Destroy();
  EXPECT_EQ(pt::InstalledHooks(WH_KEYBOARD), 0) << "the F11 hook goes with the window";
  // With no queue left, the call resolves the last state, true, and the stored preference and the
  // announcements are untouched.
  EXPECT_EQ(Call("setFullScreen", {JSValue(false)}), JSValue(true));
  EXPECT_EQ(Call("isFullScreen"), JSValue(true));
  EXPECT_TRUE(unbox_value<bool>(StoredPreference()));
  EXPECT_EQ(Announced(), std::vector<JSValue>{Payload(true)});
}

TEST(FullScreenWithoutReact, ChangesStillHappenAndAreSavedBeforeTheModuleHasAContext) {
  pt::TemporaryAppData appData;
  // A dispatcher queue on this thread, so PrepareWindowMode gets one without a React instance.
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  auto window = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
  HWND hwnd = GetWindowFromWindowId(window.Id());
  PrepareWindowMode(window);
  // The toggle is applied and saved; EmitFullScreenChanged returns early because the module never
  // received a context.
  pt::PressKey(hwnd, VK_F11);
  pt::RunUntilIdle();
  EXPECT_EQ(pt::PresenterOf(hwnd).kind, AppWindowPresenterKind::FullScreen);
  EXPECT_TRUE(FullScreenActive.load());
  EXPECT_TRUE(unbox_value<bool>(StoredPreference()));
}

namespace {

// The lines a session answered once its input ended, in any order: events travel apart from
// answers.
std::multiset<std::string> RestOfSession(pt::ChildProcess& quorvel) {
  // Closing input lets the child finish; reading to the end collects every answer and event.
  quorvel.CloseInput();
  std::multiset<std::string> rest;
  while (auto line = quorvel.ReadLine()) rest.insert(*line);
  return rest;
}

}  // namespace

TEST(FullScreenProcess, F11AndJavaScriptSwitchTheWindowAndThePreferenceHoldsAtTheNextStart) {
  pt::TemporaryAppData data;  // the children's XDG_DATA_HOME
  std::vector<std::string> environment{"XDG_DATA_HOME=" + data.Root().string()};
  {
    pt::ChildProcess quorvel("Quorvel", {}, environment);
    // Started without a preference, the window is maximised, not full screen.
    quorvel.WriteLine(R"({"id":1,"sim":"expectPresenter","fullScreen":false,"maximized":true})");
    // Ctrl is held, so the hook passes F11 on and nothing changes.
    quorvel.WriteLine(R"({"id":2,"sim":"pressKey","key":"F11","ctrl":true})");
    quorvel.WriteLine(R"({"id":3,"sim":"expectPresenter","fullScreen":false})");
    // The key down toggles once; its repeats do not.
    quorvel.WriteLine(R"({"id":4,"sim":"pressKey","key":"F11","repeats":3})");
    quorvel.WriteLine(R"({"id":5,"sim":"expectPresenter","fullScreen":true})");
    quorvel.WriteLine(R"({"id":6,"module":"WindowMode","method":"isFullScreen","args":[]})");
    // A full-screen window is not maximised, so this check fails and the child answers with an
    // error describing the presenter.
    quorvel.WriteLine(R"({"id":7,"sim":"expectPresenter","maximized":true})");
    // A single announcement, from the one toggle.
    EXPECT_EQ(RestOfSession(quorvel),
              (std::multiset<std::string>{
                  R"({"id":1,"sim":"ok"})", R"({"id":2,"sim":"ok"})", R"({"id":3,"sim":"ok"})",
                  R"({"id":4,"sim":"ok"})", R"({"id":5,"sim":"ok"})", R"({"id":6,"resolve":true})",
                  R"({"error":"the main window is presented otherwise: fullScreen true, maximized false","id":7})",
                  R"({"event":"windowFullScreenChanged","payload":{"fullScreen":true}})"}));
    EXPECT_EQ(quorvel.Wait(), 0);
  }
  // The same data folder, so this start reads the saved true and opens in full screen.
  pt::ChildProcess again("Quorvel", {}, environment);
  again.WriteLine(R"({"id":1,"module":"WindowMode","method":"isFullScreen","args":[]})");
  again.WriteLine(R"({"id":2,"sim":"expectPresenter","fullScreen":true})");
  // RestoreMaximized was taken from a presenter that was not maximised when preparation entered
  // full screen, so leaving it does not maximise.
  again.WriteLine(R"({"id":3,"module":"WindowMode","method":"setFullScreen","args":[false]})");
  // Full screen came before the window was ever maximised.
  again.WriteLine(R"({"id":4,"sim":"expectPresenter","fullScreen":false,"maximized":false})");
  again.WriteLine(R"({"id":5,"sim":"pressKey","key":"x"})");
  EXPECT_EQ(RestOfSession(again),
            (std::multiset<std::string>{
                R"({"id":1,"resolve":true})", R"({"id":2,"sim":"ok"})", R"({"id":3,"resolve":false})",
                R"({"id":4,"sim":"ok"})",
                R"({"error":"\"key\" must be \"F11\", a letter or a virtual-key number","id":5})",
                R"({"event":"windowFullScreenChanged","payload":{"fullScreen":false}})"}));
  EXPECT_EQ(again.Wait(), 0);
}

namespace {

// The settings file of the copies whose XDG_DATA_HOME is `data`, as JSON.
JSValue CopiesSettings(const pt::TemporaryAppData& data) {
  // The file maps each key to a two-element array of a type name and a value; the scale value is
  // text, which is why the checks below parse it with strtod.
  auto bytes = pt::ReadFileBytes(data.Root() / "Quorvel" / "Settings" / "settings.dat");
  return ParseJson(std::string(bytes.begin(), bytes.end()));
}

}  // namespace

// Two children share one settings file, one changing only UiScaleFactor and the other only
// WindowFullScreen; after each round the file must hold both latest values, so neither copy's save
// may drop the other's key.
TEST(SharedSettingsProcess, TwoCopiesOnOneDataFolderChangingTheirSettingsAtOnceEachKeepWhatTheyAnswered) {
  pt::TemporaryAppData data;  // the copies' XDG_DATA_HOME; each copy is a user session of its own
  std::vector<std::string> environment{"XDG_DATA_HOME=" + data.Root().string()};
  pt::ChildProcess scaling("Quorvel", {}, environment);
  pt::ChildProcess switching("Quorvel", {}, environment);
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    // From 0.5625 in round 1 to 1.75 in round 20, one sixteenth apart, each exactly representable,
    // so EXPECT_EQ can compare the doubles.
    const double factor = 0.5 + round / 16.0;
    // Odd rounds ask for full screen and even rounds for leaving it.
    const bool fullScreen = round % 2 == 1;
    const std::string id = std::to_string(round);
    scaling.WriteLine(R"({"id":)" + id + R"(,"module":"UiScale","method":"setScaleFactor","args":[)" + ToJson(JSValue(factor)) +
                      "]}");
    switching.WriteLine(R"({"id":)" + id + R"(,"module":"WindowMode","method":"setFullScreen","args":[)" +
                        (fullScreen ? "true" : "false") + "]}");
    // Each answer is found by its id, skipping event lines in between.
    auto scaled = scaling.ReadLineContaining(R"("id":)" + id);
    auto switched = switching.ReadLineContaining(R"("id":)" + id);
    ASSERT_TRUE(scaled && switched);
    const double answered = ParseJson(*scaled)["resolve"].AsDouble();
    EXPECT_EQ(answered, factor);
    EXPECT_EQ(*switched, R"({"id":)" + id + R"(,"resolve":)" + (fullScreen ? "true" : "false") + "}");
    const JSValue stored = CopiesSettings(data);
    // The stored value is checked against the answer, not only against the request.
    EXPECT_EQ(std::strtod(stored["UiScaleFactor"][1].AsString().c_str(), nullptr), answered) << ToJson(stored);
    EXPECT_EQ(ToJson(stored["WindowFullScreen"]), fullScreen ? R"(["Boolean",true])" : R"(["Boolean",false])");
  }
  scaling.CloseInput();
  switching.CloseInput();
  EXPECT_EQ(scaling.Wait(), 0);
  EXPECT_EQ(switching.Wait(), 0);
}

TEST(SharedSettingsProcess, ASettingOfATypeTheAppDoesNotUseHidesNoneOfItsOwn) {
  pt::TemporaryAppData data;  // the child's XDG_DATA_HOME
  std::vector<std::string> environment{"XDG_DATA_HOME=" + data.Root().string()};
  const auto file = data.Root() / "Quorvel" / "Settings" / "settings.dat";
  std::filesystem::create_directories(file.parent_path());
  // Volumen has a type the app does not use; it must survive both saves below unchanged.
  const std::string text =
      R"({"UiScaleFactor":["Double","1.5"],"Volumen":["Single","7"],"WindowFullScreen":["Boolean",true]})";
  pt::WriteFileBytes(file, std::vector<uint8_t>(text.begin(), text.end()));
  pt::ChildProcess quorvel("Quorvel", {}, environment);
  quorvel.WriteLine(R"({"id":1,"constants":"UiScale"})");
  // The stored 1.5 is applied at start, and the stored true opens the window in full screen.
  EXPECT_EQ(quorvel.ReadLine(), R"({"constants":{"appliedScaleFactor":1.5},"id":1})");
  quorvel.WriteLine(R"({"id":2,"module":"WindowMode","method":"isFullScreen","args":[]})");
  EXPECT_EQ(quorvel.ReadLineContaining(R"("id":2)"), R"({"id":2,"resolve":true})");
  quorvel.WriteLine(R"({"id":3,"module":"UiScale","method":"setScaleFactor","args":[1.25]})");
  EXPECT_EQ(quorvel.ReadLineContaining(R"("id":3)"), R"({"id":3,"resolve":1.25})");
  quorvel.WriteLine(R"({"id":4,"module":"WindowMode","method":"setFullScreen","args":[false]})");
  EXPECT_EQ(quorvel.ReadLineContaining(R"("id":4)"), R"({"id":4,"resolve":false})");
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(), 0);
  // Both changed values are rewritten in place and the foreign entry is kept.
  EXPECT_EQ(ToJson(CopiesSettings(data)),
            R"({"UiScaleFactor":["Double","1.25"],"Volumen":["Single","7"],"WindowFullScreen":["Boolean",false]})");
}
