/*
 * Tests the AppClose close decision. A main window on the test thread is watched while the module
 * runs in a React instance on that same thread. User closes are clicked, the manual clock is
 * advanced, and each outcome is read from whether the window survives and which events JavaScript
 * saw. One test runs without React, and the last drives the whole program through its line-based
 * JSON bridge.
 */
#include "app/host/AppClose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "app/host/ModuleRegistry.h"
#include "platform/react.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;
using namespace std::chrono_literals;

namespace {

// The module loaded in a React instance whose UI thread is this test's thread, and a main window
// on the same thread, watched for closes. Time is the manual clock's.
struct WatchedWindow : ::testing::Test {
  pt::ManualClock clock;
  pt::TestReactInstance react{{std::make_shared<CompReactPackageProvider>()}};
  AppWindow window = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
  HWND hwnd = GetWindowFromWindowId(window.Id());

  void SetUp() override {
    window.Show();
    WatchAppWindowClosing(window);
  }

  JSValue Call(const char* method) {
    auto call = react.Js().Call("AppClose", method);
    // Runs the queued work so the promise has settled before its value is read.
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done) << method;
    return call->outcome.value;
  }

  // The user clicks the close button; true when the window is still there afterwards.
  bool CloseIsHeld() {
    pt::ClickClose(hwnd);
    pt::RunUntilIdle();
    // A held close leaves the window alive; a close that goes through destroys it.
    return IsWindow(hwnd) != FALSE;
  }

  long Events(const std::string& name) {
    auto names = react.Js().EventNames();
    return std::count(names.begin(), names.end(), name);
  }
};

}  // namespace

TEST_F(WatchedWindow, WithoutWatchTheFirstCloseClosesTheWindow) {
  EXPECT_FALSE(CloseIsHeld());
  EXPECT_EQ(Events("appCloseRequested"), 0);
}

// Each held close while the request is unanswered emits a new event and restarts its 5 s. The
// close at 8.5 s is 5.5 s past the last event, so it goes through without an event.
TEST_F(WatchedWindow, AnUnansweredRequestHoldsClosesUntilFiveSecondsAfterItsLastEvent) {
  ASSERT_EQ(Call("watch"), JSValue(true));
  struct Step {
    std::chrono::milliseconds after;  // since the step before
    bool held;
    long events;  // "appCloseRequested" so far
  } steps[] = {
      {0ms, true, 1},     // at 0 s
      {3000ms, true, 2},  // at 3 s: held again, and its 5 s start anew
      {5500ms, false, 2}, // at 8.5 s, 5.5 s after the last event: goes through, unannounced
  };
  for (auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "a close " << step.after.count() << " ms after the one before");
    clock.Advance(step.after);
    EXPECT_EQ(CloseIsHeld(), step.held);
    EXPECT_EQ(Events("appCloseRequested"), step.events);
  }
}

// The second close at 4.999 s is held and restarts the window there. 5 s later the difference is
// exactly the window, which already counts as expired (>=).
TEST_F(WatchedWindow, ACloseFiveSecondsAfterTheLastEventGoesThroughAndOneJustBeforeIsHeld) {
  ASSERT_EQ(Call("watch"), JSValue(true));
  EXPECT_TRUE(CloseIsHeld());
  clock.Advance(4999ms);
  EXPECT_TRUE(CloseIsHeld()) << "4.999 s after the event";
  clock.Advance(5000ms);
  EXPECT_FALSE(CloseIsHeld()) << "5 s after the second event";
  EXPECT_EQ(Events("appCloseRequested"), 2);
}

