#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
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
#include "platform/testing/lifecycle.h"
#include "platform/testing/process.h"
#include "platform/win32.h"
#include "platform/windowing.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// Members are built in declaration order, so the dispatcher controller exists before the window,
// and hwnd is read from the window just made.
struct WindowFixture : ::testing::Test {
  DispatcherQueueController controller = DispatcherQueueController::CreateOnCurrentThread();
  AppWindow window = standin::CreateAppWindow();
  HWND hwnd = GetWindowFromWindowId(window.Id());
};

}  // namespace

// The Closing handler cancels, so the Destroying handler must never run: only "closing" is seen
// and the HWND is still a window.
TEST_F(WindowFixture, AClickOnCloseRaisesClosingAndACancelKeepsTheWindow) {
  std::vector<std::string> seen;
  window.Closing([&](const AppWindow&, AppWindowClosingEventArgs& args) {
    seen.push_back("closing");
    args.Cancel(true);
  });
  window.Destroying([&](const AppWindow&, const AppWindowDestroyingEventArgs&) { seen.push_back("destroying"); });
  window.Show();

  pt::ClickClose(hwnd);
  // Expectations come only after the queue has been pumped, since the click's events are checked
  // after RunUntilIdle.
  pt::RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"closing"}));
  EXPECT_TRUE(IsWindow(hwnd));
}

// Each handler captures its own i by value, so {0, 1, 2} shows both subscription order and that
// each handler runs exactly once.
TEST_F(WindowFixture, AnUncancelledCloseDestroysTheWindowOnceWithHandlersInSubscriptionOrder) {
  std::vector<int> order;
  for (int i = 0; i < 3; ++i)
    window.Destroying([&order, i](const AppWindow&, const AppWindowDestroyingEventArgs&) { order.push_back(i); });
  window.Show();
  pt::ClickClose(hwnd);
  pt::RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(IsWindow(hwnd));
  // Destroy after destruction adds no fourth entry, while Show on the dead window throws
  // hresult_error.
  window.Destroy();  // harmless on a destroyed window
  EXPECT_EQ(order.size(), 3u);
  EXPECT_THROW(window.Show(), hresult_error);
}

// The other process's window starts at the front of the z-order; Show must then make this window
// foreground, topmost and active.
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
  // From the initial rect, the first call changes position and size; the second changes only the
  // width (300 to 400), so only size changes; the third repeats the rect and raises no event, so
  // two entries are expected.
  window.MoveAndResize({10, 20, 300, 200});
  window.MoveAndResize({10, 20, 400, 200});
  window.MoveAndResize({10, 20, 400, 200});
  EXPECT_EQ(changes, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}}));
  EXPECT_EQ(pt::GetWindowState(hwnd).rect, (RectInt32{10, 20, 400, 200}));
}

// Every listed call, made on a second thread, must fail with wrongThread. After the join, the
// window is still alive and its presenter still Overlapped, so the refused Destroy and
// SetPresenter changed nothing.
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
    // SCOPED_TRACE labels any failure with the name of the call that caused it.
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(pt::CodeOf(c.call), wrongThread);
    }
    EXPECT_EQ(GetWindowFromWindowId(window.Id()), hwnd) << "its id is a plain value";
  }).join();
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(window.Presenter().Kind(), AppWindowPresenterKind::Overlapped);
}

// This process starts in front, so it may pass the foreground to another process's window. Once
// the other process is in front, this window's request is refused and flashed, and
// AllowSetForegroundWindow fails with last error 5.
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
  // Handing the front back to the other window ends the grant, so the next attempt fails and
  // flashes this window a second time, giving two flashed entries.
  ASSERT_TRUE(SetForegroundWindow(theirs));
  EXPECT_FALSE(SetForegroundWindow(hwnd)) << "the grant ended when the front changed";
  EXPECT_EQ(pt::FlashedWindows().size(), 2u);
}

// Taking the foreground does not un-minimise a window; only SW_RESTORE does, and by then the
// window is the foreground window.
TEST(Desktop, MinimisedWindowsStayMinimisedUntilRestored) {
  HWND w = pt::AddWindow(pt::AddProcess(L"C:\\Q\\q.exe"), {.minimized = true});
  EXPECT_TRUE(IsIconic(w));
  SetForegroundWindow(w);
  EXPECT_TRUE(IsIconic(w));
  ShowWindowAsync(w, SW_RESTORE);
  EXPECT_FALSE(IsIconic(w));
  EXPECT_EQ(GetForegroundWindow(), w);
}

