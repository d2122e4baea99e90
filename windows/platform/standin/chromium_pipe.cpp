#include "platform/standin/chromium_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/error.h"
#include "platform/standin/scheduler.h"
#include "platform/text.h"

extern char** environ;

namespace plat::standin {

namespace {

constexpr auto kWriteBound = std::chrono::seconds(5);
// A browser that is well answers a command of its own in milliseconds, also while a page's
// renderer hangs; one that leaves it unanswered this long, after another command ran out of
// time, is wedged.
constexpr TimeSpan kCheckBound = std::chrono::seconds(10);
// Time a browser gets to exit by itself once its pipe has closed (it takes about 0.15 s).
constexpr int kExitGraceMs = 3000;
constexpr size_t kReadChunk = 64 * 1024;
// Pipe ends are moved above the descriptors the browser is given (0 to 4).
constexpr int kFirstPrivateFd = 10;

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);

// Browsers started and not reaped yet: their process groups and user-data folders.
struct BrowserRegistry {
  std::mutex mutex;
  std::condition_variable changed;
  std::multimap<std::string, int> folders;  // user-data folder -> process group
  // Process id -> its pipe, from its start until just before it is reaped (so a signal sent to
  // an id found here reaches that browser, never a process that took the id later).
  std::map<int, std::weak_ptr<DevToolsPipe>> pipes;
  // The exit handler reads these without a lock (a thread may hold the mutex as the process
  // ends); 0 marks a free slot.
  std::array<std::atomic<int>, 64> groups{};
};

BrowserRegistry& Registry() {
  // Never destroyed: the exit handler and pool threads may use it while the process ends.
  static auto* registry = new BrowserRegistry();
  return *registry;
}

void KillRegisteredGroups() {
  for (auto& slot : Registry().groups) {
    int group = slot.load();
    if (group > 0) kill(-group, SIGKILL);
  }
}

void Register(int group, const std::string& folder) {
  static std::once_flag exitHandler;
  std::call_once(exitHandler, [] { std::atexit(KillRegisteredGroups); });
  auto& registry = Registry();
  for (auto& slot : registry.groups) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, group)) break;
  }
  std::lock_guard lock(registry.mutex);
  registry.folders.emplace(folder, group);
}

void Forget(int pid) {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.pipes.erase(pid);
}

void Unregister(int group) {
  auto& registry = Registry();
  for (auto& slot : registry.groups) {
    int expected = group;
    if (slot.compare_exchange_strong(expected, 0)) break;
  }
  {
    std::lock_guard lock(registry.mutex);
    for (auto it = registry.folders.begin(); it != registry.folders.end(); ++it) {
      if (it->second == group) {
        registry.folders.erase(it);
        break;
      }
    }
  }
  registry.changed.notify_all();
}

int MoveAbove(int fd) {
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstPrivateFd);
  close(fd);
  return moved;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Answers held back by method (DelayAnswers).
struct AnswerDelays {
  std::mutex mutex;
  std::map<std::string, TimeSpan> byMethod;
};

AnswerDelays& Delays() {
  static auto* delays = new AnswerDelays();
  return *delays;
}

std::optional<TimeSpan> DelayOf(const std::string& method) {
  auto& delays = Delays();
  std::lock_guard lock(delays.mutex);
  auto it = delays.byMethod.find(method);
  if (it == delays.byMethod.end()) return std::nullopt;
  return it->second;
}

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // Rounded up, so a wait does not wake just before its deadline and spin.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, INT_MAX));
}

[[noreturn]] void ThrowStartFailure(int error, const std::string& binary) {
  if (error == ENOENT) throw hresult_error(kFileNotFound, L"The system cannot find the file specified.");
  throw hresult_error(E_FAIL, to_hstring("cannot start " + binary + ": " + std::strerror(error)));
}

