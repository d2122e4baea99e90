#include "platform/webview2.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/dispatch.h"
#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/http.h"
#include "platform/testing/pdf.h"
#include "platform/testing/storage.h"
#include "platform/testing/webview2.h"
#include "platform/text.h"

using namespace plat;
namespace pt = plat::testing;
using pt::MediaBox;
using pt::PdfText;
namespace fs = std::filesystem;

namespace {

// A folder of its own under /tmp whose name needs escaping in a file URL.
class TempFolder {
 public:
  TempFolder() {
    std::string name = (fs::temp_directory_path() / "quorvel webview #1 %41-XXXXXX").string();
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }
  // The same place as the system's code names it.
  std::wstring Windows(const fs::path& inside) const {
    std::wstring path = L"Z:" + to_hstring((path_ / inside).string());
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
  }
  // Its file URL on drive Z:, with blanks, "#" and "%" escaped as a browser needs them.
  std::wstring FileUrl(const fs::path& inside) const {
    std::wstring url = L"file:///Z:";
    for (wchar_t c : to_hstring((path_ / inside).string())) {
      if (c == L' ') url += L"%20";
      else if (c == L'#') url += L"%23";
      else if (c == L'%') url += L"%25";
      else url += c;
    }
    return url;
  }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a coroutine on this thread (the UI thread of its WebView2 objects) until it and everything
// it started have finished.
void RunOnThisThread(const std::function<IAsyncAction()>& body) {
  auto action = body();
  pt::RunUntilIdle();
  ASSERT_EQ(action.Status(), AsyncStatus::Completed);
  action.GetResults();
}

// Waits for the view's next NavigationCompleted; the handler stays subscribed only until then.
IAsyncOperation<bool> NavigateAndWait(const CoreWebView2& view, const std::wstring& uri) {
  AsyncCompletion<bool> done;
  auto token = view.NavigationCompleted(
      [done](const CoreWebView2&, const CoreWebView2NavigationCompletedEventArgs& args) { done.Complete(args.IsSuccess()); });
  view.Navigate(uri);
  bool success = co_await done.Async();
  view.NavigationCompleted(token);
  co_return success;
}

HWND SomeWindow() { return pt::AddWindow(pt::AddProcess(L"Z:\\opt\\q\\Quorvel.exe")); }

uint64_t Handle(HWND window) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)); }

void ExpectFails(const std::function<void()>& call, HRESULT code) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), code);
  }
}

}  // namespace

