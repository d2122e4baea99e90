#include "app/host/SingleInstance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/react.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/lifecycle.h"
#include "platform/testing/pdf.h"
#include "platform/testing/process.h"

using namespace quorvel;
using namespace plat;
namespace pt = plat::testing;
using namespace std::chrono_literals;

namespace {

// Waits, at most 60 s, for a state that another thread reaches at once on any machine.
template <typename Done>
bool Eventually(Done done) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// This copy's main window on this thread, minimised behind the window of another program.
struct MainWindowBehindAnother : ::testing::Test {
  DispatcherQueueController controller = DispatcherQueueController::CreateOnCurrentThread();
  AppWindow window = ReactNativeWindow::CreateFromCompositor(Compositor()).AppWindow();
  HWND hwnd = GetWindowFromWindowId(window.Id());
  HWND other = nullptr;

  void SetUp() override {
    window.Show();
    other = pt::AddWindow(pt::AddProcess(L"Z:\\usr\\bin\\other-app"));
    PutAway();
  }
  void PutAway() {
    ShowWindowAsync(hwnd, SW_MINIMIZE);
    SetForegroundWindow(other);
  }
  bool InFront() const { return GetForegroundWindow() == hwnd && !IsIconic(hwnd); }
};

}  // namespace

TEST_F(MainWindowBehindAnother, TheFirstCopyTakesTheKeyAndEachRelaunchBringsItsWindowForward) {
  EXPECT_FALSE(RedirectToRunningInstance());
  EXPECT_TRUE(pt::HoldsInstanceKey(kMainWindowInstanceKey));
  BringToFrontOnRelaunch(window);
  for (int relaunch = 1; relaunch <= 2; ++relaunch) {
    SCOPED_TRACE(::testing::Message() << "relaunch " << relaunch);
    ASSERT_TRUE(pt::ActivateFromAnotherCopy(kMainWindowInstanceKey));
    pt::RunUntilIdle();
    EXPECT_TRUE(InFront());
    PutAway();
  }
  window.Destroy();
  EXPECT_FALSE(pt::HoldsInstanceKey(kMainWindowInstanceKey)) << "the key is given up with the window";
  EXPECT_FALSE(pt::ActivateFromAnotherCopy(kMainWindowInstanceKey));
}

TEST_F(MainWindowBehindAnother, ARelaunchThatArrivesBeforeTheWindowIsServedOnceTheWindowIsThere) {
  EXPECT_FALSE(RedirectToRunningInstance());
  ASSERT_TRUE(pt::ActivateFromAnotherCopy(kMainWindowInstanceKey));
  pt::RunUntilIdle();
  EXPECT_FALSE(InFront());
  BringToFrontOnRelaunch(window);
  pt::RunUntilIdle();
  EXPECT_TRUE(InFront());
}

TEST_F(MainWindowBehindAnother, AVisibleModalDialogIsWhatComesToTheFront) {
  HWND dialog = pt::AddWindow(GetCurrentProcessId(), {.owner = hwnd});
  pt::SetLastActivePopup(hwnd, dialog);
  PutAway();
  EXPECT_FALSE(RedirectToRunningInstance());
  BringToFrontOnRelaunch(window);
  ASSERT_TRUE(pt::ActivateFromAnotherCopy(kMainWindowInstanceKey));
  pt::RunUntilIdle();
  EXPECT_EQ(GetForegroundWindow(), dialog);
  EXPECT_FALSE(IsIconic(hwnd));
}

TEST(LaterCopy, HandsItsActivationToTheRunningCopyAndEnds) {
  DWORD first = pt::AddProcess(pt::CurrentImagePath());
  pt::HoldInstanceKey(kMainWindowInstanceKey, first, pt::HandOver::Accept);
  HWND main = pt::AddWindow(first, {.minimized = true});
  pt::AddWindow(pt::AddProcess(L"Z:\\usr\\bin\\other-app"));
  EXPECT_TRUE(RedirectToRunningInstance());
  EXPECT_EQ(pt::AcceptedActivations(first), 1);
  EXPECT_FALSE(pt::HoldsInstanceKey(kMainWindowInstanceKey));
  // The user launched this copy, so only this copy could let the first one come forward.
  EXPECT_EQ(GetForegroundWindow(), main);
  EXPECT_TRUE(pt::FlashedWindows().empty());
}

