/*
 * Checks that a React Native window's content island and its desktop child site bridge behave as
 * the platform header describes. The bridge is a child window that only MoveAndResize places. A
 * move to a display with another DPI rescales the window and the island unless an override scale
 * is set. The resize policy decides whether the window or the host lays the content out. The
 * fixture builds one window per test on the test's own thread and keeps every StateChanged
 * argument its island raises, and a thread hook keeps each WM_DPICHANGED sent. Two plain tests
 * check icon metrics per DPI and how icon handles replace each other and are given out again.
 */
#include "platform/content.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/dispatch.h"
#include "platform/dpi.h"
#include "platform/hooks.h"
#include "platform/icons.h"
#include "platform/presenters.h"
#include "platform/react.h"
#include "platform/testing/async.h"
#include "platform/testing/content.h"
#include "platform/testing/desktop.h"
#include "platform/testing/dpi.h"
#include "platform/testing/icons.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// Turns a WindowId into its HWND so that plain Win32 calls can inspect the window.
HWND WindowOf(WindowId id) { return GetWindowFromWindowId(id); }

// A React Native window on this test's thread, placed on the primary display.
struct HostedWindow : ::testing::Test {
  // Members are initialized in declaration order, so this thread's dispatcher queue exists before
  // the window, the bridge and the island are made from it.
  DispatcherQueueController controller = DispatcherQueueController::CreateOnCurrentThread();
  ReactNativeWindow reactWindow = ReactNativeWindow::CreateFromCompositor(Compositor());
  AppWindow window = reactWindow.AppWindow();
  HWND hwnd = WindowOf(window.Id());
  // try_as gives an empty bridge when the content bridge is of another kind; the first test
  // asserts that it is not empty.
  DesktopChildSiteBridge bridge = reactWindow.ContentSiteBridge().try_as<DesktopChildSiteBridge>();
  ContentIsland island = reactWindow.ReactNativeIsland().Island();
  // Each argument is copied as it is raised, so tests can count events and read their flags
  // afterwards.
  std::vector<ContentIslandStateChangedEventArgs> islandChanges;

  void SetUp() override {
    // The window is placed at (100, 50) with size 1000 by 700 before the handler is added, and the
    // later DPI test scales from this size. Only changes made after this point land in
    // islandChanges.
    window.MoveAndResize({100, 50, 1000, 700});
    island.StateChanged([this](const ContentIsland&, const ContentIslandStateChangedEventArgs& args) {
      islandChanges.push_back(args);
    });
  }
  // Returns a copy of the layouts recorded for the island in this window, so a saved result can be
  // compared with a later one.
  std::vector<pt::ContentLayout> Layouts() const { return pt::IslandOf(hwnd)->layouts; }
};

// The WM_DPICHANGED messages sent to the test's windows, as a WH_CALLWNDPROC hook sees them.
std::vector<UINT> gDpiMessages;
// With WH_CALLWNDPROC the hook sees each sent message before the window procedure does. lParam is
// read as a CWPSTRUCT only for HC_ACTION. The low word of a WM_DPICHANGED wParam is the new
// horizontal DPI.
LRESULT DpiHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION)
    if (auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam); sent->message == WM_DPICHANGED)
      gDpiMessages.push_back(static_cast<UINT>(sent->wParam & 0xFFFF));
  // Passes every message on, so the windows under test still receive it.
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