// A real browser: a missing file is no success though its error page loads; the invoice then
// loads from a folder whose name needs escaping, and prints at the page size asked for with the
// text in it; a print to a folder that does not exist answers false. A second environment on
// the same profile, asked for as soon as the first is released, works too, in the same browser;
// once the runtime lets it go, the browser ends.
TEST(WebView2Chromium, LoadsAndPrintsARealPageAtTheRequestedSize) {
  if (access(pt::kDebianHeadlessShell, X_OK) != 0) GTEST_FAIL() << "chromium-headless-shell is not installed (scripts/install-deps.sh)";
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  pt::UseChromiumWebView2();
  pt::WebView2Recorder recorder;
  TempFolder folder;
  {
    std::ofstream html(folder.Path() / "factura.html", std::ios::binary);
    html << "\xEF\xBB\xBF<!doctype html><html><body style=\"margin:0;background:#ffd\">"
            "<h1>Factura 0042</h1><p>Caf\xC3\xA9 con leche 2,50 \xE2\x82\xAC</p></body></html>";
  }
  std::wstring pageUri = folder.FileUrl("factura.html");
  HWND parent = SomeWindow();
  bool missingLoaded = true, invoiceLoaded = false, printed = false, unwritable = true;

  bool reprinted = false;
  auto parentReference = CoreWebView2ControllerWindowReference::CreateFromWindowHandle(Handle(parent));
  auto invoiceSettings = [](const CoreWebView2Environment& environment, double width, double height) {
    auto settings = environment.CreatePrintSettings();
    settings.PageWidth(width);
    settings.PageHeight(height);
    settings.MarginTop(0.0);
    settings.MarginBottom(0.0);
    settings.MarginLeft(0.0);
    settings.MarginRight(0.0);
    settings.ShouldPrintBackgrounds(true);
    settings.ShouldPrintHeaderAndFooter(false);
    return settings;
  };

  IAsyncOperation<CoreWebView2Environment> second;
  RunOnThisThread([&]() -> IAsyncAction {
    {
      auto environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
      auto controller = co_await environment.CreateCoreWebView2ControllerAsync(parentReference);
      controller.IsVisible(false);
      auto view = controller.CoreWebView2();
      missingLoaded = co_await NavigateAndWait(view, folder.FileUrl("missing.html"));
      invoiceLoaded = co_await NavigateAndWait(view, pageUri);
      auto settings = invoiceSettings(environment, 3.15, 8.0);
      printed = co_await view.PrintToPdfAsync(folder.Windows("factura.pdf"), settings);
      unwritable = co_await view.PrintToPdfAsync(folder.Windows("no-such-folder/factura.pdf"), settings);
      controller.Close();
    }
    // At once a new environment on the same profile folder, while the first one's browser
    // context is still being disposed of.
    second = CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
  });
  RunOnThisThread([&]() -> IAsyncAction {
    auto environment = co_await second;
    auto controller = co_await environment.CreateCoreWebView2ControllerAsync(parentReference);
    auto view = controller.CoreWebView2();
    if (co_await NavigateAndWait(view, pageUri))
      reprinted = co_await view.PrintToPdfAsync(folder.Windows("small.pdf"), invoiceSettings(environment, 2.5, 4.0));
    controller.Close();
    second = {};
  });

  EXPECT_FALSE(missingLoaded);
  EXPECT_TRUE(invoiceLoaded);
  EXPECT_TRUE(printed);
  EXPECT_FALSE(unwritable);
  std::string pdf = ReadFile(folder.Path() / "factura.pdf");
  ASSERT_EQ(pdf.substr(0, 5), "%PDF-");
  // The browser snaps page sizes to about 1/300 inch: 3.15 in comes out as 227.04 pt, not 226.8.
  auto [width, height] = MediaBox(pdf);
  EXPECT_NEAR(width, 3.15 * pt::kPdfPointsPerInch, 1.0);
  EXPECT_NEAR(height, 8.0 * pt::kPdfPointsPerInch, 1.0);
  std::string text = PdfText(folder.Path() / "factura.pdf");
  EXPECT_NE(text.find("Factura 0042"), std::string::npos) << text;
  EXPECT_NE(text.find("Caf\xC3\xA9 con leche 2,50 \xE2\x82\xAC"), std::string::npos) << text;
  // 2.5 by 4 inches is one of the sizes that come out exact.
  EXPECT_TRUE(reprinted);
  auto [smallWidth, smallHeight] = MediaBox(ReadFile(folder.Path() / "small.pdf"));
  EXPECT_NEAR(smallWidth, 2.5 * pt::kPdfPointsPerInch, 0.01);
  EXPECT_NEAR(smallHeight, 4.0 * pt::kPdfPointsPerInch, 0.01);
  EXPECT_TRUE(fs::is_directory(folder.Path() / "WebView2"));
  EXPECT_EQ(pt::RunningBrowsers(), 1);
  pt::LetBrowsersEnd();
  pt::RunUntilIdle();
  EXPECT_EQ(pt::RunningBrowsers(), 0);
  auto seen = recorder.Seen();
  ASSERT_EQ(seen.controllers.size(), 2u);
  EXPECT_EQ(seen.controllers[0].parent, parent);
  EXPECT_FALSE(seen.controllers[0].visible);
  EXPECT_TRUE(seen.controllers[0].closed);
  EXPECT_EQ(seen.controllers[0].handlersLeftAtClose, 0);
}

// A page that shows what the last page of its origin left in the browser's local storage, and
// leaves something of its own.
const char* const kStoragePage =
    "<!doctype html><html><body><p id=\"seen\"></p><script>"
    "document.getElementById('seen').textContent = 'visto: ' + (localStorage.getItem('mesa') || 'nada');"
    "localStorage.setItem('mesa', 'mesa 7');"
    "</script></body></html>";

