#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/activation.h"
#include "platform/dispatch.h"
#include "platform/presenters.h"
#include "platform/react.h"
#include "platform/standin/desktop.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/errors.h"
#include "platform/win32.h"
#include "platform/windowing.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

struct WindowFixture : ::testing::Test {
  DispatcherQueueController controller = DispatcherQueueController::CreateOnCurrentThread();
  AppWindow window = standin::CreateAppWindow();
  HWND hwnd = GetWindowFromWindowId(window.Id());
};

}  // namespace

TEST_F(WindowFixture, AClickOnCloseRaisesClosingAndACancelKeepsTheWindow) {
  std::vector<std::string> seen;
  window.Closing([&](const AppWindow&, AppWindowClosingEventArgs& args) {
    seen.push_back("closing");
    args.Cancel(true);
  });
  window.Destroying([&](const AppWindow&, const AppWindowDestroyingEventArgs&) { seen.push_back("destroying"); });
  window.Show();

  pt::ClickClose(hwnd);
  pt::RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"closing"}));
  EXPECT_TRUE(IsWindow(hwnd));
}

TEST_F(WindowFixture, AnUncancelledCloseDestroysTheWindowOnceWithHandlersInSubscriptionOrder) {
  std::vector<int> order;
  for (int i = 0; i < 3; ++i)
    window.Destroying([&order, i](const AppWindow&, const AppWindowDestroyingEventArgs&) { order.push_back(i); });
  window.Show();
  pt::ClickClose(hwnd);
  pt::RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(IsWindow(hwnd));
  window.Destroy();  // harmless on a destroyed window
  EXPECT_EQ(order.size(), 3u);
  EXPECT_THROW(window.Show(), hresult_error);
}

TEST_F(WindowFixture, ShowBringsTheWindowToTheFrontAndMoveAndResizeReportsWhatChanged) {
  HWND other = pt::AddWindow(pt::AddProcess(L"C:\\Other\\other.exe"));
  EXPECT_EQ(pt::ZOrder().front(), other);
  window.Show();
  EXPECT_EQ(GetForegroundWindow(), hwnd);
  EXPECT_EQ(pt::ZOrder().front(), hwnd);
  EXPECT_EQ(GetActiveWindow(), hwnd);

  std::vector<std::pair<bool, bool>> changes;
  window.Changed([&](const AppWindow&, const AppWindowChangedEventArgs& a) {
    changes.emplace_back(a.DidPositionChange(), a.DidSizeChange());
  });
  window.MoveAndResize({10, 20, 300, 200});
  window.MoveAndResize({10, 20, 400, 200});
  window.MoveAndResize({10, 20, 400, 200});
  EXPECT_EQ(changes, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}}));
  EXPECT_EQ(pt::GetWindowState(hwnd).rect, (RectInt32{10, 20, 400, 200}));
}

TEST_F(WindowFixture, AWindowTakesCallsOnlyFromTheThreadThatMadeIt) {
  window.Show();
  const HRESULT wrongThread = static_cast<HRESULT>(0x8001010E);
  std::thread([&] {
    struct Case {
      const char* name;
      std::function<void()> call;
    } cases[] = {
        {"Title", [&] { window.Title(L"otro"); }},
        {"Show", [&] { window.Show(); }},
        {"MoveAndResize", [&] { window.MoveAndResize({0, 0, 10, 10}); }},
        {"Presenter", [&] { window.Presenter(); }},
        {"SetPresenter", [&] { window.SetPresenter(AppWindowPresenterKind::FullScreen); }},
        {"ClientSize", [&] { window.ClientSize(); }},
        {"Changed", [&] { window.Changed([](const AppWindow&, const AppWindowChangedEventArgs&) {}); }},
        {"Destroy", [&] { window.Destroy(); }},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(pt::CodeOf(c.call), wrongThread);
    }
    EXPECT_EQ(GetWindowFromWindowId(window.Id()), hwnd) << "its id is a plain value";
  }).join();
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(window.Presenter().Kind(), AppWindowPresenterKind::Overlapped);
}

TEST_F(WindowFixture, OnlyTheForegroundProcessOrOneItLetTakesTheForegroundAndTheOthersFlash) {
  window.Show();
  DWORD self = GetCurrentProcessId();
  DWORD other = pt::AddProcess(L"C:\\Other\\other.exe");
  HWND theirs = pt::AddWindow(other);
  ASSERT_TRUE(SetForegroundWindow(theirs)) << "this process is in front, so it may hand the front on";
  EXPECT_EQ(GetForegroundWindow(), theirs);

  // Now the other program is in front: this one can neither come forward nor let others.
  EXPECT_FALSE(SetForegroundWindow(hwnd));
  EXPECT_EQ(GetForegroundWindow(), theirs);
  EXPECT_EQ(pt::FlashedWindows(), std::vector<HWND>{hwnd});
  EXPECT_FALSE(AllowSetForegroundWindow(pt::AddProcess(L"C:\\Q\\q.exe")));
  EXPECT_EQ(GetLastError(), 5u);

  pt::LetTakeForeground(self);  // the program in front lets this one come forward
  EXPECT_TRUE(SetForegroundWindow(hwnd));
  EXPECT_EQ(GetForegroundWindow(), hwnd);
  ASSERT_TRUE(SetForegroundWindow(theirs));
  EXPECT_FALSE(SetForegroundWindow(hwnd)) << "the grant ended when the front changed";
  EXPECT_EQ(pt::FlashedWindows().size(), 2u);
}