// The forked child, up to the browser's exec: only async-signal-safe calls. The browser gets
// /dev/null for its standard streams (this process's output may be a protocol of its own), the
// pipe as fds 3 and 4 and nothing else; its own process group; default signal handling; and
// SIGKILL when the thread that forked it ends. The browsers are started on the pool's threads,
// which live as long as the process, so that is when this process ends, however it ends.
[[noreturn]] void SpawnedBrowser(const char* binary, char* const* argv, pid_t parent, int nullFd, int commandsIn,
                                 int answersOut, int execError) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the parent ended before the signal was asked for
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = nullFd < 0 ? errno : 0;
  if (!error && (dup2(nullFd, 0) < 0 || dup2(nullFd, 1) < 0 || dup2(nullFd, 2) < 0)) error = errno;
  if (!error && (dup2(commandsIn, 3) < 0 || dup2(answersOut, 4) < 0 || dup2(execError, 5) < 0)) error = errno;
  if (!error && fcntl(5, F_SETFD, FD_CLOEXEC) < 0) error = errno;
  if (!error && syscall(SYS_close_range, 6u, ~0u, 0u) < 0) error = errno;
  if (!error) {
    execve(binary, argv, environ);
    error = errno;
  }
  while (write(5, &error, sizeof(error)) < 0 && errno == EINTR) {
  }
  _exit(127);
}

}  // namespace

OutstandingWork::OutstandingWork() { Scheduler::Get().QueueItemsChanged(+1); }
OutstandingWork::~OutstandingWork() {
  if (held_) Scheduler::Get().QueueItemsChanged(-1);
}
void OutstandingWork::Release() {
  if (held_) Scheduler::Get().QueueItemsChanged(-1);
  held_ = false;
}
OutstandingWork& OutstandingWork::operator=(OutstandingWork&& other) noexcept {
  if (this != &other) {
    if (held_) Scheduler::Get().QueueItemsChanged(-1);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

std::shared_ptr<DevToolsPipe> DevToolsPipe::Start(const std::string& binary, const std::vector<std::string>& arguments,
                                                  const std::string& userDataFolder) {
  int toBrowser[2], fromBrowser[2], wake[2];
  if (pipe2(toBrowser, O_CLOEXEC) != 0) ThrowStartFailure(errno, binary);
  if (pipe2(fromBrowser, O_CLOEXEC) != 0) {
    int error = errno;
    close(toBrowser[0]);
    close(toBrowser[1]);
    ThrowStartFailure(error, binary);
  }
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    for (int fd : {toBrowser[0], toBrowser[1], fromBrowser[0], fromBrowser[1]}) close(fd);
    ThrowStartFailure(error, binary);
  }
  for (int* fd : {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1]}) *fd = MoveAbove(*fd);

  std::vector<std::string> args;
  args.push_back(binary);
  args.insert(args.end(), arguments.begin(), arguments.end());
  args.push_back("--remote-debugging-pipe");
  args.push_back("--user-data-dir=" + userDataFolder);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; it closes unread when the exec succeeds.
  int execError[2];
  if (pipe2(execError, O_CLOEXEC) != 0) {
    int error = errno;
    for (int fd : {toBrowser[0], toBrowser[1], fromBrowser[0], fromBrowser[1], wake[0], wake[1]}) close(fd);
    ThrowStartFailure(error, binary);
  }
  for (int* fd : {&execError[0], &execError[1]}) *fd = MoveAbove(*fd);

  const pid_t parent = getpid();
  const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) SpawnedBrowser(binary.c_str(), argv.data(), parent, nullFd, toBrowser[0], fromBrowser[1], execError[1]);
  int spawned = pid < 0 ? errno : 0;
  if (pid > 0) setpgid(pid, pid);  // also done by the child; whichever runs first
  if (nullFd >= 0) close(nullFd);
  close(execError[1]);
  close(toBrowser[0]);
  close(fromBrowser[1]);
  if (pid > 0) {
    int childError = 0;
    ssize_t got;
    while ((got = read(execError[0], &childError, sizeof(childError))) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof(childError))) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      spawned = childError;
    }
  }
  close(execError[0]);
  if (spawned != 0) {
    for (int fd : {toBrowser[1], fromBrowser[0], wake[0], wake[1]}) close(fd);
    ThrowStartFailure(spawned, binary);
  }
  Register(pid, userDataFolder);

  auto pipe = std::shared_ptr<DevToolsPipe>(new DevToolsPipe());
  pipe->pid_ = pid;
  pipe->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pipe->toBrowser_ = toBrowser[1];
  fcntl(pipe->toBrowser_, F_SETFL, fcntl(pipe->toBrowser_, F_GETFL) | O_NONBLOCK);
  pipe->fromBrowser_ = fromBrowser[0];
  pipe->wakeRead_ = wake[0];
  pipe->wakeWrite_ = wake[1];
  pipe->userDataFolder_ = userDataFolder;
  {
    std::lock_guard lock(Registry().mutex);
    Registry().pipes[pid] = pipe;
  }
  // The reader uses the object without owning it; Reap joins it before the object can go.
  pipe->reader_ = std::thread([raw = pipe.get()] { raw->ReadLoop(); });
  return pipe;
}

