/*
 * Checks the start-up and shutdown chain declared in Startup.h, from the window-placement
 * arithmetic up to whole processes. Unit cases call PlaceMainWindow and IsKitchenReadyActivation
 * directly, against displays, command lines and activations staged through the plat::testing
 * fakes. WinMain cases run the real entry point on the test thread through RunWinMain. RunWinMain
 * hooks the dispatcher queue so that a callback runs once the loop is live and the instance has
 * loaded, and each callback closes the window so that WinMain returns. The ToastStart fixture
 * stages a kitchen-ready command line, so WinMain takes the hand-over path. The Process cases
 * launch the executable as a child and exchange lines with it on its standard streams.
 */
#include "app/host/Startup.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "app/host/SingleInstance.h"
#include "app/voice/MicrophoneCheck.h"
#include "platform/composition.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/testing/async.h"
#include "platform/testing/content.h"
#include "platform/testing/desktop.h"
#include "platform/testing/dpi.h"
#include "platform/testing/errors.h"
#include "platform/testing/lifecycle.h"
#include "platform/testing/pickers.h"
#include "platform/testing/presenters.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;
using pt::DialogAnswer;
using namespace std::chrono_literals;

namespace {

// Runs WinMain on this thread, which becomes the UI thread. `whileRunning` runs on it once the
// event loop has started and the instance has loaded, with the main window. The app's settings
// (scale factor, full-screen preference) start empty. `queue` receives the UI thread's queue.
int RunWinMain(const std::function<void(HWND)>& whileRunning,
               std::shared_ptr<pt::RecordingJavaScriptSide> js = std::make_shared<pt::RecordingJavaScriptSide>(),
               DispatcherQueue* queue = nullptr) {
  // Fresh app data keeps settings saved by an earlier case, such as a scale factor or a
  // full-screen preference, out of this run.
  pt::TemporaryAppData appData;
  pt::SetJavaScriptSide(js);
  // WinMain creates its own dispatcher queue, so this hook is the only way to reach it; the item
  // enqueued here runs only once RunEventLoop is pumping.
  pt::OnDispatcherQueueCreated([&](const DispatcherQueue& created) {
    if (queue) *queue = created;
    created.TryEnqueue([&] {
      // Draining pending work first lets the unawaited ReloadInstance finish before the callback
      // looks at the instance.
      pt::RunUntilIdle();
      // On a failed load the callback still runs, with the foreground window, so it can close the
      // window and WinMain returns instead of leaving the test hanging.
      if (!js->IsLoaded()) {
        ADD_FAILURE() << "the instance did not load: " << js->LoadError();
        return whileRunning(GetForegroundWindow());
      }
      // WinMain stores the main window's handle as the top-level window id in the instance
      // properties, so reading it back yields the window WinMain created.
      auto id = ReactCoreInjection::GetTopLevelWindowId(js->Context().Properties());
      whileRunning(reinterpret_cast<HWND>(static_cast<uintptr_t>(id)));
    });
  });
  // WinMain takes a mutable char*, so an empty writable array serves as the command line.
  char commandLine[] = "";
  return WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL);
}

}  // namespace

// Each case traces PlaceMainWindow's integer steps. For 1920x1040 the height is 1040*6/7 = 891 and
// the width is 891*16/9 = 1584, capped at 1920*4/5 = 1536; centring gives (1920-1536)/2 = 192 and
// (1040-891)/2 = 74. For 1024x728 the width of 1109 is capped to 819 and then raised back to the
// 900 floor. For 800x560 both floors exceed the area, and the final min against the area wins.
TEST(PlaceMainWindow, SizesAndCentresTheWindowOnItsWorkArea) {
  struct Case {
    RectInt32 workArea;
    RectInt32 placed;
  } cases[] = {
      {{0, 0, 1920, 1040}, {192, 74, 1536, 891}},
      {{0, 0, 1366, 728}, {137, 52, 1092, 624}},
      {{0, 0, 1024, 728}, {62, 52, 900, 624}},     // width held at its floor
      {{0, 0, 800, 560}, {0, 0, 800, 560}},        // both floors exceed the area: it fills it
      {{1920, 0, 1280, 984}, {2048, 70, 1024, 843}},  // second monitor
  };
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "work area " << c.workArea.X << "," << c.workArea.Y << " " << c.workArea.Width
                                      << "x" << c.workArea.Height);
    // The display bounds are 40 pixels taller than the work area, so the expected rectangles show
    // that placement uses the work area and not the whole display.
    RectInt32 bounds{c.workArea.X, c.workArea.Y, c.workArea.Width, c.workArea.Height + 40};
    // The second-monitor case shows that the area's offset is added: the height is 984*6/7 = 843,
    // the width is capped to 1280*4/5 = 1024, so x = 1920 + 256/2 = 2048 and y = (984-843)/2 = 70.
    pt::SetDisplays({{bounds, c.workArea}});
    auto window = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
    // Each window starts at a small rectangle inside the area, so a pass cannot come from a
    // position left over from an earlier case.
    window.MoveAndResize({c.workArea.X + 10, c.workArea.Y + 10, 100, 100});
    PlaceMainWindow(window);
    EXPECT_EQ(pt::GetWindowState(GetWindowFromWindowId(window.Id())).rect, c.placed);
  }
}