// acknowledge clears the pending flag, so the repeat window no longer applies and a close 10 s
// later is held and announced again.
TEST_F(WatchedWindow, AcknowledgeKeepsTheWindowAndTheNextCloseIsAskedAgainHoweverLate) {
  ASSERT_EQ(Call("watch"), JSValue(true));
  EXPECT_TRUE(CloseIsHeld());
  EXPECT_EQ(Call("acknowledge"), JSValue(true));
  EXPECT_FALSE(CloseRequestPending.load());
  clock.Advance(10s);
  EXPECT_TRUE(CloseIsHeld());
  EXPECT_EQ(Events("appCloseRequested"), 2);
}

TEST_F(WatchedWindow, WatchAgainWhileARequestIsPendingClearsItSoALateCloseIsAskedAgain) {
  ASSERT_EQ(Call("watch"), JSValue(true));
  EXPECT_TRUE(CloseIsHeld());
  clock.Advance(6s);  // a close now would go through: the request is 6 s old and unanswered
  EXPECT_EQ(Call("watch"), JSValue(true));
  EXPECT_FALSE(CloseRequestPending.load());
  EXPECT_TRUE(CloseIsHeld()) << "the window closed without asking JavaScript";
  EXPECT_EQ(Events("appCloseRequested"), 2);
}

// With watching off, TryRequestClose lets every close through without an event.
TEST_F(WatchedWindow, UnwatchWhileARequestIsPendingLetsTheNextCloseThrough) {
  ASSERT_EQ(Call("watch"), JSValue(true));
  EXPECT_TRUE(CloseIsHeld());
  EXPECT_EQ(Call("unwatch"), JSValue(true));
  clock.Advance(1s);
  EXPECT_FALSE(CloseIsHeld());
  EXPECT_EQ(Events("appCloseRequested"), 1);
}

// confirm posts WM_CLOSE. Running the queue delivers it, and with CloseConfirmed set the close
// goes through.
TEST_F(WatchedWindow, ConfirmClosesTheWindowAndEveryLaterCloseGoesThrough) {
  ASSERT_EQ(Call("watch"), JSValue(true));
  EXPECT_TRUE(CloseIsHeld());
  EXPECT_EQ(Call("confirm"), JSValue(true));
  pt::RunUntilIdle();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(CloseRequestPending.load());
  EXPECT_TRUE(CloseConfirmed.load());
  EXPECT_EQ(Events("appCloseRequested"), 1);
}

// With no window to post to, confirm resolves false, yet both flags change all the same.
TEST_F(WatchedWindow, ConfirmWithTheWindowGoneResolvesFalseAndStillConfirms) {
  ASSERT_EQ(Call("watch"), JSValue(true));
  EXPECT_TRUE(CloseIsHeld());
  pt::DestroyWindow(hwnd);  // Windows ends the session
  pt::RunUntilIdle();
  ASSERT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(Call("confirm"), JSValue(false));
  EXPECT_TRUE(CloseConfirmed.load());
  EXPECT_FALSE(CloseRequestPending.load());
}

// The update takes the first close even while a user request is pending. At 0.5 s the update close
// is already announced and UpdateClosing blocks the user path, so that close goes through. The
// delayed close still runs at 1.2 s and sets CloseConfirmed.
TEST_F(WatchedWindow, AnUpdateCloseIsAnnouncedOnceAndAUserCloseDuringItsDelayGoesThrough) {
  ASSERT_EQ(Call("watch"), JSValue(true));
  EXPECT_TRUE(CloseIsHeld()) << "a user request is pending";
  BeginUpdateClose();
  EXPECT_TRUE(CloseIsHeld()) << "the update takes the close first";
  EXPECT_EQ(Events("appUpdateClosing"), 1);
  EXPECT_EQ(Events("appCloseRequested"), 1);
  clock.Advance(500ms);
  EXPECT_FALSE(CloseIsHeld()) << "the user closes 0.5 s later";
  clock.Advance(1s);
  EXPECT_EQ(Events("appUpdateClosing"), 1);
  EXPECT_EQ(Events("appCloseRequested"), 1);
  EXPECT_TRUE(CloseConfirmed.load());
}

