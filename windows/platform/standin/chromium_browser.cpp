// The browser engine behind the stand-in's WebView2: Debian's headless Chromium driven over its
// DevTools pipe. One browser process per profile folder (in the app: one per process), started
// by the first environment and kept for the later ones; each environment is a browser context of
// its own in it, so no cookie, storage or cache passes from one environment to the next, and a
// context is never handed out twice. A browser that has died is started again by the next
// environment. A new context's renderer takes longest to start, so two contexts with their first
// page are kept made ahead: when one is taken, another is begun if none would be left, and the
// rest are replaced once that environment ends.
//
// A command left unanswered past its limit (a print's included) fails its caller with the
// time-out. A browser that then answers nothing more is ended by its pipe and counts as died:
// what waited on it fails, and the next environment starts a new browser. Its contexts, pages
// and pages made ahead go with it; none is asked for again.
//
// A page is a target of its context with a flat session; its load is the "load" lifecycle event
// of the navigation's loader, and a navigation succeeded when the browser reported no error text
// for it (a missing file still loads the browser's error page). A navigation the page makes
// itself before that load (script that sets its location or replaces it, a form it sends, a
// reload) commits a document of another loader in the page's main frame: that loader's load is
// then the one waited for, and it succeeded unless its document is the browser's error page. So
// the load reported is the load of the document the page ends on. A refresh starts only once
// the page has loaded, so that load is the one reported. What changes only the address
// (history.pushState, a fragment), a frame inside the page, or a window the page opens leaves
// the wait as it was. A main frame that stops loading while it stands on the document waited
// for, without its load (script calls window.stop(), or sends the page to what the browser
// does not show in its place: a file it downloads, mailto:, tel:), has ended its navigation on
// that document: once the renderer has answered after the stop and the page has asked for no
// other document meanwhile (the script that stopped it may go on to send it elsewhere), it is
// reported as that document's load.
//
// A page's waits end when what they wait on dies: the browser's end (its pipe closed), the
// page's renderer crashing (killed with it, or alone) or the page leaving its session fail the
// load and the prints in progress at once. A page whose renderer died is not printed until a
// navigation has loaded it again: the headless browser ends itself when asked to print it.
//
// A page whose script keeps its print from running (never ending after load, or holding the
// print again once ended) fails that print with the time-out and is not printed again before it
// loads; its renderer ends with its context, so one such page costs one conversion and the
// browser is kept. A browser stopped while it prints leaves the check of that print's script
// unanswered for its 30 s limit, and is then checked and ended 10 s later.
#include <unistd.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/standin/chromium_pipe.h"
#include "platform/standin/scheduler.h"
#include "platform/standin/webview2_engine.h"
#include "platform/text.h"

namespace plat::standin {

namespace {

// Every command but a print is answered in well under a second.
constexpr TimeSpan kCommandBound = std::chrono::seconds(30);
// A print takes about 40 ms for an invoice, but grows with the page: 5 000 item lines (10 MB
// of HTML) take from 24 s to a minute. Its bound only keeps a page that never finishes
// printing from holding its caller for ever.
constexpr TimeSpan kPrintBound = std::chrono::minutes(10);
// Before a print, the page's renderer is asked to run a trivial script: a page at work answers
// in milliseconds; one whose script never ends (a loop after load) does not, and is not printed.
constexpr TimeSpan kResponsiveBound = std::chrono::seconds(10);
// A print's layout runs no script, so script still running this long into a print holds it (a
// loop in "beforeprint" or in a print-media listener): it is ended then, and the print goes on.
// A page whose script holds its print again is not printed.
constexpr TimeSpan kScriptInPrintCheck = std::chrono::seconds(20);
constexpr int kScriptEndsPerPrint = 1;
// A question to the renderer (a probe above, a print) that a page at work answers in
// milliseconds, an invoice's print in about 40 ms; unanswered this long, it waits on the page (a
// script that never ends, a print of thousands of pages), not on work.
constexpr std::chrono::milliseconds kProbeGrace{5000};
// The sizes (inches) the browser prints at the size asked, within 1 pt and 5 %. It lays the page
// out on a grid of 1/75 in, so a smaller page comes out larger than asked (0.96 pt for 1e-6 in),
// and below about 1e-9 in the browser exits; it keeps sizes in single precision, so above
// 2^24 pt a page is off by more than 1 pt, and from 349 526 in on it is cut to 25 165 824 pt.
constexpr double kSmallestPage = 0.25;
constexpr double kLargestPage = 200'000;

// A browser on the same profile folder that is still ending gets this long to go.
constexpr auto kFolderFreeBound = std::chrono::seconds(10);
// Contexts with their first page kept made ahead, beyond those environments wait for. Two, so
// that an environment asked for as soon as the last one ended finds one ready while the one
// taken is replaced (a context's renderer starts in about 0.1 s, a conversion takes about as
// long).
constexpr size_t kPreparedAhead = 2;

const std::vector<std::string> kSwitches = {
    "--headless",   "--no-sandbox",
    "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-component-update",
    "--disable-sync",
};

constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4);

hresult_error BrowserGoneError() { return hresult_error(E_ABORT, L"The browser process has exited."); }
hresult_error RendererGoneError() { return hresult_error(E_ABORT, L"The page's renderer process has exited."); }
hresult_error PageClosedError() { return hresult_error(E_ABORT, L"The page has been closed."); }
hresult_error TimeoutError() {
  return hresult_error(kTimeout, L"This operation returned because the timeout period expired.");
}

std::exception_ptr ErrorOf(const DevToolsPipe::Answer& answer) {
  switch (answer.kind) {
    case DevToolsPipe::Answer::Kind::TimedOut:
      return std::make_exception_ptr(TimeoutError());
    case DevToolsPipe::Answer::Kind::BrowserGone:
      return std::make_exception_ptr(BrowserGoneError());
    default:
      return std::make_exception_ptr(hresult_error(E_FAIL, to_hstring(answer.message)));
  }
}

// Standard base64 with "=" padding, as the browser sends a PDF; nullopt when the text is not.
std::optional<std::string> DecodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++padding;
      } else if (padding || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    uint32_t group = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    bytes.push_back(static_cast<char>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) bytes.push_back(static_cast<char>(group & 0xFF));
  }
  return bytes;
}