// DisplayAreaFallback::Nearest chooses the display closest to a window that lies outside every
// display; the results match what that display alone gives in the test above.
TEST(PlaceMainWindow, AWindowOffEveryDisplayIsPlacedOnTheNearestOne) {
  pt::SetDisplays({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, {{1920, 0, 1280, 1024}, {1920, 0, 1280, 984}}});
  struct Case {
    const char* name;
    RectInt32 before;
    RectInt32 placed;
  } cases[] = {
      {"right of the second display", {3500, 200, 100, 100}, {2048, 70, 1024, 843}},
      {"left of the first display", {-2000, 10, 100, 100}, {192, 74, 1536, 891}},
      {"below the second display", {2500, 1500, 100, 100}, {2048, 70, 1024, 843}},
  };
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
    window.MoveAndResize(c.before);
    PlaceMainWindow(window);
    EXPECT_EQ(pt::GetWindowState(GetWindowFromWindowId(window.Id())).rect, c.placed);
  }
}

// The raw command line is searched first with a case-sensitive substring match, then the
// activation is checked: any toast counts, while a launch counts only when its arguments contain
// the tag.
TEST(KitchenReadyActivation, IsSeenInTheCommandLineOrTheActivation) {
  struct Case {
    const wchar_t* commandLine;
    std::shared_ptr<IActivatedEventArgs> activation;
    bool expected;
  } cases[] = {
      {L"Quorvel.exe --args=xquorvel-kitchen-readyx", nullptr, true},  // inside a longer argument
      {L"Quorvel.exe QUORVEL-KITCHEN-READY", nullptr, false},         // the tag is case-sensitive
      {L"Quorvel.exe", nullptr, false},
      {L"Quorvel.exe", pt::ToastActivation(), true},
      {L"Quorvel.exe", pt::LaunchActivation(L"open quorvel-kitchen-ready 12"), true},
      {L"Quorvel.exe", pt::LaunchActivation(L"something else"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "command line " << plat::to_string(c.commandLine));
    // Both sources are reset in each case, so a leftover activation from the case before cannot
    // make a command-line case pass.
    pt::SetCommandLine(c.commandLine);
    pt::SetActivation(c.activation);
    EXPECT_EQ(IsKitchenReadyActivation(), c.expected);
  }
}

namespace {
struct ToastStart : ::testing::Test {
  // The tag on the command line makes IsKitchenReadyActivation true without any activation, which
  // sends WinMain into RedirectToastToRunningInstance.
  void SetUp() override { pt::SetCommandLine(L"Quorvel.exe quorvel-kitchen-ready"); }
};
}  // namespace

// Windows are enumerated in the order they are added. Each window before main falls to one filter
// of FindRunningInstanceWindow (another image path, hidden, tool window), so finding main
// exercises every filter. The owned window after main is never reached, because the callback stops
// at main.
TEST_F(ToastStart, RestoresAndBringsForwardTheRunningCopyAndEndsBeforeAnythingElse) {
  DWORD stranger = pt::AddProcess(L"Z:\\elsewhere\\Quorvel");  // same program, other path
  pt::AddWindow(stranger);
  DWORD copy = pt::AddProcess(pt::CurrentImagePath());
  pt::AddWindow(copy, {.visible = false});                        // skipped: hidden
  pt::AddWindow(copy, {.toolWindow = true});                      // skipped: tool window
  HWND main = pt::AddWindow(copy, {.minimized = true});
  pt::AddWindow(copy, {.owner = main});                           // skipped: owned
  pt::AddWindow(stranger);

  char commandLine[] = "";
  EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL), 0);
  auto state = pt::GetWindowState(main);
  EXPECT_FALSE(state.minimized);
  EXPECT_EQ(GetForegroundWindow(), main);
  // SetProcessDpiAwarenessContext follows the hand-over in WinMain, so an unchanged awareness
  // shows the process returned before any window work.
  EXPECT_EQ(pt::DpiAwareness(), 0) << "the process ended before setting DPI awareness";
}