DevToolsPipe::~DevToolsPipe() {
  // Close hands the object to Reap, which holds it until the browser is gone; an owner that
  // never called Close ends the browser here.
  if (reader_.joinable() || pid_ > 0) Reap();
}

void DevToolsPipe::SetEventHandler(EventHandler handler) {
  std::lock_guard lock(mutex_);
  onEvent_ = std::move(handler);
}

void DevToolsPipe::SetEndHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  onEnd_ = std::move(handler);
}

void DevToolsPipe::DelayAnswers(const std::string& method, TimeSpan delay) {
  auto& delays = Delays();
  std::lock_guard lock(delays.mutex);
  delays.byMethod[method] = delay;
}

void DevToolsPipe::StopDelayingAnswers(const std::string& method) {
  auto& delays = Delays();
  std::lock_guard lock(delays.mutex);
  delays.byMethod.erase(method);
}

void DevToolsPipe::Send(const std::string& method, JSValueObject params, const std::string& sessionId,
                        AnswerHandler answer, TimeSpan timeout) {
  SendCommand(method, std::move(params), sessionId, std::move(answer), timeout, false);
}

void DevToolsPipe::SendProbe(const std::string& method, JSValueObject params, const std::string& sessionId,
                             AnswerHandler answer, TimeSpan timeout, std::chrono::milliseconds grace) {
  SendCommand(method, std::move(params), sessionId, std::move(answer), timeout, false, grace);
}

void DevToolsPipe::SendCommand(const std::string& method, JSValueObject params, const std::string& sessionId,
                               AnswerHandler answer, TimeSpan timeout, bool check,
                               std::optional<std::chrono::milliseconds> grace) {
  int64_t id;
  {
    std::unique_lock lock(mutex_);
    if (gone_ || stopping_ || closeStarted_) {
      lock.unlock();
      answer(Answer{Answer::Kind::BrowserGone, {}, {}});
      return;
    }
    id = ++lastId_;
    auto it = pending_.emplace(id, Pending{std::move(answer), method, sessionId, OutstandingWork(), check}).first;
    if (stoppedForTest_) it->second.work.Release();
    if (grace && !stoppedForTest_) {
      graceEnds_.emplace(std::chrono::steady_clock::now() + *grace, id);
      Wake();  // the reader now also waits for the grace to end
    }
  }
  // The limit is a timer on the platform clock; the command is looked up by its id, so a timer
  // that outlives the command or the pipe does nothing.
  auto& scheduler = Scheduler::Get();
  scheduler.PostAt(scheduler.Now() + timeout, [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->Expire(id);
  });
  JSValueObject message{{"id", JSValue(id)}, {"method", JSValue(method)}, {"params", JSValue(std::move(params))}};
  if (!sessionId.empty()) message.emplace("sessionId", JSValue(sessionId));
  std::string text = ToJson(JSValue(std::move(message)));
  text.push_back('\0');
  if (Write(text)) return;
  std::optional<Pending> unsent;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      unsent.emplace(std::move(it->second));
      pending_.erase(it);
    }
  }
  if (unsent) unsent->answer(Answer{Answer::Kind::BrowserGone, {}, {}});
}

