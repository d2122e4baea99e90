// WebView2 on the stand-in: environments, controllers and views owned by the UI thread that
// created their environment, over a browser engine (headless Chromium, or a script for tests).
// Engine callbacks arrive on any thread and are carried to that UI thread's queue, where
// completions and NavigationCompleted are delivered.
#include "platform/webview2.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/standin/access.h"
#include "platform/standin/chromium_pipe.h"
#include "platform/standin/desktop.h"
#include "platform/standin/storage_model.h"
#include "platform/standin/thread_owner.h"
#include "platform/standin/webview2_engine.h"
#include "platform/testing/webview2.h"

namespace plat {

namespace testing {
// Under the world's mutex. A controller's record is shared with the view it stands for, which
// updates it while the view lives.
struct WebView2Recorder::State {
  // Every userDataFolder passed to CreateWithOptionsAsync, in call order, empty ones and failed
  // creations included.
  std::vector<std::wstring> userDataFolders;
  // Records shared with the live views, which keep updating them; Seen copies them so a snapshot
  // stays fixed.
  std::vector<std::shared_ptr<WebView2Controller>> controllers;
  // Each URI as the caller passed it to Navigate, before the drive mapping of ToLocalUrl.
  std::vector<std::wstring> navigations;
  // The settings each print ran with, resolved at the time of the call and recorded before the
  // engine answers.
  std::vector<WebView2Print> prints;
};
}  // namespace testing

namespace {

// Failure of environment creation when the runtime is missing or another browser folder is named.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
// Raised by CheckUsable for a controller or view used after Close.
constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8007139F);

// The runtime in use, and the recorders that are told what the system's code did with it.
struct WebView2World {
  std::mutex mutex;
  // The default engine is Chromium at kDebianHeadlessShell; UseChromiumWebView2 and
  // UseScriptedWebView2 replace it, which affects only environments created afterwards, since each
  // environment keeps its own Browser.
  std::shared_ptr<standin::BrowserEngine> engine = standin::MakeChromiumEngine(testing::kDebianHeadlessShell);
  // Raw pointers: each recorder adds its state in its constructor and removes it in its
  // destructor, both under the mutex, so Record and RecordController only walk states that are
  // still alive.
  std::vector<testing::WebView2Recorder::State*> recorders;  // the live ones
};

void EndBrowsersAtExit();

WebView2World& World() {
  // Built once, on first use; initialization of a function-local static is thread-safe, so the
  // exit handler is registered only once.
  static auto* world = [] {
    auto* made = new WebView2World();  // never destroyed: browsers may end after main returns
    // The runtime's browser lives as long as the process: it is ended and reaped as the
    // process exits.
    std::atexit(EndBrowsersAtExit);
    return made;
  }();
  return *world;
}

// Runs from std::atexit, after main returns.
void EndBrowsersAtExit() {
  // The engine is copied out under the lock and ended after it is released; the copy keeps the
  // engine alive even if it is replaced meanwhile.
  std::shared_ptr<standin::BrowserEngine> engine;
  {
    std::lock_guard lock(World().mutex);
    engine = World().engine;
  }
  standin::EndChromiumBrowsersNow(*engine);
}

// Returns a copy so callers use the engine without holding the world's mutex.
std::shared_ptr<standin::BrowserEngine> CurrentEngine() {
  std::lock_guard lock(World().mutex);
  return World().engine;
}

// Hands a change to every live recorder.
template <typename F>
void Record(F&& change) {
  // `change` runs under the world's mutex, which is not recursive: it must not call anything here
  // that locks it again.
  std::lock_guard lock(World().mutex);
  for (auto* recorder : World().recorders) change(*recorder);
}

// The record of a new controller, shared by the recorders that live now; none without one.
std::shared_ptr<testing::WebView2Controller> RecordController(HWND parent) {
  std::lock_guard lock(World().mutex);
  // With no recorder alive there is no record; UpdateController then does nothing for this view.
  if (World().recorders.empty()) return nullptr;
  // One record for all recorders, so each of them sees the same later updates.
  auto record = std::make_shared<testing::WebView2Controller>(testing::WebView2Controller{parent, true, false, 0});
  for (auto* recorder : World().recorders) recorder->controllers.push_back(record);
  return record;
}

template <typename F>
void UpdateController(const std::shared_ptr<testing::WebView2Controller>& record, F&& change) {
  // A view made while no recorder lived has no record to update.
  if (!record) return;
  std::lock_guard lock(World().mutex);
  change(*record);
}

using standin::CheckThread;

// A window of this process belongs to the thread that made it: a view is hosted in it only from
// there.
void CheckWindowThread(HWND window) {
  auto& desktop = standin::Desktop::Get();
  std::lock_guard lock(desktop.mutex);
  // Windows the desktop does not know, and windows of other processes, pass; only a window of this
  // process made on another thread raises.
  auto* record = desktop.Find(window);
  if (record && record->processId == GetCurrentProcessId() && record->creator != std::this_thread::get_id())
    throw hresult_error(RPC_E_WRONG_THREAD, L"The application called an interface that was marshalled for a different thread.");
}

// Runs `work` on the owner's thread; dropped when the queue no longer runs work.
void OnOwnerThread(const DispatcherQueue& owner, std::function<void()> work) { owner.TryEnqueue(std::move(work)); }

// "file:///Z:/tmp/a%20b.html" names /tmp/a b.html: drive Z: is this machine's root.
std::string ToLocalUrl(const hstring& uri) {
  std::string url = to_string(uri);
  const std::string prefix = "file:///";
  // The size check keeps the three indexed characters within the string.
  if (url.size() >= prefix.size() + 3 && url.compare(0, prefix.size(), prefix) == 0 &&
      (url[prefix.size()] == 'Z' || url[prefix.size()] == 'z') && url[prefix.size() + 1] == ':' &&
      url[prefix.size() + 2] == '/')
    url.erase(prefix.size(), 3);
  return url;
}

// ---- the scripted engine ----

// The file a browser reads for a file URL: the path up to a "?" or "#", with its %XX escapes
// decoded. Nothing for other URLs.
std::optional<std::string> FileOfUrl(const std::string& url) {
  const std::string prefix = "file://";
  if (url.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string path;
  for (size_t i = prefix.size(); i < url.size() && url[i] != '?' && url[i] != '#'; ++i) {
    // A "%" without two hex digits after it is kept as it stands.
    if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      path.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(url[i]);
    }
  }
  return path;
}

class ScriptedPage : public standin::BrowserPage {
 public:
  explicit ScriptedPage(testing::WebView2Script script) : script_(std::move(script)) {}
  void Navigate(const std::string& url, std::function<void(bool)> loaded) override {
    using N = testing::WebView2Script::Navigation;
    // The callback runs inline on the caller's thread; the view still posts it to the owner's
    // queue, so handlers run after Navigate returns.
    switch (script_.navigation) {
      case N::Load: {
        // As in a browser, a file URL that names no file loads only the error page.
        auto file = FileOfUrl(url);
        // A non-file URL always loads; a file URL loads only when it names an existing regular
        // file.
        return loaded(!file || std::filesystem::is_regular_file(*file));
      }
      case N::Fail: return loaded(false);
      // `loaded` is never called, so NavigationCompleted never fires for this navigation.
      case N::NeverEnd: return;
      // Thrown synchronously, out of CoreWebView2::Navigate on the UI thread.
      case N::Raise: throw script_.error;
    }
  }
  void PrintToPdf(const standin::PdfPrintOptions&, std::function<void(standin::PdfPrintOutcome)> done) override {
    using P = testing::WebView2Script::Print;
    standin::PdfPrintOutcome outcome;
    // Write answers with the scripted bytes, AnswerFalse with Refused; any other choice leaves the
    // kind as Failed, carrying the scripted error.
    if (script_.print == P::Write) {
      outcome.kind = standin::PdfPrintOutcome::Kind::Printed;
      outcome.pdf = script_.pdf;
    } else if (script_.print == P::AnswerFalse) {
      outcome.kind = standin::PdfPrintOutcome::Kind::Refused;
    } else {
      outcome.error = std::make_exception_ptr(script_.error);
    }
    done(std::move(outcome));
  }
  void Close() override {}