TEST_F(ToastStart, FindsTheRunningCopyWhosePathDiffersOnlyInLetterCase) {
  // Windows paths ignore case: Z:\OPT\Q\QUORVEL is the same program as Z:\opt\q\Quorvel.
  std::wstring path = pt::CurrentImagePath();
  // Flipping the case of every letter gives a path that differs from the real one only in case;
  // the assertion guards against a path with no letters, where the test would prove nothing.
  bool changed = false;
  for (auto& c : path) {
    wchar_t flipped = std::iswlower(c) ? std::towupper(c) : std::towlower(c);
    changed = changed || flipped != c;
    c = flipped;
  }
  ASSERT_TRUE(changed);
  HWND main = pt::AddWindow(pt::AddProcess(path), {.minimized = true});
  // A start that missed the copy ends rather than waiting for a user.
  pt::OnDispatcherQueueCreated([](const DispatcherQueue& queue) {
    // This is reached only if WinMain went past the hand-over and created its queue; posting the
    // quit lets such a run end with the failure recorded.
    queue.TryEnqueue([] {
      ADD_FAILURE() << "started a second copy";
      PostQuitMessage(0);
    });
  });
  char commandLine[] = "";
  EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL), 0);
  EXPECT_FALSE(pt::GetWindowState(main).minimized);
  EXPECT_EQ(GetForegroundWindow(), main);
  EXPECT_EQ(pt::DpiAwareness(), 0) << "the process ended before setting DPI awareness";
}

TEST_F(ToastStart, EndsEvenWhenTheFoundWindowVanishesBeforeItIsBroughtForward) {
  DWORD copy = pt::AddProcess(pt::CurrentImagePath());
  HWND main = pt::AddWindow(copy);
  // Removing the window right after enumeration models one that goes away between being found and
  // being brought forward. IsWindow then fails and the restore and foreground calls are skipped,
  // yet the redirect still returns true and WinMain returns 0.
  pt::AfterEnumWindows([main] { pt::RemoveWindow(main); });
  char commandLine[] = "";
  EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL), 0);
  EXPECT_EQ(pt::DpiAwareness(), 0);
}