class ChromiumPage;

// Pages by session id, for the events the browser sends.
struct SessionRoutes {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<ChromiumPage>> pages;
};

// A page made ahead in a browser context of its own, attached and enabled, for one later
// environment: starting the renderer of a new context takes about as long as the rest of a
// conversion. Nothing but "about:blank" has been in it, and it is handed out once.
struct PreparedPage {
  std::string contextId, targetId, sessionId;
};

// One browser process and its pipe; it ends once the engine and every context in it let go.
class ChromiumProcess : public std::enable_shared_from_this<ChromiumProcess> {
 public:
  explicit ChromiumProcess(std::shared_ptr<DevToolsPipe> pipe);
  ~ChromiumProcess() { pipe_->Close(); }

  DevToolsPipe& Pipe() { return *pipe_; }
  SessionRoutes& Routes() { return *routes_; }

  // `take` runs once with a prepared page of its own (or with the error that kept one from
  // being made): at once with a page made earlier (`fresh` false), or once a page on its way is
  // ready. When no other page would be left made or on its way, one is begun now.
  using PageTaker = std::function<void(std::optional<PreparedPage>, const DevToolsPipe::Answer& error, bool fresh)>;
  void TakePreparedPage(PageTaker take);
  // Starts making pages until those made and on their way cover the takers waiting and
  // `ahead` more.
  void Replenish(size_t ahead);

 private:
  // The steps of making a prepared page: a context, a target in it, its session, its page
  // events and its lifecycle events.
  void SendPreparing(PreparedPage page, int step, const std::string& method, JSValueObject params,
                     const std::string& sessionId);
  void PreparingAnswered(PreparedPage page, int step, const DevToolsPipe::Answer& answer);
  void Prepared(std::optional<PreparedPage> page, const DevToolsPipe::Answer& answer);

  std::shared_ptr<DevToolsPipe> pipe_;
  std::shared_ptr<SessionRoutes> routes_ = std::make_shared<SessionRoutes>();
  std::mutex mutex_;  // guards what follows
  std::deque<PreparedPage> prepared_;  // oldest first
  size_t preparing_ = 0;               // pages on their way
  std::deque<PageTaker> waiting_;      // served first come, first served
};

// An environment's browser: a browser context of its own, disposed of (with its cookies,
// storage and cache) once the environment and its pages have let go of it.
class ChromiumBrowser : public Browser, public std::enable_shared_from_this<ChromiumBrowser> {
 public:
  ChromiumBrowser(std::shared_ptr<ChromiumProcess> process, std::string contextId,
                  std::optional<PreparedPage> firstPage = std::nullopt)
      : process_(std::move(process)), contextId_(std::move(contextId)), firstPage_(std::move(firstPage)) {}
  ~ChromiumBrowser() override {
    if (firstPage_) process_->Pipe().Send("Target.closeTarget", {{"targetId", JSValue(firstPage_->targetId)}}, "",
                                          [](const auto&) {}, kCommandBound);
    process_->Pipe().Send("Target.disposeBrowserContext", {{"browserContextId", JSValue(contextId_)}}, "",
                          [](const auto&) {}, kCommandBound);
    // The pages made ahead are replaced now, so that they do not compete with a conversion
    // for the processor unless conversions follow each other at once.
    process_->Replenish(kPreparedAhead);
  }

  void CreatePage(std::function<void(std::shared_ptr<BrowserPage>, std::exception_ptr)> done) override;

  DevToolsPipe& Pipe() { return process_->Pipe(); }
  SessionRoutes& Routes() { return process_->Routes(); }

