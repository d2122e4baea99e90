#pragma once
// One headless Chromium process and its DevTools pipe: the browser reads commands on its fd 3
// and writes answers and events on its fd 4, each message one JSON text followed by a NUL byte.
//
// The browser runs in a process group of its own. It ends when its pipe closes (it exits by
// itself; a browser that lingers is killed with its whole group after a short grace), when this
// process exits normally (an exit handler kills every group still running), and when this
// process dies (the kernel closes the pipe, and sends the browser SIGKILL). Start it on a thread
// that lives as long as the process: the kernel's signal follows the thread that started it.
//
// Every wait is bounded: a command that gets no answer in time (on the platform clock) fails, a
// write that cannot go through in time fails, and the end of the browser waits a bounded time
// before killing. Every wait also ends when the browser does: pending commands then fail, and
// the end handler tells the waits that are not commands (a page's load).
//
// A command left unanswered past its limit fails, and the browser is asked once more, with a
// command of its own (a page's renderer that crashed or hangs leaves the page's commands
// unanswered while the browser itself is well). A browser that leaves that unanswered too is
// taken for wedged (a stopped or hung process keeps its pipe open): it is ended, its process
// group killed without a grace and reaped, so the next command goes to a browser started anew.
// A browser whose pipe ends by itself (it crashed, or its group was killed) is reaped then, not
// when someone next asks for it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async.h"
#include "platform/json.h"

namespace plat::standin {

// Counts as outstanding work for run-until-idle while it is held: a command waiting for its
// answer, a page waiting for its load.
class OutstandingWork {
 public:
  OutstandingWork();
  ~OutstandingWork();
  OutstandingWork(OutstandingWork&& other) noexcept : held_(other.held_) { other.held_ = false; }
  OutstandingWork& operator=(OutstandingWork&& other) noexcept;
  OutstandingWork(const OutstandingWork&) = delete;
  OutstandingWork& operator=(const OutstandingWork&) = delete;
  // Counts no more (the wait now waits for a timer, not for work).
  void Release();

 private:
  bool held_ = true;
};

class DevToolsPipe : public std::enable_shared_from_this<DevToolsPipe> {
 public:
  struct Answer {
    enum class Kind { Result, Error, TimedOut, BrowserGone };
    Kind kind = Kind::BrowserGone;
    JSValue result;       // Result: the command's "result" object
    std::string message;  // Error: the browser's error message
  };
  using AnswerHandler = std::function<void(const Answer&)>;
  // An event: its method, its params and the session it belongs to ("" for the browser's own).
  using EventHandler = std::function<void(const std::string& method, const JSValue& params, const std::string& sessionId)>;

  // Starts `binary` with `arguments` (the pipe switch is added) and begins reading its pipe.
  // Raises hresult_error when the process cannot be started.
  static std::shared_ptr<DevToolsPipe> Start(const std::string& binary, const std::vector<std::string>& arguments,
                                             const std::string& userDataFolder);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Set before the first command. Runs on the reader thread.
  void SetEventHandler(EventHandler handler);
  // Set before the first command. Runs once, on the reader thread, when the browser has gone
  // (its pipe ended, or it is being ended), after every pending command got BrowserGone.
  void SetEndHandler(std::function<void()> handler);

  // Sends one command. `answer` runs exactly once: on the reader thread with the result or the
  // browser's error; on a pool thread when `timeout` passes on the platform clock without one
  // (the browser is then checked, see above); with BrowserGone when the browser ends first (on
  // the thread that notices); inline when the command cannot be written or the browser is
  // ending.
  void Send(const std::string& method, JSValueObject params, const std::string& sessionId, AnswerHandler answer,
            TimeSpan timeout);
  // Send, for a question to a page that a page at work answers in milliseconds and a page whose
  // renderer is held (a script that never ends, a long print) leaves unanswered: left unanswered
  // for `grace` (real time), the command waits for its limit on the platform clock, not for work.
  void SendProbe(const std::string& method, JSValueObject params, const std::string& sessionId, AnswerHandler answer,
                 TimeSpan timeout, std::chrono::milliseconds grace);

