/*
 * Tests the loading, storing and JavaScript side of the scale factor, and then the watch on a real
 * main window. The factor tests run against temporary app data and a test React instance. The
 * process tests start the app as a child, write line-based JSON to it and check each answer,
 * showing that a stored factor applies only from the next start. The WatchedWindow fixture creates
 * a window on this thread with its own dispatcher queue, places it at a chosen DPI and client
 * size, and starts the watch. It pumps until idle before reading the island's hosted state: bridge
 * rectangle, override, scales and recorded layouts.
 */
#include "app/host/UiScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/dispatch.h"
#include "platform/dpi.h"
#include "platform/presenters.h"
#include "platform/settings.h"
#include "platform/testing/async.h"
#include "platform/testing/content.h"
#include "platform/testing/dpi.h"
#include "platform/testing/hooks.h"
#include "platform/testing/presenters.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/settings.h"
#include "platform/testing/storage.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;

namespace {

// Writes the setting under the same key UiScale.cpp uses, bypassing the module.
void StoreSetting(const std::shared_ptr<IInspectable>& value) {
  ApplicationData::Current().LocalSettings().Values().Insert(L"UiScaleFactor", value);
}

// Reads the raw stored value, so a test can check what was actually written.
std::shared_ptr<IInspectable> StoredSetting() {
  return ApplicationData::Current().LocalSettings().Values().TryLookup(L"UiScaleFactor");
}

}  // namespace

// ---- the factor and the module ----

TEST(LoadScaleFactor, UsesAStoredDoubleWithinTheRangeAndOtherwiseOne) {
  // Each test gets its own temporary app data, so stored values do not carry over between tests.
  pt::TemporaryAppData appData;
  double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::shared_ptr<IInspectable> stored;
    double expected;
  } cases[] = {
      {"the lower bound", box_value(0.5), 0.5},
      {"the upper bound", box_value(2.0), 2.0},
      {"a factor inside", box_value(1.25), 1.25},
      {"just below", box_value(0.49), 1.0},
      {"just above", box_value(2.01), 1.0},
      {"NaN", box_value(nan), 1.0},
      {"infinity", box_value(std::numeric_limits<double>::infinity()), 1.0},
      {"a string", box_value(L"1.5"), 1.0},
      {"a 32-bit integer", box_value(int32_t{2}), 1.0},
      {"a 64-bit integer", box_value(int64_t{2}), 1.0},
      {"a boolean", box_value(true), 1.0},
  };
  // This check runs before any case stores a value: an empty store gives 1.0.
  EXPECT_EQ(LoadScaleFactor(), 1.0) << "nothing stored";
  // The cases run in order on one key, and each overwrites the previous value.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreSetting(c.stored);
    EXPECT_EQ(LoadScaleFactor(), c.expected);
  }
  // A valid 1.5 is stored first, so the 1.0 below can only come from the unavailable settings.
  StoreSetting(box_value(1.5));
  pt::SetLocalSettingsUnavailable(true);
  EXPECT_EQ(LoadScaleFactor(), 1.0) << "settings that cannot be opened";
}

namespace {
struct UiScaleModule : ::testing::Test {
  pt::TemporaryAppData appData;
  pt::TestReactInstance react{{std::make_shared<CompReactPackageProvider>()}};

  // Calls the module through the JavaScript bridge and pumps until idle, so the promise has
  // settled before its outcome is read.
  pt::CallOutcome SetScaleFactor(JSValueArray args) {
    auto call = react.Js().Call("UiScale", "setScaleFactor", std::move(args));
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done);
    return call->outcome;
  }
  // Missing constants give an empty JSValue, so a failed lookup makes the comparison fail instead
  // of throwing.
  JSValue Applied() { return react.Js().Constants("UiScale").value_or(JSValue())["appliedScaleFactor"]; }
};
}  // namespace