 private:
  std::shared_ptr<ChromiumProcess> process_;
  const std::string contextId_;
  std::optional<PreparedPage> firstPage_;  // touched only by CreatePage, which its owner calls
};

class ChromiumPage : public BrowserPage, public std::enable_shared_from_this<ChromiumPage> {
 public:
  ChromiumPage(std::shared_ptr<ChromiumBrowser> browser, std::string targetId, std::string sessionId)
      : browser_(std::move(browser)), targetId_(std::move(targetId)), sessionId_(std::move(sessionId)) {}
  ~ChromiumPage() override { Close(); }

  void Navigate(const std::string& url, std::function<void(bool)> loaded) override;
  void PrintToPdf(const PdfPrintOptions& options, std::function<void(PdfPrintOutcome)> done) override;
  void Close() override;

  // On the pipe's reader thread.
  void OnEvent(const std::string& method, const JSValue& params);
  // What the page's waits waited on has died: its load fails and its prints fail with `error`.
  // A page that lost its renderer or its session (`lasting`) also fails the prints asked for
  // later, until a navigation has loaded it again.
  void Lose(const hresult_error& error, bool lasting);

 private:
  // A print's `done`, taken once: by the browser's answer, by the page's loss, or by script
  // that holds the page.
  struct PrintInFlight {
    std::mutex mutex;
    std::function<void(PdfPrintOutcome)> done;
    std::function<void(PdfPrintOutcome)> Take() {
      std::lock_guard lock(mutex);
      return std::exchange(done, nullptr);
    }
  };
  struct PendingLoad {
    uint64_t navigation = 0;
    bool answered = false;
    std::string loaderId;  // of the document whose load is waited for
    bool failed = false;
    uint64_t stopCheck = 0;  // the check of the main frame's stop still standing; 0: none
    std::function<void(bool)> loaded;
    OutstandingWork work;
  };

  void Answered(uint64_t navigation, const DevToolsPipe::Answer& answer);
  // On the reader thread: a document has been committed in a frame of the page.
  void Committed(const JSValue& frame);
  // On the reader thread: a frame of the page has stopped loading.
  void StoppedLoading(const std::string& frameId);
  // On the reader thread: the page's main frame is on its way to another document.
  void NavigationStarting(const std::string& frameId);
  // Ends the pending load of that navigation with the document the main frame stands on, if
  // that stop check still stands.
  void StopChecked(uint64_t navigation, uint64_t check);
  // The print of that id, once the renderer has shown it runs script.
  void SendPrint(uint64_t id, JSValueObject params, const std::shared_ptr<PrintInFlight>& print);
  // Checks the print of that id for script that holds it (see kScriptInPrintCheck).
  void CheckScriptInPrint(uint64_t id, int ended);
  // That print fails, and so do those asked for later until the page loads again: its renderer
  // is held by script that does not end.
  void Wedged(uint64_t id);
  // Ends the pending load of that navigation, if it is still the pending one.
  void Finish(uint64_t navigation, bool success);

  std::shared_ptr<ChromiumBrowser> browser_;
  const std::string targetId_, sessionId_;

  std::mutex mutex_;  // guards what follows
  bool closed_ = false;
  uint64_t lastNavigation_ = 0;
  std::optional<PendingLoad> load_;  // at most one: a new navigation replaces it
  std::set<std::string> loadedEarly_;  // loaders whose load came before their navigation's answer
  std::string mainFrame_, mainLoader_;  // the main frame, and the loader of the document it stands on
  uint64_t lastStopCheck_ = 0;
  uint64_t lastPrint_ = 0;
  std::map<uint64_t, std::shared_ptr<PrintInFlight>> prints_;
  std::optional<hresult_error> lost_;  // why prints fail until the next load
};

ChromiumProcess::ChromiumProcess(std::shared_ptr<DevToolsPipe> pipe) : pipe_(std::move(pipe)) {
  pipe_->SetEventHandler([routes = routes_](const std::string& method, const JSValue& params, const std::string& session) {
    // A session's end is told on the browser's own session, naming the session that ended.
    const std::string& target = method == "Target.detachedFromTarget" ? params["sessionId"].AsString() : session;
    std::shared_ptr<ChromiumPage> page;
    {
      std::lock_guard lock(routes->mutex);
      auto it = routes->pages.find(target);
      if (it != routes->pages.end()) page = it->second.lock();
    }
    if (page) page->OnEvent(method, params);
  });
  pipe_->SetEndHandler([routes = routes_] {
    std::vector<std::shared_ptr<ChromiumPage>> pages;
    {
      std::lock_guard lock(routes->mutex);
      for (auto& [session, weak] : routes->pages)
        if (auto page = weak.lock()) pages.push_back(std::move(page));
    }
    for (auto& page : pages) page->Lose(BrowserGoneError(), false);
  });
}

