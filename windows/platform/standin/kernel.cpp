#include "platform/standin/kernel.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/standin/desktop.h"
#include "platform/standin/scheduler.h"
#include "platform/testing/desktop.h"

namespace plat {

namespace {

constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
constexpr DWORD kMaximumWaitObjects = 64;

struct WaitRoom {
  std::mutex mutex;
  std::condition_variable changed;
  int blocked = 0;  // threads inside CoWaitForMultipleObjects; guarded by mutex
};

WaitRoom& Waits() {
  static auto* room = new WaitRoom();  // never destroyed: pool threads may still notify at exit
  return *room;
}

// Guarded by the desktop mutex.
std::map<DWORD, std::shared_ptr<standin::ProcessExit>>& ModelExits() {
  static auto* exits = new std::map<DWORD, std::shared_ptr<standin::ProcessExit>>();
  return *exits;
}

struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() { close(fd); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

// Held through the process handle; letting it go stops the watching thread.
struct RealProcessWatch {
  std::shared_ptr<OwnedFd> stop;  // an eventfd
  ~RealProcessWatch() {
    uint64_t one = 1;
    (void)!write(stop->fd, &one, sizeof(one));
  }
};

}  // namespace

namespace standin {

void NotifyWaits() {
  auto& room = Waits();
  { std::lock_guard lock(room.mutex); }
  room.changed.notify_all();
}

std::shared_ptr<ProcessExit> ModelProcessExit(DWORD processId) {
  // operator[] inserts an empty pointer for an unseen id, so every call for the same id, before or
  // after the process ends, gets the same ProcessExit; entries are never removed.
  auto& exit = ModelExits()[processId];
  if (!exit) exit = std::make_shared<ProcessExit>();
  return exit;
}

std::optional<RealProcess> WatchRealProcess(DWORD processId) {
  // Id 0 and this process itself give nothing to watch.
  if (processId == 0 || processId == GetCurrentProcessId()) return std::nullopt;
  // The pidfd becomes readable once the process exits; opening fails for a process that does not
  // exist.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
  if (pidfd < 0) return std::nullopt;
  int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    close(pidfd);
    return std::nullopt;
  }
  auto exit = std::make_shared<ProcessExit>();
  auto watch = std::make_shared<RealProcessWatch>();
  watch->stop = std::make_shared<OwnedFd>(stop);
  // The thread shares the eventfd, so a stop that comes after the exit never writes to a reused
  // descriptor.
  std::thread([pid = std::make_shared<OwnedFd>(pidfd), stopFd = watch->stop, exit] {
    pollfd fds[2] = {{pid->fd, POLLIN, 0}, {stopFd->fd, POLLIN, 0}};
    // Retried only when a signal interrupts the poll.
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // Only the pidfd marks the exit; a write to the stop eventfd ends the thread without setting
    // ended.
    if (fds[0].revents) {
      exit->ended = true;
      NotifyWaits();
    }
  }).detach();
  // When the last holder of watch lets it go, its destructor writes the eventfd and the thread
  // returns.
  return RealProcess{exit, watch};
}

}  // namespace standin

BOOL AllowSetForegroundWindow(DWORD processId) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  // Accepts ASFW_ANY, a model process, or a real process that kill with signal 0 finds; id 0 is
  // excluded because kill(0, 0) would address the whole process group.
  if (processId == ASFW_ANY || d.processes.count(processId) ||
      (processId != 0 && kill(static_cast<pid_t>(processId), 0) == 0))
    return standin::GrantForeground(GetCurrentProcessId(), processId);
  d.lastError = ERROR_INVALID_PARAMETER;
  return FALSE;
}

HRESULT CoIncrementMTAUsage(CO_MTA_USAGE_COOKIE* cookie) {
  static std::atomic<uintptr_t> usages{0};
  if (!cookie) return E_INVALIDARG;
  *cookie = reinterpret_cast<CO_MTA_USAGE_COOKIE>(++usages);
  return S_OK;
}

HRESULT CoWaitForMultipleObjects(DWORD, DWORD timeout, DWORD count, const HANDLE* handles, DWORD* index) {
  // Nothing calls into this process's apartments in the stand-in, so there are no incoming calls
  // to dispatch while waiting, whatever the flags ask.
  if (!handles || !index || count == 0 || count > kMaximumWaitObjects) return E_INVALIDARG;
  std::vector<std::function<bool()>> signalled;
  for (DWORD i = 0; i < count; ++i) {
    auto signal = standin::SignalOf(handles[i]);
    // One handle that cannot be waited on fails the whole call before any handle's signal is
    // taken.
    if (!signal) return E_HANDLE;
    signalled.push_back(std::move(signal));
  }
  // A zero timeout starts out timed out: the handles are tested once, then RPC_S_CALLPENDING. The
  // flag is shared because the timer task may run after this call has returned.
  auto timedOut = std::make_shared<std::atomic<bool>>(timeout == 0);
  if (timeout != 0 && timeout != INFINITE) {
    auto& scheduler = standin::Scheduler::Get();
    // The timer runs on the scheduler's clock and is never cancelled; firing after the wait ended
    // only wakes the other waits.
    scheduler.PostAt(scheduler.Now() + std::chrono::milliseconds(timeout), [timedOut] {
      *timedOut = true;
      standin::NotifyWaits();
    });
  }
  auto& room = Waits();
  std::unique_lock lock(room.mutex);
  ++room.blocked;
  // Wakes WaitForBlockedWaits, which waits on the same condition for the count to rise.
  room.changed.notify_all();
  for (;;) {
    // Tested in order and stopped at the first hit, since testing consumes an auto-reset event:
    // with handles 1 and 3 both set, index is 1 and handle 3 keeps its signal.
    for (DWORD i = 0; i < count; ++i) {
      if (signalled[i]()) {
        --room.blocked;
        *index = i;
        return S_OK;
      }
    }
    if (*timedOut) {
      --room.blocked;
      return RPC_S_CALLPENDING;
    }
    // A spurious wake-up is harmless: the loop tests every handle again.
    room.changed.wait(lock);
  }
}

void standin::EndModelProcess(DWORD processId) {
  std::shared_ptr<standin::ProcessExit> exit;
  {
    auto& d = standin::Desktop::Get();
    std::lock_guard lock(d.mutex);
    // The current process and ids the model does not know are ignored.
    if (processId == GetCurrentProcessId() || !d.processes.count(processId)) return;
    // The handles are gathered first because RemoveWindow changes d.windows.
    std::vector<HWND> windows;
    for (auto& w : d.windows)
      if (w.processId == processId) windows.push_back(w.hwnd);
    for (HWND hwnd : windows) d.RemoveWindow(hwnd);
    d.processes.erase(processId);
    // ModelProcessExit needs the desktop mutex, which is held here.
    exit = standin::ModelProcessExit(processId);
  }
  // No wake-up here: the caller calls NotifyWaits once it is done.
  exit->ended = true;
}

namespace testing {

void EndProcess(DWORD processId) {
  standin::EndModelProcess(processId);
  standin::NotifyWaits();
}

void WaitForBlockedWaits(int count) {
  auto& room = Waits();
  std::unique_lock lock(room.mutex);
  // The count is tested under the lock on each wake; after 60 s of real time without enough
  // waiters it throws.
  if (!room.changed.wait_for(lock, std::chrono::seconds(60), [&] { return room.blocked >= count; }))
    throw std::runtime_error("WaitForBlockedWaits: no thread began waiting within 60 s");
}

}  // namespace testing

}  // namespace plat