TEST_F(UiScaleModule, SetScaleFactorStoresForTheNextStartAndOutOfRangeFactorsBecomeOne) {
  EXPECT_EQ(Applied(), JSValue(1.0));
  struct Case {
    JSValueArray args;
    double stored;
  } cases[] = {
      {{JSValue(1.5)}, 1.5},  {{JSValue(3)}, 1.0},      {{JSValue(0.25)}, 1.0},  {{JSValue(0.5)}, 0.5},
      {{JSValue(2)}, 2.0},    {{JSValue("1.75")}, 1.75}, {{}, 1.0},              {{JSValue(nullptr)}, 1.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "argument " << (c.args.empty() ? "none" : ToJson(c.args[0])));
    auto outcome = SetScaleFactor(c.args);
    EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Resolved);
    EXPECT_EQ(outcome.value, JSValue(c.stored));
    // The raw store is read here, which proves the value was written as a double.
    EXPECT_EQ(unbox_value<double>(StoredSetting()), c.stored);
  }
  EXPECT_EQ(Applied(), JSValue(1.0)) << "the running window keeps this run's factor";
}

TEST_F(UiScaleModule, AFactorThatCannotBeStoredIsRejectedAndTheStoredOneStays) {
  ASSERT_EQ(SetScaleFactor({JSValue(1.5)}).value, JSValue(1.5));
  // From here on every settings write fails, so SaveScaleFactor returns false and the promise is
  // rejected.
  pt::FailSettingsWrites(true);
  auto outcome = SetScaleFactor({JSValue(0.75)});
  EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Rejected);
  EXPECT_EQ(outcome.value["message"], JSValue("No se pudo guardar el tamano de la interfaz"));
  // The module passes only a message, and the expected code is EUNSPECIFIED.
  EXPECT_EQ(outcome.value["code"], JSValue("EUNSPECIFIED"));
  pt::FailSettingsWrites(false);
  // The refused write left the earlier 1.5 in place.
  EXPECT_EQ(unbox_value<double>(StoredSetting()), 1.5);
}

TEST_F(UiScaleModule, TheAppliedFactorIsTheOneStoredWhenTheProcessFirstUsesIt) {
  StoreSetting(box_value(1.25));
  // The first read of the constant fixes the applied factor at 1.25. Storing 0.75 afterwards must
  // not change it.
  EXPECT_EQ(Applied(), JSValue(1.25));
  StoreSetting(box_value(0.75));
  EXPECT_EQ(Applied(), JSValue(1.25));
  EXPECT_EQ(ProcessScaleFactor(), 1.25);
}

TEST(Process, AStoredFactorAppliesFromTheNextStart) {
  pt::TemporaryAppData data;  // the child's XDG_DATA_HOME
  // Both children read their app data from this directory, so the second child sees what the first
  // one stored.
  std::vector<std::string> environment{"XDG_DATA_HOME=" + data.Root().string()};
  {
    // This child stores 1.5, yet its third answer still reports 1.0.
    pt::ChildProcess quorvel("Quorvel", {}, environment);
    quorvel.WriteLine(R"({"id":1,"constants":"UiScale"})");
    EXPECT_EQ(quorvel.ReadLine(), R"({"constants":{"appliedScaleFactor":1.0},"id":1})");
    quorvel.WriteLine(R"({"id":2,"module":"UiScale","method":"setScaleFactor","args":[1.5]})");
    EXPECT_EQ(quorvel.ReadLine(), R"({"id":2,"resolve":1.5})");
    quorvel.WriteLine(R"({"id":3,"constants":"UiScale"})");
    EXPECT_EQ(quorvel.ReadLine(), R"({"constants":{"appliedScaleFactor":1.0},"id":3})");
    // Closing the input ends the conversation, and the child is then expected to exit with code 0.
    quorvel.CloseInput();
    EXPECT_EQ(quorvel.Wait(), 0);
  }
  // A second start on the same store reports 1.5 from the beginning.
  pt::ChildProcess again("Quorvel", {}, environment);
  again.WriteLine(R"({"id":1,"constants":"UiScale"})");
  EXPECT_EQ(again.ReadLine(), R"({"constants":{"appliedScaleFactor":1.5},"id":1})");
  again.CloseInput();
  EXPECT_EQ(again.Wait(), 0);
}