  // While a method is listed, the browser's answers to it reach their handlers that much later
  // on the platform clock, as if the browser had taken that long; the command's time limit and
  // the browser's end still apply meanwhile. The page is as busy meanwhile: the answers to later
  // commands of the same session are held until then too. For tests of a slow command.
  static void DelayAnswers(const std::string& method, TimeSpan delay);
  static void StopDelayingAnswers(const std::string& method);

  // Ends the browser on a pool thread: asks it to close, closes the pipe, waits up to 3 s for it
  // to exit, kills its process group and reaps it. Pending commands get BrowserGone. Safe to
  // call from any thread, also from inside an answer or event; calling twice does nothing.
  void Close();
  // Close, on the calling thread: returns once the browser has been reaped.
  void CloseNow();

  // Blocks until no browser started with that user-data folder is running, for at most
  // `bound`; false when one still runs. A profile folder serves one browser at a time.
  static bool WaitUntilFolderFree(const std::string& userDataFolder, std::chrono::milliseconds bound);
  static int Running();
  // The process ids of the browsers running (each also the id of its process group).
  static std::vector<int> RunningIds();
  // For tests of a browser that stops answering: stops (SIGSTOP) or continues (SIGCONT) the
  // browser with that process id, if it has not been reaped. While it is stopped, the commands
  // waiting on it wait for their limit on the platform clock, not for work. False when no such
  // browser runs.
  static bool SetStopped(int pid, bool stopped);

  // The browser has gone (its pipe ended) or is being ended: it takes no more commands.
  bool Gone();

 private:
  struct Pending {
    AnswerHandler answer;
    std::string method;
    std::string session;
    OutstandingWork work;
    bool check = false;  // asks whether the browser still answers at all
  };

  DevToolsPipe() = default;
  void ReadLoop();
  void HandleMessage(const std::string& text);
  void Deliver(int64_t id, const JSValue& message);
  void SendCommand(const std::string& method, JSValueObject params, const std::string& sessionId,
                   AnswerHandler answer, TimeSpan timeout, bool check,
                   std::optional<std::chrono::milliseconds> grace = std::nullopt);
  // On the reader thread: the probes whose grace has passed count as work no more; the time
  // until the next one's grace ends (-1: none).
  int ReleaseProbesDue();
  void Expire(int64_t id);
  // Ends the browser without a grace: it answers nothing.
  void EndWedged();
  void FailAllPending();
  void Wake();
  bool Write(const std::string& message);
  // `wedged`: the browser answers nothing, so it is neither asked to close nor given time to.
  void Reap(bool wedged = false);

  int pid_ = -1;
  int pidfd_ = -1;
  int toBrowser_ = -1;    // our write end; the browser's fd 3
  int fromBrowser_ = -1;  // our read end; the browser's fd 4
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::string userDataFolder_;
  std::thread reader_;

  std::mutex reapMutex_;   // one Reap at a time
  std::mutex writeMutex_;  // one message at a time on the pipe

  std::mutex mutex_;  // guards what follows
  int64_t lastId_ = 0;
  std::map<int64_t, Pending> pending_;
  EventHandler onEvent_;
  std::function<void()> onEnd_;
  bool stopping_ = false;
  bool gone_ = false;
  bool closeStarted_ = false;
  bool checking_ = false;        // a check of the browser is pending
  bool stoppedForTest_ = false;  // SetStopped: pending commands do not count as work
  std::multimap<std::chrono::steady_clock::time_point, int64_t> graceEnds_;  // probes still counted as work
  // DelayAnswers: by session, when its latest answer held back is delivered.
  std::map<std::string, clock::time_point> heldUntil_;
};

}  // namespace plat::standin
