#pragma once
// Test controls for WebView2. By default its runtime is Debian's headless Chromium (the headless
// shell, a browser without a user interface): pages really load and really print. A scripted runtime stands in for it where a test needs a navigation or a
// print to end a given way; everything else (threads, objects, events, files written) behaves
// the same.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/async.h"
#include "platform/error.h"
#include "platform/webview2.h"
#include "platform/win32.h"

namespace plat::testing {

// The runtime's browser. Debian's full browser (`kDebianChromium`) would do too, but it opens a
// window with its address bar's pages for every browser context, about 3 s of processor time
// per environment; the headless shell starts a context's page in about 0.1 s.
inline constexpr const char* kDebianHeadlessShell = "/usr/lib/chromium/chromium-headless-shell";
inline constexpr const char* kDebianChromium = "/usr/lib/chromium/chromium";

// The runtime is the Chromium binary at that path; a path where there is none means no runtime
// is installed.
void UseChromiumWebView2(std::string binary = kDebianHeadlessShell);

struct WebView2Script {
  bool runtimeInstalled = true;
  // How each navigation ends: its page loads (but, as in a browser, a file URL that names no
  // file only loads the error page and fails), it fails, it never ends, or Navigate itself
  // raises `error`.
  enum class Navigation { Load, Fail, NeverEnd, Raise };
  Navigation navigation = Navigation::Load;
  // How each print ends: the PDF below is written to the file, the print answers false, or it
  // fails with `error`.
  enum class Print { Write, AnswerFalse, Raise };
  Print print = Print::Write;
  std::string pdf = "%PDF-1.4\n%scripted\n%%EOF\n";
  hresult_error error{E_FAIL, L"Unspecified error"};
};
void UseScriptedWebView2(WebView2Script script = {});

// What the system's code did with WebView2, in order, as a recorder saw it.
struct WebView2Print {
  std::wstring path;
  CoreWebView2PrintOrientation orientation;
  double pageWidth, pageHeight;
  double marginTop, marginBottom, marginLeft, marginRight;
  double scaleFactor;
  bool printBackgrounds, printHeaderAndFooter;
};
struct WebView2Controller {
  HWND parent = nullptr;
  bool visible = true;
  bool closed = false;
  // NavigationCompleted handlers still subscribed when the controller closed (or was released).
  int handlersLeftAtClose = 0;
};
struct WebView2Record {
  std::vector<std::wstring> userDataFolders;  // one per environment asked for
  std::vector<WebView2Controller> controllers;  // those created while the recorder lived
  std::vector<std::wstring> navigations;  // the URIs as given to Navigate
  std::vector<WebView2Print> prints;
};
// While one lives, what the system's code does with WebView2 is recorded in it. Without one
// nothing is kept, so conversions cost the process nothing over the weeks it runs.
class WebView2Recorder {
 public:
  WebView2Recorder();
  ~WebView2Recorder();
  WebView2Recorder(const WebView2Recorder&) = delete;
  WebView2Recorder& operator=(const WebView2Recorder&) = delete;

  // What was done since this recorder was created.
  WebView2Record Seen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The Chromium runtime keeps one browser per user-data folder, started by the first environment
// and used by the later ones, each in a browser context of its own. These are the browsers
// started and not yet ended, and their process ids.
int RunningBrowsers();
std::vector<int> BrowserProcessIds();
// A plain HTTP server on loopback that reads requests and never answers them: a page with an
// image from it never finishes loading.
class SilentHttpServer {
 public:
  SilentHttpServer();
  ~SilentHttpServer();
  SilentHttpServer(const SilentHttpServer&) = delete;
  SilentHttpServer& operator=(const SilentHttpServer&) = delete;

  std::string Url(const std::string& path) const;
  // Waits, in real time, until a whole request has come in (the page that asked is loading),
  // for at most 60 s; false when none came. Connections stay open, unanswered, while it lives.
  bool AwaitRequest();

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> connections_;
};

// The renderers of those browsers (each page's renderer runs in its browser's process group).
std::vector<int> BrowserRendererIds();
// The text of /proc/<pid>/<name>; empty when the process has gone, also while it is being read
// (a process may end between the listing of /proc and the read).
std::string ProcessFile(int pid, const char* name);

// While alive, the main process of each browser running when it was made is stopped (SIGSTOP),
// as a wedged browser behaves: its pipe stays open, and it reads and answers nothing. The
// commands waiting on a stopped browser wait for their limit on the platform clock, not for
// work: running until idle does not wait for them. Those still running are continued (SIGCONT)
// as it ends.
class BrowsersStopped {
 public:
  BrowsersStopped();
  ~BrowsersStopped();
  BrowsersStopped(const BrowsersStopped&) = delete;
  BrowsersStopped& operator=(const BrowsersStopped&) = delete;

  // Their process ids.
  const std::vector<int>& Ids() const { return ids_; }

 private:
  std::vector<int> ids_;
};

// While alive, the browser's answers to `method` (a DevTools command: "Page.printToPDF") reach
// the runtime `delay` later on the platform clock, as if the browser took that long to answer.
// The command's time limit and the browser's end still apply while the answer waits.
class BrowserAnswersDelayed {
 public:
  BrowserAnswersDelayed(std::string method, TimeSpan delay);
  ~BrowserAnswersDelayed();
  BrowserAnswersDelayed(const BrowserAnswersDelayed&) = delete;
  BrowserAnswersDelayed& operator=(const BrowserAnswersDelayed&) = delete;

 private:
  std::string method_;
};

// The runtime keeps its browsers no longer: each ends once no environment uses it (run until
// idle to see it reaped). For a test whose browser's profile folder is about to go.
void LetBrowsersEnd();

}  // namespace plat::testing