// Registered copies that end while the later copy waits on them: each copy's end alone (its
// broken hand-over would fail 100 ms later on the platform clock, which the test holds still), or
// its end found together with the failed hand-over, as a waiter held back by a busy machine finds
// them. Nothing here depends on how fast the machine runs.
class EndingCopies : public ::testing::TestWithParam<std::tuple<int, pt::HandOver>> {};

TEST_P(EndingCopies, AreWaitedOutAndLookedUpAgainAtMostThreeTimes) {
  pt::ManualClock clock;
  auto [ending, howTheyEnd] = GetParam();
  std::vector<DWORD> copies;
  for (int i = 0; i < ending; ++i) {
    copies.push_back(pt::AddProcess(pt::CurrentImagePath()));
    pt::AddWindow(copies.back());
    pt::HoldInstanceKey(kMainWindowInstanceKey, copies.back(), howTheyEnd);
  }
  DWORD standingBy = pt::AddProcess(pt::CurrentImagePath());
  pt::HoldInstanceKey(kMainWindowInstanceKey, standingBy, pt::HandOver::Accept);
  if (ending < 3) pt::EndProcess(standingBy);  // the key is free once the ending copies are gone

  auto later = std::async(std::launch::async, RedirectToRunningInstance);
  // Done at once on any machine; the bound only keeps a copy that waits for a failure that the
  // clock holds back from hanging the test.
  if (later.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the later copy still waits on a copy that has ended";
    clock.Advance(std::chrono::milliseconds(kRedirectWaitMs));
  }
  EXPECT_EQ(later.get(), ending == 3)
      << "it registers and starts when an attempt is left, and otherwise ends beside the holder";
  EXPECT_EQ(pt::HoldsInstanceKey(kMainWindowInstanceKey), ending < 3);
  EXPECT_EQ(pt::AcceptedActivations(standingBy), 0) << "no fourth attempt";
  for (DWORD copy : copies) EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, copy), nullptr) << "it had ended";
}

INSTANTIATE_TEST_SUITE_P(OneTwoOrThree, EndingCopies,
                         ::testing::Combine(::testing::Values(1, 2, 3),
                                            ::testing::Values(pt::HandOver::EndProcess,
                                                              pt::HandOver::EndProcessFailingWithIt)),
                         [](const auto& named) {
                           return std::to_string(std::get<0>(named.param)) +
                                  (std::get<1>(named.param) == pt::HandOver::EndProcess ? "EndSeenAlone"
                                                                                        : "EndSeenWithTheFailure");
                         });