void ChromiumProcess::TakePreparedPage(PageTaker take) {
  std::optional<PreparedPage> ready;
  {
    std::lock_guard lock(mutex_);
    if (!prepared_.empty()) {
      ready = std::move(prepared_.front());
      prepared_.pop_front();
    } else {
      waiting_.push_back(std::move(take));
    }
  }
  // The taker's own commands go out before those of the pages replacing its page.
  if (ready) take(std::move(ready), DevToolsPipe::Answer{}, false);
  // At least one more for an environment asked for at once; the rest once this one is done.
  Replenish(1);
}

void ChromiumProcess::Replenish(size_t ahead) {
  size_t start = 0;
  {
    std::lock_guard lock(mutex_);
    size_t wanted = waiting_.size() + ahead;
    size_t covered = prepared_.size() + preparing_;
    if (wanted > covered) start = wanted - covered;
    preparing_ += start;
  }
  for (size_t i = 0; i < start; ++i)
    SendPreparing(PreparedPage{}, 0, "Target.createBrowserContext", {{"disposeOnDetach", JSValue(false)}}, "");
}

void ChromiumProcess::SendPreparing(PreparedPage page, int step, const std::string& method, JSValueObject params,
                                    const std::string& sessionId) {
  // The steps hold the process only weakly: an unused prepared page keeps no browser running.
  std::weak_ptr<ChromiumProcess> weak = weak_from_this();
  Pipe().Send(
      method, std::move(params), sessionId,
      [weak, page, step](const DevToolsPipe::Answer& answer) {
        if (auto process = weak.lock()) process->PreparingAnswered(page, step, answer);
      },
      kCommandBound);
}

void ChromiumProcess::PreparingAnswered(PreparedPage page, int step, const DevToolsPipe::Answer& answer) {
  if (answer.kind != DevToolsPipe::Answer::Kind::Result) {
    if (!page.contextId.empty())
      Pipe().Send("Target.disposeBrowserContext", {{"browserContextId", JSValue(page.contextId)}}, "",
                  [](const auto&) {}, kCommandBound);
    return Prepared(std::nullopt, answer);
  }
  switch (step) {
    case 0:
      page.contextId = answer.result["browserContextId"].AsString();
      return SendPreparing(page, 1, "Target.createTarget",
                           {{"url", JSValue("about:blank")}, {"browserContextId", JSValue(page.contextId)}}, "");
    case 1:
      page.targetId = answer.result["targetId"].AsString();
      return SendPreparing(page, 2, "Target.attachToTarget",
                           {{"targetId", JSValue(page.targetId)}, {"flatten", JSValue(true)}}, "");
    case 2:
      page.sessionId = answer.result["sessionId"].AsString();
      return SendPreparing(page, 3, "Page.enable", {}, page.sessionId);
    case 3:
      return SendPreparing(page, 4, "Page.setLifecycleEventsEnabled", {{"enabled", JSValue(true)}}, page.sessionId);
    default:
      return Prepared(page, answer);
  }
}

void ChromiumProcess::Prepared(std::optional<PreparedPage> page, const DevToolsPipe::Answer& answer) {
  const bool made = page.has_value();
  PageTaker taker;
  {
    std::lock_guard lock(mutex_);
    --preparing_;
    if (!waiting_.empty()) {
      taker = std::move(waiting_.front());
      waiting_.pop_front();
    } else if (page) {
      prepared_.push_back(std::move(*page));
    }
  }
  if (taker) taker(std::move(page), answer, true);
  // A page that could not be made is not made again for the pool (a browser that has gone
  // would fail every time), only for takers that no page on its way covers any more.
  if (!made) Replenish(0);
}

void ChromiumBrowser::CreatePage(std::function<void(std::shared_ptr<BrowserPage>, std::exception_ptr)> done) {
  auto self = shared_from_this();
  if (auto prepared = std::exchange(firstPage_, std::nullopt)) {
    auto page = std::make_shared<ChromiumPage>(self, prepared->targetId, prepared->sessionId);
    {
      std::lock_guard lock(Routes().mutex);
      Routes().pages[prepared->sessionId] = page;
    }
    return done(page, nullptr);
  }
  auto fail = [done](const DevToolsPipe::Answer& answer) { done(nullptr, ErrorOf(answer)); };
  Pipe().Send(
      "Target.createTarget", {{"url", JSValue("about:blank")}, {"browserContextId", JSValue(contextId_)}}, "",
      [self, done, fail](const DevToolsPipe::Answer& created) {
        if (created.kind != DevToolsPipe::Answer::Kind::Result) return fail(created);
        std::string targetId = created.result["targetId"].AsString();
        self->Pipe().Send(
            "Target.attachToTarget", {{"targetId", JSValue(targetId)}, {"flatten", JSValue(true)}}, "",
            [self, done, fail, targetId](const DevToolsPipe::Answer& attached) {
              if (attached.kind != DevToolsPipe::Answer::Kind::Result) {
                self->Pipe().Send("Target.closeTarget", {{"targetId", JSValue(targetId)}}, "", [](const auto&) {},
                                  kCommandBound);
                return fail(attached);
              }
              std::string session = attached.result["sessionId"].AsString();
              auto page = std::make_shared<ChromiumPage>(self, targetId, session);
              {
                std::lock_guard lock(self->Routes().mutex);
                self->Routes().pages[session] = page;
              }
              self->Pipe().Send(
                  "Page.enable", {}, session,
                  [self, done, fail, page, session](const DevToolsPipe::Answer& enabled) {
                    if (enabled.kind != DevToolsPipe::Answer::Kind::Result) return fail(enabled);
                    self->Pipe().Send(
                        "Page.setLifecycleEventsEnabled", {{"enabled", JSValue(true)}}, session,
                        [done, fail, page](const DevToolsPipe::Answer& lifecycle) {
                          if (lifecycle.kind != DevToolsPipe::Answer::Kind::Result) return fail(lifecycle);
                          done(page, nullptr);
                        },
                        kCommandBound);
                  },
                  kCommandBound);
            },
            kCommandBound);
      },
      kCommandBound);
}

