#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/pdf.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/storage.h"
#include "platform/testing/webview2.h"

using namespace plat;
using namespace quorvel;
namespace pt = plat::testing;
using pt::MediaBox;
using pt::PdfText;
namespace fs = std::filesystem;

namespace {

using Kind = pt::CallOutcome::Kind;
using N = pt::WebView2Script::Navigation;
using P = pt::WebView2Script::Print;

const char* const kNoWindow = "No se pudo armar el PDF: la app no tiene ventana.";
const char* const kBusy = "Ya se está armando un PDF en este equipo.";
const char* const kNotLoaded = "No se pudo cargar la factura para convertirla en PDF.";
const char* const kBadSize = "El tamaño de la hoja no es válido.";
const char* const kTimedOut = "No se pudo armar el PDF: This operation returned because the timeout period expired.";

// The scripted runtime's PDF as base64 (from `base64 -w0`).
const char* const kScriptedPdfBase64 = "JVBERi0xLjQKJXNjcmlwdGVkCiUlRU9GCg==";

// A folder under the temporary folder whose name a file URL must escape (blank, "#", "%"),
// made the temporary folder itself while it lives, so the app's local folder lies inside it.
class EscapingTempFolder {
 public:
  EscapingTempFolder() {
    std::string name = (fs::temp_directory_path() / "quorvel pdf #7 %41-XXXXXX").string();
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name;
    setenv("TMPDIR", name.c_str(), 1);
  }
  ~EscapingTempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

std::string Message(const pt::CallOutcome& outcome) {
  if (outcome.kind != Kind::Rejected) return "<not rejected>";
  return outcome.value["message"].AsString();
}

// The processes of this machine started with that browser profile folder (the browser and its
// helpers); with `browsersOnly`, only browsers themselves (helpers carry a "--type=" switch).
// Not all helpers name the profile (the headless shell's renderers do not), so with `groups`
// also the processes in those process groups (a browser's group holds its helpers).
std::vector<int> ProcessesOnProfile(const fs::path& folder, bool browsersOnly, const std::vector<int>& groups = {}) {
  const std::string profile = "--user-data-dir=" + folder.string();
  std::vector<int> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    std::istringstream in(pt::ProcessFile(pid, "cmdline"));
    std::string arg;
    bool onProfile = false, helper = false;
    while (std::getline(in, arg, '\0')) {
      onProfile = onProfile || arg == profile;
      helper = helper || arg.rfind("--type=", 0) == 0;
    }
    // "pid (name) state ppid pgrp ...": ended processes not reaped yet ("Z") do not count.
    std::string stat = pt::ProcessFile(pid, "stat");
    auto close = stat.rfind(')');
    std::istringstream fields(close == std::string::npos ? "" : stat.substr(close + 1));
    char state = 0;
    int parent = 0, group = 0;
    bool inGroup = fields >> state >> parent >> group && state != 'Z' &&
                   std::find(groups.begin(), groups.end(), group) != groups.end();
    if ((onProfile && !(browsersOnly && helper)) || inGroup) found.push_back(pid);
  }
  return found;
}

// Waits, for at most 20 s, until no process runs on that profile folder or in those process
// groups; false when some still do.
bool ProfileEndsUsed(const fs::path& folder, const std::vector<int>& groups) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ProcessesOnProfile(folder, false, groups).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string DecodeBase64(const std::string& text) {
  auto buffer = CryptographicBuffer::DecodeFromBase64String(to_hstring(text));
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.Length());
}

class HtmlToPdfTest : public ::testing::Test {
 protected:
  void Start(uint64_t topLevelWindowId) {
    instance_ = std::make_unique<pt::TestReactInstance>(
        std::vector<std::shared_ptr<IReactPackageProvider>>{std::make_shared<CompReactPackageProvider>()},
        topLevelWindowId);
  }
  void StartWithMainWindow() { Start(reinterpret_cast<uintptr_t>(mainWindow_)); }

  // The module over the real browser; fails the test when the headless shell is missing.
  void StartWithChromium() {
    if (access(pt::kDebianHeadlessShell, X_OK) != 0) GTEST_FAIL() << "chromium-headless-shell is not installed (scripts/install-deps.sh)";
    pt::UseChromiumWebView2();
    StartWithMainWindow();
  }

  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Convert(JSValueArray args) {
    return instance_->Js().Call("HtmlToPdf", "convert", std::move(args));
  }
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> ConvertInvoice() {
    return Convert({JSValue("<h1>Factura</h1>"), JSValue(3.15), JSValue(8.0)});
  }