TEST_F(ToastStart, WithoutARunningCopyStartsNormally) {
  // Three candidates must all be passed over: a process that cannot be opened, one whose image
  // path cannot be read, and one with another path. With none found, start-up continues.
  pt::AddWindow(pt::AddProcess(pt::CurrentImagePath(), {.openable = false}));
  pt::AddWindow(pt::AddProcess(pt::CurrentImagePath(), {.imageReadable = false}));
  pt::AddWindow(pt::AddProcess(L"Z:\\other\\Quorvel"));
  bool ran = false;
  EXPECT_EQ(RunWinMain([&](HWND window) {
              ran = true;
              pt::ClickClose(window);
            }),
            0);
  EXPECT_TRUE(ran);
  // Seeing this awareness shows WinMain went past the hand-over and set per-monitor v2.
  EXPECT_EQ(pt::DpiAwareness(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

TEST(WinMain, StartsTheInstanceInAPlacedWindowAndEndsWithZeroWhenTheWindowCloses) {
  pt::SetDisplays({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}});
  auto js = std::make_shared<pt::RecordingJavaScriptSide>();
  HWND seen = nullptr;
  DispatcherQueue queue;
  // Default-constructed so the callback can store the instance's compositor, which is checked once
  // WinMain has closed it.
  Compositor compositor;
  int exitCode = RunWinMain(
      [&](HWND window) {
        seen = window;
        auto state = pt::GetWindowState(window);
        EXPECT_TRUE(state.visible);
        EXPECT_EQ(state.title, L"Quorvel");
        // Placed on the work area, then maximised there: the full-screen preference is off.
        EXPECT_EQ(state.rect, (RectInt32{0, 0, 1920, 1040}));
        EXPECT_EQ(pt::PresenterOf(window).state, OverlappedPresenterState::Maximized);
        EXPECT_EQ(GetForegroundWindow(), window);
        // Loaded from the bundle beside the program, with every developer feature off (a
        // development instance would have asked a development server and failed).
        EXPECT_TRUE(js->IsLoaded());
        EXPECT_EQ(js->LoadError(), "");
        wchar_t program[260] = {};
        GetModuleFileNameW(nullptr, program, 260);
        PathCchRemoveFileSpec(program, 260);
        EXPECT_EQ(js->ScriptUrl(), L"file://" + std::wstring(program) + L"\\Bundle\\index.windows");
        // The two community providers, then the system's own, which adds the sixteen modules.
        auto modules = pt::LastBuiltPackage().turboModules;
        // The indices check order: AddCommunityPackageProviders appends async storage before SVG,
        // and both come before CompReactPackageProvider, whose modules fill indices 2 to 17.
        ASSERT_EQ(modules.size(), 18u);
        EXPECT_EQ(modules[0], L"RNCAsyncStorage");
        EXPECT_EQ(modules[1], L"RNSVGSvgViewModule");
        EXPECT_EQ(modules[2], L"TouchKeyboard");
        EXPECT_EQ(modules[17], L"KitchenReadyNotification");
        // The content: the bundle's "Quorvel" component, run through the island's view host.
        EXPECT_EQ(js->StartedComponents(), std::vector<std::string>{"Quorvel"});
        EXPECT_EQ(js->ComponentError(), "");
        // This is taken from the properties that WinMain filled through
        // CompositionUIService::SetCompositor, so the later check sees the same object WinMain
        // closes.
        compositor = CompositionUIService::GetCompositor(js->Context().Properties());
        pt::ClickClose(window);
      },
      js, &queue);
  EXPECT_EQ(exitCode, 0);
  // ClickClose leads to OnMainWindowDestroying, which unloads the instance; QueueQuit then posts
  // the quit through the UI dispatcher, the loop returns, and appWindow.Destroy() runs.
  EXPECT_FALSE(IsWindow(seen));
  EXPECT_FALSE(js->IsLoaded()) << "the instance unloads before the loop ends";
  // The teardown: the queue is shut down and the compositor closed.
  EXPECT_FALSE(queue.TryEnqueue([] {}));
  // A call on the closed compositor yields the error code named in the message, which shows
  // compositor.Close() ran after the loop.
  EXPECT_EQ(pt::CodeOf([&] { compositor.CreateSpriteVisual(); }), static_cast<HRESULT>(0x80000013)) << "RO_E_CLOSED";
}

TEST(WinMain, EndsWithZeroEvenWhenTheInstanceFailsToUnload) {
  EXPECT_EQ(RunWinMain([](HWND window) {
              // With the unload set to fail, OnMainWindowDestroying reaches QueueQuit either
              // through its catch or through the Completed handler, so the exit code stays 0.
              pt::SetUnloadBehaviour(pt::UnloadBehaviour::Fail);
              pt::ClickClose(window);
            }),
            0);
}

TEST(WinMain, WorkStillQueuedWhenTheWindowClosesRunsAfterItHarmlesslyAndTheProcessEndsWithZero) {
  // Each kind of UI-thread work that can still be waiting when the window goes: queued before
  // the close and left behind it, or queued by another thread as the UI thread shuts its queue
  // down, after the window was destroyed and the instance unloaded. It runs, and nothing of it
  // escapes or waits.
  pt::SetDisplays({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}});
  // The image lives in its own temporary folder; the answer given at shutdown is expected to be
  // refused, so only the file's path matters.
  pt::TemporaryAppData images;
  const auto image = images.Root() / "tarde.png";
  pt::WriteFileBytes(image, {1, 2, 3, 4});
  auto js = std::make_shared<pt::RecordingJavaScriptSide>();
  HWND mainWindow = nullptr;
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> pick;
  auto microphone = std::make_shared<Voice::MicrophoneCheck>();
  IAsyncAction microphoneCheck;
  // Each kind supplies four steps, and all kinds run each step at the same point: before the
  // close, right after ClickClose, inside ShutdownStarting, and after WinMain returns. The
  // display-change kind moves the window to a 144-DPI monitor and then expects no island left to
  // fit. The relaunch kind expects the first hand-over to succeed and the one during shutdown to
  // be refused.
  struct Kind {
    const char* name;
    std::function<void()> beforeTheClose;  // on the UI thread, the window still open
    std::function<void()> afterTheClick;   // the same, the close now queued
    std::function<void()> atShutdown;      // on the UI thread, as its queue shuts down
    std::function<void()> afterwards;      // once WinMain has returned
  } kinds[] = {
      {"a module's continuation: the image dialog, which ends with the window",
       [&] {
         // Opening the picker leaves a JavaScript call pending on the dialog, so the close happens
         // while the module still awaits it.
         pick = js->Call("ImageFilePicker", "pickImage");
         pt::RunUntilIdle();
         ASSERT_EQ(pt::OpenDialogCount(), 1u);
       },
       [] {},
       [&] {
         // The answer is given from another thread and joined, so the UI thread never waits on
         // itself; a false result shows the dialog had already ended with the window.
         std::thread([&] { EXPECT_FALSE(pt::AnswerOpenDialog(DialogAnswer::Choose(image))) << "still open"; }).join();
       },
       [&] {
         ASSERT_TRUE(pick->done) << "the dialog's end never reached the call";
         EXPECT_EQ(pick->outcome.kind, pt::CallOutcome::Kind::Resolved);
         // The dialog's end resolves the JavaScript call as canceled, instead of rejecting it or
         // leaving it pending.
         EXPECT_EQ(pick->outcome.value, JSValue(JSValueObject{{"canceled", JSValue(true)}}));
       }},
      {"a display change's scale refresh and island fit, left behind the close",
       [&] { pt::MoveToMonitorWithDpi(mainWindow, 144); }, [] {}, [] {},
       [&] { EXPECT_FALSE(pt::IslandOf(mainWindow).has_value()); }},
      {"a module's post to the UI thread: the live audio microphone check",
       [] {}, [] {},
       [&] { std::thread([&] { microphoneCheck = Voice::CheckMicrophoneOnUiAsync(microphone); }).join(); },
       [&] {
         // The check was started from another thread during shutdown, so its post reached the UI
         // queue while ShutdownQueue was draining it; Completed with access allowed shows it still
         // ran there.
         ASSERT_TRUE(microphoneCheck);
         EXPECT_EQ(microphoneCheck.Status(), AsyncStatus::Completed);
         EXPECT_EQ(microphone->error, "") << "the check did not run on the UI thread";
         EXPECT_EQ(microphone->access, "allowed");
       }},
      {"a relaunch handed over as the window closes, and a copy started as the queue shuts down",
       [] {},
       [] { EXPECT_TRUE(pt::ActivateFromAnotherCopy(L"Quorvel.MainWindow")); },
       [] { EXPECT_FALSE(pt::ActivateFromAnotherCopy(L"Quorvel.MainWindow")) << "the key went with the window"; },
       [] {}},
  };

  bool shutdownCompleted = false;
  int exitCode = RunWinMain(
      [&](HWND window) {
        mainWindow = window;
        auto ui = DispatcherQueue::GetForCurrentThread();
        // ShutdownStarting fires inside controller.ShutdownQueue(), after appWindow.Destroy(), so
        // the window and the instance are gone before the late work is queued.
        ui.ShutdownStarting([&](const DispatcherQueue&, const DispatcherQueueShutdownStartingEventArgs&) {
          EXPECT_FALSE(IsWindow(mainWindow));
          EXPECT_FALSE(js->IsLoaded());
          for (auto& kind : kinds) {
            SCOPED_TRACE(kind.name);
            kind.atShutdown();
          }
        });
        // The flag shows that ShutdownQueue finished instead of hanging on any late item.
        ui.ShutdownCompleted([&](const DispatcherQueue&) { shutdownCompleted = true; });
        for (auto& kind : kinds) {
          SCOPED_TRACE(kind.name);
          kind.beforeTheClose();
        }
        pt::ClickClose(window);
        for (auto& kind : kinds) {
          SCOPED_TRACE(kind.name);
          kind.afterTheClick();
        }
      },
      js);
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(shutdownCompleted);
  pt::RunUntilIdle();  // what the late work left to the pool
  for (auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    kind.afterwards();
  }
}

namespace {
// The instance's UI dispatcher, counting what is posted through it.
struct CountingDispatcher : IReactDispatcher {
  // Wraps the instance's UI dispatcher and forwards every call, so behaviour is unchanged while
  // posts are counted.
  explicit CountingDispatcher(ReactDispatcher wrapped) : inner(std::move(wrapped)) {}
  bool HasThreadAccess() const override { return inner->HasThreadAccess(); }
  void Post(std::function<void()> callback) const override {
    ++posted;
    inner->Post(std::move(callback));
  }
  ReactDispatcher inner;
  // Mutable because Post is const; atomic because a post can arrive off the UI thread, such as the
  // quit from QuitWhenUnloadHangs.
  mutable std::atomic<int> posted{0};
};
}  // namespace

TEST(WinMain, AnUnloadThatNeverCompletesIsGiven30SecondsBeforeTheLoopQuitsAnyway) {
  // The manual clock lets the test step through kUnloadGrace without waiting in real time.
  pt::ManualClock manual;
  auto js = std::make_shared<pt::RecordingJavaScriptSide>();
  EXPECT_EQ(RunWinMain(
                [&](HWND window) {
                  auto properties = js->Context().Properties();
                  auto ui = std::any_cast<ReactDispatcher>(properties.Get(ReactDispatcherHelper::UIDispatcherProperty()));
                  auto counting = std::make_shared<CountingDispatcher>(ui);
                  // QueueQuit reads the UI dispatcher from the properties when it runs, so
                  // swapping in the counting wrapper before the close makes the quit's post
                  // visible.
                  properties.Set(ReactDispatcherHelper::UIDispatcherProperty(), ReactDispatcher(counting));
                  pt::SetUnloadBehaviour(pt::UnloadBehaviour::Never);
                  pt::ClickClose(window);
                  // 29900 ms is 100 ms short of the 30-second grace, so the timer has not fired.
                  manual.Advance(29900ms);
                  EXPECT_EQ(counting->posted.load(), 0) << "the quit came while the unload could still finish";
                  // The further 100 ms reaches exactly 30 s; QuitWhenUnloadHangs resumes and
                  // QueueQuit posts once.
                  manual.Advance(100ms);
                  EXPECT_EQ(counting->posted.load(), 1) << "the quit, once the grace has passed";
                },
                js),
            0);
}

TEST(Process, StartsAnswersAModuleCallAndExitsWithZeroWhenTheWindowIsClosed) {
  pt::ChildProcess quorvel;
  // Requests and answers are one JSON object per line, matched by id; module calls, constant
  // queries and simulated window actions each get their own answer shape.
  quorvel.WriteLine(R"({"id":1,"module":"AppStartup","method":"getState","args":[]})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":1,"resolve":"unavailable"})");
  quorvel.WriteLine(R"({"id":2,"constants":"AppProfile"})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"constants":{"packageName":"","profile":"restaurant"},"id":2})");
  quorvel.WriteLine(R"({"id":3,"module":"Nope","method":"x"})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"error":"unknown module: Nope","id":3})");
  // The simulated close goes through the same shutdown chain as a user's close and ends with exit
  // code 0.
  quorvel.WriteLine(R"({"id":4,"sim":"close"})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":4,"sim":"ok"})");
  EXPECT_EQ(quorvel.Wait(), 0);
}