// Loads the page in a new view of the environment and prints it to that file; false when the
// page did not load or the print failed.
IAsyncOperation<bool> PrintPageIn(const CoreWebView2Environment& environment, HWND parent, std::wstring uri,
                                  std::wstring pdf) {
  auto controller = co_await environment.CreateCoreWebView2ControllerAsync(
      CoreWebView2ControllerWindowReference::CreateFromWindowHandle(Handle(parent)));
  auto view = controller.CoreWebView2();
  bool printed = false;
  try {
    if (co_await NavigateAndWait(view, uri))
      printed = co_await view.PrintToPdfAsync(pdf, environment.CreatePrintSettings());
  } catch (const hresult_error&) {
  }
  controller.Close();
  co_return printed;
}

// Each environment gets a browser context of its own in the one browser kept for the profile:
// what a page stored is there for the next page of the same environment, and not for a page of
// the next environment, though both run in the same browser process.
TEST(WebView2Chromium, EnvironmentsShareOneBrowserButNothingItKeeps) {
  if (access(pt::kDebianHeadlessShell, X_OK) != 0) GTEST_FAIL() << "chromium-headless-shell is not installed (scripts/install-deps.sh)";
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  pt::UseChromiumWebView2();
  TempFolder folder;
  std::ofstream(folder.Path() / "mesa.html") << kStoragePage;
  HWND parent = SomeWindow();
  std::vector<std::vector<int>> browsers;
  std::vector<bool> printed;
  for (const char* pdf : {"first.pdf", "second.pdf"}) {
    RunOnThisThread([&]() -> IAsyncAction {
      auto environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
      printed.push_back(co_await PrintPageIn(environment, parent, folder.FileUrl("mesa.html"), folder.Windows(pdf)));
      if (std::string(pdf) == "first.pdf")
        printed.push_back(co_await PrintPageIn(environment, parent, folder.FileUrl("mesa.html"), folder.Windows("again.pdf")));
    });
    browsers.push_back(pt::BrowserProcessIds());
  }
  ASSERT_EQ(printed, (std::vector<bool>{true, true, true}));
  EXPECT_NE(PdfText(folder.Path() / "first.pdf").find("visto: nada"), std::string::npos);
  EXPECT_NE(PdfText(folder.Path() / "again.pdf").find("visto: mesa 7"), std::string::npos);
  EXPECT_NE(PdfText(folder.Path() / "second.pdf").find("visto: nada"), std::string::npos)
      << PdfText(folder.Path() / "second.pdf");
  ASSERT_EQ(browsers[0].size(), 1u);
  EXPECT_EQ(browsers[1], browsers[0]);
  pt::LetBrowsersEnd();
  pt::RunUntilIdle();
  EXPECT_EQ(pt::RunningBrowsers(), 0);
}

// The processes of that process group still running (a browser's helpers and renderers run in
// its group; those that have ended but not been reaped yet are not counted).
std::vector<int> ProcessesInGroup(int group) {
  std::vector<int> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = pt::ProcessFile(std::stoi(name), "stat");
    // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    int parent = 0, processGroup = 0;
    if (fields >> state >> parent >> processGroup && processGroup == group && state != 'Z')
      found.push_back(std::stoi(name));
  }
  return found;
}