// A new bridge is a separate window at 96 DPI with an all-zero rectangle. After it is placed, it
// keeps its rectangle when the parent moves.
TEST_F(HostedWindow, TheBridgeIsAChildWindowThatStaysWhereItIsPut) {
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(island);
  HWND child = WindowOf(bridge.WindowId());
  EXPECT_NE(child, hwnd);
  EXPECT_EQ(GetDpiForWindow(child), 96u);
  EXPECT_EQ(pt::IslandOf(hwnd)->bridgeRect, (RectInt32{0, 0, 0, 0})) << "nobody placed it yet";

  // The window is moved only after the bridge is placed, to show that the bridge keeps its 640 by
  // 480 rectangle.
  bridge.MoveAndResize({0, 0, 640, 480});
  window.MoveAndResize({300, 200, 1000, 700});
  EXPECT_EQ(pt::IslandOf(hwnd)->bridgeRect, (RectInt32{0, 0, 640, 480})) << "it does not follow the window";
  // GetWindowRect returns screen coordinates. MapWindowPoints from the screen (nullptr) into the
  // parent's client area gives the child's corners as (0, 0) and (640, 480).
  RECT placed{};
  ASSERT_TRUE(GetWindowRect(child, &placed));
  POINT corners[2] = {{placed.left, placed.top}, {placed.right, placed.bottom}};
  MapWindowPoints(nullptr, hwnd, corners, 2);
  EXPECT_EQ(corners[0].x, 0);
  EXPECT_EQ(corners[0].y, 0);
  EXPECT_EQ(corners[1].x, 640);
  EXPECT_EQ(corners[1].y, 480);

  // Exactly one event, from the bridge's own resize: moving the parent window did not resize the
  // island.
  ASSERT_EQ(islandChanges.size(), 1u);
  EXPECT_TRUE(islandChanges[0].DidActualSizeChange());
  EXPECT_FALSE(islandChanges[0].DidRasterizationScaleChange());

  // Destroying the parent also destroys the child, so both queries on the old child handle fail,
  // and GetDpiForWindow gives 0.
  window.Destroy();
  EXPECT_FALSE(GetWindowRect(child, &placed)) << "the child goes with its parent";
  EXPECT_EQ(GetDpiForWindow(child), 0u);
}

TEST_F(HostedWindow, AnotherDisplaysDpiScalesTheWindowAndTheIslandUnlessAnOverrideScaleIsSet) {
  // The hook is limited to this thread, which owns the window and runs its messages.
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, &DpiHook, nullptr, GetCurrentThreadId());
  pt::MoveToMonitorWithDpi(hwnd, 144);
  // Drains the queued work so that the DPI change and its messages have been handled before the
  // checks.
  pt::RunUntilIdle();
  EXPECT_EQ(gDpiMessages, std::vector<UINT>{144});
  EXPECT_EQ(GetDpiForWindow(hwnd), 144u);
  // 144 / 96 = 1.5, so the 1000 by 700 window becomes 1500 by 1050, and its top-left corner stays
  // at (100, 50).
  EXPECT_EQ(pt::GetWindowState(hwnd).rect, (RectInt32{100, 50, 1500, 1050})) << "an overlapped window scales";
  EXPECT_FLOAT_EQ(island.RasterizationScale(), 1.5f);
  ASSERT_EQ(islandChanges.size(), 1u);
  EXPECT_TRUE(islandChanges[0].DidRasterizationScaleChange());

  // Setting an override raises one more StateChanged, and the island's scale becomes the override
  // value instead of the display's 1.5.
  bridge.OverrideScale(1.875f);
  EXPECT_FLOAT_EQ(island.RasterizationScale(), 1.875f);
  EXPECT_EQ(islandChanges.size(), 2u);
  // WM_DPICHANGED still arrives for 96, but the island's scale and the event count do not change
  // while the override is set.
  pt::MoveToMonitorWithDpi(hwnd, 96);
  pt::RunUntilIdle();
  EXPECT_FLOAT_EQ(island.RasterizationScale(), 1.875f) << "the override hides the display's scale";
  EXPECT_EQ(islandChanges.size(), 2u);
  EXPECT_EQ(gDpiMessages, (std::vector<UINT>{144, 96}));

  // A maximised window keeps its rectangle.
  window.Presenter().try_as<OverlappedPresenter>().Maximize();
  // The maximized rectangle is saved so it can be compared after the move to a 120 DPI display.
  auto maximized = pt::GetWindowState(hwnd).rect;
  pt::MoveToMonitorWithDpi(hwnd, 120);
  pt::RunUntilIdle();
  EXPECT_EQ(pt::GetWindowState(hwnd).rect, maximized);
  UnhookWindowsHookEx(hook);
}