// Three processes share one image path but differ in options: openable=false makes OpenProcess
// return null, and imageReadable=false lets it open while the name query fails.
TEST(Desktop, ProcessesAnswerForTheirImagePathUnlessTheyRefuse) {
  DWORD open = pt::AddProcess(L"C:\\Q\\q.exe");
  DWORD closed = pt::AddProcess(L"C:\\Q\\q.exe", {.openable = false});
  DWORD unreadable = pt::AddProcess(L"C:\\Q\\q.exe", {.imageReadable = false});
  // size is in/out: the call reads the buffer capacity from it and writes back the path length, so
  // it is reset before each query.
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

// The function edits the buffer in place. A trailing element is cut, a drive root is left as is
// with S_FALSE, and a bare name becomes empty.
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
    // Each case copies its input into a fresh 260-character buffer, because the literal itself
    // must not be modified.
    std::wcscpy(buffer, c.in);
    EXPECT_EQ(PathCchRemoveFileSpec(buffer, 260), c.hr);
    EXPECT_STREQ(buffer, c.out);
  }
}

// Removing a single export of the interop library is enough to make the lookup throw, though the
// library itself is still present.
TEST(Desktop, TheWindowIdInteropNeedsItsLibraryAndAllSixExports) {
  pt::RemoveSystemLibraryExport(L"Microsoft.Internal.FrameworkUdk.dll", "Windowing_GetIconFromIconId");
  EXPECT_THROW(GetWindowFromWindowId(WindowId{0x1234}), hresult_error);
}

TEST(Desktop, TheWindowIdInteropFailsWithoutItsLibrary) {
  pt::RemoveSystemLibrary(L"Microsoft.Internal.FrameworkUdk.dll");
  try {
    GetWindowFromWindowId(WindowId{0x1234});
    // Reaching this line means no exception was thrown; the catch below checks the error code.
    FAIL() << "no error";
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), HRESULT_ERROR_MOD_NOT_FOUND);
  }
}

// Display 1 covers x 0 to 1920 with a 1040-high work area; display 2 starts at x 1920, is 1280
// wide, and has a 984-high work area. A window at x 2100 to 2900 lies on display 2. At (5000,
// 5000) it is on neither: None gives no area, Nearest picks display 2 (dx 1800 against 3080), and
// Primary gives display 1.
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

