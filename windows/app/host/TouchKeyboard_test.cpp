/*
 * Tests of the "TouchKeyboard" module, driven through a fake touch keyboard, fake input panes and
 * a test React instance. A fixture builds a main window whose client area sits at screen (100, 50)
 * and is 1920 x 1030, and makes it the instance's top-level window. Tests call "watch" first
 * whenever they need notifications. They compare the module's answers and "touchKeyboardChanged"
 * payloads with states built by State, whose positions are pane coordinates minus the client
 * origin. The last two tests call the module without an initializer, and then run the whole
 * application as a child process.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/host/ModuleRegistryTesting.h"
#include "platform/testing/async.h"
#include "platform/testing/inputpane.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;

namespace {

// The window frame the desktop draws: 8 pixels on the sides and bottom, 31 above the client area.
constexpr int32_t kFrameSide = 8, kFrameTop = 31;

// A main window on this test's thread whose client area starts at screen (100, 50) and is
// 1920 x 1030 pixels, made the instance's top-level window.
struct TouchKeyboardTest : ::testing::Test {
  pt::TestReactInstance react{{std::make_shared<CompReactPackageProvider>()}};
  AppWindow window = MakeWindow({100, 50, 1920, 1030});
  HWND hwnd = GetWindowFromWindowId(window.Id());

  void SetUp() override { SetTopLevelWindow(hwnd); }

  // A window whose client area is `client` on the screen.
  static AppWindow MakeWindow(RectInt32 client) {
    AppWindow made = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
    // The outer rectangle grows the client rectangle by the frame: client (100, 50, 1920, 1030)
    // gives x 92, y 19, width 1936 and height 1069.
    made.MoveAndResize({client.X - kFrameSide, client.Y - kFrameTop, client.Width + 2 * kFrameSide,
                        client.Height + kFrameTop + kFrameSide});
    made.Show();
    return made;
  }
  void SetTopLevelWindow(HWND topLevel) {
    // The top-level window travels as the HWND's integer value in the instance properties; a later
    // call replaces it, which the registration test relies on.
    ReactCoreInjection::SetTopLevelWindowId(react.Host().InstanceSettings().Properties(),
                                            reinterpret_cast<uintptr_t>(topLevel));
  }

  JSValue Call(const char* method) {
    auto call = react.Js().Call("TouchKeyboard", method);
    // Running until idle lets the work posted to the UI dispatcher settle the promise before its
    // outcome is read; a rejection fails the expectation and names the method.
    pt::RunUntilIdle();
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved) << method;
    return call->outcome.value;
  }
  void Show(RECT rect) {
    pt::ShowTouchKeyboard(rect);
    pt::RunUntilIdle();
  }
  void Hide() {
    pt::HideTouchKeyboard();
    pt::RunUntilIdle();
  }
  std::vector<JSValue> KeyboardEvents() { return react.Js().Payloads("touchKeyboardChanged"); }
};

JSValue State(bool visible, int64_t left, int64_t top, int64_t width, int64_t height, int64_t clientWidth,
              int64_t clientHeight) {
  JSValueObject state;
  state["visible"] = JSValue(visible);
  state["left"] = JSValue(left);
  state["top"] = JSValue(top);
  state["width"] = JSValue(width);
  state["height"] = JSValue(height);
  state["client_width"] = JSValue(clientWidth);
  state["client_height"] = JSValue(clientHeight);
  return JSValue(std::move(state));
}

JSValue Watched(JSValue state, bool watching) {
  JSValueObject object = state.AsObject();
  object["watching"] = JSValue(watching);
  return JSValue(std::move(object));
}

// kHidden is the keyboard hidden over a measurable client area, so the client size stays;
// kNothingKnown is what comes back when the client area cannot be measured at all.
const JSValue kHidden = State(false, 0, 0, 0, 0, 1920, 1030);
const JSValue kNothingKnown = State(false, 0, 0, 0, 0, 0, 0);

}  // namespace

TEST_F(TouchKeyboardTest, WatchRegistersOnceAndAnswersWithTheCurrentState) {
  // The keyboard is not shown yet, so the first answer is hidden with the client size, and the one
  // registration names this window.
  EXPECT_EQ(Call("watch"), Watched(kHidden, true));
  EXPECT_EQ(pt::InputPaneRegistrations(), std::vector<HWND>{hwnd});

  Show({0, 700, 1920, 1080});
  // Pane (0, 700)-(1920, 1080) against client origin (100, 50): left 0 - 100 = -100, top 700 - 50
  // = 650, width 1920, height 1080 - 700 = 380. The second "watch" finds the pane already
  // registered and only measures.
  EXPECT_EQ(Call("watch"), Watched(State(true, -100, 650, 1920, 380, 1920, 1030), true));
  EXPECT_EQ(pt::InputPaneRegistrations().size(), 1u);
}

TEST_F(TouchKeyboardTest, ShowingAndHidingReachJavaScriptMeasuredAgainstTheClientArea) {
  Call("watch");
  Show({0, 700, 1920, 1080});
  Hide();
  // One payload for the show and one for the hide, in that order.
  EXPECT_EQ(KeyboardEvents(),
            (std::vector<JSValue>{State(true, -100, 650, 1920, 380, 1920, 1030), kHidden}));
}

TEST_F(TouchKeyboardTest, AnEmptyOrInvertedPaneIsNotVisible) {
  struct Case {
    const char* name;
    RECT rect;
  } cases[] = {
      {"no width", {300, 700, 300, 1080}},
      {"no height", {0, 700, 1920, 700}},
      {"left past right", {1920, 700, 0, 1080}},
      {"top below bottom", {0, 1080, 1920, 700}},
  };
  Call("watch");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Show(c.rect);
    ASSERT_FALSE(KeyboardEvents().empty());
    // Each case shows the pane again, and its Showing payload must read hidden while keeping the
    // client size, because a pane needs positive width and height to count as visible.
    EXPECT_EQ(KeyboardEvents().back(), kHidden);
  }
}

TEST_F(TouchKeyboardTest, WithoutAClientAreaNothingIsKnown) {
  Call("watch");
  // Once the window is gone its client area cannot be read, so even a visible pane is reported
  // with every field zero.
  window.Destroy();
  pt::RunUntilIdle();
  Show({0, 700, 1920, 1080});
  ASSERT_EQ(KeyboardEvents().size(), 1u);
  EXPECT_EQ(KeyboardEvents()[0], kNothingKnown);
}

TEST_F(TouchKeyboardTest, NotificationsKeepMeasuringTheWindowOfTheRegistration) {
  Call("watch");
  AppWindow other = MakeWindow({0, 0, 800, 600});
  SetTopLevelWindow(GetWindowFromWindowId(other.Id()));

  // Other window's client at (0, 0) gives left 0, top 400, width 800 and height 200. The
  // notification keeps the registered window's origin (100, 50) instead: left -100, top 350.
  Show({0, 400, 800, 600});
  // "watch" measures the window it finds now; the notification, the first window.
  EXPECT_EQ(Call("watch"), Watched(State(true, 0, 400, 800, 200, 800, 600), true));
  ASSERT_EQ(KeyboardEvents().size(), 1u);
  EXPECT_EQ(KeyboardEvents()[0], State(true, -100, 350, 800, 200, 1920, 1030));
  EXPECT_EQ(pt::InputPaneRegistrations(), std::vector<HWND>{hwnd});
}

// The first "watch" fails creating the pane and the second fails registering. Neither records a
// registration, so no notification follows the show.
TEST_F(TouchKeyboardTest, AFailedWatchTellsJavaScriptAndALaterOneTriesAgain) {
  pt::SetFrameworkInputPaneAvailable(false);
  EXPECT_EQ(Call("watch"), Watched(kHidden, false));
  pt::SetFrameworkInputPaneAvailable(true);
  pt::FailInputPaneAdvise(true);
  EXPECT_EQ(Call("watch"), Watched(kHidden, false));
  EXPECT_TRUE(pt::InputPaneRegistrations().empty());
  Show({0, 700, 1920, 1080});
  EXPECT_TRUE(KeyboardEvents().empty());

  pt::FailInputPaneAdvise(false);
  // The keyboard is still shown from before, so the successful "watch" reads the pane's current
  // location and answers visible.
  EXPECT_EQ(Call("watch"), Watched(State(true, -100, 650, 1920, 380, 1920, 1030), true));
  EXPECT_EQ(pt::InputPaneRegistrations(), std::vector<HWND>{hwnd});
}

TEST_F(TouchKeyboardTest, WithoutAWindowThereIsNothingToWatch) {
  window.Destroy();
  pt::RunUntilIdle();
  EXPECT_EQ(Call("watch"), Watched(kNothingKnown, false));
  EXPECT_TRUE(pt::InputPaneRegistrations().empty());
}

TEST_F(TouchKeyboardTest, AFailedLocationQueryReportsTheKeyboardHidden) {
  Call("watch");
  Show({0, 700, 1920, 1080});
  pt::FailInputPaneLocation(true);
  // The registration stands, so "watching" stays true while the failed location query reads as
  // hidden.
  EXPECT_EQ(Call("watch"), Watched(kHidden, true));
}

TEST_F(TouchKeyboardTest, HideAsksTheWindowsPaneAndThenTheThreadsInputView) {
  using Answer = pt::HideAnswer;
  struct Case {
    const char* name;
    Answer window, core;
    bool hidden;
  } cases[] = {
      {"the window's pane hides it", Answer::Hides, Answer::Refuses, true},
      {"the pane refuses, the input view hides it", Answer::Refuses, Answer::Hides, true},
      {"the pane fails, the input view hides it", Answer::Fails, Answer::Hides, true},
      {"both refuse", Answer::Refuses, Answer::Refuses, false},
      {"the pane refuses, the input view fails", Answer::Refuses, Answer::Fails, false},
  };
  Call("watch");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Show({0, 700, 1920, 1080});
    pt::SetWindowInputPaneHideAnswer(c.window);
    pt::SetCoreInputViewHideAnswer(c.core);
    EXPECT_EQ(Call("hide"), JSValue(c.hidden));
    EXPECT_EQ(pt::TouchKeyboardShown(), !c.hidden);
    // A successful hide raises the Hiding notification, so the last payload is kHidden; otherwise
    // the last payload is still the one from the show.
    EXPECT_EQ(KeyboardEvents().back(), c.hidden ? kHidden : State(true, -100, 650, 1920, 380, 1920, 1030));
  }
}

TEST_F(TouchKeyboardTest, WithoutAWindowHideAsksTheThreadsInputView) {
  window.Destroy();
  pt::RunUntilIdle();
  pt::ShowTouchKeyboard({0, 700, 1920, 1080});
  // The window's pane is made to fail, so the answer and the hiding can only come from the
  // thread's core input view.
  pt::SetWindowInputPaneHideAnswer(pt::HideAnswer::Fails);
  EXPECT_EQ(Call("hide"), JSValue(true));
  EXPECT_FALSE(pt::TouchKeyboardShown());
}

TEST_F(TouchKeyboardTest, WithoutAUiDispatcherNothingIsWatchedOrHidden) {
  // An empty UI dispatcher makes both methods resolve at once without posting any work: "watch"
  // with the unwatched state, "hide" with false.
  react.Host().InstanceSettings().Properties().Set(ReactDispatcherHelper::UIDispatcherProperty(), ReactDispatcher());
  pt::ShowTouchKeyboard({0, 700, 1920, 1080});
  EXPECT_EQ(Call("watch"), Watched(kNothingKnown, false));
  EXPECT_EQ(Call("hide"), JSValue(false));
  EXPECT_TRUE(pt::InputPaneRegistrations().empty());
  EXPECT_TRUE(pt::TouchKeyboardShown());
}

namespace {

// The value a method without arguments resolves with.
JSValue Call(UninitializedModule& module, const std::string& method) {
  JSValue result;
  // The method is invoked directly with no arguments; the first element of the resolve callback's
  // arguments is kept, and no reject callback is passed.
  module.methods.at(method)({}, [&](const JSValue& out) { result = out[0]; }, nullptr);
  return result;
}

}  // namespace

TEST(TouchKeyboardWithoutContext, BeforeTheInitializerNothingIsWatchedOrHidden) {
  UninitializedModule module(L"TouchKeyboard");
  ASSERT_TRUE(module.object);
  // Without the initializer the stored context is empty, so there is no UI dispatcher and nothing
  // reaches the pane.
  EXPECT_EQ(Call(module, "watch"), Watched(kNothingKnown, false));
  EXPECT_EQ(Call(module, "hide"), JSValue(false));
}

TEST(TouchKeyboardProcess, TheKeyboardShowingOverTheMainWindowReachesJavaScript) {
  // The main window of a session starts maximised on the default display's work area: its client
  // area is 1904 x 1001 at (8, 31); the keyboard covers the display's bottom 380 pixels.
  pt::TemporaryAppData data;  // the child's XDG_DATA_HOME: settings of its own
  // A temporary data directory gives the child settings of its own; the child speaks
  // line-delimited JSON on its standard input and output.
  pt::ChildProcess quorvel("Quorvel", {}, {"XDG_DATA_HOME=" + data.Root().string()});
  quorvel.WriteLine(R"({"id":1,"module":"TouchKeyboard","method":"watch","args":[]})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":1,"resolve":{"client_height":1001,"client_width":1904,"height":0,)"
                                R"("left":0,"top":0,"visible":false,"watching":true,"width":0}})");
  quorvel.WriteLine(R"({"id":2,"sim":"showTouchKeyboard"})");
  quorvel.WriteLine(R"({"id":3,"sim":"showTouchKeyboard","left":200,"top":600,"right":1000,"bottom":957})");
  quorvel.WriteLine(R"({"id":4,"module":"TouchKeyboard","method":"hide","args":[]})");
  quorvel.WriteLine(R"({"id":5,"sim":"hideTouchKeyboard"})");  // hidden already: nothing more happens
  quorvel.CloseInput();
  // Events travel apart from answers, so the rest is checked in any order.
  std::multiset<std::string> rest;
  while (auto line = quorvel.ReadLine()) rest.insert(*line);
  // With client origin (8, 31): the default pane (0, 700)-(1920, 1080) gives left -8 and top 669;
  // pane (200, 600)-(1000, 957) gives left 192, top 569, width 800 and height 357. The single
  // hidden payload comes from the "hide" call.
  EXPECT_EQ(rest, (std::multiset<std::string>{
                      R"({"id":2,"sim":"ok"})", R"({"id":3,"sim":"ok"})", R"({"id":4,"resolve":true})",
                      R"({"id":5,"sim":"ok"})",
                      R"({"event":"touchKeyboardChanged","payload":{"client_height":1001,"client_width":1904,)"
                      R"("height":380,"left":-8,"top":669,"visible":true,"width":1920}})",
                      R"({"event":"touchKeyboardChanged","payload":{"client_height":1001,"client_width":1904,)"
                      R"("height":357,"left":192,"top":569,"visible":true,"width":800}})",
                      R"({"event":"touchKeyboardChanged","payload":{"client_height":1001,"client_width":1904,)"
                      R"("height":0,"left":0,"top":0,"visible":false,"width":0}})"}));
  // Closing the input lets the child finish, and it must exit with code 0.
  EXPECT_EQ(quorvel.Wait(), 0);
}
