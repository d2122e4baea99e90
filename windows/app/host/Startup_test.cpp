#include "app/host/Startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/dispatch.h"
#include "platform/text.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/presenters.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;
using namespace std::chrono_literals;

namespace {

// Runs WinMain on this thread, which becomes the UI thread. `whileRunning` runs on it once the
// event loop has started and the instance has loaded, with the main window. The app's settings
// (scale factor, full-screen preference) start empty.
int RunWinMain(const std::function<void(HWND)>& whileRunning,
               std::shared_ptr<pt::RecordingJavaScriptSide> js = std::make_shared<pt::RecordingJavaScriptSide>()) {
  pt::TemporaryAppData appData;
  pt::SetJavaScriptSide(js);
  pt::OnDispatcherQueueCreated([&](const DispatcherQueue& queue) {
    queue.TryEnqueue([&] {
      pt::RunUntilIdle();
      auto id = ReactCoreInjection::GetTopLevelWindowId(js->Context().Properties());
      whileRunning(reinterpret_cast<HWND>(static_cast<uintptr_t>(id)));
    });
  });
  char commandLine[] = "";
  return WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL);
}

}  // namespace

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
    RectInt32 bounds{c.workArea.X, c.workArea.Y, c.workArea.Width, c.workArea.Height + 40};
    pt::SetDisplays({{bounds, c.workArea}});
    auto window = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
    window.MoveAndResize({c.workArea.X + 10, c.workArea.Y + 10, 100, 100});
    PlaceMainWindow(window);
    EXPECT_EQ(pt::GetWindowState(GetWindowFromWindowId(window.Id())).rect, c.placed);
  }
}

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
    pt::SetCommandLine(c.commandLine);
    pt::SetActivation(c.activation);
    EXPECT_EQ(IsKitchenReadyActivation(), c.expected);
  }
}

namespace {
struct ToastStart : ::testing::Test {
  void SetUp() override { pt::SetCommandLine(L"Quorvel.exe quorvel-kitchen-ready"); }
};
}  // namespace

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
  EXPECT_EQ(pt::DpiAwareness(), 0) << "the process ended before setting DPI awareness";
}

TEST_F(ToastStart, EndsEvenWhenTheFoundWindowVanishesBeforeItIsBroughtForward) {
  DWORD copy = pt::AddProcess(pt::CurrentImagePath());
  HWND main = pt::AddWindow(copy);
  pt::AfterEnumWindows([main] { pt::RemoveWindow(main); });
  char commandLine[] = "";
  EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, SW_SHOWNORMAL), 0);
  EXPECT_EQ(pt::DpiAwareness(), 0);
}

TEST_F(ToastStart, WithoutARunningCopyStartsNormally) {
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
  EXPECT_EQ(pt::DpiAwareness(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

TEST(WinMain, StartsTheInstanceInAPlacedWindowAndEndsWithZeroWhenTheWindowCloses) {
  pt::SetDisplays({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}});
  auto js = std::make_shared<pt::RecordingJavaScriptSide>();
  HWND seen = nullptr;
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
        EXPECT_TRUE(js->IsLoaded());
        // The system's own provider comes after the two community providers and adds the modules.
        auto modules = pt::LastBuiltPackage().turboModules;
        EXPECT_NE(std::find(modules.begin(), modules.end(), L"AppStartup"), modules.end());
        pt::ClickClose(window);
      },
      js);
  EXPECT_EQ(exitCode, 0);
  EXPECT_FALSE(IsWindow(seen));
  EXPECT_FALSE(js->IsLoaded()) << "the instance unloads before the loop ends";
}

TEST(WinMain, EndsWithZeroEvenWhenTheInstanceFailsToUnload) {
  EXPECT_EQ(RunWinMain([](HWND window) {
              pt::SetUnloadBehaviour(pt::UnloadBehaviour::Fail);
              pt::ClickClose(window);
            }),
            0);
}

TEST(WinMain, EndsWithZeroWhenTheUnloadNeverCompletesOnceTheGraceHasPassed) {
  pt::ManualClock manual;
  std::thread advancer;
  EXPECT_EQ(RunWinMain([&](HWND window) {
              pt::SetUnloadBehaviour(pt::UnloadBehaviour::Never);
              pt::ClickClose(window);
              // The clock moves on while the UI thread waits in its loop.
              advancer = std::thread([&] {
                manual.Advance(4900ms);
                manual.Advance(100ms);
              });
            }),
            0);
  advancer.join();
}

TEST(Process, StartsAnswersAModuleCallAndExitsWithZeroWhenTheWindowIsClosed) {
  pt::ChildProcess quorvel;
  quorvel.WriteLine(R"({"id":1,"module":"AppStartup","method":"getState","args":[]})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":1,"resolve":"unavailable"})");
  quorvel.WriteLine(R"({"id":2,"constants":"AppProfile"})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"constants":{"packageName":"","profile":"restaurant"},"id":2})");
  quorvel.WriteLine(R"({"id":3,"module":"Nope","method":"x"})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"error":"unknown module: Nope","id":3})");
  quorvel.WriteLine(R"({"id":4,"sim":"close"})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":4,"sim":"ok"})");
  EXPECT_EQ(quorvel.Wait(), 0);
}

TEST(Process, EndOfInputEndsTheSessionWithZero) {
  pt::ChildProcess quorvel;
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(), 0);
}

TEST(Process, AMissingCommunityPackageOrBundleStopsStartUp) {
  namespace fs = std::filesystem;
  fs::path bin = pt::ProgramFolder();
  for (const char* missing : {"RNSVG.dll", "ReactNativeAsyncStorage.dll", "Bundle"}) {
    SCOPED_TRACE(missing);
    fs::path folder = fs::temp_directory_path() / ("quorvel-startup-" + std::to_string(getpid()) + "-" + missing);
    fs::remove_all(folder);
    fs::create_directories(folder / "Bundle");
    for (const char* file : {"Quorvel", "RNSVG.dll", "ReactNativeAsyncStorage.dll"})
      fs::copy_file(bin / file, folder / file);
    fs::copy_file(bin / "Bundle" / "index.windows", folder / "Bundle" / "index.windows");
    fs::remove_all(folder / missing);

    pt::ChildProcess quorvel((folder / "Quorvel").string());
    EXPECT_EQ(quorvel.ReadLine(), std::nullopt);
    auto code = quorvel.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    fs::remove_all(folder);
  }
}