 private:
  testing::WebView2Script script_;
};

class ScriptedBrowser : public standin::Browser {
 public:
  explicit ScriptedBrowser(testing::WebView2Script script) : script_(std::move(script)) {}
  void CreatePage(std::function<void(std::shared_ptr<standin::BrowserPage>, std::exception_ptr)> done) override {
    // Each page gets its own copy of the script; `done` runs inline and never reports an error.
    done(std::make_shared<ScriptedPage>(script_), nullptr);
  }

 private:
  testing::WebView2Script script_;
};

class ScriptedEngine : public standin::BrowserEngine {
 public:
  explicit ScriptedEngine(testing::WebView2Script script) : script_(std::move(script)) {}
  // Taken from the script, so a test can model a machine without the runtime.
  bool Installed() const override { return script_.runtimeInstalled; }
  void Launch(const std::string&, std::function<void(std::shared_ptr<standin::Browser>, std::exception_ptr)> done) override {
    // Every launch succeeds at once, whatever the folder; the folder is ignored.
    done(std::make_shared<ScriptedBrowser>(script_), nullptr);
  }

 private:
  testing::WebView2Script script_;
};

}  // namespace

// ---- object states ----

namespace detail {

// Defaults in inches: letter paper with 0.4-inch margins. PrintToPdfAsync also uses them when no
// settings are passed, rather than the engine's zero margins.
struct PrintSettingsState {
  CoreWebView2PrintOrientation orientation = CoreWebView2PrintOrientation::Portrait;
  double scaleFactor = 1.0;
  double pageWidth = 8.5;
  double pageHeight = 11.0;
  double marginTop = 0.4, marginBottom = 0.4, marginLeft = 0.4, marginRight = 0.4;
  bool printBackgrounds = false;
  bool printHeaderAndFooter = false;
};

struct EnvironmentState {
  // The queue of the thread that created the environment; every controller and view made from it
  // is checked against it.
  DispatcherQueue owner;
  // Shared by every view of the environment; each view holds the environment and so keeps it
  // alive.
  std::shared_ptr<standin::Browser> browser;
};

// A controller and its view: one object, touched only on the owner's thread (engine callbacks
// reach it through the owner's queue).
struct WebViewState : std::enable_shared_from_this<WebViewState> {
  std::shared_ptr<EnvironmentState> environment;
  std::shared_ptr<standin::BrowserPage> page;
  // Null when no recorder was alive as the page arrived.
  std::shared_ptr<testing::WebView2Controller> record;  // while a recorder saw it made
  bool visible = true;
  bool closed = false;
  event<const CoreWebView2&, const CoreWebView2NavigationCompletedEventArgs&> navigationCompleted;
  // Tokens still registered, so Close can remove each one and the recorder can count those left.
  std::set<int64_t> handlerTokens;
  // Source of print ids, starting at 1 for each view.
  int64_t lastPrint = 0;
  // Keyed by id, so an engine answer arriving after Close finds nothing and is dropped.
  std::map<int64_t, AsyncCompletion<bool>> printsInFlight;