// A factor beyond a double's range is a valid JSON number: the line reaches the module, which
// reads it as JavaScript does (an infinity, or a zero) and stores 1.0 in its place, and the answer
// carries the line's id.
TEST(Process, AFactorBeyondADoubleIsStoredAsOneAndAnsweredWithItsId) {
  pt::TemporaryAppData data;  // the child's XDG_DATA_HOME
  std::vector<std::string> environment{"XDG_DATA_HOME=" + data.Root().string()};
  // A 1 followed by 400 zeros, which is beyond the largest double.
  const std::string huge = "1" + std::string(400, '0');
  const std::pair<std::string, std::string> transcript[] = {
      {R"({"id":1,"module":"UiScale","method":"setScaleFactor","args":[1.5]})", R"({"id":1,"resolve":1.5})"},
      {R"({"id":2,"module":"UiScale","method":"setScaleFactor","args":[1e999]})", R"({"id":2,"resolve":1.0})"},
      {R"({"id":3,"module":"UiScale","method":"setScaleFactor","args":[-1e999]})", R"({"id":3,"resolve":1.0})"},
      {R"({"id":4,"module":"UiScale","method":"setScaleFactor","args":[1e-400]})", R"({"id":4,"resolve":1.0})"},
      {R"({"id":5,"module":"UiScale","method":"setScaleFactor","args":[-1e-400]})", R"({"id":5,"resolve":1.0})"},
      {R"({"id":6,"module":"UiScale","method":"setScaleFactor","args":[)" + huge + "]}", R"({"id":6,"resolve":1.0})"},
      // A line that reads as an object and fails later keeps its id.
      {R"({"id":7,"module":"UiScale","method":"setScale","args":[1e999]})",
       R"({"error":"unknown method: setScale","id":7})"},
  };
  {
    pt::ChildProcess quorvel("Quorvel", {}, environment);
    for (const auto& [line, answer] : transcript) {
      // Only the first 80 characters are traced, because the huge number makes one line very long.
      SCOPED_TRACE(line.substr(0, 80));
      quorvel.WriteLine(line);
      EXPECT_EQ(quorvel.ReadLine(), answer);
    }
    quorvel.CloseInput();
    EXPECT_EQ(quorvel.Wait(), 0);
  }
  // The next start reads 1.0, so the out-of-range lines did replace the 1.5 stored by the first
  // line.
  pt::ChildProcess again("Quorvel", {}, environment);
  again.WriteLine(R"({"id":1,"constants":"UiScale"})");
  EXPECT_EQ(again.ReadLine(), R"({"constants":{"appliedScaleFactor":1.0},"id":1})");
  again.CloseInput();
  EXPECT_EQ(again.Wait(), 0);
}

TEST(Process, AStoredFactorScalesTheMainWindowAndFollowsItsDisplay) {
  pt::TemporaryAppData data;  // the children's XDG_DATA_HOME
  std::vector<std::string> environment{"XDG_DATA_HOME=" + data.Root().string()};
  {
    pt::ChildProcess quorvel("Quorvel", {}, environment);
    quorvel.WriteLine(R"({"id":1,"module":"UiScale","method":"setScaleFactor","args":[1.25]})");
    EXPECT_EQ(quorvel.ReadLine(), R"({"id":1,"resolve":1.25})");
    // Right after storing 1.25 the running window has no override (0) and a scale factor of 1.
    quorvel.WriteLine(R"({"id":2,"sim":"expectScale","overrideScale":0,"scaleFactor":1,"iconSize":16})");
    EXPECT_EQ(quorvel.ReadLine(), R"({"id":2,"sim":"ok"})") << "this run keeps its factor";
    quorvel.CloseInput();
    EXPECT_EQ(quorvel.Wait(), 0);
  }
  // At 96 DPI the override is the factor itself; at 144 DPI 1.25 x 1.5, at 120 DPI 1.25 x 1.25.
  pt::ChildProcess again("Quorvel", {}, environment);
  const std::pair<std::string, std::string> steps[] = {
      {R"({"id":1,"sim":"expectScale","overrideScale":1.25,"rasterizationScale":1.25,"scaleFactor":1.25,"iconSize":16})",
       R"({"id":1,"sim":"ok"})"},
      {R"({"id":2,"sim":"moveToMonitor","dpi":144})", R"({"id":2,"sim":"ok"})"},
      {R"({"id":3,"sim":"expectScale","overrideScale":1.875,"scaleFactor":1.875,"iconSize":24})",
       R"({"id":3,"sim":"ok"})"},
      // Minimised, nothing follows the move until the restore: the override hides the new DPI
      // from the island, so the title-bar icon waits for the island's scale too.
      {R"({"id":4,"sim":"minimize"})", R"({"id":4,"sim":"ok"})"},
      {R"({"id":5,"sim":"moveToMonitor","dpi":120})", R"({"id":5,"sim":"ok"})"},
      {R"({"id":6,"sim":"expectScale","overrideScale":1.875,"iconSize":24})", R"({"id":6,"sim":"ok"})"},
      {R"({"id":7,"sim":"restore"})", R"({"id":7,"sim":"ok"})"},
      {R"({"id":8,"sim":"expectScale","overrideScale":1.5625,"scaleFactor":1.5625,"iconSize":20})",
       R"({"id":8,"sim":"ok"})"},
      // Brought back from the taskbar, the window is the one in front.
      {R"({"id":10,"sim":"expectWindow","foreground":true,"minimized":false})", R"({"id":10,"sim":"ok"})"},
      {R"({"id":11,"module":"KitchenReadyNotification","method":"isAppInForeground","args":[]})",
       R"({"id":11,"resolve":true})"},
      {R"({"id":12,"sim":"expectScale","scaleFactor":1.25,"iconSize":20})",
       R"({"error":"the main window's island stands otherwise: overrideScale 1.5625, rasterizationScale 1.5625, scaleFactor 1.5625, width 1216, height 634.24, iconSize 20","id":12})"},
      {R"({"id":9,"sim":"moveToMonitor","dpi":12})",
       R"({"error":"\"dpi\" must be a whole number from 48 to 960","id":9})"},
  };
  // Each step writes one line and expects exactly one answer line. A failed check is answered with
  // an error that describes the island's actual state, as id 12 shows, and ids need not come in
  // order.
  for (auto& [sent, expected] : steps) {
    SCOPED_TRACE(sent);
    again.WriteLine(sent);
    EXPECT_EQ(again.ReadLine(), expected);
  }
  again.CloseInput();
  EXPECT_EQ(again.Wait(), 0);
}