// Waits, for at most 20 s, until nothing of that process group runs; false when something does.
bool GroupEnds(int group) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ProcessesInGroup(group).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Environments asked for back to back, as conversions that follow each other at once ask for
// them: two alive together, then four more, each asked for as soon as the one before it was
// released, all before the browser has had a moment to make contexts ahead. Each is a context
// of its own: none of their pages sees what another one's page stored. The contexts the browser
// keeps made ahead (their renderers run) end with it, and nothing of it is left.
TEST(WebView2Chromium, EnvironmentsAskedForBackToBackShareNothingAndEndWithTheBrowser) {
  if (access(pt::kDebianHeadlessShell, X_OK) != 0) GTEST_FAIL() << "chromium-headless-shell is not installed (scripts/install-deps.sh)";
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  pt::UseChromiumWebView2();
  TempFolder folder;
  std::ofstream(folder.Path() / "mesa.html") << kStoragePage;
  HWND parent = SomeWindow();
  const std::wstring page = folder.FileUrl("mesa.html");
  constexpr int kOneAfterAnother = 4;
  std::vector<std::string> pdfs;
  std::vector<bool> printed;
  RunOnThisThread([&]() -> IAsyncAction {
    {
      auto first = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
      auto second = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
      for (auto* environment : {&first, &second}) {
        pdfs.push_back(environment == &first ? "together-1.pdf" : "together-2.pdf");
        printed.push_back(co_await PrintPageIn(*environment, parent, page, folder.Windows(pdfs.back())));
      }
    }
    for (int n = 1; n <= kOneAfterAnother; ++n) {
      auto environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
      pdfs.push_back("after-" + std::to_string(n) + ".pdf");
      printed.push_back(co_await PrintPageIn(environment, parent, page, folder.Windows(pdfs.back())));
    }
  });
  ASSERT_EQ(printed, std::vector<bool>(pdfs.size(), true));
  for (const auto& pdf : pdfs) {
    SCOPED_TRACE(pdf);
    std::string text = PdfText(folder.Path() / pdf);
    EXPECT_NE(text.find("visto: nada"), std::string::npos) << text;
  }
  auto browsers = pt::BrowserProcessIds();
  ASSERT_EQ(browsers.size(), 1u);
  // The browser, its helpers and the renderers of the contexts made ahead.
  EXPECT_GT(ProcessesInGroup(browsers[0]).size(), 1u);
  pt::LetBrowsersEnd();
  pt::RunUntilIdle();
  EXPECT_EQ(pt::RunningBrowsers(), 0);
  EXPECT_TRUE(GroupEnds(browsers[0])) << ProcessesInGroup(browsers[0]).size() << " processes left";
}

// The browser is killed: the view that was using it fails its print, and the next environment
// starts a new browser, which prints.
TEST(WebView2Chromium, ABrowserThatDiedIsStartedAgainForTheNextEnvironment) {
  if (access(pt::kDebianHeadlessShell, X_OK) != 0) GTEST_FAIL() << "chromium-headless-shell is not installed (scripts/install-deps.sh)";
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  pt::UseChromiumWebView2();
  TempFolder folder;
  std::ofstream(folder.Path() / "mesa.html") << kStoragePage;
  HWND parent = SomeWindow();
  std::vector<int> killed;
  HRESULT orphanedPrint = S_OK;
  bool printedAfter = false;
  RunOnThisThread([&]() -> IAsyncAction {
    auto environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
    auto controller = co_await environment.CreateCoreWebView2ControllerAsync(
        CoreWebView2ControllerWindowReference::CreateFromWindowHandle(Handle(parent)));
    auto view = controller.CoreWebView2();
    co_await NavigateAndWait(view, folder.FileUrl("mesa.html"));
    killed = pt::BrowserProcessIds();
    if (killed.size() == 1) kill(killed[0], SIGKILL);
    try {
      co_await view.PrintToPdfAsync(folder.Windows("lost.pdf"), environment.CreatePrintSettings());
    } catch (const hresult_error& e) {
      orphanedPrint = e.code();
    }
    controller.Close();
    auto next = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
    printedAfter = co_await PrintPageIn(next, parent, folder.FileUrl("mesa.html"), folder.Windows("after.pdf"));
  });
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(orphanedPrint, E_ABORT);
  EXPECT_TRUE(printedAfter);
  auto running = pt::BrowserProcessIds();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0], killed[0]);
  EXPECT_NE(PdfText(folder.Path() / "after.pdf").find("visto:"), std::string::npos);
  pt::LetBrowsersEnd();
  pt::RunUntilIdle();
  EXPECT_EQ(pt::RunningBrowsers(), 0);
}