  ~WebViewState() {
    // A controller released without Close is closed by the runtime.
    if (!closed) page->Close();
    // Prints still pending fail with E_ABORT, as they do in Close.
    for (auto& [id, completion] : printsInFlight) completion.Fail(hresult_error(E_ABORT));
    UpdateController(record, [&](testing::WebView2Controller& controller) {
      // The handler count is taken only if Close has not already recorded it.
      if (!controller.closed) controller.handlersLeftAtClose = static_cast<int>(handlerTokens.size());
      controller.closed = true;
    });
  }

  void CheckUsable() const {
    // The thread is checked first, so a call from the wrong thread raises RPC_E_WRONG_THREAD even
    // on a closed view.
    CheckThread(environment->owner);
    if (closed)
      throw hresult_error(kInvalidState,
                          L"The group or resource is not in the correct state to perform the requested operation.");
  }
};

}  // namespace detail

// ---- print settings ----

namespace {
void CheckSize(double value) {
  // Written as a negated comparison so that NaN fails too: PageWidth(0) and PageWidth(NaN) raise
  // E_INVALIDARG.
  if (!(value > 0)) throw hresult_error(E_INVALIDARG);
}
void CheckMargin(double value) {
  // Zero is allowed for margins; negative values and NaN raise E_INVALIDARG.
  if (!(value >= 0)) throw hresult_error(E_INVALIDARG);
}
}  // namespace