// ---- watching the main window ----

namespace {

// The main window on this test's thread, placed on the primary display; the factor in force is
// whatever is stored when the watch starts.
struct WatchedWindow : ::testing::Test {
  pt::TemporaryAppData appData;
  // A dispatcher queue on this thread makes ScheduleFit and ScheduleRefresh queue their work, and
  // RunUntilIdle then runs it.
  DispatcherQueueController controller = DispatcherQueueController::CreateOnCurrentThread();
  ReactNativeWindow reactWindow = ReactNativeWindow::CreateFromCompositor(Compositor());
  AppWindow window = reactWindow.AppWindow();
  HWND hwnd = GetWindowFromWindowId(window.Id());
  int scaleChanges = 0;  // of the island's rasterization scale, once watched

  // The window's client area is width x height pixels, at `dpi`.
  void Place(UINT dpi, int32_t width, int32_t height) {
    // The DPI is set first, because a move to another display can change the frame and therefore
    // the client size.
    pt::MoveToMonitorWithDpi(hwnd, dpi);
    pt::RunUntilIdle();
    // The first move measures the frame, and the second sizes the window so the client is exactly
    // width x height. For example, with a 16 x 39 frame, a 1600 x 1000 window has a 1584 x 961
    // client, and the second move asks for 1516 x 939.
    window.MoveAndResize({0, 0, width + 100, height + 100});
    auto client = window.ClientSize();
    window.MoveAndResize({0, 0, 2 * width + 100 - client.Width, 2 * height + 100 - client.Height});
    ASSERT_EQ(window.ClientSize(), (SizeInt32{width, height}));
  }
  void Watch(std::optional<double> storedFactor = std::nullopt) {
    if (storedFactor) StoreSetting(box_value(*storedFactor));
    WatchScaleChanges(reactWindow);
    pt::RunUntilIdle();
    // The test's own handler is added after the watch has settled, so scaleChanges counts only
    // later changes.
    reactWindow.ReactNativeIsland().Island().StateChanged(
        [this](const ContentIsland&, const ContentIslandStateChangedEventArgs& args) {
          scaleChanges += args.DidRasterizationScaleChange() ? 1 : 0;
        });
  }
  // Dereferenced without a check: the fixture expects the window to still host an island here.
  pt::HostedIsland Island() const { return *pt::IslandOf(hwnd); }
  // The last two layouts: the full refresh's two passes.
  std::vector<pt::ContentLayout> LastTwoLayouts() const {
    auto layouts = Island().layouts;
    // With fewer than two layouts, all of them are returned, so a comparison with TwoPasses then
    // fails visibly.
    if (layouts.size() < 2) return layouts;
    return {layouts.end() - 2, layouts.end()};
  }
  RectInt32 WholeClientArea() const {
    auto client = window.ClientSize();
    return {0, 0, client.Width, client.Height};
  }
};

// Mirrors the two arranges in RefreshScale: first one unit wider, then the real size, both at the
// given scale.
std::vector<pt::ContentLayout> TwoPasses(float width, float height, float scale) {
  return {{{width + 1, height}, scale}, {{width, height}, scale}};
}

}  // namespace