  // Runs until idle, again and again, until the call has settled; what settles it may come from
  // outside this process (a browser that died). False when it did not settle within 60 s.
  static bool AwaitSettled(const std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall>& call) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      try {
        pt::RunUntilIdle();
      } catch (const std::runtime_error&) {
        return false;  // work that never went quiet: a wait nothing ends
      }
      if (call->done) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Runs until idle until the view has been asked for that many prints in all (a print whose
  // answer is held back waits for the clock, not for work); false when that took over 60 s.
  bool AwaitPrints(size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      pt::RunUntilIdle();
      if (webView2_.Seen().prints.size() >= count) {
        pt::RunUntilIdle();  // its answer, held back now
        return webView2_.Seen().prints.size() == count;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The conversion resolved with a PDF.
  static void ExpectPdf(const pt::CallOutcome& outcome) {
    ASSERT_EQ(outcome.kind, Kind::Resolved) << Message(outcome);
    auto text = outcome.value.TryGetString();
    ASSERT_TRUE(text);
    EXPECT_EQ(DecodeBase64(*text).substr(0, 5), "%PDF-");
  }
  // The browser kept for the working folder ends before the folder goes.
  void EndBrowsers() {
    pt::LetBrowsersEnd();
    pt::RunUntilIdle();
    EXPECT_EQ(pt::RunningBrowsers(), 0);
  }

  fs::path Work() const { return appData_.LocalFolder() / "HtmlToPdf"; }
  bool WorkingFilesLeft() const {
    return fs::exists(Work() / "factura.html") || fs::exists(Work() / "factura.pdf");
  }

  EscapingTempFolder temp_;
  pt::TemporaryAppData appData_;
  pt::WebView2Recorder webView2_;
  HWND mainWindow_ = pt::AddWindow(GetCurrentProcessId());
  std::unique_ptr<pt::TestReactInstance> instance_;
};

}  // namespace

TEST_F(HtmlToPdfTest, ConvertsWithFixedPrintSettingsInAHiddenViewAndRemovesItsFiles) {
  pt::UseScriptedWebView2();
  StartWithMainWindow();
  int handles = pt::OpenKernelHandles();
  auto call = Convert({JSValue("<h1>Factura</h1>"), JSValue(2.5), JSValue(11.69)});
  pt::RunUntilIdle();

  ASSERT_EQ(call->outcome.kind, Kind::Resolved) << Message(call->outcome);
  EXPECT_EQ(call->outcome.value, JSValue(kScriptedPdfBase64));
  auto seen = webView2_.Seen();
  EXPECT_EQ(seen.userDataFolders, std::vector<std::wstring>{pt::WindowsPath(Work() / "WebView2")});
  ASSERT_EQ(seen.controllers.size(), 1u);
  EXPECT_EQ(seen.controllers[0].parent, mainWindow_);
  EXPECT_FALSE(seen.controllers[0].visible);
  EXPECT_TRUE(seen.controllers[0].closed);
  EXPECT_EQ(seen.controllers[0].handlersLeftAtClose, 0);
  // The working folder's blanks, "#" and "%" escaped, drive Z: kept; the scripted runtime, like
  // a browser, loads only a file that the URL really names.
  ASSERT_EQ(seen.navigations.size(), 1u);
  std::string url = to_string(seen.navigations[0]);
  EXPECT_EQ(url.rfind("file:///Z:/", 0), 0u) << url;
  EXPECT_NE(url.find("/quorvel%20pdf%20%237%20%2541-"), std::string::npos) << url;
  EXPECT_EQ(url.substr(url.size() - 34), "/LocalState/HtmlToPdf/factura.html") << url;
  ASSERT_EQ(seen.prints.size(), 1u);
  const auto& print = seen.prints[0];
  EXPECT_EQ(print.path, pt::WindowsPath(Work() / "factura.pdf"));
  EXPECT_EQ(print.orientation, CoreWebView2PrintOrientation::Portrait);
  EXPECT_EQ(print.pageWidth, 2.5);
  EXPECT_EQ(print.pageHeight, 11.69);
  EXPECT_EQ(print.marginTop, 0.0);
  EXPECT_EQ(print.marginBottom, 0.0);
  EXPECT_EQ(print.marginLeft, 0.0);
  EXPECT_EQ(print.marginRight, 0.0);
  EXPECT_EQ(print.scaleFactor, 1.0);
  EXPECT_TRUE(print.printBackgrounds);
  EXPECT_FALSE(print.printHeaderAndFooter);
  EXPECT_FALSE(WorkingFilesLeft());
  EXPECT_EQ(pt::OpenKernelHandles(), handles);
}

TEST_F(HtmlToPdfTest, RefusesMissingHtmlAndSizesNotAboveZeroBeforeAnythingStarts) {
  pt::UseScriptedWebView2();
  StartWithMainWindow();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    JSValueArray args;
    const char* message;
  };
  const Case cases[] = {
      {"no arguments", {}, "No hay HTML para convertir en PDF."},
      {"empty html", {JSValue(""), JSValue(3.0), JSValue(8.0)}, "No hay HTML para convertir en PDF."},
      {"width 0", {JSValue("<p>x</p>"), JSValue(0.0), JSValue(8.0)}, kBadSize},
      {"height negative", {JSValue("<p>x</p>"), JSValue(3.0), JSValue(-8.0)}, kBadSize},
      {"width negative integer", {JSValue("<p>x</p>"), JSValue(int64_t{-3}), JSValue(8.0)}, kBadSize},
      {"sizes missing", {JSValue("<p>x</p>")}, kBadSize},
      {"height missing", {JSValue("<p>x</p>"), JSValue(3.0)}, kBadSize},
      {"width not a number", {JSValue("<p>x</p>"), JSValue(nan), JSValue(8.0)}, kBadSize},
      {"height not a number", {JSValue("<p>x</p>"), JSValue(3.0), JSValue("ancho")}, kBadSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Convert(c.args);
    pt::RunUntilIdle();
    EXPECT_EQ(Message(call->outcome), c.message);
  }
  EXPECT_TRUE(webView2_.Seen().userDataFolders.empty());
  EXPECT_FALSE(fs::exists(Work()));
}

// No owner window, or no UI dispatcher to post the conversion to.
TEST_F(HtmlToPdfTest, WithoutAWindowNothingIsWrittenAndTheFlagStaysFree) {
  pt::UseScriptedWebView2();
  HWND gone = pt::AddWindow(GetCurrentProcessId());
  pt::RemoveWindow(gone);
  struct Case {
    const char* name;
    uint64_t topLevelWindowId;
    bool uiDispatcher;
  };
  const Case cases[] = {
      {"no window id", 0, true},
      {"a window that is gone", reinterpret_cast<uintptr_t>(gone), true},
      {"no UI dispatcher", reinterpret_cast<uintptr_t>(mainWindow_), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.topLevelWindowId);
    if (!c.uiDispatcher)
      instance_->Js().Context().Properties().Set(ReactDispatcherHelper::UIDispatcherProperty(), ReactDispatcher());
    // The second call finds the flag free again: it gets the same answer, not "busy".
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto call = ConvertInvoice();
      pt::RunUntilIdle();
      EXPECT_EQ(Message(call->outcome), kNoWindow);
    }
    instance_.reset();
  }
  EXPECT_TRUE(webView2_.Seen().userDataFolders.empty());
  EXPECT_FALSE(fs::exists(Work()));
}

// The flag covers the read-back of the PDF on the thread pool too: the working files are still
// in use until then.
TEST_F(HtmlToPdfTest, AConversionAskedForWhileTheFirstReadsItsPdfBackIsRefused) {
  pt::UseScriptedWebView2();
  StartWithMainWindow();
  auto readBack = pt::HoldNextFileRead();
  auto first = ConvertInvoice();
  pt::RunUntilIdle();
  ASSERT_TRUE(readBack.Reached());
  EXPECT_FALSE(first->done);
  EXPECT_TRUE(fs::exists(Work() / "factura.pdf"));

  auto second = ConvertInvoice();
  pt::RunUntilIdle();
  EXPECT_EQ(Message(second->outcome), kBusy);
  readBack.Release();
  pt::RunUntilIdle();
  EXPECT_EQ(first->outcome.value, JSValue(kScriptedPdfBase64)) << Message(first->outcome);
  EXPECT_FALSE(WorkingFilesLeft());
  EXPECT_EQ(webView2_.Seen().userDataFolders.size(), 1u);
}

TEST_F(HtmlToPdfTest, OneConversionAtATimeAndAPageThatNeverLoadsTimesOutAfter30s) {
  pt::ManualClock clock;
  pt::WebView2Script script;
  script.navigation = N::NeverEnd;
  pt::UseScriptedWebView2(script);
  StartWithMainWindow();
  int handles = pt::OpenKernelHandles();

  // Text outside ASCII, as JavaScript sends it; the file holds the byte-order mark and UTF-8.
  auto first = Convert({JSValue("<p>Caf\xC3\xA9 \xE2\x82\xAC 1,50</p>"), JSValue(3.15), JSValue(8.0)});
  pt::RunUntilIdle();
  auto second = ConvertInvoice();
  pt::RunUntilIdle();
  EXPECT_FALSE(first->done);
  EXPECT_EQ(Message(second->outcome), kBusy);
  EXPECT_EQ(pt::ReadFileBytes(Work() / "factura.html"),
            (std::vector<uint8_t>{0xEF, 0xBB, 0xBF, '<', 'p', '>', 'C', 'a', 'f', 0xC3, 0xA9, ' ', 0xE2, 0x82, 0xAC,
                                  ' ', '1', ',', '5', '0', '<', '/', 'p', '>'}));

  clock.Advance(std::chrono::milliseconds(29'999));
  EXPECT_FALSE(first->done);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Message(first->outcome), kNotLoaded);
  EXPECT_FALSE(WorkingFilesLeft());
  auto seen = webView2_.Seen();
  ASSERT_EQ(seen.controllers.size(), 1u);
  EXPECT_TRUE(seen.controllers[0].closed);
  EXPECT_EQ(seen.controllers[0].handlersLeftAtClose, 0);
  EXPECT_EQ(pt::OpenKernelHandles(), handles);

  // The flag is free again: the next conversion gets as far as its own time-out.
  auto third = ConvertInvoice();
  pt::RunUntilIdle();
  EXPECT_FALSE(third->done);
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(Message(third->outcome), kNotLoaded);
}

// Whatever step fails, the view is closed with no handler left on it, the event handle is
// closed, the working files are gone and the next conversion runs.
TEST_F(HtmlToPdfTest, EveryFailureClosesTheViewDeletesTheFilesAndFreesTheFlag) {
  StartWithMainWindow();
  int handles = pt::OpenKernelHandles();
  struct Case {
    const char* name;
    pt::WebView2Script script;
    bool htmlPathTaken;  // a folder stands where the HTML file goes
    const char* message;
  };
  auto scripted = [](auto change) {
    pt::WebView2Script script;
    change(script);
    return script;
  };
  const Case cases[] = {
      {"navigation fails", scripted([](auto& s) { s.navigation = N::Fail; }), false, kNotLoaded},
      {"Navigate raises", scripted([](auto& s) {
         s.navigation = N::Raise;
         s.error = hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
       }),
       false, "No se pudo armar el PDF: The parameter is incorrect."},
      {"print answers false", scripted([](auto& s) { s.print = P::AnswerFalse; }), false,
       "WebView2 no pudo escribir el PDF."},
      {"print raises", scripted([](auto& s) {
         s.print = P::Raise;
         s.error = hresult_error(E_ABORT, L"The browser process has exited.");
       }),
       false, "No se pudo armar el PDF: The browser process has exited."},
      {"no runtime", scripted([](auto& s) { s.runtimeInstalled = false; }), false,
       "No se pudo armar el PDF: The system cannot find the file specified."},
      {"html not writable", {}, true, "No se pudo armar el PDF: no se pudo escribir el HTML temporal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::UseScriptedWebView2(c.script);
    if (c.htmlPathTaken) fs::create_directories(Work() / "factura.html");
    size_t controllersBefore = webView2_.Seen().controllers.size();
    auto call = ConvertInvoice();
    pt::RunUntilIdle();
    EXPECT_EQ(Message(call->outcome), c.message);
    if (c.htmlPathTaken) fs::remove(Work() / "factura.html");
    EXPECT_FALSE(WorkingFilesLeft());
    auto seen = webView2_.Seen();
    for (size_t i = controllersBefore; i < seen.controllers.size(); ++i) {
      EXPECT_TRUE(seen.controllers[i].closed);
      EXPECT_EQ(seen.controllers[i].handlersLeftAtClose, 0);
    }
    EXPECT_EQ(pt::OpenKernelHandles(), handles);
  }
  pt::UseScriptedWebView2();
  auto call = ConvertInvoice();
  pt::RunUntilIdle();
  EXPECT_EQ(call->outcome.value, JSValue(kScriptedPdfBase64)) << Message(call->outcome);
}

// The HTML file is made new in the working folder: whatever was left in its place is never
// written through (a link, another name of a file), and a named pipe there fails the conversion
// at once instead of blocking the UI thread. A local folder that others could change is not
// used at all.
TEST_F(HtmlToPdfTest, TheHtmlFileIsMadeNewAndNeverWrittenThroughALinkOrAPipe) {
  pt::UseScriptedWebView2();
  StartWithMainWindow();
  const fs::path html = Work() / "factura.html", victim = appData_.Root() / "propio.txt";
  const std::string kWriteFailed = "No se pudo armar el PDF: no se pudo escribir el HTML temporal";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string message;  // empty: the conversion prints
  } cases[] = {
      {"a link to a file of the user's", [&] { fs::create_symlink(victim, html); }, kWriteFailed},
      {"a link that names nothing yet", [&] { fs::create_symlink(appData_.Root() / "nuevo.txt", html); }, kWriteFailed},
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(html.c_str(), 0600), 0); }, kWriteFailed},
      {"another name of a file of the user's", [&] { fs::create_hard_link(victim, html); }, ""},
      {"an invoice left from before", [&] { pt::WriteFileBytes(html, {'v', 'i', 'e', 'j', 'a'}); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::WriteFileBytes(victim, {'m', 'i', 'o'});
    fs::create_directories(Work());
    c.plant();
    std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> call;
    {
      pt::WaitBound bound(c.name);
      call = ConvertInvoice();
      pt::RunUntilIdle();
    }
    if (c.message.empty())
      ExpectPdf(call->outcome);
    else
      EXPECT_EQ(Message(call->outcome), c.message);
    EXPECT_EQ(pt::ReadFileBytes(victim), (std::vector<uint8_t>{'m', 'i', 'o'}));
    EXPECT_FALSE(fs::exists(appData_.Root() / "nuevo.txt"));
    fs::remove(html);
    fs::remove(victim);
  }

  fs::permissions(appData_.LocalFolder(), static_cast<fs::perms>(0777));
  auto call = ConvertInvoice();
  pt::RunUntilIdle();
  EXPECT_EQ(Message(call->outcome), "No se pudo armar el PDF: Access is denied.");
  EXPECT_FALSE(fs::exists(html));
  EXPECT_EQ(webView2_.Seen().navigations.size(), 2u);  // the two conversions that printed
}

// The browser's process group, or its renderers alone, killed while the page loads or while it
// prints: the conversion fails as soon as the browser's pipe closes or the page's renderer
// crashes, not when a time limit runs out (the clock stands still here), and the next
// conversion prints, in a new browser when the old one died.
class HtmlToPdfBrowserLossTest : public HtmlToPdfTest {
 protected:
  enum class Stage { Loading, Printing };
  enum class Death { BrowserGroup, Renderers };