TEST(LaterCopy, AFailedHandOverBringsTheRunningCopysWindowForwardItself) {
  struct Case {
    const char* name;
    bool dialogVisible;
  } cases[] = {{"with a visible dialog", true}, {"with a hidden dialog", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD first = pt::AddProcess(pt::CurrentImagePath());
    pt::HoldInstanceKey(kMainWindowInstanceKey, first, pt::HandOver::Fail);
    HWND main = pt::AddWindow(first, {.minimized = true});
    HWND dialog = pt::AddWindow(first, {.visible = c.dialogVisible, .owner = main});
    pt::SetLastActivePopup(main, dialog);
    pt::AddWindow(first, {.visible = false});       // skipped: hidden
    pt::AddWindow(first, {.toolWindow = true});     // skipped: tool window
    pt::AddWindow(pt::AddProcess(L"Z:\\usr\\bin\\other-app"));
    pt::LaunchedByTheUser();

    EXPECT_TRUE(RedirectToRunningInstance());
    EXPECT_FALSE(pt::GetWindowState(main).minimized);
    EXPECT_EQ(GetForegroundWindow(), c.dialogVisible ? dialog : main);
    EXPECT_FALSE(pt::HoldsInstanceKey(kMainWindowInstanceKey));
    pt::EndProcess(first);
  }
}

// The copy that holds the key lives but shows no window to bring forward: it is still starting,
// or hangs. This copy never serves beside it, whether its hand-over failed or ran out.
TEST(LaterCopy, AFailedOrUnansweredHandOverToALiveCopyWithoutAWindowEndsThisCopy) {
  struct Case {
    const char* name;
    pt::HandOver answer;
  } cases[] = {{"failed", pt::HandOver::Fail}, {"unanswered for 40 s", pt::HandOver::NeverAnswer}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::ManualClock clock;
    DWORD first = pt::AddProcess(pt::CurrentImagePath());
    pt::HoldInstanceKey(kMainWindowInstanceKey, first, c.answer);
    HWND main = pt::AddWindow(first, {.visible = false});
    pt::AddWindow(first, {.owner = main});
    pt::AddWindow(first, {.toolWindow = true});

    auto later = std::async(std::launch::async, RedirectToRunningInstance);
    if (c.answer == pt::HandOver::NeverAnswer) {
      pt::WaitForBlockedWaits();
      clock.Advance(std::chrono::milliseconds(kRedirectWaitMs));
    }
    ASSERT_EQ(later.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(later.get()) << "this copy ends, as one that handed over";
    EXPECT_FALSE(pt::HoldsInstanceKey(kMainWindowInstanceKey));
    pt::EndProcess(first);
  }
}

// A copy that gave the key up as it ends refuses the hand-over: this copy takes the key, and
// serves once that copy's process has ended, or once the bound has run out on one that lingers.
TEST(LaterCopy, ACopyThatIsEndingIsWaitedOutBeforeThisOneServes) {
  for (bool lingers : {false, true}) {
    SCOPED_TRACE(lingers ? "it lingers" : "it ends");
    pt::ManualClock clock;
    DWORD first = pt::AddProcess(pt::CurrentImagePath());
    pt::HoldInstanceKey(kMainWindowInstanceKey, first, pt::HandOver::RefuseAsItEnds);

    auto later = std::async(std::launch::async, RedirectToRunningInstance);
    ASSERT_TRUE(Eventually([] { return pt::HoldsInstanceKey(kMainWindowInstanceKey); }))
        << "a start meanwhile is handed to this copy";
    pt::WaitForBlockedWaits();
    EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout) << "it waits while the copy runs";
    if (lingers) {
      clock.Advance(std::chrono::milliseconds(kRedirectWaitMs) - 1ms);
      EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
      clock.Advance(1ms);
    } else {
      pt::EndProcess(first);
    }
    ASSERT_EQ(later.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(later.get()) << "this copy serves";
    EXPECT_TRUE(pt::HoldsInstanceKey(kMainWindowInstanceKey));
    pt::EndProcess(first);
    StopRelaunchHandling();
  }
}

TEST(LaterCopy, AHandOverStillUnansweredAfter40SecondsCountsAsFailed) {
  pt::ManualClock clock;
  DWORD first = pt::AddProcess(pt::CurrentImagePath());
  pt::HoldInstanceKey(kMainWindowInstanceKey, first, pt::HandOver::NeverAnswer);
  HWND main = pt::AddWindow(first);
  SetForegroundWindow(pt::AddWindow(pt::AddProcess(L"Z:\\usr\\bin\\other-app")));
  pt::LaunchedByTheUser();  // this copy, started while the other program was in front

  std::atomic<bool> done{false};
  bool redirected = false;
  std::thread later([&] {
    redirected = RedirectToRunningInstance();
    done = true;
  });
  pt::WaitForBlockedWaits();
  clock.Advance(39999ms);
  EXPECT_FALSE(done.load()) << "still waiting 39.999 s in";
  clock.Advance(1ms);
  later.join();
  EXPECT_TRUE(redirected);
  EXPECT_EQ(GetForegroundWindow(), main) << "the hung copy's window is brought forward instead";
}

// ---- two real processes ----

namespace {

// A user session of its own for the copies a test starts.
struct Session {
  std::string folder;
  Session() {
    char name[] = "/tmp/quorvel-relaunch-XXXXXX";
    folder = mkdtemp(name);
  }
  ~Session() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::vector<std::string> Environment() const { return {"QUORVEL_SESSION_DIR=" + folder}; }
};

// While alive, this process writes no byte of any file's content, as on a full disk: a write that
// would make a file longer fails (EFBIG; SIGXFSZ is ignored meanwhile), while files, links and
// renames are still made.
struct NoRoomForContent {
  rlimit before{};
  void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
  NoRoomForContent() {
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit none{0, before.rlim_max};
    setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoRoomForContent() {
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, handler);
  }
};

// Whether the copy answers a call: it has loaded, past the single-instance check.
bool Answers(pt::ChildProcess& copy, int id) {
  copy.WriteLine(R"({"id":)" + std::to_string(id) + R"(,"module":"AppStartup","method":"getState","args":[]})");
  return copy.ReadLine() == R"({"id":)" + std::to_string(id) + R"(,"resolve":"unavailable"})";
}

// A user session and an app-data folder of its own, which the copies a test starts share, as the
// copies one user starts on a till do.
struct SharedFolders {
  Session session;
  std::string data;
  SharedFolders() {
    char name[] = "/tmp/quorvel-relaunch-data-XXXXXX";
    data = mkdtemp(name);
  }
  ~SharedFolders() {
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
  }
  std::vector<std::string> Environment() const {
    return {"QUORVEL_SESSION_DIR=" + session.folder, "XDG_DATA_HOME=" + data};
  }
};

std::string ConvertLine(int id, const std::string& invoice) {
  return R"({"id":)" + std::to_string(id) + R"(,"module":"HtmlToPdf","method":"convert","args":["<h1>)" + invoice +
         R"(</h1>",3.15,8]})";
}