// Loads a real library next to the test program. A known class yields a factory whose instance is
// a package provider; an unknown class gives REGDB_E_CLASSNOTREG. A missing export or library
// returns null and sets the last error.
TEST(Libraries, RealLibrariesBesideTheProgramLoadAndMissingOnesFail) {
  HMODULE svg = LoadLibraryW(L"RNSVG.dll");
  ASSERT_TRUE(svg) << "RNSVG.dll should lie beside the test program";
  auto getFactory = reinterpret_cast<DllGetActivationFactoryFn>(GetProcAddress(svg, "DllGetActivationFactory"));
  ASSERT_TRUE(getFactory);
  IActivationFactory* factory = nullptr;
  EXPECT_EQ(getFactory(L"RNSVG.ReactPackageProvider", &factory), S_OK);
  ASSERT_TRUE(factory);
  // ActivateInstance returns a shared pointer, so the check is a dynamic_pointer_cast to the
  // provider interface.
  EXPECT_TRUE(std::dynamic_pointer_cast<IReactPackageProvider>(factory->ActivateInstance()));
  EXPECT_EQ(getFactory(L"RNSVG.Other", &factory), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(GetProcAddress(svg, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), 127u);

  EXPECT_EQ(LoadLibraryW(L"NoSuchLibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), 126u);
}

// ---- windows of other processes of the session ----

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This process and the window owners it starts share a user session of the test's own.
struct SessionWindows : ::testing::Test {
  // Holds a unique temporary folder per test. Every record and socket the session uses lives in
  // it, and TearDown removes it all.
  fs::path folder;
  void SetUp() override {
    char name[] = "/tmp/quorvel-windows-XXXXXX";
    // mkdtemp replaces the XXXXXX in place in the local array; folder keeps its own copy of the
    // resulting path.
    folder = mkdtemp(name);
    // Set in this process's environment and passed to each child, so both sides use the same
    // session folder.
    setenv("QUORVEL_SESSION_DIR", folder.c_str(), 1);
    pt::ShareInstanceKeysWithSession();
  }
  void TearDown() override { fs::remove_all(folder); }

  // Another process of the session with its main window, popup, tool window and hidden window.
  struct Owner {
    pt::ChildProcess process;
    HWND main = nullptr, popup = nullptr, tool = nullptr, hidden = nullptr;
    // The first line is a word followed by four hex handles, in the order main, popup, tool,
    // hidden. If no line arrives, value_or("") leaves all four handles zero, so the HWNDs are
    // null, which tests catch with ASSERT_TRUE(owner.main).
    explicit Owner(const fs::path& folder)
        : process("platform_window_owner", {}, {"QUORVEL_SESSION_DIR=" + folder.string()}) {
      std::istringstream said(process.ReadLine().value_or(""));
      std::string word;
      uintptr_t handles[4] = {};
      said >> word >> std::hex >> handles[0] >> handles[1] >> handles[2] >> handles[3];
      main = reinterpret_cast<HWND>(handles[0]);
      popup = reinterpret_cast<HWND>(handles[1]);
      tool = reinterpret_cast<HWND>(handles[2]);
      hidden = reinterpret_cast<HWND>(handles[3]);
    }
    DWORD Id() const { return static_cast<DWORD>(process.Pid()); }
    // Sends one command line; true only when the reply line is exactly "ok".
    bool Do(const std::string& command) {
      process.WriteLine(command);
      return process.ReadLine() == "ok";
    }
    // The reply to "state" is two lines: the state text, then a second line that is read and
    // dropped, so the next command's reply lines up.
    std::string State() {
      process.WriteLine("state");
      std::string state = process.ReadLine().value_or("");
      process.ReadLine();
      return state;
    }
    // What it was asked reaches it when it next runs: asked again for at most 10 s.
    bool Eventually(const std::string& state) {
      // Polls State with no pause between asks, returning false only when a mismatch is seen after
      // the deadline.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (State() != state)
        if (std::chrono::steady_clock::now() > deadline) return false;
      return true;
    }
  };

  // EnumWindows passes the vector through the LPARAM; returning TRUE from the callback keeps the
  // enumeration going through every window.
  static std::vector<HWND> Listed() {
    std::vector<HWND> listed;
    EnumWindows([](HWND window, LPARAM param) {
      reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
      return TRUE;
    }, reinterpret_cast<LPARAM>(&listed));
    return listed;
  }
};

}  // namespace

TEST_F(SessionWindows, AnotherProcesssWindowsAreListedWithTheStateItsWindowsHave) {
  Owner owner(folder);
  ASSERT_TRUE(owner.main);
  // The expected order is main, popup, tool, hidden, which is the order the owner made them.
  EXPECT_EQ(Listed(), (std::vector<HWND>{owner.main, owner.popup, owner.tool, owner.hidden}))
      << "by handle, which the process numbers in the order it made them";
  struct Case {
    const char* name;
    HWND window;
    bool visible;
    HWND ownerWindow;
    LONG_PTR exStyle;
  } cases[] = {{"main", owner.main, true, nullptr, 0},
               {"popup", owner.popup, true, owner.main, 0},
               {"tool", owner.tool, true, nullptr, WS_EX_TOOLWINDOW},
               {"hidden", owner.hidden, false, nullptr, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsWindow(c.window));
    DWORD processId = 0;
    EXPECT_NE(GetWindowThreadProcessId(c.window, &processId), 0u);
    EXPECT_EQ(processId, owner.Id());
    EXPECT_EQ(IsWindowVisible(c.window) != FALSE, c.visible);
    EXPECT_EQ(GetWindow(c.window, GW_OWNER), c.ownerWindow);
    EXPECT_EQ(GetWindowLongPtrW(c.window, GWL_EXSTYLE), c.exStyle);
    EXPECT_FALSE(IsIconic(c.window));
  }
  // The popup is owned by main, so it is main's last active popup; the tool window has no popup
  // and returns itself.
  EXPECT_EQ(GetLastActivePopup(owner.main), owner.popup);
  EXPECT_EQ(GetLastActivePopup(owner.tool), owner.tool);

  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner.Id());
  ASSERT_NE(process, nullptr);
  wchar_t path[1040] = {};
  DWORD size = 1040;
  EXPECT_TRUE(QueryFullProcessImageNameW(process, 0, path, &size));
  // The wstring is built from the length the query wrote back, not from the buffer's capacity.
  EXPECT_EQ(std::wstring(path, size), standin::ToWindowsPath(pt::ProgramFolder() + "/platform_window_owner"));

  // Closing the child's input makes it print "done" and exit with 0. Afterwards its windows are
  // gone, and the process handle, still open, names no image.
  owner.process.CloseInput();
  EXPECT_EQ(owner.process.ReadLine(), "done");
  EXPECT_EQ(owner.process.Wait(), 0);
  EXPECT_TRUE(Listed().empty()) << "its windows went with it";
  EXPECT_FALSE(IsWindow(owner.main));
  size = 1040;
  EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, path, &size)) << "an ended process names no program";
  CloseHandle(process);
}