CoreWebView2PrintOrientation CoreWebView2PrintSettings::Orientation() const { return state_->orientation; }
void CoreWebView2PrintSettings::Orientation(CoreWebView2PrintOrientation value) const {
  // A value cast from any other integer is refused.
  if (value != CoreWebView2PrintOrientation::Portrait && value != CoreWebView2PrintOrientation::Landscape)
    throw hresult_error(E_INVALIDARG);
  state_->orientation = value;
}
double CoreWebView2PrintSettings::ScaleFactor() const { return state_->scaleFactor; }
void CoreWebView2PrintSettings::ScaleFactor(double value) const {
  // Inclusive range: 0.1 and 2.0 pass, 0.05 and NaN raise.
  if (!(value >= 0.1 && value <= 2.0)) throw hresult_error(E_INVALIDARG);
  state_->scaleFactor = value;
}
double CoreWebView2PrintSettings::PageWidth() const { return state_->pageWidth; }
void CoreWebView2PrintSettings::PageWidth(double value) const {
  CheckSize(value);
  state_->pageWidth = value;
}
double CoreWebView2PrintSettings::PageHeight() const { return state_->pageHeight; }
void CoreWebView2PrintSettings::PageHeight(double value) const {
  CheckSize(value);
  state_->pageHeight = value;
}
double CoreWebView2PrintSettings::MarginTop() const { return state_->marginTop; }
void CoreWebView2PrintSettings::MarginTop(double value) const {
  CheckMargin(value);
  state_->marginTop = value;
}
double CoreWebView2PrintSettings::MarginBottom() const { return state_->marginBottom; }
void CoreWebView2PrintSettings::MarginBottom(double value) const {
  CheckMargin(value);
  state_->marginBottom = value;
}
double CoreWebView2PrintSettings::MarginLeft() const { return state_->marginLeft; }
void CoreWebView2PrintSettings::MarginLeft(double value) const {
  CheckMargin(value);
  state_->marginLeft = value;
}
double CoreWebView2PrintSettings::MarginRight() const { return state_->marginRight; }
void CoreWebView2PrintSettings::MarginRight(double value) const {
  CheckMargin(value);
  state_->marginRight = value;
}
bool CoreWebView2PrintSettings::ShouldPrintBackgrounds() const { return state_->printBackgrounds; }
void CoreWebView2PrintSettings::ShouldPrintBackgrounds(bool value) const { state_->printBackgrounds = value; }
bool CoreWebView2PrintSettings::ShouldPrintHeaderAndFooter() const { return state_->printHeaderAndFooter; }
void CoreWebView2PrintSettings::ShouldPrintHeaderAndFooter(bool value) const { state_->printHeaderAndFooter = value; }

// ---- environment ----

IAsyncOperation<CoreWebView2Environment> CoreWebView2Environment::CreateWithOptionsAsync(
    const hstring& browserExecutableFolder, const hstring& userDataFolder, const CoreWebView2EnvironmentOptions&) {
  // The calling thread's queue becomes the environment's owner.
  auto owner = DispatcherQueue::GetForCurrentThread();
  // Without a queue on this thread the call throws at once instead of returning a failed
  // operation.
  if (!owner) throw hresult_error(RPC_E_CHANGED_MODE, L"Cannot change thread mode after it is set.");
  // Recorded before any check, so creations that later fail show up as well.
  Record([&](testing::WebView2Recorder::State& seen) { seen.userDataFolders.push_back(userDataFolder); });

  AsyncCompletion<CoreWebView2Environment> completion;
  auto engine = CurrentEngine();
  // These failures reach the caller asynchronously, through the owner's queue, rather than as a
  // throw.
  if (!browserExecutableFolder.empty() || !engine->Installed()) {
    // Only the installed runtime is modelled; any other browser folder holds none.
    OnOwnerThread(owner, [completion] {
      completion.Fail(hresult_error(kFileNotFound, L"The system cannot find the file specified."));
    });
    return completion.Async();
  }
  // Example: with an empty folder and an executable at "/opt/app/run", the profile goes to
  // "/opt/app/run.WebView2".
  std::string folder = userDataFolder.empty() ? standin::ExecutablePath() + ".WebView2" : standin::ToLinuxPath(userDataFolder);
  // Launch may answer on any thread; posting to the owner means the operation always completes on
  // the UI thread.
  engine->Launch(folder, [owner, completion](std::shared_ptr<standin::Browser> browser, std::exception_ptr error) {
    OnOwnerThread(owner, [owner, completion, browser = std::move(browser), error] {
      if (error) return completion.Fail(error);
      auto state = std::make_shared<detail::EnvironmentState>();
      state->owner = owner;
      state->browser = browser;
      completion.Complete(CoreWebView2Environment(std::move(state)));
    });
  });
  return completion.Async();
}