// The text of the PDF a "convert" answer carries, or the answer when it carries none.
std::string InvoiceText(const std::string& line) {
  JSValue answer = ParseJson(line);
  const std::string* base64 = answer["resolve"].TryGetString();
  if (!base64) return line;
  auto buffer = CryptographicBuffer::DecodeFromBase64String(to_hstring(*base64));
  char name[] = "/tmp/quorvel-invoice-XXXXXX";
  int fd = mkstemp(name);
  bool written = fd >= 0 && write(fd, buffer.data(), buffer.Length()) == static_cast<ssize_t>(buffer.Length());
  if (fd >= 0) close(fd);
  std::string text = written ? pt::PdfText(name) : "<no file>";
  unlink(name);
  return text;
}

// The text of the PDF the copy returns for the invoice headed `invoice` (its "factura" files are
// written and read back in the shared app folder), or what it answered instead.
std::string ConvertedInvoice(pt::ChildProcess& copy, int id, const std::string& invoice) {
  copy.WriteLine(ConvertLine(id, invoice));
  auto line = copy.ReadLine(30s);
  return line ? InvoiceText(*line) : "<no answer>";
}

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The main window of the copy stands so once what others asked of it has reached it: asked again,
// for at most 10 s.
bool WindowStandsSo(pt::ChildProcess& copy, int id, const std::string& expected) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    copy.WriteLine(R"({"id":)" + std::to_string(id) + R"(,"sim":"expectWindow",)" + expected + "}");
    if (copy.ReadLine() == R"({"id":)" + std::to_string(id) + R"(,"sim":"ok"})") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

TEST(Process, ASecondCopyHandsItsStartToTheFirstWhoseWindowComesToTheFront) {
  Session session;
  pt::ChildProcess first("Quorvel", {}, session.Environment());
  ASSERT_TRUE(Answers(first, 1));
  first.WriteLine(R"({"id":2,"sim":"minimize"})");
  EXPECT_EQ(first.ReadLine(), R"({"id":2,"sim":"ok"})");
  first.WriteLine(R"({"id":3,"sim":"expectWindow","foreground":false,"minimized":true})");
  EXPECT_EQ(first.ReadLine(), R"({"id":3,"sim":"ok"})");
  first.WriteLine(R"({"id":6,"sim":"expectWindow","foreground":true})");
  EXPECT_EQ(first.ReadLine(),
            R"({"error":"the main window stands otherwise: foreground false, minimized true, visible true","id":6})");

  pt::ChildProcess second("Quorvel", {}, session.Environment());
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.ReadLine(1s), std::nullopt) << "the second copy never loaded";

  first.WriteLine(R"({"id":4,"sim":"expectWindow","foreground":true,"minimized":false})");
  EXPECT_EQ(first.ReadLine(), R"({"id":4,"sim":"ok"})");
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);

  // The first copy gave the key up as it closed: the next start is a first copy again.
  pt::ChildProcess third("Quorvel", {}, session.Environment());
  EXPECT_TRUE(Answers(third, 5));
  third.CloseInput();
  EXPECT_EQ(third.Wait(), 0);
}