// Restoring another process's window and giving it the foreground are carried out by that
// process, when it next runs: at once, or once a stopped process is resumed.
TEST_F(SessionWindows, WhatAnotherProcesssWindowIsAskedReachesItEvenWhileTheProcessIsStopped) {
  Owner owner(folder);
  // "away" minimises the main window and leaves the foreground, as the state line confirms.
  ASSERT_TRUE(owner.Do("away"));
  EXPECT_EQ(owner.State(), "visible=1 minimized=1 foreground=0");
  EXPECT_TRUE(IsIconic(owner.main));

  ASSERT_TRUE(pt::StopProcess(static_cast<pid_t>(owner.Id())));
  EXPECT_TRUE(IsWindow(owner.main)) << "a stopped process's windows are still windows";
  // While the owner is stopped, both calls succeed at once and the foreground is reported as the
  // owner's window, yet it stays iconic until the owner runs.
  EXPECT_TRUE(ShowWindowAsync(owner.main, SW_RESTORE)) << "it was visible";
  EXPECT_TRUE(SetForegroundWindow(owner.main)) << "this process may take the foreground, and gives it away";
  EXPECT_EQ(GetForegroundWindow(), owner.main);
  EXPECT_TRUE(IsIconic(owner.main)) << "not restored before its process runs";
  // The foreground now belongs to the owner's process, so a second call from this process is
  // refused and the window is flashed.
  EXPECT_FALSE(SetForegroundWindow(owner.main)) << "the foreground is the other process's now";
  EXPECT_EQ(pt::FlashedWindows(), (std::vector<HWND>{owner.main}));

  // Once resumed, the owner carries out the pending restore and foreground requests.
  kill(static_cast<pid_t>(owner.Id()), SIGCONT);
  EXPECT_TRUE(owner.Eventually("visible=1 minimized=0 foreground=1"));
  EXPECT_FALSE(IsIconic(owner.main));
  owner.process.CloseInput();
  EXPECT_EQ(owner.process.Wait(), 0);
}

// The records a process that died left are no windows, also when its process id names a live
// process now, and the next process to join the session clears them away.
TEST_F(SessionWindows, AWindowOfAProcessThatDiedIsNoWindowWhateverProcessNowHasItsId) {
  Owner owner(folder);
  ASSERT_TRUE(IsWindow(owner.main));
  // SIGKILL gives the owner no chance to remove its session records.
  kill(static_cast<pid_t>(owner.Id()), SIGKILL);
  owner.process.Wait();
  const auto entries = [&] {
    size_t count = 0;
    // rfind with position 0 is a prefix test: only entries named "window-…" are counted.
    for (auto& entry : fs::directory_iterator(folder)) count += entry.path().filename().string().rfind("window-", 0) == 0;
    return count;
  };
  // Eight entries means two per window: each record has a ".lock" file beside it.
  ASSERT_EQ(entries(), 8u) << "its four windows' records stay behind";
  EXPECT_FALSE(IsWindow(owner.main));
  EXPECT_TRUE(Listed().empty());

  // Its main window's record, as if a live process had its id: this test's own.
  char handle[24];
  // The record's name is "window-" followed by the handle in lowercase hex without a prefix.
  std::snprintf(handle, sizeof handle, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(owner.main)));
  const fs::path record = folder / (std::string("window-") + handle);
  fs::remove(record);
  // The record is replaced by a symlink whose target text begins with this test process's pid, so
  // the record names a live process; the window must still not count.
  fs::create_symlink(std::to_string(getpid()) + " 1 0 0 0 0", record);
  EXPECT_FALSE(IsWindow(owner.main));
  EXPECT_FALSE(SetForegroundWindow(owner.main));

  Owner next(folder);
  ASSERT_TRUE(next.main);
  // The next owner removes the eight dead entries as it joins and adds eight of its own, so the
  // count is eight again.
  EXPECT_EQ(entries(), 8u) << "the dead records went as the next owner joined; its own four came";
  EXPECT_EQ(Listed(), (std::vector<HWND>{next.main, next.popup, next.tool, next.hidden}));
  next.process.CloseInput();
  EXPECT_EQ(next.process.Wait(), 0);
}