TEST_F(WatchedWindow, AtTheDefaultFactorTheIslandIsFittedAndRefreshedOnScaleChangesWithoutOverride) {
  Place(96, 1500, 900);
  Watch();
  EXPECT_EQ(Island().bridgeRect, (RectInt32{0, 0, 1500, 900}));
  // At factor 1.0 there is no override, the window keeps its own resize policy, and no hook is
  // installed.
  EXPECT_EQ(Island().overrideScale, 0.0f);
  EXPECT_EQ(reactWindow.ResizePolicy(), ContentSizePolicy::ResizeContentToParentWindow);
  EXPECT_EQ(pt::InstalledHooks(WH_CALLWNDPROC), 0);

  // A size change at this factor only refits the bridge, through ScheduleFit.
  window.MoveAndResize({0, 0, 1200, 800});
  pt::RunUntilIdle();
  EXPECT_EQ(Island().bridgeRect, WholeClientArea()) << "fitted again after a size change";

  // The island's own scale change runs a full refresh.
  pt::MoveToMonitorWithDpi(hwnd, 144);
  pt::RunUntilIdle();
  auto client = window.ClientSize();
  EXPECT_EQ(Island().bridgeRect, WholeClientArea());
  // At factor 1.0 the scale factor is the display's scale: 144 / 96 = 1.5.
  EXPECT_FLOAT_EQ(Island().scaleFactor, 1.5f);
  EXPECT_EQ(LastTwoLayouts(), TwoPasses(client.Width / 1.5f, client.Height / 1.5f, 1.5f));
  EXPECT_EQ(Island().overrideScale, 0.0f);

  // So does a presenter change.
  window.SetPresenter(AppWindowPresenterKind::FullScreen);
  pt::RunUntilIdle();
  client = window.ClientSize();
  EXPECT_EQ(Island().bridgeRect, WholeClientArea());
  EXPECT_EQ(LastTwoLayouts(), TwoPasses(client.Width / 1.5f, client.Height / 1.5f, 1.5f));
}

TEST_F(WatchedWindow, AFactorOverridesTheDisplayScaleAndTheHostLaysTheContentOut) {
  // 1.25 on a 150 % display: 1.875; 1500 x 900 pixels are 800 x 480 at that scale.
  Place(144, 1500, 900);
  Watch(1.25);
  EXPECT_FLOAT_EQ(Island().overrideScale, 1.875f);
  EXPECT_FLOAT_EQ(Island().rasterizationScale, 1.875f);
  EXPECT_FLOAT_EQ(Island().scaleFactor, 1.875f);
  EXPECT_EQ(LastTwoLayouts(), TwoPasses(800, 480, 1.875f));
  EXPECT_EQ(Island().bridgeRect, (RectInt32{0, 0, 1500, 900}));
  EXPECT_EQ(reactWindow.ResizePolicy(), ContentSizePolicy::None);
  // Exactly one WH_CALLWNDPROC hook is installed, and it is the DPI hook.
  EXPECT_EQ(pt::InstalledHooks(WH_CALLWNDPROC), 1);

  // Another refresh at the same DPI and factor leaves the override alone.
  EXPECT_FALSE(ApplyOverrideScale(reactWindow, 1.25f));
  // Maximising is a size change, so RefreshLayout arranges once. The override stays and the
  // rasterization scale does not change, which keeps scaleChanges at 0.
  window.Presenter().try_as<OverlappedPresenter>().Maximize();
  pt::RunUntilIdle();
  EXPECT_EQ(scaleChanges, 0);
  EXPECT_FLOAT_EQ(Island().overrideScale, 1.875f);
  auto client = window.ClientSize();
  EXPECT_EQ(Island().layouts.back(), (pt::ContentLayout{{client.Width / 1.875f, client.Height / 1.875f}, 1.875f}))
      << "a size change arranges at once";
  EXPECT_EQ(Island().bridgeRect, WholeClientArea());
}