void ChromiumPage::Navigate(const std::string& url, std::function<void(bool)> loaded) {
  uint64_t navigation;
  std::optional<PendingLoad> replaced;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw hresult_error(E_ABORT, L"The page has been closed.");
    navigation = ++lastNavigation_;
    replaced = std::move(load_);
    load_ = PendingLoad();
    load_->navigation = navigation;
    load_->loaded = std::move(loaded);
    loadedEarly_.clear();
  }
  std::weak_ptr<ChromiumPage> weak = weak_from_this();
  browser_->Pipe().Send(
      "Page.navigate", {{"url", JSValue(url)}}, sessionId_,
      [weak, navigation](const DevToolsPipe::Answer& answer) {
        if (auto page = weak.lock()) page->Answered(navigation, answer);
      },
      kCommandBound);
}

void ChromiumPage::Answered(uint64_t navigation, const DevToolsPipe::Answer& answer) {
  if (answer.kind != DevToolsPipe::Answer::Kind::Result) return Finish(navigation, false);
  std::string loaderId = answer.result["loaderId"].AsString();
  bool failed = !answer.result["errorText"].IsNull();
  bool loadSeen;
  {
    std::lock_guard lock(mutex_);
    if (!load_ || load_->navigation != navigation) return;
    load_->answered = true;
    load_->loaderId = loaderId;
    load_->failed = failed;
    // Without a loader (the page stayed the same document, or nothing could start) no load
    // follows.
    bool loaded = loadedEarly_.count(loaderId) > 0;
    if (loaded) lost_.reset();  // a renderer of its own loaded it
    loadSeen = loaderId.empty() || loaded;
  }
  if (loadSeen) Finish(navigation, !failed);
}

void ChromiumPage::Committed(const JSValue& frame) {
  if (!frame["parentId"].IsNull()) return;  // a frame inside the page
  std::string loaderId = frame["loaderId"].AsString();
  std::lock_guard lock(mutex_);
  mainFrame_ = frame["id"].AsString();
  mainLoader_ = loaderId;
  if (load_) load_->stopCheck = 0;  // a stop seen before was the last document's
  // The browser answers a navigation as it commits, before its document runs any script: a
  // document the page moves on to commits after that answer.
  if (!load_ || !load_->answered || loaderId == load_->loaderId) return;
  // The page moved on before the document waited for had loaded: the one it moved to is waited
  // for instead (its load comes after its commit), and the browser's error page in its place
  // is a failure.
  load_->loaderId = std::move(loaderId);
  load_->failed = !frame["unreachableUrl"].IsNull();
}

void ChromiumPage::StoppedLoading(const std::string& frameId) {
  uint64_t navigation = 0, check = 0;
  {
    std::lock_guard lock(mutex_);
    if (!load_ || !load_->answered || frameId != mainFrame_ || mainLoader_ != load_->loaderId) return;
    navigation = load_->navigation;
    check = load_->stopCheck = ++lastStopCheck_;
  }
  // The script that stopped the page may still send it on to another document in the same
  // task: the renderer answers only once that task is over, and tells of a navigation the
  // script asked for before it answers.
  std::weak_ptr<ChromiumPage> weak = weak_from_this();
  browser_->Pipe().SendProbe(
      "Runtime.evaluate", {{"expression", JSValue("0")}}, sessionId_,
      [weak, navigation, check](const DevToolsPipe::Answer& answer) {
        auto page = weak.lock();
        if (page && answer.kind == DevToolsPipe::Answer::Kind::Result) page->StopChecked(navigation, check);
      },
      kCommandBound, kProbeGrace);
}

void ChromiumPage::NavigationStarting(const std::string& frameId) {
  std::lock_guard lock(mutex_);
  if (load_ && frameId == mainFrame_) load_->stopCheck = 0;
}

void ChromiumPage::StopChecked(uint64_t navigation, uint64_t check) {
  bool success;
  {
    std::lock_guard lock(mutex_);
    if (!load_ || load_->navigation != navigation || load_->stopCheck != check || mainLoader_ != load_->loaderId)
      return;
    success = !load_->failed;
    lost_.reset();  // a renderer of its own stands on it, and answers
  }
  Finish(navigation, success);
}