  void KillDuringConversions(Stage stage) {
    pt::ManualClock clock;
    ASSERT_NO_FATAL_FAILURE(StartWithChromium());
    struct Case {
      const char* name;
      Stage stage;
      Death death;
      const char* message;
    };
    const Case cases[] = {
        {"browser's group killed while the page loads", Stage::Loading, Death::BrowserGroup, kNotLoaded},
        {"renderers killed while the page loads", Stage::Loading, Death::Renderers, kNotLoaded},
        {"browser's group killed while it prints", Stage::Printing, Death::BrowserGroup,
         "No se pudo armar el PDF: The browser process has exited."},
        {"renderers killed while it prints", Stage::Printing, Death::Renderers,
         "No se pudo armar el PDF: The page's renderer process has exited."},
    };
    auto killBrowser = [](Death death) {
      std::vector<int> killed;
      if (death == Death::BrowserGroup) {
        for (int browser : pt::BrowserProcessIds())
          if (kill(-browser, SIGKILL) == 0) killed.push_back(browser);
      } else {
        for (int renderer : pt::BrowserRendererIds())
          if (kill(renderer, SIGKILL) == 0) killed.push_back(renderer);
      }
      return killed;
    };
    for (const auto& c : cases) {
      if (c.stage != stage) continue;
      SCOPED_TRACE(c.name);
      std::vector<int> browsersBefore = pt::BrowserProcessIds(), killed;
      std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> call;
      if (c.stage == Stage::Loading) {
        // The page waits for an image its server never sends; the server has the request once
        // the navigation has been answered and the page is loading.
        pt::SilentHttpServer images;
        std::thread killer([&] {
          if (images.AwaitRequest()) killed = killBrowser(c.death);
        });
        call = Convert({JSValue("<h1>Factura</h1><img src=\"" + images.Url("/logo.png") + "\">"), JSValue(3.15),
                        JSValue(8.0)});
        bool settled = AwaitSettled(call);
        killer.join();
        ASSERT_TRUE(settled);
      } else {
        // The browser's answer to the print is held back on the stopped clock: the page prints.
        pt::BrowserAnswersDelayed slowPrint("Page.printToPDF", std::chrono::minutes(1));
        size_t printsBefore = webView2_.Seen().prints.size();
        call = ConvertInvoice();
        ASSERT_TRUE(AwaitPrints(printsBefore + 1));
        ASSERT_FALSE(call->done) << Message(call->outcome);
        killed = killBrowser(c.death);
        ASSERT_TRUE(AwaitSettled(call));
      }
      EXPECT_FALSE(killed.empty());
      EXPECT_EQ(Message(call->outcome), c.message);
      EXPECT_FALSE(WorkingFilesLeft());

      auto next = ConvertInvoice();
      ASSERT_TRUE(AwaitSettled(next));
      ExpectPdf(next->outcome);
      auto browsersAfter = pt::BrowserProcessIds();
      ASSERT_EQ(browsersAfter.size(), 1u);
      if (c.death == Death::BrowserGroup) {
        EXPECT_NE(browsersAfter, browsersBefore);
      } else {
        EXPECT_EQ(browsersAfter, browsersBefore);  // the browser itself lived on
      }
    }
    EndBrowsers();
  }
};

TEST_F(HtmlToPdfBrowserLossTest, WhileThePageLoadsTheConversionFailsAtOnceAndTheNextOnePrints) {
  KillDuringConversions(Stage::Loading);
}

TEST_F(HtmlToPdfBrowserLossTest, WhileThePagePrintsTheConversionFailsAtOnceAndTheNextOnePrints) {
  KillDuringConversions(Stage::Printing);
}

// A large invoice prints for as long as it needs (5 000 item lines take about 24 s): only the
// page's load has a 30 s bound. A print that never ends still fails in the end, and frees the
// next conversion; the browser, which still answers, is kept for it.
TEST_F(HtmlToPdfTest, APrintIsNotBoundByTheNavigationTimeLimit) {
  pt::ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(StartWithChromium());
  const size_t printsBefore = webView2_.Seen().prints.size();
  {
    pt::BrowserAnswersDelayed slowPrint("Page.printToPDF", std::chrono::seconds(90));
    auto call = ConvertInvoice();
    ASSERT_TRUE(AwaitPrints(printsBefore + 1));
    clock.Advance(std::chrono::seconds(89));
    EXPECT_FALSE(call->done) << Message(call->outcome);
    clock.Advance(std::chrono::seconds(1));
    ExpectPdf(call->outcome);
  }
  std::vector<int> browsers;
  {
    pt::BrowserAnswersDelayed stuckPrint("Page.printToPDF", std::chrono::hours(2));
    auto call = ConvertInvoice();
    ASSERT_TRUE(AwaitPrints(printsBefore + 2));
    browsers = pt::BrowserProcessIds();
    clock.Advance(std::chrono::minutes(9));
    EXPECT_FALSE(call->done) << Message(call->outcome);
    clock.Advance(std::chrono::minutes(1));
    EXPECT_EQ(Message(call->outcome), kTimedOut);
    EXPECT_FALSE(WorkingFilesLeft());
  }
  auto next = ConvertInvoice();
  pt::RunUntilIdle();
  ExpectPdf(next->outcome);
  ASSERT_EQ(browsers.size(), 1u);
  EXPECT_EQ(pt::BrowserProcessIds(), browsers);
  EndBrowsers();
}

// The browser's main process stops, as a wedged browser does: its pipe stays open and nothing
// is answered. The conversion that meets it between conversions fails with the time-out once
// its command's limit has passed on the clock (30 s); the browser, asked once more, answers
// nothing for 10 s and is ended then, though stopped (its group killed and reaped), with the
// contexts it kept made ahead; the conversion asked for meanwhile prints in a new browser. One
// stopped while it prints leaves the print's check for script unanswered (20 s in, 30 s limit),
// is asked once more and ended 10 s later, and the print fails then. One stopped browser costs
// one conversion.
TEST_F(HtmlToPdfTest, ABrowserThatStopsAnsweringCostsOneConversionAndIsReplaced) {
  pt::ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(StartWithChromium());
  struct Case {
    const char* name;
    bool whilePrinting;  // else between two conversions
    TimeSpan bound;
    const char* message;
  };
  const Case cases[] = {
      {"stopped between conversions", false, std::chrono::seconds(30), kTimedOut},
      {"stopped while it prints", true, std::chrono::seconds(60), "No se pudo armar el PDF: The browser process has exited."},
  };
  // First a print answered too late, by a browser that is well: asked once more, it answers, and
  // is kept; a stop after that is noticed all the same.
  {
    pt::BrowserAnswersDelayed latePrint("Page.printToPDF", std::chrono::hours(2));
    auto late = ConvertInvoice();
    ASSERT_TRUE(AwaitPrints(1));
    clock.Advance(std::chrono::minutes(10));
    EXPECT_EQ(Message(late->outcome), kTimedOut);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::RunUntilIdle();  // the contexts made ahead for the next conversion are ready
    std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> call;
    // The browser has answered the print; the stop comes before the answer reaches the page.
    std::optional<pt::BrowserAnswersDelayed> answeredPrint;
    if (c.whilePrinting) {
      answeredPrint.emplace("Page.printToPDF", std::chrono::hours(2));
      size_t printsBefore = webView2_.Seen().prints.size();
      call = ConvertInvoice();
      ASSERT_TRUE(AwaitPrints(printsBefore + 1));
    }
    pt::BrowsersStopped stopped;
    const std::vector<int> wedged = stopped.Ids();
    ASSERT_EQ(wedged.size(), 1u);
    if (!c.whilePrinting) {
      call = ConvertInvoice();
      pt::RunUntilIdle();
    }
    clock.Advance(c.bound - std::chrono::milliseconds(1));
    EXPECT_FALSE(call->done) << Message(call->outcome);
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(AwaitSettled(call));
    EXPECT_EQ(Message(call->outcome), c.message);
    EXPECT_FALSE(WorkingFilesLeft());
    answeredPrint.reset();

    auto next = ConvertInvoice();
    pt::RunUntilIdle();
    if (!c.whilePrinting) {
      clock.Advance(std::chrono::milliseconds(9'999));
      EXPECT_FALSE(next->done) << Message(next->outcome);
      EXPECT_EQ(pt::BrowserProcessIds(), wedged);
      clock.Advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(AwaitSettled(next));
    ExpectPdf(next->outcome);
    auto browsers = pt::BrowserProcessIds();
    ASSERT_EQ(browsers.size(), 1u);
    EXPECT_NE(browsers, wedged);
    errno = 0;
    EXPECT_EQ(waitpid(wedged[0], nullptr, WNOHANG), -1);  // reaped: no child of ours by that id
    EXPECT_EQ(errno, ECHILD);
    // No profile named: only what is left of the stopped browser's group counts.
    EXPECT_TRUE(ProfileEndsUsed(fs::path(), wedged))
        << ProcessesOnProfile(fs::path(), false, wedged).size() << " processes left";
  }
  EndBrowsers();
}

// Invoices whose script misbehaves, in the real browser. A dialog no one can see (the view is
// hidden) is dismissed at once, before the page has loaded or after; a page whose script never
// ends after load fails after 10 s on the clock; script that holds the print is ended after 20 s
// and the invoice prints, and a page that holds it again fails then. Each costs one conversion: the
// next one prints at once, in the same browser.
class HtmlToPdfHangingPageTest : public HtmlToPdfTest {
 protected:
  enum class Hang { Dialog, Loop };
  void ConvertHangingPages(Hang hang);
};

TEST_F(HtmlToPdfHangingPageTest, ADialogNoOneCanSeeIsDismissed) { ConvertHangingPages(Hang::Dialog); }

TEST_F(HtmlToPdfHangingPageTest, ScriptThatNeverEndsCostsAtMostOneConversion) { ConvertHangingPages(Hang::Loop); }

void HtmlToPdfHangingPageTest::ConvertHangingPages(Hang hang) {
  pt::ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(StartWithChromium());
  struct Case {
    const char* name;
    std::string html;
    TimeSpan settlesAfter;          // on the clock, once the page is being printed
    const char* message;            // nullptr: it prints
    const char* text;               // what the PDF shows
  };
  const std::string loop = "for(;;){}";
  const Case cases[] = {
      {"alert before load", "<h1>Factura</h1><script>alert('hola')</script>", {}, nullptr, "Factura"},
      {"alert after load", "<h1>Factura</h1><script>onload=()=>setTimeout(()=>alert('hola'),0)</script>", {}, nullptr,
       "Factura"},
      {"confirm and prompt after load",
       "<p id=r>esperando</p><script>onload=()=>setTimeout(()=>{r.textContent='confirm '+confirm('?')+' prompt '+"
       "prompt('?','x')},0)</script>",
       {}, nullptr, "confirm false prompt null"},
      {"alert in beforeprint", "<h1>Factura</h1><script>addEventListener('beforeprint',()=>alert('hola'))</script>", {},
       nullptr, "Factura"},
      {"loop after load", "<h1>Factura</h1><script>onload=()=>setTimeout(()=>{" + loop + "},0)</script>",
       std::chrono::seconds(10), kTimedOut, nullptr},
      {"loop in beforeprint", "<h1>Factura</h1><script>addEventListener('beforeprint',()=>{" + loop + "})</script>",
       std::chrono::seconds(20), nullptr, "Factura"},
      {"loop in print media",
       "<h1>Factura</h1><script>matchMedia('print').addEventListener('change',e=>{if(e.matches){" + loop +
           "}})</script>",
       std::chrono::seconds(20), nullptr, "Factura"},
      {"loops again in beforeprint",
       "<h1>Factura</h1><script>for(let i=0;i<3;i++)addEventListener('beforeprint',()=>{" + loop + "})</script>",
       std::chrono::seconds(40), kTimedOut, nullptr},
  };
  std::vector<int> browsers;
  for (const auto& c : cases) {
    if ((c.settlesAfter > TimeSpan{}) != (hang == Hang::Loop)) continue;
    SCOPED_TRACE(c.name);
    size_t printsBefore = webView2_.Seen().prints.size();
    auto call = Convert({JSValue(c.html), JSValue(3.0), JSValue(4.0)});
    ASSERT_TRUE(AwaitPrints(printsBefore + 1));
    if (c.settlesAfter > TimeSpan{}) {
      clock.Advance(c.settlesAfter - std::chrono::milliseconds(1));
      EXPECT_FALSE(call->done) << Message(call->outcome);
      clock.Advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(AwaitSettled(call));
    if (c.message) {
      EXPECT_EQ(Message(call->outcome), c.message);
    } else {
      ExpectPdf(call->outcome);
      if (auto base64 = call->outcome.value.TryGetString()) {
        fs::path copy = temp_.Path() / "check.pdf";
        std::ofstream(copy, std::ios::binary) << DecodeBase64(*base64);
        EXPECT_NE(PdfText(copy).find(c.text), std::string::npos) << PdfText(copy);
      }
    }
    EXPECT_FALSE(WorkingFilesLeft());

    auto next = ConvertInvoice();
    ASSERT_TRUE(AwaitSettled(next));
    ExpectPdf(next->outcome);
    if (browsers.empty()) browsers = pt::BrowserProcessIds();
    EXPECT_EQ(pt::BrowserProcessIds(), browsers);
  }
  ASSERT_EQ(browsers.size(), 1u);
  EndBrowsers();
}

// Invoices whose page navigates itself before it has loaded, in the real browser: script that
// sets or replaces its location (while the page loads, or from its load handler to a page that
// commits at once), a form it sends, a reload, a chain of pages that move on. The completion
// that comes is the one of the navigation the page ends on, so the conversion goes on at once
// (the clock stands still: a wait for the first navigation's load would never end) and prints
// the page it ended on; a page that ends on the browser's error page fails as a navigation that
// failed. A change of the address alone, a window the page opens, a frame inside it and a
// refresh after load leave the invoice itself to be printed. Each costs one conversion, in one
// browser.
TEST_F(HtmlToPdfTest, AnInvoiceThatNavigatesItselfConvertsThePageItEndsOn) {
  pt::ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(StartWithChromium());
  fs::create_directories(Work());
  std::ofstream(Work() / "segunda.html") << "<h1>Segunda hoja</h1>";
  std::ofstream(Work() / "puente.html") << "<script>location.href='segunda.html'</script>";
  struct Case {
    const char* name;
    std::string html;
    const char* message;  // nullptr: it prints
    std::vector<std::string> texts;  // what the PDF shows, one of them; none: nothing (a blank page)
  };
  const Case cases[] = {
      {"inline to about:blank", "<h1>Factura</h1><script>location.href=\"about:blank\"</script>", nullptr, {}},
      {"once loaded to about:blank", "<h1>Factura</h1><script>onload=()=>{location.href=\"about:blank\"}</script>",
       nullptr, {}},
      {"inline to another file", "<h1>Factura</h1><script>location.href='segunda.html'</script>", nullptr,
       {"Segunda hoja"}},
      {"replaced", "<h1>Factura</h1><script>location.replace('segunda.html')</script>", nullptr, {"Segunda hoja"}},
      {"a form sent", "<form id=f action='segunda.html'></form><script>f.submit()</script>", nullptr, {"Segunda hoja"}},
      {"opened in its own place", "<h1>Factura</h1><script>open('segunda.html','_self')</script>", nullptr,
       {"Segunda hoja"}},
      {"a page that moves on again", "<script>location.href='puente.html'</script>", nullptr, {"Segunda hoja"}},
      {"reloaded once",
       "<p id=r>primera</p><script>if(sessionStorage.n)r.textContent='recargada';else{sessionStorage.n=1;"
       "location.reload()}</script>",
       nullptr, {"recargada"}},
      {"to a file that is not there", "<h1>Factura</h1><script>location.href='falta.html'</script>", kNotLoaded, {}},
      {"address changed only", "<h1>Factura</h1><script>history.pushState({},'','#total');location.hash='iva'</script>",
       nullptr, {"Factura"}},
      {"another window opened", "<h1>Factura</h1><script>open('segunda.html')</script>", nullptr, {"Factura"}},
      {"a frame inside that fails", "<h1>Factura</h1><iframe src='falta.html'></iframe>", nullptr, {"Factura"}},
      // A refresh starts only once the invoice has loaded, and that load is reported: the print
      // and the refresh go on together, and either page may be in view when the print runs.
      {"refreshed after load", "<meta http-equiv=\"refresh\" content=\"0;url=segunda.html\"><h1>Factura</h1>",
       nullptr, {"Factura", "Segunda hoja"}},
  };
  std::vector<int> browsers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Convert({JSValue(c.html), JSValue(3.0), JSValue(4.0)});
    ASSERT_TRUE(AwaitSettled(call)) << "the conversion waits for a load that never comes";
    if (c.message) {
      EXPECT_EQ(Message(call->outcome), c.message);
    } else {
      ExpectPdf(call->outcome);
      if (auto base64 = call->outcome.value.TryGetString()) {
        fs::path copy = temp_.Path() / "check.pdf";
        std::ofstream(copy, std::ios::binary) << DecodeBase64(*base64);
        std::string text = PdfText(copy);
        auto shows = [&](const std::string& shown) { return text.find(shown) != std::string::npos; };
        if (c.texts.empty()) {
          EXPECT_EQ(text.find_first_not_of(" \n\f"), std::string::npos) << text;
        } else {
          EXPECT_TRUE(std::any_of(c.texts.begin(), c.texts.end(), shows)) << text;
        }
      }
    }
    EXPECT_FALSE(WorkingFilesLeft());
    if (browsers.empty()) browsers = pt::BrowserProcessIds();
    EXPECT_EQ(pt::BrowserProcessIds(), browsers);
  }
  ASSERT_EQ(browsers.size(), 1u);
  EndBrowsers();
}

// Invoices whose load stops before their load event, in the real browser: script that stops the
// page while it is parsed, or sends it to an address the browser does not show in its place (a
// local file it downloads, mailto:, tel:). No load event comes, yet the page stands on the
// invoice and has stopped loading: the conversion goes on at once (the clock stands still) and
// prints the invoice. A page stopped that then moves on to a page it shows prints that page; one
// stopped that then downloads, or changes only its address, prints the invoice.
TEST_F(HtmlToPdfTest, AnInvoiceWhoseLoadStopsWithoutALoadEventConvertsThePageItStandsOn) {
  pt::ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(StartWithChromium());
  fs::create_directories(Work());
  std::ofstream(Work() / "segunda.html") << "<h1>Segunda hoja</h1>";
  std::ofstream(Work() / "datos.bin", std::ios::binary) << std::string("\0\1\2\3", 4);
  std::ofstream(Work() / "datos.zip", std::ios::binary) << std::string("PK\3\4\0\0", 6);
  struct Case {
    const char* name;
    std::string script;  // after the invoice's heading
    const char* shown;   // what the PDF shows
  };
  const Case cases[] = {
      {"stopped", "window.stop()", "Factura"},
      {"to a file it downloads", "location.href='datos.bin'", "Factura"},
      {"to an archive it downloads", "location.href='datos.zip'", "Factura"},
      {"to mailto:", "location.href='mailto:caja@example.com'", "Factura"},
      {"to tel:", "location.href='tel:+5491100000000'", "Factura"},
      {"stopped, then to another file", "window.stop();location.href='segunda.html'", "Segunda hoja"},
      {"stopped, then to a file it downloads", "window.stop();location.href='datos.bin'", "Factura"},
      {"stopped, then its address changed", "window.stop();history.pushState({},'','#total');location.hash='iva'",
       "Factura"},
  };
  std::vector<int> browsers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Convert({JSValue("<h1>Factura</h1><script>" + c.script + "</script><p>fin</p>"), JSValue(3.0),
                         JSValue(4.0)});
    ASSERT_TRUE(AwaitSettled(call)) << "the conversion waits for a load that never comes";
    ExpectPdf(call->outcome);
    if (auto base64 = call->outcome.value.TryGetString()) {
      fs::path copy = temp_.Path() / "check.pdf";
      std::ofstream(copy, std::ios::binary) << DecodeBase64(*base64);
      std::string text = PdfText(copy);
      EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
    EXPECT_FALSE(WorkingFilesLeft());
    if (browsers.empty()) browsers = pt::BrowserProcessIds();
    EXPECT_EQ(pt::BrowserProcessIds(), browsers);
  }
  ASSERT_EQ(browsers.size(), 1u);
  EndBrowsers();
}

// The browser prints a page at the size asked only within a range: smaller pages come out
// larger than asked (and at 1e-9 in the browser exits), larger ones are cut to 25 165 824 pt. A
// size outside it fails as a print that answers false, and the browser is kept; the sizes at
// its ends print at the size asked.
TEST_F(HtmlToPdfTest, APageSizeTheBrowserCannotPrintFailsAndKeepsTheBrowser) {
  pt::ManualClock clock;
  ASSERT_NO_FATAL_FAILURE(StartWithChromium());
  struct Case {
    const char* name;
    double width, height;
    bool prints;
  };
  const Case cases[] = {
      {"width 1e-9", 1e-9, 4.0, false},
      {"height 5e-324", 3.0, 5e-324, false},
      {"width 0.01", 0.01, 4.0, false},
      {"width 0.24", 0.24, 4.0, false},
      {"width 0.25", 0.25, 4.0, true},
      {"height 200 000", 3.0, 200'000, true},
      {"height 200 001", 3.0, 200'001, false},
      {"width 1e6", 1e6, 4.0, false},
      {"height 1e308", 3.0, 1e308, false},
      {"height infinite", 3.0, std::numeric_limits<double>::infinity(), false},
  };
  std::vector<int> browsers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Convert({JSValue("<h1>Factura</h1>"), JSValue(c.width), JSValue(c.height)});
    ASSERT_TRUE(AwaitSettled(call));
    if (c.prints) {
      ExpectPdf(call->outcome);
      auto [width, height] = MediaBox(DecodeBase64(call->outcome.value.AsString()));
      EXPECT_NEAR(width, c.width * pt::kPdfPointsPerInch, 1.0);
      EXPECT_NEAR(height, c.height * pt::kPdfPointsPerInch, 1.0);
    } else {
      EXPECT_EQ(Message(call->outcome), "WebView2 no pudo escribir el PDF.");
    }
    EXPECT_FALSE(WorkingFilesLeft());
    if (browsers.empty()) browsers = pt::BrowserProcessIds();
    EXPECT_EQ(pt::BrowserProcessIds(), browsers);
  }
  auto next = ConvertInvoice();
  ASSERT_TRUE(AwaitSettled(next));
  ExpectPdf(next->outcome);
  ASSERT_EQ(browsers.size(), 1u);
  EXPECT_EQ(pt::BrowserProcessIds(), browsers);
  EndBrowsers();
}

// The whole path, as JavaScript uses it: the host program with its headless JavaScript side,
// Debian's Chromium as the runtime, a local folder whose path a file URL must escape.
TEST(HtmlToPdfBridge, ConvertsARealInvoiceThroughChromium) {
  if (access(pt::kDebianChromium, X_OK) != 0) GTEST_FAIL() << "chromium is not installed (scripts/install-deps.sh)";
  EscapingTempFolder data;
  unsetenv("XDG_DATA_HOME");
  const std::string invoice =
      "<!doctype html><html><head><style>"
      "body{margin:0;font-family:sans-serif;background:#fff3c4}"
      "td{padding:2px 6px}</style></head><body>"
      "<h2>Factura B N 00001234</h2>"
      "<table><tr><td>2 Caf\xC3\xA9 con leche</td><td>$ 3.000,00</td></tr>"
      "<tr><td>1 Medialuna</td><td>$ 900,00</td></tr></table>"
      "<p><b>Total $ 3.900,00</b></p></body></html>";
  pt::ChildProcess quorvel("Quorvel", {}, {"XDG_DATA_HOME=" + data.Path().string()});
  JSValueObject call{{"id", JSValue(1)},
                     {"module", JSValue("HtmlToPdf")},
                     {"method", JSValue("convert")},
                     {"args", JSValue(JSValueArray{JSValue(invoice), JSValue(3.15), JSValue(8.0)})}};
  quorvel.WriteLine(ToJson(JSValue(call)));
  auto first = quorvel.ReadLineContaining(R"("id":1)", std::chrono::seconds(60));
  ASSERT_TRUE(first.has_value());
  auto answer = ParseJson(*first);
  ASSERT_TRUE(answer["resolve"].TryGetString()) << *first;
  quorvel.WriteLine(R"({"id":2,"module":"HtmlToPdf","method":"convert","args":["",3.15,8]})");
  EXPECT_EQ(quorvel.ReadLineContaining(R"("id":2)"),
            R"({"id":2,"reject":{"code":"EUNSPECIFIED","message":"No hay HTML para convertir en PDF.","userInfo":null}})");
  quorvel.CloseInput();
  EXPECT_EQ(quorvel.Wait(), 0);

  std::string pdf = DecodeBase64(*answer["resolve"].TryGetString());
  ASSERT_EQ(pdf.substr(0, 5), "%PDF-");
  // Chromium snaps page sizes to about 1/300 inch (3.15 in gives 227.04 pt, not 226.8).
  auto [width, height] = MediaBox(pdf);
  EXPECT_NEAR(width, 3.15 * pt::kPdfPointsPerInch, 1.0);
  EXPECT_NEAR(height, 8.0 * pt::kPdfPointsPerInch, 1.0);
  fs::path copy = data.Path() / "check.pdf";
  std::ofstream(copy, std::ios::binary) << pdf;
  std::string text = PdfText(copy);
  EXPECT_NE(text.find("Factura B N 00001234"), std::string::npos) << text;
  EXPECT_NE(text.find("Caf\xC3\xA9 con leche"), std::string::npos) << text;
  EXPECT_NE(text.find("Total $ 3.900,00"), std::string::npos) << text;

  fs::path work = data.Path() / "Quorvel" / "LocalState" / "HtmlToPdf";
  EXPECT_TRUE(fs::is_directory(work / "WebView2"));
  EXPECT_FALSE(fs::exists(work / "factura.html"));
  EXPECT_FALSE(fs::exists(work / "factura.pdf"));
}

// The host program converts twice: both conversions run in one browser process, which stays
// between them, and neither page sees what the other stored; the browser ends with the program,
// whether its input ends or it is killed.
TEST(HtmlToPdfBridge, ConversionsShareOneBrowserButNotItsStorageAndItEndsWithTheProgram) {
  if (access(pt::kDebianChromium, X_OK) != 0) GTEST_FAIL() << "chromium is not installed (scripts/install-deps.sh)";
  EscapingTempFolder data;
  unsetenv("XDG_DATA_HOME");
  const fs::path profile = data.Path() / "Quorvel" / "LocalState" / "HtmlToPdf" / "WebView2";
  const std::string page =
      "<!doctype html><html><body><p id=\"seen\"></p><script>"
      "document.getElementById('seen').textContent = 'visto: ' + (localStorage.getItem('mesa') || 'nada');"
      "localStorage.setItem('mesa', 'mesa 7');"
      "</script></body></html>";
  enum class End { InputEnds, Killed };
  for (End end : {End::InputEnds, End::Killed}) {
    SCOPED_TRACE(end == End::InputEnds ? "input ends" : "killed");
    pt::ChildProcess quorvel("Quorvel", {}, {"XDG_DATA_HOME=" + data.Path().string()});
    std::vector<std::vector<int>> browsers;
    for (int id = 1; id <= 2; ++id) {
      SCOPED_TRACE(id);
      JSValueObject call{{"id", JSValue(id)},
                         {"module", JSValue("HtmlToPdf")},
                         {"method", JSValue("convert")},
                         {"args", JSValue(JSValueArray{JSValue(page), JSValue(3.0), JSValue(2.0)})}};
      quorvel.WriteLine(ToJson(JSValue(call)));
      auto line = quorvel.ReadLineContaining("\"id\":" + std::to_string(id), std::chrono::seconds(60));
      ASSERT_TRUE(line.has_value());
      auto answer = ParseJson(*line);
      ASSERT_TRUE(answer["resolve"].TryGetString()) << *line;
      fs::path copy = data.Path() / "check.pdf";
      std::ofstream(copy, std::ios::binary) << DecodeBase64(*answer["resolve"].TryGetString());
      std::string text = PdfText(copy);
      EXPECT_NE(text.find("visto: nada"), std::string::npos) << text;
      browsers.push_back(ProcessesOnProfile(profile, true));
    }
    ASSERT_EQ(browsers[0].size(), 1u);
    EXPECT_EQ(browsers[1], browsers[0]);
    if (end == End::InputEnds) {
      quorvel.CloseInput();
      EXPECT_EQ(quorvel.Wait(), 0);
    } else {
      kill(quorvel.Pid(), SIGKILL);
      quorvel.Wait();
    }
    // The browser's process id is its process group's.
    EXPECT_TRUE(ProfileEndsUsed(profile, browsers[0]))
        << ProcessesOnProfile(profile, false, browsers[0]).size() << " processes left";
  }
}