bool DevToolsPipe::Write(const std::string& message) {
  std::lock_guard lock(writeMutex_);
  if (toBrowser_ < 0) return false;
  // A browser that has gone makes the write fail with EPIPE; the signal that comes with it is
  // blocked on this thread and taken back, so it never reaches the process.
  sigset_t pipeSignal, previous, pendingBefore;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigpending(&pendingBefore);
  bool hadPipeSignal = sigismember(&pendingBefore, SIGPIPE) == 1;

  auto deadline = std::chrono::steady_clock::now() + kWriteBound;
  size_t written = 0;
  bool ok = true;
  while (written < message.size()) {
    ssize_t n = write(toBrowser_, message.data() + written, message.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd writable{toBrowser_, POLLOUT, 0};
      int left = MillisecondsUntil(deadline);
      if (left > 0 && poll(&writable, 1, left) >= 0 && !(writable.revents & (POLLERR | POLLHUP))) continue;
    }
    ok = false;
    break;
  }
  if (!ok && !hadPipeSignal) {
    timespec now{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void DevToolsPipe::Wake() {
  if (wakeWrite_ < 0) return;
  char byte = 1;
  while (write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void DevToolsPipe::ReadLoop() {
  std::string buffer;
  size_t scanned = 0;  // bytes of `buffer` known to hold no NUL
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    pollfd fds[2] = {{fromBrowser_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int ready = poll(fds, 2, ReleaseProbesDue());
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && fds[1].revents) {
      char drain[64];
      while (read(wakeRead_, drain, sizeof(drain)) > 0) {
      }
    }
    if (ready > 0 && fds[0].revents) {
      ssize_t got = read(fromBrowser_, chunk.data(), chunk.size());
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;  // the browser closed its end
      if (got > 0) {
        buffer.append(chunk.data(), static_cast<size_t>(got));
        size_t start = 0;
        for (size_t nul; (nul = buffer.find('\0', std::max(start, scanned))) != std::string::npos; start = nul + 1)
          HandleMessage(buffer.substr(start, nul - start));
        buffer.erase(0, start);
        scanned = buffer.size();
      }
    }
  }
  std::function<void()> onEnd;
  bool endedByItself;
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
    endedByItself = !stopping_;
    onEnd = std::move(onEnd_);
    onEnd_ = nullptr;
  }
  FailAllPending();
  if (onEnd) onEnd();
  // A browser whose pipe ended by itself is reaped now, with its pipe closed, rather than left a
  // zombie until someone next asks for it. An owner letting go meanwhile reaps it itself.
  if (endedByItself)
    if (auto self = weak_from_this().lock()) self->Close();
}

int DevToolsPipe::ReleaseProbesDue() {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  while (!graceEnds_.empty() && graceEnds_.begin()->first <= now) {
    auto it = pending_.find(graceEnds_.begin()->second);
    if (it != pending_.end()) it->second.work.Release();
    graceEnds_.erase(graceEnds_.begin());
  }
  return graceEnds_.empty() ? -1 : MillisecondsUntil(graceEnds_.begin()->first);
}

void DevToolsPipe::HandleMessage(const std::string& text) {
  JSValue message;
  try {
    message = ParseJson(text);
  } catch (const std::invalid_argument&) {
    return;  // not a protocol message
  }
  if (auto* id = message["id"].TryGetInt64()) {
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(*id);
      if (it == pending_.end()) return;  // already timed out, or not ours to wait for
      auto& scheduler = Scheduler::Get();
      std::optional<clock::time_point> due;
      if (auto delay = DelayOf(it->second.method)) {
        due = scheduler.Now() + *delay;
        // The page is as busy as if it took that long: its later answers come after this one.
        if (!it->second.session.empty()) {
          auto& held = heldUntil_[it->second.session];
          held = std::max(held, *due);
        }
      } else if (auto held = heldUntil_.find(it->second.session);
                 held != heldUntil_.end() && held->second > scheduler.Now()) {
        due = held->second;
      }
      if (due) {
        // From now on it waits for a timer, which does not count as work; the timer is set
        // first, so a test that finds no work left finds the timer.
        scheduler.PostAt(*due, [weak = weak_from_this(), id = *id, message] {
          if (auto self = weak.lock()) self->Deliver(id, message);
        });
        it->second.work.Release();
        return;
      }
    }
    return Deliver(*id, message);
  }
  auto* method = message["method"].TryGetString();
  if (!method) return;
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = onEvent_;
  }
  if (handler) handler(*method, message["params"], message["sessionId"].AsString());
}

void DevToolsPipe::Deliver(int64_t id, const JSValue& message) {
  std::optional<Pending> answered;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // timed out, or the browser ended, meanwhile
    answered.emplace(std::move(it->second));
    pending_.erase(it);
    if (answered->check) checking_ = false;  // the browser is well
  }
  Answer answer;
  if (message["error"].IsNull()) {
    answer.kind = Answer::Kind::Result;
    answer.result = message["result"];
  } else {
    answer.kind = Answer::Kind::Error;
    answer.message = message["error"]["message"].AsString();
  }
  answered->answer(answer);
}

void DevToolsPipe::Expire(int64_t id) {
  std::optional<Pending> expired;
  bool checkNow = false;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // answered
    expired.emplace(std::move(it->second));
    pending_.erase(it);
    if (expired->check) {
      checking_ = false;
    } else if (!checking_ && !closeStarted_) {
      checking_ = checkNow = true;
    }
  }
  expired->answer(Answer{Answer::Kind::TimedOut, {}, {}});
  // Still on the timer's pool item, so a test that runs until idle finds the browser reaped.
  if (expired->check) return EndWedged();
  if (checkNow)
    SendCommand("Browser.getVersion", {}, "", [](const Answer&) {}, kCheckBound, true);
}