TEST_F(WatchedWindow, ADpiChangeReachesTheOverrideThroughTheHookEvenWhenTheWindowKeepsItsSize) {
  Place(96, 1500, 900);
  Watch(1.25);
  EXPECT_FLOAT_EQ(Island().overrideScale, 1.25f);
  // Maximised, the window keeps its rectangle on the new display and the override hides the new
  // DPI from the island: only the hook sees the change.
  window.Presenter().try_as<OverlappedPresenter>().Maximize();
  pt::RunUntilIdle();
  pt::MoveToMonitorWithDpi(hwnd, 144);
  pt::RunUntilIdle();
  EXPECT_FLOAT_EQ(Island().overrideScale, 1.875f);
  EXPECT_FLOAT_EQ(Island().scaleFactor, 1.875f);
  auto client = window.ClientSize();
  EXPECT_EQ(LastTwoLayouts(), TwoPasses(client.Width / 1.875f, client.Height / 1.875f, 1.875f));

  // Destroying the window raises Destroying, whose handler calls StopDpiHook.
  window.Destroy();
  EXPECT_EQ(pt::InstalledHooks(WH_CALLWNDPROC), 0) << "removed with the window";
}

TEST_F(WatchedWindow, TheIslandStaysWhereItIsWhenItsPositionCannotBeConverted) {
  Place(96, 1500, 900);
  Watch();
  auto bridge = reactWindow.ContentSiteBridge().try_as<DesktopChildSiteBridge>();
  bridge.MoveAndResize({10, 10, 200, 100});
  // With the mapping failing, FitIslandToClient must leave the bridge where it is instead of
  // comparing screen coordinates.
  pt::FailMapWindowPoints(true);
  FitIslandToClient(reactWindow);
  EXPECT_EQ(Island().bridgeRect, (RectInt32{10, 10, 200, 100})) << "not moved by unconverted screen coordinates";
  pt::FailMapWindowPoints(false);
  FitIslandToClient(reactWindow);
  EXPECT_EQ(Island().bridgeRect, WholeClientArea());
}

TEST_F(WatchedWindow, RefreshesWhileMinimisedWaitForTheRestore) {
  Place(96, 1500, 900);
  Watch();
  // At factor 1.0 a DPI change while minimised only sets refreshPending, and the restore's size or
  // visibility change then runs the refresh.
  pt::MinimizeByUser(hwnd);
  pt::RunUntilIdle();
  auto before = Island().layouts;
  pt::MoveToMonitorWithDpi(hwnd, 120);
  pt::RunUntilIdle();
  EXPECT_EQ(Island().layouts, before) << "nothing laid out while minimised";
  EXPECT_FLOAT_EQ(Island().scaleFactor, 1.0f);

  pt::RestoreByUser(hwnd);
  pt::RunUntilIdle();
  auto layouts = Island().layouts;
  // Counts the layouts at scale 1.25 recorded after the restore; the two passes of one refresh
  // give 2.
  auto refreshed = std::count_if(layouts.begin() + before.size(), layouts.end(),
                                 [](const pt::ContentLayout& l) { return l.scaleFactor == 1.25f; });
  EXPECT_EQ(refreshed, 2) << "one full refresh on restore";
  EXPECT_FLOAT_EQ(Island().scaleFactor, 1.25f);
  // The window kept its rectangle while minimised, and its frame grew to 120 DPI's (20 x 49).
  EXPECT_EQ(LastTwoLayouts(), TwoPasses(1496 / 1.25f, 890 / 1.25f, 1.25f));
}

TEST_F(WatchedWindow, ARefreshStillQueuedWhenTheWindowIsDestroyedEndsQuietly) {
  Place(96, 1500, 900);
  Watch(1.25);
  // The queued refresh runs after Destroy. IsWindowMinimized answers false instead of throwing,
  // and any later failing call ends in the catch of RefreshScale.
  window.SetPresenter(AppWindowPresenterKind::FullScreen);  // queues a refresh
  window.Destroy();
  pt::RunUntilIdle();  // the refresh finds a window without a presenter, and the process goes on
  EXPECT_FALSE(IsWindow(hwnd));
  // Called directly on the destroyed window, the presenter read fails and the answer is false.
  EXPECT_FALSE(IsWindowMinimized(window));
  EXPECT_FALSE(pt::IslandOf(hwnd).has_value());
}