void ChromiumPage::OnEvent(const std::string& method, const JSValue& params) {
  if (method == "Inspector.targetCrashed") return Lose(RendererGoneError(), true);
  // The view is hidden: no one can see or answer an alert, a confirm or a prompt. It is
  // dismissed at once (alert returns, confirm false, prompt null), so it does not hold the page.
  if (method == "Page.javascriptDialogOpening")
    return browser_->Pipe().Send("Page.handleJavaScriptDialog", {{"accept", JSValue(false)}}, sessionId_,
                                 [](const auto&) {}, kCommandBound);
  if (method == "Target.detachedFromTarget") return Lose(PageClosedError(), true);
  if (method == "Page.frameNavigated") return Committed(params["frame"]);
  if (method == "Page.frameStoppedLoading") return StoppedLoading(params["frameId"].AsString());
  // A change of the address alone stays on the document; another window is not this page.
  if ((method == "Page.frameRequestedNavigation" && params["disposition"].AsString() == "currentTab") ||
      (method == "Page.frameStartedNavigating" && params["navigationType"].AsString() != "sameDocument"))
    return NavigationStarting(params["frameId"].AsString());
  if (method != "Page.lifecycleEvent" || params["name"].AsString() != "load") return;
  std::string loaderId = params["loaderId"].AsString();
  uint64_t navigation = 0;
  bool success = false;
  {
    std::lock_guard lock(mutex_);
    if (!load_) return;
    if (!load_->answered) {
      loadedEarly_.insert(loaderId);
      return;
    }
    if (load_->loaderId != loaderId) return;
    navigation = load_->navigation;
    success = !load_->failed;
    lost_.reset();  // a renderer of its own loaded it
  }
  Finish(navigation, success);
}

void ChromiumPage::Lose(const hresult_error& error, bool lasting) {
  std::optional<PendingLoad> load;
  std::map<uint64_t, std::shared_ptr<PrintInFlight>> prints;
  {
    std::lock_guard lock(mutex_);
    if (lasting) lost_ = error;
    load = std::move(load_);
    load_.reset();
    prints.swap(prints_);
  }
  if (load) load->loaded(false);
  for (auto& [id, print] : prints) {
    if (auto done = print->Take()) {
      PdfPrintOutcome outcome;
      outcome.error = std::make_exception_ptr(error);
      done(std::move(outcome));
    }
  }
}

void ChromiumPage::Finish(uint64_t navigation, bool success) {
  std::optional<PendingLoad> finished;
  {
    std::lock_guard lock(mutex_);
    if (!load_ || load_->navigation != navigation) return;
    finished = std::move(load_);
    load_.reset();
  }
  finished->loaded(success);
  // finished->work is released here, after whatever `loaded` queued is counted.
}

void ChromiumPage::PrintToPdf(const PdfPrintOptions& options, std::function<void(PdfPrintOutcome)> done) {
  JSValueObject params{
      {"landscape", JSValue(options.landscape)},
      {"displayHeaderFooter", JSValue(options.displayHeaderFooter)},
      {"printBackground", JSValue(options.printBackground)},
      {"scale", JSValue(options.scale)},
      {"paperWidth", JSValue(options.paperWidth)},
      {"paperHeight", JSValue(options.paperHeight)},
      {"marginTop", JSValue(options.marginTop)},
      {"marginBottom", JSValue(options.marginBottom)},
      {"marginLeft", JSValue(options.marginLeft)},
      {"marginRight", JSValue(options.marginRight)},
      // No accessibility tags or outline: an invoice needs neither, and they make the document
      // about ten times larger and its print twice as slow.
      {"generateTaggedPDF", JSValue(false)},
      {"generateDocumentOutline", JSValue(false)},
  };
  // A size the browser would not print as asked is refused as the browser refuses what it
  // cannot print, before it is asked: it never hands back a page of another size.
  auto printable = [](double size) { return size >= kSmallestPage && size <= kLargestPage; };
  if (!printable(options.paperWidth) || !printable(options.paperHeight)) {
    PdfPrintOutcome outcome;
    outcome.kind = PdfPrintOutcome::Kind::Refused;
    return done(std::move(outcome));
  }
  auto print = std::make_shared<PrintInFlight>();
  print->done = std::move(done);
  uint64_t id = 0;
  std::optional<hresult_error> refusal;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      refusal = PageClosedError();
    } else if (lost_) {
      refusal = *lost_;
    } else {
      id = ++lastPrint_;
      prints_.emplace(id, print);
    }
  }
  if (refusal) {
    PdfPrintOutcome outcome;
    outcome.error = std::make_exception_ptr(*refusal);
    return print->Take()(std::move(outcome));
  }
  std::weak_ptr<ChromiumPage> weak = weak_from_this();
  browser_->Pipe().SendProbe(
      "Runtime.evaluate", {{"expression", JSValue("0")}}, sessionId_,
      [weak, id, params = std::move(params), print](const DevToolsPipe::Answer& answer) mutable {
        auto page = weak.lock();
        if (!page) return;
        if (answer.kind == DevToolsPipe::Answer::Kind::TimedOut) return page->Wedged(id);
        if (answer.kind == DevToolsPipe::Answer::Kind::BrowserGone) {
          if (auto finish = print->Take()) {
            PdfPrintOutcome outcome;
            outcome.error = ErrorOf(answer);
            finish(std::move(outcome));
          }
          return;
        }
        page->SendPrint(id, std::move(params), print);
      },
      kResponsiveBound, kProbeGrace);
}

