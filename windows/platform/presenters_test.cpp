/*
 * Tests the overlapped and full-screen presenters of a React Native window on one simulated
 * 1920x1080 display, whose work area stops 40 pixels short of the bottom. Each test starts with
 * the window moved to kPlaced and a Changed handler that records every event, so the counts it
 * checks cover only changes made after setup. Placement is read back through pt::GetWindowState,
 * and the frame is checked through ClientSize and ClientToScreen.
 */
#include "platform/presenters.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/dispatch.h"
#include "platform/react.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/dpi.h"
#include "platform/testing/errors.h"
#include "platform/testing/presenters.h"

using namespace plat;
namespace pt = plat::testing;
using pt::CodeOf;

namespace {

// The whole display, which full screen covers.
constexpr RectInt32 kBounds{0, 0, 1920, 1080};
// The display minus a 40-pixel band at the bottom; a maximised window fills this.
constexpr RectInt32 kWorkArea{0, 0, 1920, 1040};
// The restored placement set in SetUp; Restore and a re-applied presenter return the window here.
constexpr RectInt32 kPlaced{192, 74, 1536, 891};

struct PresenterTest : ::testing::Test {
  DispatcherQueueController controller = DispatcherQueueController::CreateOnCurrentThread();
  // The display is set inside the initializer so it exists before the window is made; members are
  // initialized after the controller.
  AppWindow window = [] {
    pt::SetDisplays({{kBounds, kWorkArea}});
    return ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
  }();
  HWND hwnd = GetWindowFromWindowId(window.Id());
  std::vector<AppWindowChangedEventArgs> changes;

  void SetUp() override {
    // Moving before subscribing keeps the setup's own resize out of changes.
    window.MoveAndResize(kPlaced);
    window.Changed([this](const AppWindow&, const AppWindowChangedEventArgs& args) { changes.push_back(args); });
  }
  RectInt32 Rect() const { return pt::GetWindowState(hwnd).rect; }
  OverlappedPresenter Overlapped() const { return window.Presenter().try_as<OverlappedPresenter>(); }
};

}  // namespace

TEST_F(PresenterTest, MaximiseMinimiseAndRestoreMoveTheWindowAndRememberWhereItStood) {
  auto presenter = Overlapped();
  ASSERT_TRUE(presenter);
  EXPECT_EQ(presenter.State(), OverlappedPresenterState::Restored);

  // Maximise fills the work area of 1920x1040, not the whole display.
  presenter.Maximize();
  EXPECT_EQ(presenter.State(), OverlappedPresenterState::Maximized);
  EXPECT_EQ(Rect(), kWorkArea);

  presenter.Minimize();
  EXPECT_EQ(presenter.State(), OverlappedPresenterState::Minimized);
  EXPECT_TRUE(IsIconic(hwnd));
  EXPECT_EQ(window.ClientSize(), (SizeInt32{0, 0}));

  // Restoring a minimised window brings back its earlier state, maximised here; a second Restore
  // returns it to kPlaced.
  presenter.Restore();
  EXPECT_EQ(presenter.State(), OverlappedPresenterState::Maximized) << "back as it was before it was minimised";
  presenter.Restore();
  EXPECT_EQ(presenter.State(), OverlappedPresenterState::Restored);
  EXPECT_EQ(Rect(), kPlaced);

  // Four size changes, one each for maximise, minimise and the two restores; the presenter itself
  // never changed.
  ASSERT_EQ(changes.size(), 4u);
  for (auto& change : changes) {
    EXPECT_TRUE(change.DidSizeChange());
    EXPECT_FALSE(change.DidPresenterChange());
  }
}