void DevToolsPipe::EndWedged() {
  {
    std::lock_guard lock(mutex_);
    if (closeStarted_) return;
    closeStarted_ = true;  // from here on it takes no command
  }
  Reap(true);
}

void DevToolsPipe::FailAllPending() {
  std::map<int64_t, Pending> failed;
  {
    std::lock_guard lock(mutex_);
    failed.swap(pending_);
  }
  for (auto& [id, pending] : failed) pending.answer(Answer{Answer::Kind::BrowserGone, {}, {}});
}

void DevToolsPipe::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closeStarted_) return;
    closeStarted_ = true;
  }
  // Counted as pool work until the browser has been reaped, so a test that runs until idle
  // ends with no browser left.
  Scheduler::Get().Post([self = shared_from_this()] { self->Reap(); });
}

void DevToolsPipe::CloseNow() {
  {
    std::lock_guard lock(mutex_);
    closeStarted_ = true;
  }
  Reap();
}

void DevToolsPipe::Reap(bool wedged) {
  std::lock_guard reaping(reapMutex_);
  bool askToClose;
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    closeStarted_ = true;
    askToClose = !wedged && !gone_ && toBrowser_ >= 0;
    id = ++lastId_;
  }
  if (pid_ > 0) {
    Forget(pid_);
    // A wedged browser would not read the close, nor exit when its pipe closes: it is killed
    // first, so that nothing below waits on it. SIGKILL also ends a stopped process.
    if (wedged) kill(-pid_, SIGKILL);
  }
  if (askToClose) {
    // Not waited for: the browser also ends when it reads the end of its pipe.
    std::string text = ToJson(JSValue(JSValueObject{{"id", JSValue(id)}, {"method", JSValue("Browser.close")}}));
    text.push_back('\0');
    Write(text);
  }
  {
    std::lock_guard lock(writeMutex_);
    CloseFd(toBrowser_);
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // the reader let go of the last reference: it returns right after this
    } else {
      Wake();
      reader_.join();
    }
  }
  FailAllPending();
  if (pid_ > 0) {
    if (pidfd_ >= 0 && !wedged) {
      pollfd exited{pidfd_, POLLIN, 0};
      while (poll(&exited, 1, kExitGraceMs) < 0 && errno == EINTR) {
      }
    }
    // The group id stays ours until the leader is reaped, so this cannot reach a stranger; it
    // ends whatever the browser left behind (zygotes, renderers).
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    Unregister(pid_);
    pid_ = -1;
  }
  for (int* fd : {&pidfd_, &fromBrowser_, &wakeRead_}) CloseFd(*fd);
  std::lock_guard lock(mutex_);  // a probe's Send wakes the reader under it
  CloseFd(wakeWrite_);
}

bool DevToolsPipe::WaitUntilFolderFree(const std::string& userDataFolder, std::chrono::milliseconds bound) {
  auto& registry = Registry();
  std::unique_lock lock(registry.mutex);
  return registry.changed.wait_for(lock, bound, [&] { return registry.folders.count(userDataFolder) == 0; });
}

bool DevToolsPipe::Gone() {
  std::lock_guard lock(mutex_);
  return gone_ || closeStarted_;
}

std::vector<int> DevToolsPipe::RunningIds() {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  std::vector<int> ids;
  for (auto& [folder, group] : registry.folders) ids.push_back(group);
  return ids;
}

bool DevToolsPipe::SetStopped(int pid, bool stopped) {
  std::shared_ptr<DevToolsPipe> pipe;
  {
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.pipes.find(pid);
    if (it == registry.pipes.end() || kill(pid, stopped ? SIGSTOP : SIGCONT) != 0) return false;
    pipe = it->second.lock();
  }
  if (!pipe) return true;
  std::lock_guard lock(pipe->mutex_);
  pipe->stoppedForTest_ = stopped;
  if (stopped)
    for (auto& [id, pending] : pipe->pending_) pending.work.Release();
  return true;
}

int DevToolsPipe::Running() {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  return static_cast<int>(registry.folders.size());
}

}  // namespace plat::standin