// Only the user's own entries count, though only root could put another user's there.
TEST_F(SessionWindows, AnEntryOfAnotherUserIsNoWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives a file to another user";
  Owner owner(folder);
  char handle[24];
  std::snprintf(handle, sizeof handle, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(owner.main)));
  const std::string record = (folder / (std::string("window-") + handle)).string();
  for (const std::string& path : {record, record + ".lock"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(IsWindow(owner.main));
    // lchown changes the entry itself, not what a symlink points to. Giving either the record or
    // its lock file to uid 65534 hides the window, and returning it to root restores the window
    // for the next round's ASSERT.
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(IsWindow(owner.main));
    ASSERT_EQ(lchown(path.c_str(), 0, 0), 0);
  }
  owner.process.CloseInput();
  EXPECT_EQ(owner.process.Wait(), 0);
}

// A process that joins the session clears away only the records of processes that died: the
// windows of one that lives stay listed and stay windows.
TEST_F(SessionWindows, AProcessJoiningTheSessionLeavesTheWindowsOfTheLiving) {
  Owner first(folder);
  ASSERT_TRUE(IsWindow(first.main));
  Owner second(folder);
  ASSERT_TRUE(second.main);
  std::vector<HWND> both{first.main, first.popup, first.tool, first.hidden,
                         second.main, second.popup, second.tool, second.hidden};
  // Sorted because Listed returns windows by handle, and the two owners' handles may interleave.
  std::sort(both.begin(), both.end());  // listed by handle
  EXPECT_EQ(Listed(), both);
  EXPECT_TRUE(IsWindow(first.main));
  for (Owner* owner : {&first, &second}) {
    owner->process.CloseInput();
    EXPECT_EQ(owner->process.Wait(), 0);
  }
}

// What a process is asked to do with its windows arrives as a datagram carrying the sender's
// credentials: one sent as another user (root may name any user there) changes nothing, while
// the same request of the user's own, sent after it, is carried out.
TEST_F(SessionWindows, ARequestSentAsAnotherUserChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "only root sends a request as another user";
  Owner owner(folder);
  ASSERT_TRUE(owner.Do("away"));
  const auto hex = [](uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return std::string(text);
  };
  const uint64_t handle = reinterpret_cast<uintptr_t>(owner.main);
  // The socket name is "desktop-" followed by bits 24 to 51 of the window handle in hex, then
  // ".sock", inside the session folder.
  const std::string socketPath = (folder / ("desktop-" + hex((handle >> 24) & 0xFFFFFFF) + ".sock")).string();
  // Sends one datagram carrying SCM_CREDENTIALS with this pid and the given uid, using gid 0 for
  // root and the uid otherwise. Only root may claim another uid. Returns true only when the whole
  // request was sent.
  const auto ask = [&](const std::string& request, uid_t uid) {
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the path together with its terminator into sun_path.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    iovec part{const_cast<char*>(request.data()), request.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    ucred sender{getpid(), uid, uid == 0 ? 0u : uid};
    std::memcpy(CMSG_DATA(c), &sender, sizeof sender);
    const bool sent = sendmsg(s, &message, 0) == static_cast<ssize_t>(request.size());
    close(s);
    return sent;
  };
  const std::string restore = "show " + hex(handle) + " " + std::to_string(SW_RESTORE);
  const std::string front = "front " + hex(handle);
  ASSERT_TRUE(ask(restore, 65534));
  ASSERT_TRUE(ask(front, 0));
  // Requests are taken in the order they were sent: once the user's own has been carried out,
  // the other user's before it was seen.
  EXPECT_TRUE(owner.Eventually("visible=1 minimized=1 foreground=1"));
  // The same restore request, now sent as root, is carried out, and the window is no longer
  // minimised.
  ASSERT_TRUE(ask(restore, 0));
  EXPECT_TRUE(owner.Eventually("visible=1 minimized=0 foreground=1"));
  owner.process.CloseInput();
  EXPECT_EQ(owner.process.Wait(), 0);
}
