#include "app/host/SingleInstance.h"

#include <mutex>
#include <utility>

#include "platform/dispatch.h"

using namespace plat;

namespace quorvel {

using AppLifecycle::AppActivationArguments;
using AppLifecycle::AppInstance;

namespace {

// This process's registration under the key, from RedirectToRunningInstance until
// StopRelaunchHandling; both run on the main thread, so it needs no lock.
AppInstance RelaunchInstance;
// The main window to bring forward; empty until BringToFrontOnRelaunch and after it is destroyed.
std::atomic<HWND> RelaunchWindow{nullptr};
// RelaunchMutex guards the main thread's queue and whether a relaunch came before the window.
std::mutex RelaunchMutex;
DispatcherQueue RelaunchQueue;
bool RelaunchPending = false;

// How many hand-overs a later copy tries, each to a holder that ended before it took it.
constexpr int kHandOverAttempts = 3;

struct ProcessHandle {
  HANDLE handle;
  explicit ProcessHandle(HANDLE h) : handle(h) {}
  ProcessHandle(ProcessHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  ProcessHandle& operator=(ProcessHandle&& other) noexcept {
    std::swap(handle, other.handle);
    return *this;
  }
  ~ProcessHandle() {
    if (handle) CloseHandle(handle);
  }
};

bool HasEnded(HANDLE process) {
  DWORD signalled = 0;
  return CoWaitForMultipleObjects(CWMO_DISPATCH_CALLS, 0, 1, &process, &signalled) == S_OK;
}

void WaitForEnd(HANDLE process, DWORD timeoutMs) {
  DWORD signalled = 0;
  CoWaitForMultipleObjects(CWMO_DISPATCH_CALLS, timeoutMs, 1, &process, &signalled);
}

void BringForward(HWND window, bool restoreAsync) {
  if (IsIconic(window)) restoreAsync ? ShowWindowAsync(window, SW_RESTORE) : ShowWindow(window, SW_RESTORE);
  HWND popup = GetLastActivePopup(window);
  SetForegroundWindow(popup && IsWindowVisible(popup) ? popup : window);
}

// Brings the other copy's main window (or its visible last active popup) forward; false when the
// copy has no visible, unowned, non-tool window.
bool BringProcessWindowForward(DWORD processId) {
  ProcessWindowSearch search{processId, nullptr};
  EnumWindows(&FindProcessWindowProc, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  if (IsWindow(search.found)) BringForward(search.found, true);
  return true;
}

}  // namespace

RedirectState::~RedirectState() {
  if (event) CloseHandle(event);
}

bool RedirectToRunningInstance() noexcept {
  CO_MTA_USAGE_COOKIE cookie = nullptr;
  CoIncrementMTAUsage(&cookie);  // kept for the life of the process
  try {
    // A holder whose hand-over failed and that showed no window, while its process runs on: it
    // still starts, hangs, or is ending and has given the key up.
    DWORD refusedBy = 0;
    ProcessHandle ending{nullptr};
    for (int handOvers = 0;;) {
      AppInstance target;
      try {
        target = AppInstance::FindOrRegisterForKey(kMainWindowInstanceKey);
      } catch (...) {
        // The key cannot be looked up again (its holder takes no more connections): a copy
        // that is known to live still serves.
        if (ending.handle && !HasEnded(ending.handle)) return true;
        throw;
      }
      if (!target) return false;
      if (target.IsCurrent()) {
        RelaunchInstance = target;
        target.Activated([](const AppInstance&, const AppActivationArguments&) { OnRelaunch(); });
        // This copy serves only once the copy that gave the key up has ended.
        if (ending.handle) WaitForEnd(ending.handle, kRedirectWaitMs);
        return false;
      }
      DWORD processId = target.ProcessId();
      // It still holds the key and lives: it is the till. Once three holders have ended one
      // after the other, the fourth is not handed to either.
      if (processId == refusedBy || handOvers == kHandOverAttempts) {
        BringProcessWindowForward(processId);
        return true;
      }
      ++handOvers;
      AllowSetForegroundWindow(processId);
      switch (RedirectAndWait(target)) {
        case RedirectOutcome::HandedOver:
          return true;
        case RedirectOutcome::TargetEnded:
          continue;  // the registered copy was ending: look the key up again
        case RedirectOutcome::Failed: {
          if (BringProcessWindowForward(processId)) return true;
          ProcessHandle process{OpenProcess(SYNCHRONIZE, FALSE, processId)};
          if (process.handle && !HasEnded(process.handle)) {
            refusedBy = processId;
            ending = std::move(process);
          }
          continue;  // look again: whether it still holds the key, or it is gone
        }
      }
    }
  } catch (...) {
  }
  return false;
}

RedirectOutcome RedirectAndWait(const AppInstance& target) noexcept {
  try {
    AppActivationArguments args = AppInstance::GetCurrent().GetActivatedEventArgs();
    if (!args) return RedirectOutcome::Failed;
    auto state = std::make_shared<RedirectState>();
    state->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->event) return RedirectOutcome::Failed;
    ProcessHandle process{OpenProcess(SYNCHRONIZE, FALSE, target.ProcessId())};

    RedirectActivationAsync(target, args, state);

    HANDLE handles[2] = {state->event, process.handle};
    DWORD count = process.handle ? 2 : 1;
    DWORD signalled = 0;
    if (FAILED(CoWaitForMultipleObjects(CWMO_DISPATCH_CALLS, kRedirectWaitMs, count, handles, &signalled)))
      return RedirectOutcome::Failed;  // the time ran out, among others
    if (signalled == 1) return RedirectOutcome::TargetEnded;
    if (state->succeeded.load()) return RedirectOutcome::HandedOver;
    // A hand-over to a copy that is ending fails once it has gone. A waiter held back (a busy
    // machine) finds both signalled, and the wait names the event, the lower index: the copy's
    // end is what happened, so the key is looked up again.
    if (process.handle && HasEnded(process.handle)) return RedirectOutcome::TargetEnded;
    return RedirectOutcome::Failed;
  } catch (...) {
    return RedirectOutcome::Failed;
  }
}

fire_and_forget RedirectActivationAsync(AppInstance target, AppActivationArguments args,
                                        std::shared_ptr<RedirectState> state) {
  try {
    co_await resume_background();
    co_await target.RedirectActivationToAsync(args);
    state->succeeded.exchange(true);
  } catch (...) {
  }
  SetEvent(state->event);
}

BOOL FindProcessWindowProc(HWND window, LPARAM param) {
  auto& search = *reinterpret_cast<ProcessWindowSearch*>(param);
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  if (processId != search.processId || !IsWindowVisible(window) || GetWindow(window, GW_OWNER) ||
      (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW))
    return TRUE;
  search.found = window;
  return FALSE;
}

void OnRelaunch() {
  DispatcherQueue queue;
  {
    std::lock_guard lock(RelaunchMutex);
    if (!RelaunchQueue) {
      RelaunchPending = true;
      return;
    }
    queue = RelaunchQueue;
  }
  try {
    queue.TryEnqueue(DispatcherQueuePriority::Normal, &BringWindowToFront);
  } catch (...) {
  }
}

void BringWindowToFront() {
  HWND window = RelaunchWindow.load();
  if (!window || !IsWindow(window)) return;
  BringForward(window, false);
}

void BringToFrontOnRelaunch(const AppWindow& appWindow) noexcept {
  try {
    RelaunchWindow = GetWindowFromWindowId(appWindow.Id());
    DispatcherQueue queue = DispatcherQueue::GetForCurrentThread();
    bool pending;
    {
      std::lock_guard lock(RelaunchMutex);
      RelaunchQueue = queue;
      pending = std::exchange(RelaunchPending, false);
    }
    if (pending && queue) queue.TryEnqueue(DispatcherQueuePriority::Normal, &BringWindowToFront);
    appWindow.Destroying([](const AppWindow&, const AppWindowDestroyingEventArgs&) { StopRelaunchHandling(); });
  } catch (...) {
  }
}

void StopRelaunchHandling() {
  RelaunchWindow = nullptr;
  {
    std::lock_guard lock(RelaunchMutex);
    RelaunchQueue = DispatcherQueue();
  }
  if (RelaunchInstance) {
    try {
      RelaunchInstance.UnregisterKey();
    } catch (...) {
    }
    RelaunchInstance = AppInstance();
  }
}

}  // namespace quorvel