// The page's renderers are killed while it loads (it waits for an image that never comes): its
// load fails at once; it is not printed (the headless browser would end itself) until it has
// loaded again, in a new renderer; the browser lives on throughout.
TEST(WebView2Chromium, APageWhoseRendererDiedFailsItsLoadAndPrintsOnlyOnceLoadedAgain) {
  if (access(pt::kDebianHeadlessShell, X_OK) != 0) GTEST_FAIL() << "chromium-headless-shell is not installed (scripts/install-deps.sh)";
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  pt::UseChromiumWebView2();
  TempFolder folder;
  pt::SilentHttpServer images;
  std::ofstream(folder.Path() / "stalled.html") << "<h1>Factura</h1><img src=\"" << images.Url("/logo.png") << "\">";
  std::ofstream(folder.Path() / "mesa.html") << kStoragePage;
  HWND parent = SomeWindow();
  std::vector<int> browsersAtKill, killed;
  std::thread killer([&] {
    if (!images.AwaitRequest()) return;
    browsersAtKill = pt::BrowserProcessIds();
    for (int renderer : pt::BrowserRendererIds())
      if (kill(renderer, SIGKILL) == 0) killed.push_back(renderer);
  });
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{killer};
  bool loaded = true, reloaded = false, printed = false;
  HRESULT refused = S_OK;
  RunOnThisThread([&]() -> IAsyncAction {
    auto environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
    auto controller = co_await environment.CreateCoreWebView2ControllerAsync(
        CoreWebView2ControllerWindowReference::CreateFromWindowHandle(Handle(parent)));
    auto view = controller.CoreWebView2();
    loaded = co_await NavigateAndWait(view, folder.FileUrl("stalled.html"));
    try {
      co_await view.PrintToPdfAsync(folder.Windows("lost.pdf"), environment.CreatePrintSettings());
    } catch (const hresult_error& e) {
      refused = e.code();
    }
    reloaded = co_await NavigateAndWait(view, folder.FileUrl("mesa.html"));
    printed = co_await view.PrintToPdfAsync(folder.Windows("after.pdf"), environment.CreatePrintSettings());
    controller.Close();
  });
  killer.join();
  EXPECT_FALSE(killed.empty());
  EXPECT_FALSE(loaded);
  EXPECT_EQ(refused, E_ABORT);
  EXPECT_FALSE(fs::exists(folder.Path() / "lost.pdf"));
  EXPECT_TRUE(reloaded);
  EXPECT_TRUE(printed);
  EXPECT_NE(PdfText(folder.Path() / "after.pdf").find("visto:"), std::string::npos);
  ASSERT_EQ(browsersAtKill.size(), 1u);
  EXPECT_EQ(pt::BrowserProcessIds(), browsersAtKill);
  pt::LetBrowsersEnd();
  pt::RunUntilIdle();
  EXPECT_EQ(pt::RunningBrowsers(), 0);
}