TEST(Desktop, MinimisedWindowsStayMinimisedUntilRestored) {
  HWND w = pt::AddWindow(pt::AddProcess(L"C:\\Q\\q.exe"), {.minimized = true});
  EXPECT_TRUE(IsIconic(w));
  SetForegroundWindow(w);
  EXPECT_TRUE(IsIconic(w));
  ShowWindowAsync(w, SW_RESTORE);
  EXPECT_FALSE(IsIconic(w));
  EXPECT_EQ(GetForegroundWindow(), w);
}

TEST(Desktop, ProcessesAnswerForTheirImagePathUnlessTheyRefuse) {
  DWORD open = pt::AddProcess(L"C:\\Q\\q.exe");
  DWORD closed = pt::AddProcess(L"C:\\Q\\q.exe", {.openable = false});
  DWORD unreadable = pt::AddProcess(L"C:\\Q\\q.exe", {.imageReadable = false});
  wchar_t path[1040];
  DWORD size = 1040;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, open);
  ASSERT_TRUE(h);
  ASSERT_TRUE(QueryFullProcessImageNameW(h, 0, path, &size));
  EXPECT_STREQ(path, L"C:\\Q\\q.exe");
  CloseHandle(h);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, closed), nullptr);
  h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, unreadable);
  size = 1040;
  EXPECT_FALSE(QueryFullProcessImageNameW(h, 0, path, &size));
  CloseHandle(h);

  size = 4;  // too small for the path and its terminator
  EXPECT_FALSE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, path, &size));
}

TEST(Desktop, PathCchRemoveFileSpecCutsTheLastElement) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
    HRESULT hr;
  } cases[] = {
      {L"Z:\\opt\\q\\Quorvel", L"Z:\\opt\\q", S_OK},
      {L"Z:\\Quorvel", L"Z:\\", S_OK},
      {L"Z:\\", L"Z:\\", S_FALSE},
      {L"Quorvel", L"", S_OK},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "path " << c.in);
    wchar_t buffer[260];
    std::wcscpy(buffer, c.in);
    EXPECT_EQ(PathCchRemoveFileSpec(buffer, 260), c.hr);
    EXPECT_STREQ(buffer, c.out);
  }
}

TEST(Desktop, TheWindowIdInteropNeedsItsLibraryAndAllSixExports) {
  pt::RemoveSystemLibraryExport(L"Microsoft.Internal.FrameworkUdk.dll", "Windowing_GetIconFromIconId");
  EXPECT_THROW(GetWindowFromWindowId(WindowId{0x1234}), hresult_error);
}

TEST(Desktop, TheWindowIdInteropFailsWithoutItsLibrary) {
  pt::RemoveSystemLibrary(L"Microsoft.Internal.FrameworkUdk.dll");
  try {
    GetWindowFromWindowId(WindowId{0x1234});
    FAIL() << "no error";
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), HRESULT_ERROR_MOD_NOT_FOUND);
  }
}

TEST(Desktop, DisplayAreaIsTheDisplayShowingTheWindowOrTheNearest) {
  pt::SetDisplays({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, {{1920, 0, 1280, 1024}, {1920, 0, 1280, 984}}});
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  auto window = standin::CreateAppWindow();
  window.MoveAndResize({2100, 100, 800, 600});
  EXPECT_EQ(DisplayArea::GetFromWindowId(window.Id(), DisplayAreaFallback::Nearest).WorkArea(),
            (RectInt32{1920, 0, 1280, 984}));
  window.MoveAndResize({5000, 5000, 10, 10});
  EXPECT_FALSE(DisplayArea::GetFromWindowId(window.Id(), DisplayAreaFallback::None));
  EXPECT_EQ(DisplayArea::GetFromWindowId(window.Id(), DisplayAreaFallback::Nearest).WorkArea(),
            (RectInt32{1920, 0, 1280, 984}));
  EXPECT_EQ(DisplayArea::GetFromWindowId(window.Id(), DisplayAreaFallback::Primary).WorkArea(),
            (RectInt32{0, 0, 1920, 1040}));
}

TEST(Libraries, RealLibrariesBesideTheProgramLoadAndMissingOnesFail) {
  HMODULE svg = LoadLibraryW(L"RNSVG.dll");
  ASSERT_TRUE(svg) << "RNSVG.dll should lie beside the test program";
  auto getFactory = reinterpret_cast<DllGetActivationFactoryFn>(GetProcAddress(svg, "DllGetActivationFactory"));
  ASSERT_TRUE(getFactory);
  IActivationFactory* factory = nullptr;
  EXPECT_EQ(getFactory(L"RNSVG.ReactPackageProvider", &factory), S_OK);
  ASSERT_TRUE(factory);
  EXPECT_TRUE(std::dynamic_pointer_cast<IReactPackageProvider>(factory->ActivateInstance()));
  EXPECT_EQ(getFactory(L"RNSVG.Other", &factory), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(GetProcAddress(svg, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), 127u);

  EXPECT_EQ(LoadLibraryW(L"NoSuchLibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), 126u);
}