TEST(Process, ASecondCopyOnAFullDiskStillLetsTheFirstComeToTheFrontAndLeavesNothing) {
  Session session;
  pt::ChildProcess first("Quorvel", {}, session.Environment());
  ASSERT_TRUE(Answers(first, 1));
  first.WriteLine(R"({"id":2,"sim":"minimize"})");
  EXPECT_EQ(first.ReadLine(), R"({"id":2,"sim":"ok"})");

  // This process is the second copy, started by the user in the same session, its disk full.
  setenv("QUORVEL_SESSION_DIR", session.folder.c_str(), 1);
  pt::ShareInstanceKeysWithSession();
  {
    NoRoomForContent fullDisk;
    EXPECT_TRUE(RedirectToRunningInstance());
  }

  first.WriteLine(R"({"id":3,"sim":"expectWindow","foreground":true,"minimized":false})");
  EXPECT_EQ(first.ReadLine(), R"({"id":3,"sim":"ok"})");
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
  std::set<std::string> left;
  for (auto& entry : std::filesystem::directory_iterator(session.folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Quorvel.MainWindow.lock"}))
      << "the lock of the key the first copy gave up as it closed, and nothing of the grant, which it took";
}

TEST(Process, ACopyThatWasKilledLeavesNoKeyThatHoldsTheNextStartBack) {
  Session session;
  pt::ChildProcess first("Quorvel", {}, session.Environment());
  ASSERT_TRUE(Answers(first, 1));
  kill(first.Pid(), SIGKILL);
  first.Wait();

  pt::ChildProcess second("Quorvel", {}, session.Environment());
  EXPECT_TRUE(Answers(second, 2));
  second.CloseInput();
  EXPECT_EQ(second.Wait(), 0);
}

TEST(Process, AGrantLeftByACopyThatDiedHoldsNoLaterCopyBackFromTheFront) {
  Session session;
  // A copy let another one come to the front and ended before that one took the grant.
  pt::ChildProcess ended("/bin/true");
  ASSERT_EQ(ended.Wait(), 0);
  const std::string grant = session.folder + "/foreground.grant";
  std::filesystem::create_symlink(std::to_string(ended.Pid()), grant);

  pt::ChildProcess first("Quorvel", {}, session.Environment());
  ASSERT_TRUE(Answers(first, 1));
  first.WriteLine(R"({"id":2,"sim":"minimize"})");
  EXPECT_EQ(first.ReadLine(), R"({"id":2,"sim":"ok"})");

  // This process is the next copy the user starts in the same session.
  setenv("QUORVEL_SESSION_DIR", session.folder.c_str(), 1);
  pt::ShareInstanceKeysWithSession();
  EXPECT_TRUE(RedirectToRunningInstance());

  first.WriteLine(R"({"id":3,"sim":"expectWindow","foreground":true,"minimized":false})");
  EXPECT_EQ(first.ReadLine(), R"({"id":3,"sim":"ok"})") << "the grant for the first copy took the stale one's place";
  EXPECT_FALSE(std::filesystem::is_symlink(grant)) << "the first copy took its grant";
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
}

// The till hangs (stopped) and the cashier starts it again: the later copy waits, serves nothing
// (it converts no invoice) and ends once the till, resumed, has taken its start and come to the
// front. Every invoice a copy returns is its own, though the copies share one app folder and its
// fixed "factura" files.
TEST(Process, ACopyStartedWhileTheTillIsStoppedNeverServesBesideItAndEachInvoiceIsItsOwn) {
  SharedFolders folders;
  pt::ChildProcess first("Quorvel", {}, folders.Environment());
  EXPECT_TRUE(Holds(ConvertedInvoice(first, 1, "Factura A1"), "Factura A1"));
  first.WriteLine(R"({"id":2,"sim":"minimize"})");
  EXPECT_EQ(first.ReadLine(), R"({"id":2,"sim":"ok"})");

  ASSERT_TRUE(pt::StopProcess(first.Pid()));
  pt::ChildProcess second("Quorvel", {}, folders.Environment());
  second.WriteLine(ConvertLine(3, "Factura B1"));
  EXPECT_EQ(second.ReadLine(1s), std::nullopt) << "the later copy does not serve while the till is stopped";
  kill(first.Pid(), SIGCONT);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(second.ReadLine(1s), std::nullopt) << "it ended without converting";
  EXPECT_TRUE(WindowStandsSo(first, 4, R"("foreground":true,"minimized":false)"));
  EXPECT_TRUE(Holds(ConvertedInvoice(first, 5, "Factura A2"), "Factura A2"));
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
}

// A copy waits on a stopped till, which is then killed: the waiting copy takes the key and serves
// in its place (the invoice asked of it while it waited is its own), and the start after it hands
// over to it.
TEST(Process, ACopyWaitingOnAStoppedTillThatIsKilledServesInItsPlace) {
  SharedFolders folders;
  pt::ChildProcess first("Quorvel", {}, folders.Environment());
  ASSERT_TRUE(Answers(first, 1));
  ASSERT_TRUE(pt::StopProcess(first.Pid()));
  pt::ChildProcess second("Quorvel", {}, folders.Environment());
  second.WriteLine(ConvertLine(2, "Factura B1"));
  EXPECT_EQ(second.ReadLine(1s), std::nullopt);
  kill(first.Pid(), SIGKILL);
  first.Wait();
  auto answer = second.ReadLine(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(Holds(InvoiceText(*answer), "Factura B1")) << "the invoice asked for while it waited is converted now";

  pt::ChildProcess third("Quorvel", {}, folders.Environment());
  EXPECT_EQ(third.Wait(), 0);
  EXPECT_EQ(third.ReadLine(1s), std::nullopt) << "the start after it handed over";
  second.CloseInput();
  EXPECT_EQ(second.Wait(), 0);
}

// The hand-over to a stopped till runs out (the bound on the platform clock, which this test
// moves; this process is the later copy): the later copy finds the till's window among the
// session's windows, restores it and brings it forward, and ends. The till carries that out once
// it is resumed, and goes on serving alone.
TEST(Process, ACopyWhoseHandOverToAStoppedTillRunsOutBringsItsWindowForwardAndEnds) {
  SharedFolders folders;
  pt::ChildProcess first("Quorvel", {}, folders.Environment());
  ASSERT_TRUE(Answers(first, 1));
  first.WriteLine(R"({"id":2,"sim":"minimize"})");
  EXPECT_EQ(first.ReadLine(), R"({"id":2,"sim":"ok"})");
  ASSERT_TRUE(pt::StopProcess(first.Pid()));

  setenv("QUORVEL_SESSION_DIR", folders.session.folder.c_str(), 1);
  pt::ShareInstanceKeysWithSession();
  pt::ManualClock clock;
  auto later = std::async(std::launch::async, RedirectToRunningInstance);
  pt::WaitForBlockedWaits();
  clock.Advance(std::chrono::milliseconds(kRedirectWaitMs));
  ASSERT_EQ(later.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(later.get()) << "this copy ends";
  EXPECT_FALSE(pt::HoldsInstanceKey(kMainWindowInstanceKey));
  DWORD owner = 0;
  GetWindowThreadProcessId(GetForegroundWindow(), &owner);
  EXPECT_EQ(owner, static_cast<DWORD>(first.Pid())) << "the till's window has the foreground";

  kill(first.Pid(), SIGCONT);
  EXPECT_TRUE(WindowStandsSo(first, 3, R"("foreground":true,"minimized":false)"));
  EXPECT_TRUE(Holds(ConvertedInvoice(first, 4, "Factura A1"), "Factura A1"));
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
}

namespace {

// The key's socket in the session folder, there while its holder takes hand-overs.
bool KeySocketIsThere(const Session& session) {
  return std::filesystem::exists(session.folder + "/Quorvel.MainWindow.sock");
}

std::string StateLine(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"module":"AppStartup","method":"getState","args":[]})";
}

std::string StateAnswer(int id) { return R"({"id":)" + std::to_string(id) + R"(,"resolve":"unavailable"})"; }

}  // namespace

// The till hangs (stopped) and the cashier, seeing nothing, starts it again and again: however
// many later copies wait at once, none serves beside the till (each is asked for an answer and
// gives none), and each ends once the till, resumed, has taken its start.
TEST(Process, AFloodOfStartsWhileTheTillIsStoppedNeverServesBesideIt) {
  SharedFolders folders;
  pt::ChildProcess first("Quorvel", {}, folders.Environment());
  ASSERT_TRUE(Answers(first, 1));
  ASSERT_TRUE(pt::StopProcess(first.Pid()));
  std::vector<std::unique_ptr<pt::ChildProcess>> later;
  for (int i = 0; i < 20; ++i) {
    later.push_back(std::make_unique<pt::ChildProcess>("Quorvel", std::vector<std::string>{}, folders.Environment()));
    later.back()->WriteLine(StateLine(100 + i));
  }
  // Longer than a copy once took to give up on a till whose queue of hand-overs was full.
  EXPECT_EQ(later.front()->ReadLine(7s), std::nullopt);
  for (size_t i = 0; i < later.size(); ++i)
    EXPECT_EQ(later[i]->ReadLine(10ms), std::nullopt) << "copy " << i << " served beside the stopped till";
  kill(first.Pid(), SIGCONT);
  for (size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(later[i]->Wait(60s), 0) << "copy " << i;
    EXPECT_EQ(later[i]->ReadLine(10ms), std::nullopt) << "copy " << i << " served once the till ran again";
  }
  EXPECT_TRUE(Answers(first, 2));
  first.CloseInput();
  EXPECT_EQ(first.Wait(), 0);
}

// A copy that the system stops just as the key has become its own, before it takes hand-overs,
// is the till all the same: a later start waits for it rather than serving, and hands its start
// over once it runs again. One killed at that moment is waited out, and the later copy serves.
TEST(Process, ACopyStoppedWhileItRegistersTheKeyIsWaitedForNotServedBeside) {
  SharedFolders folders;
  pt::ChildProcess registering("platform_key_holder", {"Quorvel.MainWindow", "--stop-while-registering"},
                               folders.Environment());
  ASSERT_TRUE(pt::WaitUntilStopped(registering.Pid()));
  pt::ChildProcess later("Quorvel", {}, folders.Environment());
  later.WriteLine(StateLine(1));
  // Longer than a copy once waited for the key's lock before it served.
  EXPECT_EQ(later.ReadLine(7s), std::nullopt) << "the later copy served beside the registering one";
  kill(registering.Pid(), SIGCONT);
  EXPECT_EQ(registering.ReadLine(), "holding");
  EXPECT_EQ(registering.ReadLine(), "activated");
  EXPECT_EQ(later.Wait(), 0);
  EXPECT_EQ(later.ReadLine(10ms), std::nullopt);
  registering.CloseInput();
  EXPECT_EQ(registering.Wait(), 0);

  pt::ChildProcess killed("platform_key_holder", {"Quorvel.MainWindow", "--stop-while-registering"},
                          folders.Environment());
  ASSERT_TRUE(pt::WaitUntilStopped(killed.Pid()));
  pt::ChildProcess next("Quorvel", {}, folders.Environment());
  next.WriteLine(StateLine(2));
  EXPECT_EQ(next.ReadLine(1s), std::nullopt);
  kill(killed.Pid(), SIGKILL);
  killed.Wait();
  EXPECT_EQ(next.ReadLine(30s), StateAnswer(2)) << "it serves once the registering copy has gone";
  next.CloseInput();
  EXPECT_EQ(next.Wait(), 0);
}

// A copy whose window has gone gives the key up as it ends, and is stopped there, its process
// still alive: a later copy waits that process out and serves only once it has ended.
TEST(Process, ACopyThatGaveTheKeyUpIsWaitedOutUntilItsProcessEnds) {
  SharedFolders folders;
  pt::ChildProcess ending("platform_key_holder", {"Quorvel.MainWindow"}, folders.Environment());
  ASSERT_EQ(ending.ReadLine(), "holding");
  ending.WriteLine("give-up");
  ASSERT_EQ(ending.ReadLine(), "given-up");
  EXPECT_FALSE(KeySocketIsThere(folders.session));
  ASSERT_TRUE(pt::StopProcess(ending.Pid()));
  pt::ChildProcess later("Quorvel", {}, folders.Environment());
  later.WriteLine(StateLine(1));
  EXPECT_EQ(later.ReadLine(2s), std::nullopt) << "the later copy served beside the ending one";
  kill(ending.Pid(), SIGKILL);
  ending.Wait();
  EXPECT_EQ(later.ReadLine(30s), StateAnswer(1));
  later.CloseInput();
  EXPECT_EQ(later.Wait(), 0);
}

// The till's session ends (its input) while a save dialog is still open, so it waits for that
// call before its window goes; the cashier starts the till again meanwhile. The closing till
// takes no more starts: the new copy waits it out and then serves in its place.
TEST(Process, ACopyStartedWhileTheTillIsClosingServesOnceTheTillHasEnded) {
  SharedFolders folders;
  pt::ChildProcess first("Quorvel", {}, folders.Environment());
  ASSERT_TRUE(Answers(first, 1));
  first.WriteLine(R"({"id":2,"module":"FileSaver","method":"saveFile","args":["Cierre","pdf","PDF","JVBERi0xLjc="]})");
  first.CloseInput();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (KeySocketIsThere(folders.session) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(KeySocketIsThere(folders.session)) << "the closing till still takes starts";

  pt::ChildProcess second("Quorvel", {}, folders.Environment());
  second.WriteLine(StateLine(3));
  EXPECT_EQ(second.ReadLine(2s), std::nullopt) << "the new copy served beside the closing till";
  EXPECT_EQ(first.Wait(60s), 0);
  EXPECT_EQ(second.ReadLine(30s), StateAnswer(3)) << "the new copy serves once the till has ended";
  second.CloseInput();
  EXPECT_EQ(second.Wait(), 0);
}

// Another user cannot make a second till of a start by claiming the session folder: with none
// named, the copies meet in the user's own folder in the home folder, whoever made
// /tmp/quorvel-<uid>; one of the user's own that was left open to all is made private and used;
// one of another user's is passed over for the user's own. In each, the second copy hands its
// start over and the first goes on serving alone.
TEST(Process, NoOtherUserCanMakeASecondTillOfAStart) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives a folder to another user";
  SharedFolders folders;
  char homeName[] = "/tmp/quorvel-relaunch-home-XXXXXX";
  const std::string home = mkdtemp(homeName);
  const std::string claimed = "/tmp/quorvel-" + std::to_string(geteuid());
  const bool claimable = !std::filesystem::exists(claimed);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string sessionVariable;
  } cases[] = {
      {"none named, /tmp/quorvel-<uid> another user's",
       [&] {
         if (!claimable) return;
         ASSERT_EQ(mkdir(claimed.c_str(), 0777), 0);
         chmod(claimed.c_str(), 0777);
         ASSERT_EQ(chown(claimed.c_str(), 65534, 65534), 0);
       },
       "QUORVEL_SESSION_DIR="},
      {"the user's own, left open to all", [&] { chmod(folders.session.folder.c_str(), 0777); },
       "QUORVEL_SESSION_DIR=" + folders.session.folder},
      {"another user's", [&] { ASSERT_EQ(chown(folders.session.folder.c_str(), 65534, 65534), 0); },
       "QUORVEL_SESSION_DIR=" + folders.session.folder},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::vector<std::string> environment{c.sessionVariable, "XDG_RUNTIME_DIR=", "HOME=" + home,
                                               "XDG_DATA_HOME=" + folders.data};
    pt::ChildProcess first("Quorvel", {}, environment);
    ASSERT_TRUE(Answers(first, 1));
    pt::ChildProcess second("Quorvel", {}, environment);
    second.WriteLine(StateLine(2));
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(second.ReadLine(10ms), std::nullopt) << "the second copy served beside the first";
    EXPECT_TRUE(Answers(first, 3));
    first.CloseInput();
    EXPECT_EQ(first.Wait(), 0);
    ASSERT_EQ(chown(folders.session.folder.c_str(), geteuid(), getegid()), 0);
  }
  if (claimable) std::filesystem::remove(claimed);
  std::filesystem::remove_all(home);
}