IAsyncOperation<CoreWebView2Controller> CoreWebView2Environment::CreateCoreWebView2ControllerAsync(
    const CoreWebView2ControllerWindowReference& parentWindow) const {
  CheckThread(state_->owner);
  AsyncCompletion<CoreWebView2Controller> completion;
  // The handle travels as a 64-bit integer and is turned back into an HWND.
  auto parent = reinterpret_cast<HWND>(static_cast<uintptr_t>(parentWindow.windowHandle_));
  if (!IsWindow(parent)) {
    // An invalid window fails asynchronously, while a window of another thread (checked next)
    // throws synchronously.
    OnOwnerThread(state_->owner, [completion] { completion.Fail(hresult_error(HRESULT_ERROR_INVALID_WINDOW_HANDLE)); });
    return completion.Async();
  }
  CheckWindowThread(parent);
  // Captured by value so the environment outlives the wait for the page even if the caller drops
  // it.
  auto environment = state_;
  environment->browser->CreatePage([environment, completion, parent](std::shared_ptr<standin::BrowserPage> page,
                                                                     std::exception_ptr error) {
    OnOwnerThread(environment->owner, [environment, completion, parent, page = std::move(page), error] {
      if (error) return completion.Fail(error);
      auto view = std::make_shared<detail::WebViewState>();
      view->environment = environment;
      view->page = page;
      // The record is taken when the page arrives, so only recorders alive at that point see the
      // controller.
      view->record = RecordController(parent);
      completion.Complete(detail::StandinAccess::Make<CoreWebView2Controller>(std::move(view)));
    });
  });
  return completion.Async();
}

CoreWebView2PrintSettings CoreWebView2Environment::CreatePrintSettings() const {
  CheckThread(state_->owner);
  // Fresh defaults each time; the settings share nothing with the environment.
  return detail::StandinAccess::Make<CoreWebView2PrintSettings>(std::make_shared<detail::PrintSettingsState>());
}

CoreWebView2ControllerWindowReference CoreWebView2ControllerWindowReference::CreateFromWindowHandle(uint64_t windowHandle) {
  CoreWebView2ControllerWindowReference reference;
  reference.windowHandle_ = windowHandle;
  return reference;
}

// ---- controller ----

bool CoreWebView2Controller::IsVisible() const {
  state_->CheckUsable();
  return state_->visible;
}

void CoreWebView2Controller::IsVisible(bool value) const {
  state_->CheckUsable();
  state_->visible = value;
  // Mirrored into the recorder's record so tests can see the value.
  UpdateController(state_->record, [&](testing::WebView2Controller& controller) { controller.visible = value; });
}

CoreWebView2 CoreWebView2Controller::CoreWebView2() const {
  state_->CheckUsable();
  // The view shares the controller's state, so closing the controller makes the view unusable too.
  return detail::StandinAccess::Make<plat::CoreWebView2>(state_);
}