void ChromiumPage::Wedged(uint64_t id) {
  std::shared_ptr<PrintInFlight> print;
  {
    std::lock_guard lock(mutex_);
    auto it = prints_.find(id);
    if (it == prints_.end()) return;
    print = it->second;
    prints_.erase(it);
    lost_ = TimeoutError();
  }
  if (auto finish = print->Take()) {
    PdfPrintOutcome outcome;
    outcome.error = std::make_exception_ptr(TimeoutError());
    finish(std::move(outcome));
  }
}

void ChromiumPage::CheckScriptInPrint(uint64_t id, int ended) {
  {
    std::lock_guard lock(mutex_);
    if (!prints_.count(id)) return;  // printed, or failed, meanwhile
  }
  // Answered once script running in the page has been ended; a print's layout runs none, so a
  // print at work leaves it unanswered until the print is over (no script can start before).
  std::weak_ptr<ChromiumPage> weak = weak_from_this();
  browser_->Pipe().SendProbe(
      "Runtime.terminateExecution", {}, sessionId_,
      [weak, id, ended](const DevToolsPipe::Answer& answer) {
        auto page = weak.lock();
        if (!page || answer.kind != DevToolsPipe::Answer::Kind::Result) return;
        if (ended >= kScriptEndsPerPrint) return page->Wedged(id);
        auto& scheduler = Scheduler::Get();
        scheduler.PostAt(scheduler.Now() + kScriptInPrintCheck, [weak, id, ended] {
          if (auto again = weak.lock()) again->CheckScriptInPrint(id, ended + 1);
        });
      },
      kCommandBound, kProbeGrace);
}

void ChromiumPage::SendPrint(uint64_t id, JSValueObject params, const std::shared_ptr<PrintInFlight>& print) {
  std::weak_ptr<ChromiumPage> weak = weak_from_this();
  auto& scheduler = Scheduler::Get();
  scheduler.PostAt(scheduler.Now() + kScriptInPrintCheck, [weak, id] {
    if (auto page = weak.lock()) page->CheckScriptInPrint(id, 0);
  });
  browser_->Pipe().SendProbe(
      "Page.printToPDF", std::move(params), sessionId_,
      [weak, id, print](const DevToolsPipe::Answer& answer) {
        if (auto page = weak.lock()) {
          std::lock_guard lock(page->mutex_);
          page->prints_.erase(id);
        }
        auto finish = print->Take();
        if (!finish) return;  // the page was lost first
        PdfPrintOutcome outcome;
        if (answer.kind == DevToolsPipe::Answer::Kind::Error) {
          outcome.kind = PdfPrintOutcome::Kind::Refused;
        } else if (answer.kind != DevToolsPipe::Answer::Kind::Result) {
          outcome.error = ErrorOf(answer);
        } else if (auto bytes = DecodeBase64(answer.result["data"].AsString())) {
          outcome.kind = PdfPrintOutcome::Kind::Printed;
          outcome.pdf = std::move(*bytes);
        } else {
          outcome.kind = PdfPrintOutcome::Kind::Refused;
        }
        finish(std::move(outcome));
      },
      kPrintBound, kProbeGrace);
}

void ChromiumPage::Close() {
  std::optional<PendingLoad> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped = std::move(load_);
    load_.reset();
  }
  {
    std::lock_guard lock(browser_->Routes().mutex);
    browser_->Routes().pages.erase(sessionId_);
  }
  browser_->Pipe().Send("Target.closeTarget", {{"targetId", JSValue(targetId_)}}, "", [](const auto&) {},
                        kCommandBound);
}

class ChromiumEngine : public BrowserEngine, public std::enable_shared_from_this<ChromiumEngine> {
 public:
  explicit ChromiumEngine(std::string binary) : binary_(std::move(binary)) {}

  bool Installed() const override { return access(binary_.c_str(), X_OK) == 0; }

  void Launch(const std::string& userDataFolder,
              std::function<void(std::shared_ptr<Browser>, std::exception_ptr)> done) override {
    Scheduler::Get().Post([self = shared_from_this(), userDataFolder, done] { self->OpenContext(userDataFolder, done, true); });
  }

