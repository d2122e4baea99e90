#include "app/host/TitleBarIcon.h"

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/hooks.h"
#include "platform/icons.h"
#include "platform/testing/async.h"
#include "platform/testing/dpi.h"
#include "platform/testing/icons.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;

namespace {

// The main window on this test's thread.
struct TitleBar : ::testing::Test {
  DispatcherQueueController controller = DispatcherQueueController::CreateOnCurrentThread();
  ReactNativeWindow reactWindow = ReactNativeWindow::CreateFromCompositor(Compositor());
  AppWindow window = reactWindow.AppWindow();
  HWND hwnd = GetWindowFromWindowId(window.Id());

  void SetUp() override { window.MoveAndResize({100, 100, 1200, 800}); }
  void MoveTo(UINT dpi) {
    pt::MoveToMonitorWithDpi(hwnd, dpi);
    pt::RunUntilIdle();
  }
  std::optional<pt::IconImage> Icon() const { return pt::WindowIcon(hwnd); }
  HICON IconHandle() const { return reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0)); }
  // A change of the island's scale alone: the window's DPI stays.
  void ChangeIslandScaleOnly(float overrideScale) {
    reactWindow.ContentSiteBridge().try_as<DesktopChildSiteBridge>().OverrideScale(overrideScale);
    pt::RunUntilIdle();
  }
};

// The system's small-icon size at each DPI, and the image of group 1009 it is drawn from.
pt::IconImage TitleBarIconAt(int size) { return {1009, size, size, size}; }

}  // namespace

TEST_F(TitleBar, TheIconIsLoadedAtTheSmallIconSizeOfTheWindowsDpiAtStartAndOnEachMove) {
  MoveTo(120);
  SetTitleBarIconWindow(window);
  EXPECT_EQ(Icon(), TitleBarIconAt(20));
  WatchTitleBarIconScale(reactWindow);

  struct Case {
    UINT dpi;
    int size;
  } cases[] = {{96, 16}, {144, 24}, {192, 32}, {120, 20}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dpi << " DPI");
    MoveTo(c.dpi);
    EXPECT_EQ(Icon(), TitleBarIconAt(c.size));
    // The icon replaced was destroyed once: had it been destroyed twice, its handle (now the new
    // icon's) would have gone with it.
    EXPECT_EQ(pt::LiveIcons(), 1);
  }
}

TEST_F(TitleBar, AScaleChangeThatLeavesTheDpiLoadsNothingAndAFailedLoadIsTriedAgain) {
  SetTitleBarIconWindow(window);
  WatchTitleBarIconScale(reactWindow);
  ASSERT_EQ(Icon(), TitleBarIconAt(16));
  HICON first = IconHandle();

  ChangeIslandScaleOnly(1.25f);
  EXPECT_EQ(IconHandle(), first) << "nothing loaded";
  ChangeIslandScaleOnly(0);  // the island follows the display's scale again
  EXPECT_EQ(IconHandle(), first);

  pt::FailIconLoads(true);
  MoveTo(144);
  EXPECT_EQ(IconHandle(), first) << "the old icon stays";
  EXPECT_EQ(Icon(), TitleBarIconAt(16));
  pt::FailIconLoads(false);
  ChangeIslandScaleOnly(2.0f);
  EXPECT_EQ(Icon(), TitleBarIconAt(24)) << "the next scale change tries again";
  EXPECT_EQ(pt::LiveIcons(), 1);
}

TEST_F(TitleBar, AWindowThatIsGoneGetsNoIconAndNothingFails) {
  window.Destroy();
  SetTitleBarIconWindow(window);
  WatchTitleBarIconScale(reactWindow);
  EXPECT_EQ(pt::LiveIcons(), 0);
  UpdateTitleBarIcon();
  EXPECT_EQ(pt::LiveIcons(), 0);
}