// Windows destroys the window without asking, even one whose closes JavaScript watches.
TEST(Process, AWindowThatWindowsDestroysEndsTheProcessWithZeroWithoutAsking) {
  pt::ChildProcess quorvel;
  // Watching makes a user's close ask JavaScript first; a destroy bypasses that, so no event
  // arrives before the stream ends.
  quorvel.WriteLine(R"({"id":1,"module":"AppClose","method":"watch","args":[]})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":1,"resolve":true})");
  quorvel.WriteLine(R"({"id":2,"sim":"destroy"})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":2,"sim":"ok"})");
  EXPECT_EQ(quorvel.ReadLine(), std::nullopt) << "no \"appCloseRequested\"";
  EXPECT_EQ(quorvel.Wait(), 0) << "the input is still open: the window's end ended the process";
}

// A client that writes a long batch (answers far beyond what the pipes hold) before it reads
// any answer: the input is still read while the answers wait, and every line gets its answer.
TEST(Process, ABatchWrittenBeforeAnyAnswerIsReadIsReadWholeAndAnsweredInFull) {
  pt::ChildProcess quorvel;
  constexpr int kLines = 20000;  // about 0.5 MB in, 1 MB out: many times a pipe's 64 KiB
  std::string batch;
  // Every tenth line is a real module call that must resolve; the other nine are unknown actions
  // that must be answered with an error.
  for (int id = 1; id <= kLines; ++id) {
    batch += id % 10 == 0 ? R"({"id":)" + std::to_string(id) + R"(,"module":"AppStartup","method":"getState","args":[]})"
                          : R"({"id":)" + std::to_string(id) + R"(,"sim":"no-such-action"})";
    batch += '\n';
  }
  // The write can complete only if the host keeps reading its input while its unread answers fill
  // the output pipe.
  ASSERT_TRUE(quorvel.Write(batch)) << "the host stopped reading its input while its answers waited";
  quorvel.CloseInput();
  // The set catches both a missing id and a duplicate answer, since its size must equal the line
  // count.
  std::set<int> answered;
  for (int i = 0; i < kLines; ++i) {
    auto line = quorvel.ReadLine();
    ASSERT_TRUE(line) << "answers ended after " << i;
    const JSValue answer = ParseJson(*line);
    const int id = answer["id"].AsInt32();
    EXPECT_EQ(answer[id % 10 == 0 ? "resolve" : "error"].IsNull(), false) << *line;
    answered.insert(id);
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kLines)) << "each line once";
  EXPECT_EQ(quorvel.Wait(), 0);
}