  // The browsers end now, also those environments still use (their views fail from then on).
  void EndBrowsersNow() {
    std::map<std::string, std::shared_ptr<ChromiumProcess>> kept;
    {
      std::lock_guard lock(mutex_);
      kept.swap(browsers_);
    }
    for (auto& [folder, process] : kept)
      if (process) process->Pipe().CloseNow();
  }

  // The browsers end once no environment uses them any more.
  void LetBrowsersEnd() {
    std::map<std::string, std::shared_ptr<ChromiumProcess>> kept;
    {
      std::lock_guard lock(mutex_);
      kept.swap(browsers_);
    }
  }

 private:
  // On a pool thread (the browser's start waits there, and its parent-death signal follows the
  // thread that started it). A browser found dead when the context is asked for is started
  // again, once.
  void OpenContext(const std::string& folder, std::function<void(std::shared_ptr<Browser>, std::exception_ptr)> done,
                   bool mayRestart) {
    std::shared_ptr<ChromiumProcess> process;
    try {
      process = RunningBrowser(folder);
    } catch (...) {
      return done(nullptr, std::current_exception());
    }
    auto restartOr = [self = shared_from_this(), folder, done, mayRestart](const DevToolsPipe::Answer& answer) {
      if (answer.kind == DevToolsPipe::Answer::Kind::BrowserGone && mayRestart)
        return Scheduler::Get().Post([self, folder, done] { self->OpenContext(folder, done, false); });
      done(nullptr, ErrorOf(answer));
    };
    process->TakePreparedPage([self = shared_from_this(), folder, done, process, restartOr](
                                  std::optional<PreparedPage> prepared, const DevToolsPipe::Answer& error, bool fresh) {
      if (!prepared) return restartOr(error);
      if (fresh) return done(std::make_shared<ChromiumBrowser>(process, prepared->contextId, prepared), nullptr);
      // Made a while ago: one round trip shows the browser still runs and the page is still there.
      process->Pipe().Send(
          "Target.getTargetInfo", {{"targetId", JSValue(prepared->targetId)}}, "",
          [self, folder, done, process, restartOr, prepared](const DevToolsPipe::Answer& info) {
            if (info.kind == DevToolsPipe::Answer::Kind::Result)
              return done(std::make_shared<ChromiumBrowser>(process, prepared->contextId, prepared), nullptr);
            if (info.kind == DevToolsPipe::Answer::Kind::BrowserGone) return restartOr(info);
            // Unanswered in time: this environment fails. The browser is checked, and ended when it
            // answers nothing more (an environment given to it meanwhile then starts a new one).
            if (info.kind == DevToolsPipe::Answer::Kind::TimedOut) return done(nullptr, ErrorOf(info));
            // The browser answered, but the page made ahead has gone: another is taken.
            Scheduler::Get().Post([self, folder, done] { self->OpenContext(folder, done, true); });
          },
          kCommandBound);
    });
  }

  // The browser kept for that profile folder, started when there is none or it has gone.
  // Raises hresult_error when it cannot be started.
  std::shared_ptr<ChromiumProcess> RunningBrowser(const std::string& folder) {
    std::lock_guard lock(mutex_);  // one start at a time: a profile folder serves one browser
    auto& kept = browsers_[folder];
    if (kept && !kept->Pipe().Gone()) return kept;
    if (kept) kept->Pipe().Close();  // reaped now, though contexts in it may still be held
    kept.reset();
    if (!DevToolsPipe::WaitUntilFolderFree(folder, kFolderFreeBound))
      throw hresult_error(E_ACCESSDENIED, L"The user data folder is in use by another browser process.");
    auto process = std::make_shared<ChromiumProcess>(DevToolsPipe::Start(binary_, kSwitches, folder));
    std::promise<DevToolsPipe::Answer> ready;
    process->Pipe().Send(
        "Browser.getVersion", {}, "", [&ready](const DevToolsPipe::Answer& answer) { ready.set_value(answer); },
        kCommandBound);
    auto answer = ready.get_future().get();  // bounded: the command times out
    if (answer.kind != DevToolsPipe::Answer::Kind::Result) std::rethrow_exception(ErrorOf(answer));
    kept = process;
    return process;
  }

  const std::string binary_;
  std::mutex mutex_;  // guards what follows
  std::map<std::string, std::shared_ptr<ChromiumProcess>> browsers_;  // by profile folder
};

}  // namespace

std::shared_ptr<BrowserEngine> MakeChromiumEngine(std::string binary) {
  return std::make_shared<ChromiumEngine>(std::move(binary));
}

void EndChromiumBrowsersNow(BrowserEngine& engine) {
  if (auto* chromium = dynamic_cast<ChromiumEngine*>(&engine)) chromium->EndBrowsersNow();
}

void LetChromiumBrowsersEnd(BrowserEngine& engine) {
  if (auto* chromium = dynamic_cast<ChromiumEngine*>(&engine)) chromium->LetBrowsersEnd();
}

std::vector<int> RunningChromiumBrowsers() { return DevToolsPipe::RunningIds(); }

}  // namespace plat::standin