void CoreWebView2Controller::Close() const {
  // Only the thread is checked, so closing a closed controller returns quietly instead of raising
  // kInvalidState.
  CheckThread(state_->environment->owner);
  if (state_->closed) return;
  state_->closed = true;
  // Recorded before the handlers are removed, so the count is of those still registered at Close.
  UpdateController(state_->record, [&](testing::WebView2Controller& controller) {
    controller.closed = true;
    controller.handlersLeftAtClose = static_cast<int>(state_->handlerTokens.size());
  });
  // The view lets go of its handlers and of the prints it had not finished.
  for (int64_t token : state_->handlerTokens) state_->navigationCompleted.remove(event_token{token});
  state_->handlerTokens.clear();
  // Moved out first so the completions fail with the map already empty; the clear leaves it in a
  // known state, as a moved-from map's is unspecified.
  auto prints = std::move(state_->printsInFlight);
  state_->printsInFlight.clear();
  // The page closes before the prints fail, which drops any pending load.
  state_->page->Close();
  for (auto& [id, completion] : prints) completion.Fail(hresult_error(E_ABORT));
}

// ---- view ----

void CoreWebView2::Navigate(const hstring& uri) const {
  state_->CheckUsable();
  // The URI is recorded as passed; the page receives the mapped local URL.
  Record([&](testing::WebView2Recorder::State& seen) { seen.navigations.push_back(uri); });
  // Weak, so a pending load does not keep the view alive; a result for a dropped or closed view is
  // discarded.
  std::weak_ptr<detail::WebViewState> weak = state_;
  auto owner = state_->environment->owner;
  state_->page->Navigate(ToLocalUrl(uri), [weak, owner](bool success) {
    OnOwnerThread(owner, [weak, success] {
      auto view = weak.lock();
      if (!view || view->closed) return;
      // Handlers get a fresh view handle over the same state.
      view->navigationCompleted(plat::CoreWebView2(view),
                                detail::StandinAccess::Make<CoreWebView2NavigationCompletedEventArgs>(success));
    });
  });
}

event_token CoreWebView2::NavigationCompleted(NavigationCompletedHandler handler) const {
  state_->CheckUsable();
  auto token = state_->navigationCompleted.add(std::move(handler));
  // Remembered so Close can remove it and the recorder can count it.
  state_->handlerTokens.insert(token.value);
  return token;
}

void CoreWebView2::NavigationCompleted(event_token token) const {
  CheckThread(state_->environment->owner);
  // After Close the view holds no handlers any more; removing one is then a no-op.
  state_->navigationCompleted.remove(token);
  // Erasing a token that is not held does nothing.
  state_->handlerTokens.erase(token.value);
}

IAsyncOperation<bool> CoreWebView2::PrintToPdfAsync(const hstring& resultFilePath,
                                                     const CoreWebView2PrintSettings& settings) const {
  state_->CheckUsable();
  detail::PrintSettingsState defaults;
  // Starts from the defaults; these stand when no settings object is passed.
  testing::WebView2Print record{resultFilePath,        defaults.orientation,  defaults.pageWidth,
                                defaults.pageHeight,   defaults.marginTop,    defaults.marginBottom,
                                defaults.marginLeft,   defaults.marginRight,  defaults.scaleFactor,
                                defaults.printBackgrounds, defaults.printHeaderAndFooter};
  // The settings are read once, here; later changes to them do not affect this print.
  if (settings) {
    record = {resultFilePath,         settings.Orientation(),  settings.PageWidth(),
              settings.PageHeight(),  settings.MarginTop(),    settings.MarginBottom(),
              settings.MarginLeft(),  settings.MarginRight(),  settings.ScaleFactor(),
              settings.ShouldPrintBackgrounds(), settings.ShouldPrintHeaderAndFooter()};
  }
  standin::PdfPrintOptions options;
  // Orientation becomes the engine's landscape flag; the other fields carry over as they are, in
  // inches.
  options.landscape = record.orientation == CoreWebView2PrintOrientation::Landscape;
  options.scale = record.scaleFactor;
  options.paperWidth = record.pageWidth;
  options.paperHeight = record.pageHeight;
  options.marginTop = record.marginTop;
  options.marginBottom = record.marginBottom;
  options.marginLeft = record.marginLeft;
  options.marginRight = record.marginRight;
  options.printBackground = record.printBackgrounds;
  options.displayHeaderFooter = record.printHeaderAndFooter;
  // Recorded before the engine is asked, so the recorder sees prints that later fail.
  Record([&](testing::WebView2Recorder::State& seen) { seen.prints.push_back(record); });

  AsyncCompletion<bool> completion;
  // Ids start at 1 and grow with each print on this view.
  int64_t id = ++state_->lastPrint;
  // Registered before the engine is called, since the answer may come inline.
  state_->printsInFlight.emplace(id, completion);
  std::weak_ptr<detail::WebViewState> weak = state_;
  auto owner = state_->environment->owner;
  std::string path = standin::ToLinuxPath(resultFilePath);
  // The callback may run on any thread, so the file is written there and only the result goes to
  // the owner's queue.
  state_->page->PrintToPdf(options, [weak, owner, id, path](standin::PdfPrintOutcome outcome) {
    // The runtime writes the file itself, off the UI thread; a link, a pipe or a folder in the
    // file's place is refused (the print reports false), never followed or waited on.
    bool written = false;
    if (outcome.kind == standin::PdfPrintOutcome::Kind::Printed) {
      try {
        int fd = standin::OpenRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
        try {
          standin::WriteAll(fd, reinterpret_cast<const uint8_t*>(outcome.pdf.data()), outcome.pdf.size());
          written = true;
        } catch (const hresult_error&) {
        }
        // Written only when every byte went out and the close succeeded: if writing succeeds but
        // close fails, the print reports false.
        written = ::close(fd) == 0 && written;
      } catch (const hresult_error&) {
      }
    }
    // The outcome is moved into the posted work, so its bytes are not copied again.
    OnOwnerThread(owner, [weak, id, written, outcome = std::move(outcome)] {
      auto view = weak.lock();
      if (!view) return;
      auto it = view->printsInFlight.find(id);
      if (it == view->printsInFlight.end()) return;  // the view closed first
      auto print = it->second;
      view->printsInFlight.erase(it);
      // Failed passes the engine's error on; Refused gives false, and so does Printed when the
      // file could not be written.
      if (outcome.kind == standin::PdfPrintOutcome::Kind::Failed) return print.Fail(outcome.error);
      print.Complete(outcome.kind == standin::PdfPrintOutcome::Kind::Printed && written);
    });
  });
  return completion.Async();
}