// The descriptors this process has open (the one that lists them counted too, every time).
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The browser's process group is killed and nothing asks for the browser afterwards: it is
// reaped and its pipe closed all the same, not left a zombie until the next environment.
TEST(WebView2Chromium, ABrowserKilledWithNothingFollowingIsReapedAndItsPipeClosed) {
  if (access(pt::kDebianHeadlessShell, X_OK) != 0) GTEST_FAIL() << "chromium-headless-shell is not installed (scripts/install-deps.sh)";
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  pt::UseChromiumWebView2();
  TempFolder folder;
  const int descriptors = OpenDescriptors();
  RunOnThisThread([&]() -> IAsyncAction {
    co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
  });
  auto browsers = pt::BrowserProcessIds();
  ASSERT_EQ(browsers.size(), 1u);
  EXPECT_GT(OpenDescriptors(), descriptors);
  ASSERT_EQ(kill(-browsers[0], SIGKILL), 0);
  // When the pipe ends is the kernel's to decide; a zombie keeps its /proc entry until reaped.
  const fs::path process = "/proc/" + std::to_string(browsers[0]);
  EXPECT_TRUE(pt::AwaitNetwork([&] { return !fs::exists(process) && OpenDescriptors() == descriptors; },
                               std::chrono::seconds(20)))
      << (fs::exists(process) ? "not reaped" : "reaped") << ", " << OpenDescriptors() - descriptors
      << " descriptors left open";
  errno = 0;
  EXPECT_EQ(waitpid(browsers[0], nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(pt::RunningBrowsers(), 0);
}

TEST(WebView2Chromium, WithoutTheBrowserBinaryThereIsNoRuntime) {
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  pt::UseChromiumWebView2("/nonexistent/chromium");
  HRESULT code = S_OK;
  RunOnThisThread([&]() -> IAsyncAction {
    try {
      co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", L"Z:\\tmp\\WebView2", {});
    } catch (const hresult_error& e) {
      code = e.code();
    }
  });
  EXPECT_EQ(code, static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(pt::RunningBrowsers(), 0);
}

// The scripted runtime: the same objects, threads and files, with navigations and prints that
// end as the test says.
TEST(WebView2Scripted, NavigationsAndPrintsEndAsScripted) {
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  TempFolder folder;
  HWND parent = SomeWindow();
  using N = pt::WebView2Script::Navigation;
  using P = pt::WebView2Script::Print;
  struct Case {
    const char* name;
    N navigation;
    const char* page;
    P print;
    std::optional<bool> loaded;  // nullopt: NavigationCompleted never came
    HRESULT navigateError;
    std::optional<bool> printed;  // nullopt: the print failed
  };
  pt::WebView2Recorder recorder;
  const Case cases[] = {
      {"loads and writes", N::Load, "page.html", P::Write, true, S_OK, true},
      {"names no file", N::Load, "page.htm", P::Write, false, S_OK, true},
      {"fails to load", N::Fail, "page.html", P::Write, false, S_OK, true},
      {"never ends", N::NeverEnd, "page.html", P::AnswerFalse, std::nullopt, S_OK, false},
      {"navigate raises", N::Raise, "page.html", P::Raise, std::nullopt, E_FAIL, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::WebView2Script script;
    script.navigation = c.navigation;
    script.print = c.print;
    pt::UseScriptedWebView2(script);
    fs::remove(folder.Path() / "out.pdf");
    std::ofstream(folder.Path() / "page.html") << "<p>hola</p>";
    std::optional<bool> loaded, printed;
    HRESULT navigateError = S_OK;
    RunOnThisThread([&]() -> IAsyncAction {
      auto environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
      auto controller = co_await environment.CreateCoreWebView2ControllerAsync(
          CoreWebView2ControllerWindowReference::CreateFromWindowHandle(Handle(parent)));
      auto view = controller.CoreWebView2();
      view.NavigationCompleted([&](const CoreWebView2&, const CoreWebView2NavigationCompletedEventArgs& args) {
        loaded = args.IsSuccess();
      });
      try {
        view.Navigate(folder.FileUrl(c.page));
      } catch (const hresult_error& e) {
        navigateError = e.code();
      }
      try {
        printed = co_await view.PrintToPdfAsync(folder.Windows("out.pdf"), environment.CreatePrintSettings());
      } catch (const hresult_error&) {
      }
      controller.Close();
    });
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(navigateError, c.navigateError);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(ReadFile(folder.Path() / "out.pdf"), c.print == P::Write ? script.pdf : "");
    EXPECT_EQ(recorder.Seen().controllers.back().handlersLeftAtClose, 1);
  }
}

// The runtime writes the PDF only as a regular file of its own: a named pipe, a folder or a link
// in its place makes the print report false at once, without waiting for a reader or writing
// through the link.
TEST(WebView2Scripted, APrintIntoAPipeAFolderOrALinkReportsFalseAtOnce) {
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  TempFolder folder;
  HWND parent = SomeWindow();
  pt::UseScriptedWebView2();
  const fs::path pdf = folder.Path() / "factura.pdf", other = folder.Path() / "otro.pdf";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(pdf.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(pdf); }},
      {"a link to another file", [&] {
         std::ofstream(other) << "otro";
         fs::create_symlink(other, pdf);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pdf);
    fs::remove(other);
    c.plant();
    std::optional<bool> printed;
    pt::WaitBound bound(c.name);
    RunOnThisThread([&]() -> IAsyncAction {
      auto environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
      auto controller = co_await environment.CreateCoreWebView2ControllerAsync(
          CoreWebView2ControllerWindowReference::CreateFromWindowHandle(Handle(parent)));
      printed = co_await controller.CoreWebView2().PrintToPdfAsync(folder.Windows("factura.pdf"),
                                                                   environment.CreatePrintSettings());
      controller.Close();
    });
    EXPECT_EQ(printed, false);
    EXPECT_NE(fs::symlink_status(pdf).type(), fs::file_type::regular);
    if (fs::exists(other)) {
      EXPECT_EQ(ReadFile(other), "otro");
    }
  }
}

// A recorder keeps what is done while it lives, from its creation on; without one nothing is
// kept. A controller's record follows the controller after the recorder that saw it made
// went.
TEST(WebView2Scripted, ARecorderKeepsOnlyWhatIsDoneWhileItLives) {
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  pt::UseScriptedWebView2();
  TempFolder folder;
  std::ofstream(folder.Path() / "page.html") << "<p>hola</p>";
  HWND parent = SomeWindow();
  auto convert = [&](const char* pdf) {
    RunOnThisThread([&]() -> IAsyncAction {
      auto environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
      co_await PrintPageIn(environment, parent, folder.FileUrl("page.html"), folder.Windows(pdf));
    });
  };
  auto printed = [](const pt::WebView2Record& seen) {
    std::vector<std::string> names;
    for (const auto& print : seen.prints) names.push_back(to_string(print.path.substr(print.path.rfind(L'\\') + 1)));
    return names;
  };
  convert("unseen.pdf");
  auto first = std::make_unique<pt::WebView2Recorder>();
  convert("first.pdf");
  pt::WebView2Recorder second;
  convert("both.pdf");
  auto seenFirst = first->Seen();
  EXPECT_EQ(printed(seenFirst), (std::vector<std::string>{"first.pdf", "both.pdf"}));
  EXPECT_EQ(seenFirst.userDataFolders.size(), 2u);
  EXPECT_EQ(seenFirst.navigations.size(), 2u);
  ASSERT_EQ(seenFirst.controllers.size(), 2u);
  EXPECT_EQ(printed(second.Seen()), std::vector<std::string>{"both.pdf"});
  first.reset();

  CoreWebView2Controller open;
  RunOnThisThread([&]() -> IAsyncAction {
    auto environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", folder.Windows("WebView2"), {});
    open = co_await environment.CreateCoreWebView2ControllerAsync(
        CoreWebView2ControllerWindowReference::CreateFromWindowHandle(Handle(parent)));
  });
  {
    pt::WebView2Recorder third;
    convert("last.pdf");
    EXPECT_EQ(printed(third.Seen()), std::vector<std::string>{"last.pdf"});
    EXPECT_EQ(third.Seen().controllers.size(), 1u);
  }
  open.IsVisible(false);
  open.Close();
  auto seen = second.Seen();
  EXPECT_EQ(printed(seen), (std::vector<std::string>{"both.pdf", "last.pdf"}));
  ASSERT_EQ(seen.controllers.size(), 3u);
  EXPECT_TRUE(seen.controllers[0].closed);
  EXPECT_FALSE(seen.controllers[1].visible);
  EXPECT_TRUE(seen.controllers[1].closed);
  EXPECT_EQ(seen.controllers[1].parent, parent);
}

TEST(WebView2Scripted, ObjectsBelongToTheirUiThreadAndEndWithClose) {
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  pt::UseScriptedWebView2();
  pt::WebView2Recorder recorder;
  CoreWebView2Environment environment;
  CoreWebView2Controller controller;
  RunOnThisThread([&]() -> IAsyncAction {
    environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", L"Z:\\tmp\\WebView2", {});
    controller = co_await environment.CreateCoreWebView2ControllerAsync(
        CoreWebView2ControllerWindowReference::CreateFromWindowHandle(Handle(SomeWindow())));
  });
  ASSERT_TRUE(controller);
  auto view = controller.CoreWebView2();
  std::thread other([&] {
    ExpectFails([&] { view.Navigate(L"about:blank"); }, RPC_E_WRONG_THREAD);
    ExpectFails([&] { controller.IsVisible(false); }, RPC_E_WRONG_THREAD);
    ExpectFails([&] { environment.CreatePrintSettings(); }, RPC_E_WRONG_THREAD);
  });
  other.join();
  view.NavigationCompleted([](const CoreWebView2&, const CoreWebView2NavigationCompletedEventArgs&) {});
  controller.Close();
  controller.Close();
  constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8007139F);
  ExpectFails([&] { view.Navigate(L"about:blank"); }, kInvalidState);
  ExpectFails([&] { controller.CoreWebView2(); }, kInvalidState);
  EXPECT_EQ(recorder.Seen().controllers.back().handlersLeftAtClose, 1);

  // A thread with a dispatcher queue of its own (React Native's JavaScript thread has one) makes
  // an environment, but hosts no view in a window of another thread of this process.
  HWND uiWindow = pt::AddWindow(GetCurrentProcessId());
  HRESULT fromAnotherThread = S_OK;
  std::thread javaScript([&] {
    auto javaScriptQueue = DispatcherQueueController::CreateOnCurrentThread();
    RunOnThisThread([&]() -> IAsyncAction {
      auto elsewhere = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", L"Z:\\tmp\\WebView2", {});
      try {
        co_await elsewhere.CreateCoreWebView2ControllerAsync(
            CoreWebView2ControllerWindowReference::CreateFromWindowHandle(Handle(uiWindow)));
      } catch (const hresult_error& e) {
        fromAnotherThread = e.code();
      }
    });
    javaScriptQueue.ShutdownQueue();
  });
  javaScript.join();
  EXPECT_EQ(fromAnotherThread, RPC_E_WRONG_THREAD);

  HRESULT noWindow = S_OK;
  RunOnThisThread([&]() -> IAsyncAction {
    try {
      co_await environment.CreateCoreWebView2ControllerAsync(
          CoreWebView2ControllerWindowReference::CreateFromWindowHandle(0x4242));
    } catch (const hresult_error& e) {
      noWindow = e.code();
    }
  });
  EXPECT_EQ(noWindow, HRESULT_ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WebView2Scripted, PrintSettingsRefuseValuesOutOfRange) {
  auto queue = DispatcherQueueController::CreateOnCurrentThread();
  pt::UseScriptedWebView2();
  CoreWebView2Environment environment;
  RunOnThisThread([&]() -> IAsyncAction {
    environment = co_await CoreWebView2Environment::CreateWithOptionsAsync(L"", L"Z:\\tmp\\WebView2", {});
  });
  auto settings = environment.CreatePrintSettings();
  using Setter = void (CoreWebView2PrintSettings::*)(double) const;
  struct Case {
    const char* name;
    Setter set;
    double value;
    bool accepted;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"width 3.15", &CoreWebView2PrintSettings::PageWidth, 3.15, true},
      {"width 0", &CoreWebView2PrintSettings::PageWidth, 0.0, false},
      {"height -1", &CoreWebView2PrintSettings::PageHeight, -1.0, false},
      {"height NaN", &CoreWebView2PrintSettings::PageHeight, nan, false},
      {"margin 0", &CoreWebView2PrintSettings::MarginTop, 0.0, true},
      {"margin -0.1", &CoreWebView2PrintSettings::MarginLeft, -0.1, false},
      {"scale 0.1", &CoreWebView2PrintSettings::ScaleFactor, 0.1, true},
      {"scale 2", &CoreWebView2PrintSettings::ScaleFactor, 2.0, true},
      {"scale 2.01", &CoreWebView2PrintSettings::ScaleFactor, 2.01, false},
      {"scale 0.09", &CoreWebView2PrintSettings::ScaleFactor, 0.09, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW((settings.*c.set)(c.value));
    } else {
      ExpectFails([&] { (settings.*c.set)(c.value); }, E_INVALIDARG);
    }
  }
  EXPECT_EQ(settings.PageWidth(), 3.15);
  EXPECT_EQ(settings.ScaleFactor(), 2.0);
}