// With the default ResizeContentToParentWindow policy, the content is laid out at the client size
// in DIPs. At 192 DPI (scale 2), a client area of 1800 by 1200 pixels is laid out as 900 by 600.
TEST_F(HostedWindow, TheWindowLaysTheContentOutAtItsClientSizeUntilThePolicyLeavesItToTheHost) {
  auto reactIsland = reactWindow.ReactNativeIsland();
  EXPECT_EQ(reactWindow.ResizePolicy(), ContentSizePolicy::ResizeContentToParentWindow);
  pt::MoveToMonitorWithDpi(hwnd, 192);
  pt::RunUntilIdle();
  auto client = window.ClientSize();
  ASSERT_FALSE(Layouts().empty());
  EXPECT_EQ(Layouts().back().size, (Size{client.Width / 2.0f, client.Height / 2.0f}));

  // With None, resizing the window adds no layout, so the recorded list stays equal to the saved
  // copy.
  reactWindow.ResizePolicy(ContentSizePolicy::None);
  auto before = Layouts();
  window.MoveAndResize({0, 0, 800, 600});
  EXPECT_EQ(Layouts(), before);

  // React lays out again only for other constraints or another scale factor.
  LayoutConstraints constraints{{400, 300}, {400, 300}, LayoutDirection::Undefined};
  // Arranging twice with the same constraints and scale records only one layout.
  reactIsland.Arrange(constraints, {});
  reactIsland.Arrange(constraints, {});
  EXPECT_EQ(Layouts().size(), before.size() + 1);
  // A new scale factor makes the same constraints lay out again, and the new layout records scale
  // 2.
  reactIsland.ScaleFactor(2.0f);
  reactIsland.Arrange(constraints, {});
  EXPECT_EQ(Layouts().back(), (pt::ContentLayout{{400, 300}, 2.0f}));
  EXPECT_EQ(Layouts().size(), before.size() + 2);
}

// The small icon is 16 pixels at 96 DPI and scales linearly, for example 120 / 96 × 16 = 20. The
// large icon is twice the small one at each DPI.
TEST(SystemMetrics, TheSmallIconSizeScalesWithTheDpi) {
  struct Case {
    UINT dpi;
    int small, large;
  } cases[] = {{96, 16, 32}, {120, 20, 40}, {144, 24, 48}, {192, 32, 64}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dpi << " DPI");
    EXPECT_EQ(GetSystemMetricsForDpi(SM_CXSMICON, c.dpi), c.small);
    EXPECT_EQ(GetSystemMetricsForDpi(SM_CYSMICON, c.dpi), c.small);
    EXPECT_EQ(GetSystemMetricsForDpi(SM_CXICON, c.dpi), c.large);
  }
}

TEST(Icons, LoadAtTheSizeAskedForAndADestroyedHandleGoesToTheNextIcon) {
  HINSTANCE exe = GetModuleHandleW(nullptr);
  auto first = reinterpret_cast<HICON>(LoadImageW(exe, MAKEINTRESOURCEW(1009), IMAGE_ICON, 20, 20, LR_DEFAULTCOLOR));
  ASSERT_TRUE(first);
  DWORD processId = GetCurrentProcessId();
  HWND window = pt::AddWindow(processId);
  // WM_SETICON returns the icon it replaced, which is 0 for a window that has none yet.
  EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(first)), 0);
  EXPECT_EQ(pt::WindowIcon(window), (pt::IconImage{1009, 20, 20, 20}));

  auto second = reinterpret_cast<HICON>(LoadImageW(exe, MAKEINTRESOURCEW(1009), IMAGE_ICON, 18, 18, LR_DEFAULTCOLOR));
  // Replacing the icon returns the earlier handle, which the caller still owns. Destroying it
  // succeeds once and fails the second time, leaving one live icon.
  EXPECT_EQ(SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(second)),
            reinterpret_cast<LRESULT>(first));
  EXPECT_EQ(pt::WindowIcon(window), (pt::IconImage{1009, 18, 18, 20})) << "drawn from the 20-pixel image";
  EXPECT_TRUE(DestroyIcon(first));
  EXPECT_FALSE(DestroyIcon(first));
  EXPECT_EQ(pt::LiveIcons(), 1);

  // The window still shows `second`; destroying it by mistake and loading another icon gives the
  // new icon that handle.
  EXPECT_TRUE(DestroyIcon(second));
  EXPECT_EQ(pt::WindowIcon(window), std::nullopt);
  auto third = reinterpret_cast<HICON>(LoadImageW(exe, MAKEINTRESOURCEW(1008), IMAGE_ICON, 256, 256, LR_DEFAULTCOLOR));
  EXPECT_EQ(third, second);
  EXPECT_EQ(pt::WindowIcon(window)->resource, 1008);

  // A resource the module lacks gives null with a last error. FailIconLoads makes a load of an
  // existing resource fail with another error code.
  EXPECT_EQ(LoadImageW(exe, MAKEINTRESOURCEW(1010), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR), nullptr);
  EXPECT_EQ(GetLastError(), 1814u);
  pt::FailIconLoads(true);
  EXPECT_EQ(LoadImageW(exe, MAKEINTRESOURCEW(1009), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR), nullptr);
  EXPECT_EQ(GetLastError(), 8u);
}
