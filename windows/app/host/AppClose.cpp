// "AppClose": closes of the main window held back and offered to JavaScript ("appCloseRequested",
// answered with "confirm" or "acknowledge"), and the update close announced with
// "appUpdateClosing" and carried out 1.2 s later.
#include "app/host/AppClose.h"

#include <chrono>
#include <mutex>

#include "app/host/ModuleRegistry.h"

using namespace plat;

namespace quorvel {

// Written in the orders given at each writer; no ordering between two flags is promised beyond
// those writes.
std::atomic<HWND> MainWindowHandle{nullptr};
std::atomic<bool> CloseWatchActive{false};
std::atomic<bool> CloseRequestPending{false};
std::atomic<bool> CloseConfirmed{false};
std::atomic<bool> UpdateClosing{false};
std::atomic<bool> UpdateClosingAnnounced{false};
std::atomic<int64_t> LastCloseRequestTime{0};

namespace {

// The context given to the module's initializer; held only to copy it, never while emitting.
std::mutex AppCloseContextMutex;
ReactContext AppCloseContext;

// A request still unanswered this long after its last event no longer holds a close: a
// JavaScript side that never answers cannot keep the till from closing.
constexpr std::chrono::nanoseconds kCloseRequestRepeatWindow = std::chrono::seconds(5);
// Time the JavaScript side gets to save its state between "appUpdateClosing" and the close.
constexpr TimeSpan kUpdateCloseDelay{12'000'000};  // 1.2 s

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(plat::clock::now().time_since_epoch()).count();
}

ReactContext CopyContext() {
  std::lock_guard lock(AppCloseContextMutex);
  return AppCloseContext;
}

}  // namespace

// ---- the module ----

class AppClose {
 public:
  static void RegisterMembers(ModuleMembers<AppClose>& members) {
    members.Initializer(&AppClose::Initialize);
    members.PromiseMethod(L"watch", &AppClose::Watch);
    members.PromiseMethod(L"unwatch", &AppClose::Unwatch);
    members.PromiseMethod(L"acknowledge", &AppClose::Acknowledge);
    members.PromiseMethod(L"confirm", &AppClose::Confirm);
  }

  void Initialize(const ReactContext& context) {
    std::lock_guard lock(AppCloseContextMutex);
    AppCloseContext = context;
  }

  void Watch(ReactPromise<bool> promise) {
    CloseRequestPending.exchange(false);
    CloseWatchActive.exchange(true);
    promise.Resolve(true);
  }

  void Unwatch(ReactPromise<bool> promise) {
    CloseWatchActive.exchange(false);
    CloseRequestPending.exchange(false);
    promise.Resolve(true);
  }

  void Acknowledge(ReactPromise<bool> promise) {
    CloseRequestPending.exchange(false);
    promise.Resolve(true);
  }

  void Confirm(ReactPromise<bool> promise) { promise.Resolve(ConfirmMainWindowClose()); }
};

static ModuleRegistrationOf<AppClose> AppClose_ModuleRegistration(L"AppClose");

// ---- entry points ----

void WatchAppWindowClosing(const AppWindow& appWindow) noexcept {
  try {
    MainWindowHandle = GetWindowFromWindowId(appWindow.Id());
    appWindow.Closing(&OnAppWindowClosing);
  } catch (...) {
  }
}

void BeginUpdateClose() noexcept { UpdateClosing.exchange(true); }

void CancelUpdateClose() noexcept {
  UpdateClosing.exchange(false);
  UpdateClosingAnnounced.exchange(false);
}

bool ConfirmMainWindowClose() noexcept {
  CloseRequestPending.exchange(false);
  CloseConfirmed.exchange(true);
  HWND window = MainWindowHandle.load();
  return window && IsWindow(window) && PostMessageW(window, WM_CLOSE, 0, 0);
}

// ---- the close decision ----

void OnAppWindowClosing(const AppWindow&, AppWindowClosingEventArgs& args) {
  if (TryBeginUpdateClose() || TryRequestClose()) args.Cancel(true);
}

bool TryBeginUpdateClose() noexcept {
  if (!UpdateClosing.load() || CloseConfirmed.load()) return false;
  if (UpdateClosingAnnounced.exchange(true)) return false;
  // Without a context the close goes through and the update close stays taken.
  ReactContext context = CopyContext();
  if (!context) return false;
  EmitDeviceEvent(context, "appUpdateClosing");
  CloseForUpdateAsync();
  return true;
}

bool TryRequestClose() noexcept {
  if (CloseConfirmed.load() || UpdateClosing.load() || !CloseWatchActive.load()) return false;
  if (CloseRequestPending.load() &&
      SteadyNowNs() - LastCloseRequestTime.load() >= kCloseRequestRepeatWindow.count())
    return false;
  ReactContext context = CopyContext();
  if (!context) return false;
  LastCloseRequestTime = SteadyNowNs();
  CloseRequestPending.exchange(true);
  EmitDeviceEvent(context, "appCloseRequested");
  return true;
}

fire_and_forget CloseForUpdateAsync() {
  co_await resume_after(kUpdateCloseDelay);
  ConfirmMainWindowClose();  // a failed post is of no consequence: the update closes the app anyway
}

}  // namespace quorvel