// ---- test controls ----

namespace testing {

void UseChromiumWebView2(std::string binary) {
  std::lock_guard lock(World().mutex);
  // Only environments created afterwards use the new engine; those already made keep their
  // Browser.
  World().engine = standin::MakeChromiumEngine(std::move(binary));
}

void UseScriptedWebView2(WebView2Script script) {
  std::lock_guard lock(World().mutex);
  // Environments created afterwards get browsers that follow this script.
  World().engine = std::make_shared<ScriptedEngine>(std::move(script));
}

// A recorder sees only what happens after it is made, and controllers whose page arrives after
// that.
WebView2Recorder::WebView2Recorder() : state_(std::make_shared<State>()) {
  std::lock_guard lock(World().mutex);
  World().recorders.push_back(state_.get());
}

WebView2Recorder::~WebView2Recorder() {
  std::lock_guard lock(World().mutex);
  // Views may still update records that this recorder shared, but no one reads them through it any
  // more.
  std::erase(World().recorders, state_.get());
}

// Each controller record is copied under the mutex, so the result does not change as views go on.
WebView2Record WebView2Recorder::Seen() const {
  std::lock_guard lock(World().mutex);
  WebView2Record seen{state_->userDataFolders, {}, state_->navigations, state_->prints};
  for (auto& controller : state_->controllers) seen.controllers.push_back(*controller);
  return seen;
}

// Counts Chromium browsers whichever engine is current.
int RunningBrowsers() { return static_cast<int>(standin::RunningChromiumBrowsers().size()); }

std::vector<int> BrowserProcessIds() { return standin::RunningChromiumBrowsers(); }

BrowserAnswersDelayed::BrowserAnswersDelayed(std::string method, TimeSpan delay) : method_(std::move(method)) {
  // The delay lasts while this object lives; the destructor lifts it.
  standin::DevToolsPipe::DelayAnswers(method_, delay);
}

BrowserAnswersDelayed::~BrowserAnswersDelayed() { standin::DevToolsPipe::StopDelayingAnswers(method_); }

// Applies to the engine current at the time of the call, not to one installed later.
void LetBrowsersEnd() { standin::LetChromiumBrowsersEnd(*CurrentEngine()); }

}  // namespace testing

}  // namespace plat