TEST(Process, EndOfInputEndsTheSessionWithZero) {
  pt::ChildProcess quorvel;
  // Closing the input at once, with no request sent, must still end the process normally.
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(), 0);
}

TEST(Process, AMissingCommunityPackageOrBundleStopsStartUpWithOneLineAndExitCode1) {
  namespace fs = std::filesystem;
  fs::path bin = pt::ProgramFolder();
  struct Case {
    const char* missing;
    const char* said;  // on standard error
  } cases[] = {
      // The library fallback finds nothing: the system's "class not registered" stands.
      {"RNSVG.dll", "Quorvel: start-up failed: Class not registered (0x80040154)\n"},
      {"ReactNativeAsyncStorage.dll", "Quorvel: start-up failed: Class not registered (0x80040154)\n"},
      {"Bundle", "Quorvel: the React instance did not load: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.missing);
    // The process id in the folder name keeps concurrent runs from sharing a folder, and any
    // leftover folder is removed first.
    fs::path folder = fs::temp_directory_path() / ("quorvel-startup-" + std::to_string(getpid()) + "-" + c.missing);
    fs::remove_all(folder);
    fs::create_directories(folder / "Bundle");
    // The program, both community libraries and the bundle are copied, then one of them is
    // removed, so each case lacks exactly one piece.
    for (const char* file : {"Quorvel", "RNSVG.dll", "ReactNativeAsyncStorage.dll"})
      fs::copy_file(bin / file, folder / file);
    fs::copy_file(bin / "Bundle" / "index.windows", folder / "Bundle" / "index.windows");
    fs::remove_all(folder / c.missing);

    pt::ChildProcess quorvel((folder / "Quorvel").string());
    // No answer line comes on standard output; the failure is reported only on standard error.
    EXPECT_EQ(quorvel.ReadLine(), std::nullopt);
    EXPECT_EQ(quorvel.Wait(), 1) << "an exit code, not an abort";
    std::string said = quorvel.ErrorOutput();
    // rfind at position 0 is a prefix test: the message must start with the expected text, and the
    // reason after the bundle case's colon is left open.
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    // Exactly one newline means the error text is a single line.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    fs::remove_all(folder);
  }
}
