#include "app/host/SingleInstance.h"

#include <mutex>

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

// The handle closes when neither the waiter nor the hand-over task needs it any more.
struct ProcessHandle {
  HANDLE handle;
  ~ProcessHandle() {
    if (handle) CloseHandle(handle);
  }
};

bool HasEnded(HANDLE process) {
  DWORD signalled = 0;
  return CoWaitForMultipleObjects(CWMO_DISPATCH_CALLS, 0, 1, &process, &signalled) == S_OK;
}

void BringForward(HWND window, bool restoreAsync) {
  if (IsIconic(window)) restoreAsync ? ShowWindowAsync(window, SW_RESTORE) : ShowWindow(window, SW_RESTORE);
  HWND popup = GetLastActivePopup(window);
  SetForegroundWindow(popup && IsWindowVisible(popup) ? popup : window);
}

}  // namespace

RedirectState::~RedirectState() {
  if (event) CloseHandle(event);
}

bool RedirectToRunningInstance() noexcept {
  CO_MTA_USAGE_COOKIE cookie = nullptr;
  CoIncrementMTAUsage(&cookie);  // kept for the life of the process
  try {
    for (int attempt = 0; attempt < 3; ++attempt) {
      AppInstance target = AppInstance::FindOrRegisterForKey(kMainWindowInstanceKey);
      if (!target) return false;
      if (target.IsCurrent()) {
        RelaunchInstance = target;
        target.Activated([](const AppInstance&, const AppActivationArguments&) { OnRelaunch(); });
        return false;
      }
      DWORD processId = target.ProcessId();
      AllowSetForegroundWindow(processId);
      switch (RedirectAndWait(target)) {
        case RedirectOutcome::HandedOver:
          return true;
        case RedirectOutcome::TargetEnded:
          continue;  // the registered copy was ending: look the key up again
        case RedirectOutcome::Failed: {
          ProcessWindowSearch search{processId, nullptr};
          EnumWindows(&FindProcessWindowProc, reinterpret_cast<LPARAM>(&search));
          if (!search.found) return false;
          if (IsWindow(search.found)) BringForward(search.found, true);
          return true;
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