// Cancelling after the announcement does not stop the scheduled close: 500 + 699 ms falls short of
// 1.2 s, and one more ms reaches it.
TEST_F(WatchedWindow, AnAnnouncedUpdateCloseClosesTheWindowAfter1200msEvenWhenTheRegistrationFails) {
  BeginUpdateClose();
  EXPECT_TRUE(CloseIsHeld());
  clock.Advance(500ms);
  CancelUpdateClose();  // the registration failed after the announcement
  clock.Advance(699ms);
  EXPECT_TRUE(IsWindow(hwnd)) << "1.199 s after the announcement";
  clock.Advance(1ms);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(Events("appUpdateClosing"), 1);
}

// Cancelling before any close clears both update flags, so the close takes the user path and no
// delayed close starts.
TEST_F(WatchedWindow, ARegistrationThatFailsBeforeAnyCloseLeavesUserClosesAskedAsBefore) {
  ASSERT_EQ(Call("watch"), JSValue(true));
  BeginUpdateClose();
  CancelUpdateClose();
  EXPECT_TRUE(CloseIsHeld());
  EXPECT_EQ(Events("appCloseRequested"), 1);
  EXPECT_EQ(Events("appUpdateClosing"), 0);
  clock.Advance(2s);
  EXPECT_TRUE(IsWindow(hwnd)) << "no update close was scheduled";
}

TEST(AppCloseWithoutReact, EveryCloseGoesThroughAndAnUpdateCloseStaysTaken) {
  // No React instance exists here, so without a context neither path holds a close.
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  struct Case {
    const char* name;
    std::atomic<bool>& flag;
  } cases[] = {{"watched", CloseWatchActive}, {"update closing", UpdateClosing}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
    HWND hwnd = GetWindowFromWindowId(window.Id());
    window.Show();
    WatchAppWindowClosing(window);
    // In the update case, UpdateClosingAnnounced is exchanged to true before the context check, so
    // it stays set after the close goes through.
    c.flag.exchange(true);
    pt::ClickClose(hwnd);
    pt::RunUntilIdle();
    EXPECT_FALSE(IsWindow(hwnd));
    // Reset so that the next case starts with only its own flag set.
    c.flag.exchange(false);
  }
  EXPECT_TRUE(UpdateClosingAnnounced.load()) << "the update close was taken, unannounced";
  EXPECT_FALSE(CloseConfirmed.load());
}

namespace {
// A set, because the answer and the event may arrive in either order; a line that never comes just
// leaves the set smaller.
std::set<std::string> ReadLines(pt::ChildProcess& child, int count) {
  std::set<std::string> lines;
  for (int i = 0; i < count; ++i)
    if (auto line = child.ReadLine()) lines.insert(*line);
  return lines;
}
}  // namespace

TEST(AppCloseProcess, AWatchedCloseIsOfferedToJavaScriptAndConfirmEndsTheProcessWithZero) {
  pt::ChildProcess quorvel;
  quorvel.WriteLine(R"({"id":1,"module":"AppClose","method":"watch","args":[]})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":1,"resolve":true})");
  quorvel.WriteLine(R"({"id":2,"sim":"close"})");
  EXPECT_EQ(ReadLines(quorvel, 2), (std::set<std::string>{R"({"id":2,"sim":"ok"})", R"({"event":"appCloseRequested"})"}));
  quorvel.WriteLine(R"({"id":3,"sim":"expectWindow","visible":true})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":3,"sim":"ok"})") << "the close was held";
  quorvel.WriteLine(R"({"id":4,"module":"AppClose","method":"confirm","args":[]})");
  // The window closes while the answer travels back, and the instance unloading with it may
  // drop the answer; the input stays open, so only the confirmed close can end the process.
  if (auto answer = quorvel.ReadLine()) {
    EXPECT_EQ(*answer, R"({"id":4,"resolve":true})");
  }
  EXPECT_EQ(quorvel.Wait(), 0);
}