TEST_F(PresenterTest, FullScreenCoversTheDisplayAndAnOverlappedPresenterAppliedAgainComesBackRestored) {
  auto presenter = Overlapped();
  presenter.Maximize();
  // Cleared so that only the switch to full screen is counted.
  changes.clear();

  window.SetPresenter(AppWindowPresenterKind::FullScreen);
  EXPECT_EQ(window.Presenter().Kind(), AppWindowPresenterKind::FullScreen);
  EXPECT_FALSE(window.Presenter().try_as<OverlappedPresenter>());
  EXPECT_EQ(Rect(), kBounds);
  EXPECT_EQ(window.ClientSize(), (SizeInt32{1920, 1080})) << "full screen has no frame";
  POINT origin{0, 0};
  ASSERT_TRUE(ClientToScreen(hwnd, &origin));
  EXPECT_EQ(origin.x, 0);
  EXPECT_EQ(origin.y, 0);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].DidPresenterChange());
  EXPECT_TRUE(changes[0].DidSizeChange());

  // The old presenter is applied to no window now.
  EXPECT_EQ(presenter.State(), OverlappedPresenterState::Restored);
  // The replaced presenter reads Restored, and its calls fail as for a presenter applied to no
  // window.
  EXPECT_EQ(CodeOf([&] { presenter.Maximize(); }), E_ILLEGAL_METHOD_CALL);

  // Applying it again brings the window back restored at kPlaced, though it was maximised when
  // replaced.
  window.SetPresenter(presenter);
  EXPECT_TRUE(window.Presenter() == presenter);
  EXPECT_EQ(presenter.State(), OverlappedPresenterState::Restored);
  EXPECT_EQ(Rect(), kPlaced) << "where it stood before it was maximised";
  // At 96 DPI the frame takes 16 from the width and 39 from the height, so 1536x891 gives a client
  // area of 1520x852.
  EXPECT_EQ(window.ClientSize(), (SizeInt32{1536 - 16, 891 - 39})) << "inside the frame again";
  presenter.Maximize();
  EXPECT_EQ(Rect(), kWorkArea);

  window.SetPresenter(AppWindowPresenterKind::FullScreen);
  // Setting a kind rather than a presenter object makes a fresh presenter, so the old one no
  // longer equals the window's.
  window.SetPresenter(AppWindowPresenterKind::Overlapped);
  EXPECT_FALSE(window.Presenter() == presenter) << "a new presenter of that kind";
  EXPECT_EQ(Overlapped().State(), OverlappedPresenterState::Restored);
  EXPECT_EQ(Rect(), kPlaced);

  auto other = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
  // A presenter applied to one window cannot be applied to another.
  EXPECT_EQ(CodeOf([&] { other.SetPresenter(window.Presenter()); }), E_INVALIDARG);
}

TEST_F(PresenterTest, RefusedChangesLeaveTheWindowAndAGoneWindowIsClosed) {
  // While changes are refused, both a switch and a maximise fail with E_FAIL and leave the kind,
  // the rect and the events untouched.
  pt::FailPresenterChanges(hwnd, true);
  EXPECT_EQ(CodeOf([&] { window.SetPresenter(AppWindowPresenterKind::FullScreen); }), E_FAIL);
  EXPECT_EQ(CodeOf([&] { Overlapped().Maximize(); }), E_FAIL);
  EXPECT_EQ(window.Presenter().Kind(), AppWindowPresenterKind::Overlapped);
  EXPECT_EQ(Rect(), kPlaced);
  EXPECT_TRUE(changes.empty());

  // The user can still minimise it.
  pt::MinimizeByUser(hwnd);
  pt::RunUntilIdle();
  EXPECT_EQ(pt::PresenterOf(hwnd).state, OverlappedPresenterState::Minimized);
  // Another app's window takes the foreground first, so the check below shows that the user's
  // restore also activated this one.
  HWND other = pt::AddWindow(pt::AddProcess(L"Z:\\usr\\bin\\other-app"), {.title = L"Other app"});
  pt::ActivateByUser(other);
  pt::RestoreByUser(hwnd);
  pt::RunUntilIdle();
  EXPECT_EQ(pt::PresenterOf(hwnd).state, OverlappedPresenterState::Restored);
  EXPECT_EQ(GetForegroundWindow(), hwnd) << "the user's click brought it to the front";
  // The user's minimise and restore raise one change each, though changes the code asks for are
  // refused.
  EXPECT_EQ(changes.size(), 2u);

  // After Destroy the window's own calls fail as well, and the simulated window no longer has a
  // presenter.
  window.Destroy();
  EXPECT_EQ(CodeOf([&] { window.Presenter(); }), static_cast<HRESULT>(0x80000013));
  EXPECT_EQ(CodeOf([&] { window.ClientSize(); }), static_cast<HRESULT>(0x80000013));
  EXPECT_FALSE(pt::PresenterOf(hwnd).exists);
}

TEST_F(PresenterTest, TheFrameOfAnOverlappedWindowGrowsWithItsDpi) {
  // Borders of 8 pixels and a title bar of 31 at 96 DPI, scaled by DPI / 96.
  struct Case {
    UINT dpi;
    SizeInt32 frame;  // what the frame takes from the window's width and height
    POINT origin;     // of the client area, from the window's top-left corner
  } cases[] = {{96, {16, 39}, {8, 31}}, {144, {24, 59}, {12, 47}}, {192, {32, 78}, {16, 62}}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dpi << " DPI");
    pt::MoveToMonitorWithDpi(hwnd, c.dpi);
    pt::RunUntilIdle();
    RectInt32 rect = Rect();
    // The client size is the window rect minus the frame, whatever size the move to a new monitor
    // gave the window.
    EXPECT_EQ(window.ClientSize(), (SizeInt32{rect.Width - c.frame.Width, rect.Height - c.frame.Height}));
    POINT origin{0, 0};
    ASSERT_TRUE(ClientToScreen(hwnd, &origin));
    EXPECT_EQ(origin.x, rect.X + c.origin.x);
    EXPECT_EQ(origin.y, rect.Y + c.origin.y);
  }
}
