/*
 * Drives the KitchenReadyNotification module from JavaScript through a test React instance whose
 * windows, processes, clock, package identity and toast delivery are simulated. The fixture loads
 * the instance on a chosen window, calls "show" or "isAppInForeground", and then reads the
 * recorded toasts, clicks them and checks which window ends up in front. The process tests start
 * the till as a child and exchange JSON lines with it: module calls come back as resolve or
 * reject, and "sim" requests drive clicks, window state and package identity.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/json.h"
#include "platform/testing/notifications.h"
#include "platform/testing/package.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/webview2.h"

using namespace plat;
namespace pt = plat::testing;


namespace {

const std::wstring kEllipsis = L"\u2026";
const std::wstring kEmoji = L"\U0001F355";  // two UTF-16 code units

// The till's app runs from its package, whose identity the toast notifier needs.
struct KitchenReadyNotificationTest : ::testing::Test {
  // Member initializers run before this body, so the windows and processes above already exist
  // when the package identity is set.
  KitchenReadyNotificationTest() { pt::SetPackageIdentity(L"Quorvel"); }

  pt::ManualClock clock;
  pt::ToastRecorder toastRecorder;
  HWND mainWindow = pt::AddWindow(GetCurrentProcessId(), {.title = L"Quorvel"});
  HWND otherProgram = pt::AddWindow(pt::AddProcess(L"C:\\Windows\\explorer.exe"), {.title = L"Explorador"});
  // Stays empty until Load, so a test can pick the instance's top-level window first; Call
  // otherwise loads it on mainWindow.
  std::optional<pt::TestReactInstance> instance;

  void Load(HWND topLevelWindow) {
    // The window handle becomes the instance's top-level window id, which GetInstanceRootWindow
    // converts back; Load(nullptr) gives id 0 and so a module with no window.
    instance.emplace(std::vector<std::shared_ptr<IReactPackageProvider>>{std::make_shared<quorvel::CompReactPackageProvider>()},
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(topLevelWindow)));
  }

  pt::CallOutcome Call(const char* method, JSValueArray args = {}) {
    if (!instance) Load(mainWindow);
    auto call = instance->Js().Call("KitchenReadyNotification", method, std::move(args));
    // The promise only settles once pending work has run, so the call is checked as done only
    // after the loop is idle.
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done);
    return call->outcome;
  }

  // Missing lines default to empty text, which the module leaves out of the toast; a rejection
  // prints the returned value as JSON.
  JSValue Show(std::wstring first, std::wstring second = L"", std::wstring third = L"", std::wstring attribution = L"") {
    auto outcome = Call("show", {JSValue(first), JSValue(second), JSValue(third), JSValue(attribution)});
    EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Resolved) << ToJson(outcome.value);
    return outcome.value;
  }

  bool InForeground() {
    auto outcome = Call("isAppInForeground");
    EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Resolved);
    return outcome.value.AsBoolean();
  }

  pt::ShownToast LastToast() {
    auto shown = pt::ShownToasts();
    EXPECT_FALSE(shown.empty());
    // Returns an empty ShownToast when nothing was shown, so a failed expectation does not go on
    // to read back() from an empty vector.
    return shown.empty() ? pt::ShownToast{} : shown.back();
  }
};

}  // namespace

TEST_F(KitchenReadyNotificationTest, ShowsOneToastWithTheLinesTheTagAndAThirtyMinuteLifetime) {
  FILETIME before;
  GetSystemTimePreciseAsFileTime(&before);
  EXPECT_EQ(Show(L"Mesa 4", L"2 × Paella valenciana", L"Lista para servir", L"Cocina"), JSValue(true));

  auto toast = LastToast();
  EXPECT_EQ(toast.xml,
            L"<toast launch=\"quorvel-kitchen-ready\"><visual><binding template=\"ToastGeneric\">"
            L"<text>Mesa 4</text><text>2 × Paella valenciana</text><text>Lista para servir</text>"
            L"<text placement=\"attribution\">Cocina</text></binding></visual></toast>");
  EXPECT_EQ(toast.launch, L"quorvel-kitchen-ready");
  ASSERT_TRUE(toast.expirationTime);
  // The expiry is 18'000'000'000 units of 100 ns after the time read before the call, which is 30
  // minutes, so both reads give the same instant.
  EXPECT_EQ(*toast.expirationTime - DateTimeClock::from_file_time(before), TimeSpan(18'000'000'000));
  EXPECT_TRUE(toast.present);

  // At 29 minutes the toast is still present; one more minute reaches the 30-minute expiry and
  // removes it, so clicking it reports Gone.
  clock.Advance(std::chrono::minutes(29));
  EXPECT_TRUE(LastToast().present);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(LastToast().present);
  EXPECT_EQ(pt::ClickToast(0), pt::ToastClick::Gone);
}

TEST_F(KitchenReadyNotificationTest, EmptyTextsWriteNoTextElement) {
  Show(L"", L"", L"", L"");
  EXPECT_EQ(LastToast().xml,
            L"<toast launch=\"quorvel-kitchen-ready\"><visual><binding template=\"ToastGeneric\"/></visual></toast>");

  // Missing arguments read as empty text; an attribution of control characters writes nothing.
  auto outcome = Call("show", {JSValue("Mesa 9")});
  EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Resolved);
  // Each character of the attribution is below 0x20 and is not a tab or line break, so sanitizing
  // leaves it empty and no attribution element is written.
  Show(L"", L"Barra", L"", L"\x07\x0B\x1B");
  auto shown = pt::ShownToasts();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1].lines, (std::vector<pt::ToastLine>{{L"Mesa 9", L""}}));
  EXPECT_EQ(shown[2].lines, (std::vector<pt::ToastLine>{{L"Barra", L""}}));
}

TEST_F(KitchenReadyNotificationTest, TextsAreCleanedAndCutToFiveHundredCodeUnits) {
  const std::wstring a500(500, L'a');
  // A unit is dropped before the length check, so control characters after 500 letters cause no
  // cut and no ellipsis, while any accepted unit after 500 does. With 499 letters before the
  // emoji, its high surrogate becomes unit 500, its low surrogate triggers the cut, and the lone
  // high surrogate is popped. With 498 letters both halves fit; only a following "d" brings the
  // ellipsis, after a complete pair. U+007F is at least 0x20, so it stays.
  struct Case {
    const char* name;
    std::wstring input;
    std::wstring shown;
  } cases[] = {
      {"600 letters", std::wstring(600, L'b'), std::wstring(500, L'b') + kEllipsis},
      {"exactly 500 letters", a500, a500},
      {"500 letters and then only control characters", a500 + L"\x01\x07\x1F\uFFFE", a500},
      {"501 letters, one of them after control characters", a500 + L"\x07z", a500 + kEllipsis},
      {"an emoji cut in two loses its first half", std::wstring(499, L'c') + kEmoji + L"d", std::wstring(499, L'c') + kEllipsis},
      {"an emoji that ends exactly at 500 units", std::wstring(498, L'c') + kEmoji, std::wstring(498, L'c') + kEmoji},
      {"an emoji at 500 units and more after it", std::wstring(498, L'c') + kEmoji + L"d",
       std::wstring(498, L'c') + kEmoji + kEllipsis},
      {"control characters go, tabs and line breaks stay", L"Mesa\x07 4\x0B\tsin\r\ncebolla\x7F", L"Mesa 4\tsin\r\ncebolla\x7F"},
      {"the two non-characters go", L"Caf\uFFFEé\uFFFF", L"Café"},
      {"the replacement character stays", L"Mesa \uFFFD4\uFFFF\uFFFD", L"Mesa \uFFFD4\uFFFD"},
      {"markup stays text", L"<text>Mesa & \"4\"</text>", L"<text>Mesa & \"4\"</text>"},
  };
  // Each case shows a new toast and reads the newest one; only the first line is set, so exactly
  // one text line is expected.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Show(c.input);
    auto toast = LastToast();
    ASSERT_EQ(toast.lines.size(), 1u);
    EXPECT_EQ(toast.lines[0].text, c.shown);
  }
  // The markup case runs last, so the last toast's XML shows the text node escaping "<", ">" and
  // "&" and leaving the quotes as they are.
  EXPECT_NE(LastToast().xml.find(L"<text>&lt;text&gt;Mesa &amp; \"4\"&lt;/text&gt;</text>"), std::wstring::npos)
      << "the text is escaped, not parsed";
}

TEST_F(KitchenReadyNotificationTest, AClickBringsTheWindowBack) {
  struct Case {
    const char* name;
    bool minimized;
    bool gone;
  } cases[] = {{"minimised behind another program", true, false},
               {"open behind another program", false, false},
               {"closed since the toast was shown", false, true}};
  Load(mainWindow);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the main window to minimised or restored and puts another program's window
    // in front before showing the toast.
    ShowWindow(mainWindow, c.minimized ? SW_MINIMIZE : SW_RESTORE);
    SetForegroundWindow(otherProgram);
    Show(L"Mesa 2");
    // Removing the window after the show leaves the click handler holding a handle that no longer
    // names a window, so OnToastActivated returns without touching the foreground.
    if (c.gone) pt::RemoveWindow(mainWindow);
    EXPECT_EQ(pt::ClickToast(pt::ShownToasts().size() - 1), pt::ToastClick::Activated);
    // Lets the asynchronous restore from ShowWindowAsync take effect before the window state is
    // read.
    pt::RunUntilIdle();
    if (c.gone) {
      EXPECT_EQ(GetForegroundWindow(), otherProgram);
    } else {
      EXPECT_EQ(GetForegroundWindow(), mainWindow);
      EXPECT_EQ(pt::ZOrder().front(), mainWindow);
      EXPECT_FALSE(pt::GetWindowState(mainWindow).minimized);
    }
  }
}

TEST_F(KitchenReadyNotificationTest, AClickBringsTheRootOwnerOfTheInstanceWindow) {
  // The instance is loaded on a popup owned by mainWindow; GA_ROOTOWNER maps it to mainWindow, so
  // the click restores and raises the owner rather than the popup.
  HWND popup = pt::AddWindow(GetCurrentProcessId(), {.owner = mainWindow, .title = L"Cobro"});
  ShowWindow(mainWindow, SW_MINIMIZE);
  SetForegroundWindow(otherProgram);
  Load(popup);
  Show(L"Mesa 7");
  pt::ClickToast(0);
  pt::RunUntilIdle();
  EXPECT_EQ(GetForegroundWindow(), mainWindow);
  EXPECT_FALSE(pt::GetWindowState(mainWindow).minimized);
}

TEST_F(KitchenReadyNotificationTest, WithoutAWindowTheToastIsShownAndItsClickChangesNothing) {
  SetForegroundWindow(otherProgram);
  // Window id 0 gives a null handle, so the toast is still shown but OnToastActivated returns at
  // once and the other program stays in front.
  Load(nullptr);
  EXPECT_EQ(Show(L"Mesa 1"), JSValue(true));
  EXPECT_EQ(pt::ClickToast(0), pt::ToastClick::Activated);
  pt::RunUntilIdle();
  EXPECT_EQ(GetForegroundWindow(), otherProgram);
  EXPECT_EQ(pt::ClickToast(0), pt::ToastClick::Gone) << "a clicked toast leaves the action center";
}

TEST_F(KitchenReadyNotificationTest, OnlyTheLastTenToastsAreHeld) {
  // Eleven shows push eleven toasts into a deque capped at ten, so the first one is popped.
  for (int i = 1; i <= 11; ++i) Show(L"Mesa " + std::to_wstring(i));
  ASSERT_EQ(pt::ShownToasts().size(), 11u);
  // Toast 0 is no longer held, so its click starts the program anew; toasts 1 and 10 still reach
  // this module's handler.
  EXPECT_EQ(pt::ClickToast(0), pt::ToastClick::AppLaunched);
  EXPECT_EQ(pt::ClickToast(1), pt::ToastClick::Activated);
  EXPECT_EQ(pt::ClickToast(10), pt::ToastClick::Activated);
  pt::RunUntilIdle();
  // The notifier is stored on the first show and reused, so eleven shows create it once.
  EXPECT_EQ(pt::ToastNotifierCreations(), 1) << "one notifier serves every toast";
}

TEST_F(KitchenReadyNotificationTest, FailuresRejectAndANotifierThatFailedIsTriedAgain) {
  // The hresult_error is caught by the first handler, and its message becomes the rejection
  // message; the code EUNSPECIFIED and a null userInfo fill the rest of the object.
  pt::FailToastNotifierCreation(std::make_exception_ptr(hresult_error(static_cast<HRESULT>(0x80070490), L"Element not found.")));
  auto outcome = Call("show", {JSValue("Mesa 3")});
  EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Rejected);
  EXPECT_EQ(outcome.value, JSValue(JSValueObject{{"code", JSValue("EUNSPECIFIED")},
                                                 {"message", JSValue("Element not found.")},
                                                 {"userInfo", JSValue()}}));
  // The failed creation never assigned notifier_, so the next show creates it again.
  pt::FailToastNotifierCreation(nullptr);
  EXPECT_EQ(Show(L"Mesa 3"), JSValue(true));
  EXPECT_EQ(pt::ToastNotifierCreations(), 1);

  // An error that is not an hresult_error reaches the catch-all, which rejects with the fixed
  // text; the failed Show returns before push_back, so nothing is kept or recorded.
  pt::FailToastShow(std::make_exception_ptr(std::runtime_error("out of memory")));
  outcome = Call("show", {JSValue("Mesa 5")});
  EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Rejected);
  EXPECT_EQ(outcome.value["message"], JSValue("KitchenReadyNotification: Windows no acepto la notificacion"));
  EXPECT_EQ(pt::ShownToasts().size(), 1u);
}

TEST_F(KitchenReadyNotificationTest, WithoutPackageIdentityShowIsRejectedAsWindowsRejectsIt) {
  // Without package identity, notifier creation fails with the same "Element not found." message,
  // and nothing is shown.
  pt::SetPackageIdentity(std::nullopt);
  auto outcome = Call("show", {JSValue("Mesa 4")});
  EXPECT_EQ(outcome.kind, pt::CallOutcome::Kind::Rejected);
  EXPECT_EQ(outcome.value["message"], JSValue("Element not found."));
  EXPECT_TRUE(pt::ShownToasts().empty());
  // The notifier was never stored, so the next show tries again.
  pt::SetPackageIdentity(L"Quorvel");
  EXPECT_EQ(Show(L"Mesa 4"), JSValue(true));
  EXPECT_EQ(pt::ToastNotifierCreations(), 1);
}

TEST_F(KitchenReadyNotificationTest, TheAppIsInForegroundOnlyWhenItsOwnWindowIsInFrontAndNotMinimised) {
  HWND popup = pt::AddWindow(GetCurrentProcessId(), {.owner = mainWindow, .title = L"Cobro"});
  Load(mainWindow);
  // Before any activation there is no foreground window, so the method resolves false at once.
  EXPECT_FALSE(InForeground()) << "no foreground window";

  pt::ActivateByUser(otherProgram);
  // A foreground window from another process resolves false.
  EXPECT_FALSE(InForeground());
  pt::ActivateByUser(mainWindow);
  EXPECT_TRUE(InForeground());
  pt::ActivateByUser(popup);
  // The popup's root owner is mainWindow, which is not minimised, so the popup in front counts as
  // the app in front.
  EXPECT_TRUE(InForeground());
  ShowWindow(mainWindow, SW_MINIMIZE);
  EXPECT_FALSE(InForeground()) << "the popup's owner is minimised";
  // Activating the minimised main window leaves it iconic, so the answer stays false.
  pt::ActivateByUser(mainWindow);
  EXPECT_FALSE(InForeground());
}

TEST(KitchenReadyNotificationProcess, TheBridgeShowsAToastAndTheUserClicksIt) {
  pt::ChildProcess quorvel("Quorvel", {}, {"QUORVEL_PACKAGE_IDENTITY=Quorvel"});
  quorvel.WriteLine(R"({"id":1,"sim":"toast-click"})");
  // A click before any toast is answered with an error carrying the request id.
  EXPECT_EQ(quorvel.ReadLine(), R"({"error":"no toast has been shown","id":1})");
  quorvel.WriteLine(R"({"id":2,"module":"KitchenReadyNotification","method":"show","args":["Mesa 4","Paella","",""]})");
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":2,"resolve":true})");
  quorvel.WriteLine(R"({"id":3,"sim":"toast-click","index":1})");
  // With one toast the only valid index is 0, so index 1 is refused with the allowed range.
  EXPECT_EQ(quorvel.ReadLine(), R"({"error":"\"index\" must be a whole number from 0 to 0","id":3})");
  quorvel.WriteLine(R"({"id":4,"sim":"toast-click"})");
  // With a single toast, a click without an index hits it.
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":4,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":5,"sim":"toast-click","index":0})");
  // A clicked toast leaves the action center, so clicking index 0 again reports it gone.
  EXPECT_EQ(quorvel.ReadLine(), R"({"error":"that toast is no longer shown","id":5})");
  quorvel.WriteLine(R"({"id":6,"module":"KitchenReadyNotification","method":"isAppInForeground","args":[]})");
  // The click brought the till's window forward, so the foreground check resolves true.
  EXPECT_EQ(quorvel.ReadLine(), R"({"id":6,"resolve":true})");
  quorvel.CloseInput();
  // Closing the child's input lets it exit, and it is expected to exit with code 0.
  EXPECT_EQ(quorvel.Wait(), 0);
}

TEST(KitchenReadyNotificationProcess, AnUnpackagedTillCannotShowToasts) {
  pt::ChildProcess quorvel;
  quorvel.WriteLine(R"({"id":1,"module":"KitchenReadyNotification","method":"show","args":["Mesa 4","","",""]})");
  // An unpackaged child rejects "show" with the same message the fixture gets when package
  // identity is missing.
  EXPECT_EQ(quorvel.ReadLine(),
            R"({"id":1,"reject":{"code":"EUNSPECIFIED","message":"Element not found.","userInfo":null}})");
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(), 0);
}

// Eleven toasts later, the oldest is one the module no longer holds (it holds ten): a click on it
// makes Windows start the program with the toast's launch tag, and that start hands over to the
// running till, which comes to the front, and ends. The till is the package's program whether it
// was started packaged or became packaged while it ran.
TEST(KitchenReadyNotificationProcess, AClickOnAnOlderToastStartsTheProgramWhichBringsTheRunningTillForward) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    const char* packageLine;  // sent before the toasts, when not empty
  } cases[] = {
      {"packaged at its start", {"QUORVEL_PACKAGE_IDENTITY=Quorvel"}, ""},
      {"packaged while it runs", {}, R"({"id":0,"sim":"package-identity","name":"Quorvel"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::ChildProcess till("Quorvel", {}, c.environment);
    // An empty packageLine means the identity came from the environment, and no line is sent.
    if (*c.packageLine) {
      till.WriteLine(c.packageLine);
      ASSERT_EQ(till.ReadLine(), R"({"id":0,"sim":"ok"})");
    }
    for (int i = 1; i <= 11; ++i) {
      till.WriteLine(R"({"id":)" + std::to_string(i) +
                     R"(,"module":"KitchenReadyNotification","method":"show","args":["Mesa )" + std::to_string(i) +
                     R"(","Lista","",""]})");
      EXPECT_EQ(till.ReadLine(), R"({"id":)" + std::to_string(i) + R"(,"resolve":true})");
    }
    // Minimising first makes the later check for foreground and not minimised depend on the
    // click's effect.
    till.WriteLine(R"({"id":20,"sim":"minimize"})");
    EXPECT_EQ(till.ReadLine(), R"({"id":20,"sim":"ok"})");
    // Index 0 is the toast the module dropped after eleven shows, so this click starts a new copy
    // of the program.
    till.WriteLine(R"({"id":21,"sim":"toast-click","index":0})");
    EXPECT_EQ(till.ReadLine(), R"({"id":21,"sim":"ok"})");

    // Counts live child processes of the till named Quorvel by reading /proc; 'Z' marks a process
    // that has ended but not yet been reaped.
    auto startedCopies = [&] {
      int count = 0;
      std::error_code ignored;
      for (auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = pt::ProcessFile(std::stoi(name), "stat");
        // The command name sits in parentheses and may itself hold spaces or ')', so the fields
        // are read after the last ')': state first, then parent pid.
        auto close = stat.rfind(')');
        std::istringstream fields(close == std::string::npos ? "" : stat.substr(close + 1));
        char state = 0;
        int parent = 0;
        if (fields >> state >> parent && parent == till.Pid() && state != 'Z' &&
            stat.find("(Quorvel)") != std::string::npos)
          ++count;
      }
      return count;
    };
    bool inFront = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until the till reports itself in front and not minimised, giving each attempt a fresh
    // id so each reply is matched to its own request, for at most ten seconds.
    for (int id = 22; !inFront && std::chrono::steady_clock::now() < deadline; ++id) {
      till.WriteLine(R"({"id":)" + std::to_string(id) + R"(,"sim":"expectWindow","foreground":true,"minimized":false})");
      inFront = till.ReadLine() == R"({"id":)" + std::to_string(id) + R"(,"sim":"ok"})";
      if (!inFront) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(inFront) << "the till came to the front";
    // Shares the same deadline: the started copy hands over to the running till and must then
    // exit.
    while (startedCopies() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(startedCopies(), 0) << "the copy the click started has ended";
    till.CloseInput();
    EXPECT_EQ(till.Wait(), 0);
  }
}
