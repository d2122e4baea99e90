// "WindowMode": full screen of the main window from the saved preference, the F11 key and
// JavaScript, each change by F11 or JavaScript saved and announced with
// "windowFullScreenChanged".
#include "app/host/WindowMode.h"

#include <mutex>

#include "app/host/ModuleRegistry.h"
#include "platform/dispatch.h"
#include "platform/input.h"
#include "platform/presenters.h"
#include "platform/settings.h"

using namespace plat;

namespace quorvel {

std::atomic<bool> FullScreenActive{false};

namespace {

// Main thread only: set by PrepareWindowMode, emptied when the window is being destroyed.
AppWindow WindowModeAppWindow;
// The window's presenter at preparation when it was an overlapped one; put back when full
// screen ends, so the window keeps that presenter's settings.
OverlappedPresenter WindowModePresenter;
// Whether leaving full screen maximises the window again.
bool RestoreMaximized = true;
HHOOK KeyboardHookHandle = nullptr;

// The main thread's queue; written on the main thread under the mutex, read by the module under
// it and by the keyboard hook (on the main thread) without it.
std::mutex WindowModeQueueMutex;
DispatcherQueue WindowModeQueue;

// The context given to the module's initializer; held only to store or copy it.
std::mutex WindowModeContextMutex;
ReactContext WindowModeContext;

DispatcherQueue CopyQueue() {
  std::lock_guard lock(WindowModeQueueMutex);
  return WindowModeQueue;
}

void EmitFullScreenChanged(bool value) noexcept {
  ReactContext context;
  {
    std::lock_guard lock(WindowModeContextMutex);
    context = WindowModeContext;
  }
  if (!context) return;
  try {
    EmitDeviceEvent(context, "windowFullScreenChanged", JSValue(JSValueObject{{"fullScreen", JSValue(value)}}));
  } catch (...) {
  }
}

// A change asked for by F11 or JavaScript, on the main thread: applied, saved, announced.
bool ChangeFullScreen(bool wanted) {
  bool result = ApplyFullScreen(wanted);
  SaveFullScreenPreference(result);
  EmitFullScreenChanged(result);
  return result;
}

void ToggleFullScreen() { ChangeFullScreen(!IsFullScreenPresenter()); }

void OnWindowDestroying() noexcept {
  if (KeyboardHookHandle) {
    UnhookWindowsHookEx(KeyboardHookHandle);
    KeyboardHookHandle = nullptr;
  }
  WindowModePresenter = OverlappedPresenter();
  WindowModeAppWindow = AppWindow();
  std::lock_guard lock(WindowModeQueueMutex);
  WindowModeQueue = DispatcherQueue();
}

}  // namespace

// ---- the module ----

class WindowMode {
 public:
  static void RegisterMembers(ModuleMembers<WindowMode>& members) {
    members.Initializer(&WindowMode::Initialize);
    members.PromiseMethod(L"setFullScreen", &WindowMode::SetFullScreen);
    members.PromiseMethod(L"isFullScreen", &WindowMode::IsFullScreen);
  }

  void Initialize(const ReactContext& context) {
    std::lock_guard lock(WindowModeContextMutex);
    WindowModeContext = context;
  }

  // On React Native's calling thread: the change itself runs on the main thread. Without a window
  // (before start-up prepared it, or once it is being destroyed) nothing changes and nothing is
  // saved or announced.
  void SetFullScreen(bool wanted, ReactPromise<bool> promise) {
    auto queue = CopyQueue();
    if (queue && queue.TryEnqueue([wanted, promise] { promise.Resolve(ChangeFullScreen(wanted)); })) return;
    promise.Resolve(FullScreenActive.load());
  }

  void IsFullScreen(ReactPromise<bool> promise) { promise.Resolve(FullScreenActive.load()); }
};

static ModuleRegistrationOf<WindowMode> WindowMode_ModuleRegistration(L"WindowMode");

// ---- start-up ----

void PrepareWindowMode(const AppWindow& window) noexcept {
  WindowModeAppWindow = window;
  // A failure skips the remaining steps, the F11 hook among them; the window keeps working.
  try {
    {
      std::lock_guard lock(WindowModeQueueMutex);
      WindowModeQueue = DispatcherQueue::GetForCurrentThread();
    }
    WindowModePresenter = window.Presenter().try_as<OverlappedPresenter>();
    window.Destroying([](const AppWindow&, const AppWindowDestroyingEventArgs&) { OnWindowDestroying(); });
    if (LoadFullScreenPreference()) {
      RestoreMaximized = true;
      ApplyFullScreen(true);
    } else if (WindowModePresenter) {
      WindowModePresenter.Maximize();
    }
    KeyboardHookHandle = SetWindowsHookExW(WH_KEYBOARD, &KeyboardHookProc, nullptr, GetCurrentThreadId());
  } catch (...) {
  }
}

// ---- the window ----

bool IsFullScreenPresenter() noexcept {
  try {
    return WindowModeAppWindow && WindowModeAppWindow.Presenter().Kind() == AppWindowPresenterKind::FullScreen;
  } catch (...) {
    return false;
  }
}

bool ApplyFullScreen(bool wanted) noexcept {
  if (!WindowModeAppWindow) return FullScreenActive.load();
  if (wanted == IsFullScreenPresenter()) {
    FullScreenActive.exchange(wanted);
    return wanted;
  }
  // A switch that fails leaves the window as the platform left it; the state read afterwards is
  // what is returned, saved and announced.
  try {
    if (wanted) {
      RestoreMaximized = WindowModePresenter && WindowModePresenter.State() == OverlappedPresenterState::Maximized;
      WindowModeAppWindow.SetPresenter(AppWindowPresenterKind::FullScreen);
    } else if (WindowModePresenter) {
      WindowModeAppWindow.SetPresenter(WindowModePresenter);
      if (RestoreMaximized) WindowModePresenter.Maximize();
    } else {
      WindowModeAppWindow.SetPresenter(AppWindowPresenterKind::Overlapped);
    }
  } catch (...) {
  }
  bool now = IsFullScreenPresenter();
  FullScreenActive.exchange(now);
  return now;
}

// Does no window work: tests the key, reads the modifiers and at most queues the toggle.
LRESULT KeyboardHookProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code != HC_ACTION || wParam != static_cast<WPARAM>(VK_F11) || GetKeyState(VK_CONTROL) < 0 ||
      GetKeyState(VK_MENU) < 0 || GetKeyState(VK_SHIFT) < 0)
    return CallNextHookEx(KeyboardHookHandle, code, wParam, lParam);
  // Key down, repeats and key up are all swallowed; only a first key down toggles.
  auto flags = static_cast<uint64_t>(lParam);
  bool goingDown = (flags & (uint64_t{1} << 31)) == 0;
  bool wasUp = (flags & (uint64_t{1} << 30)) == 0;
  if (goingDown && wasUp && WindowModeQueue) WindowModeQueue.TryEnqueue(&ToggleFullScreen);
  return 1;
}

// ---- the preference ----

bool LoadFullScreenPreference() noexcept {
  try {
    auto stored = ApplicationData::Current().LocalSettings().Values().TryLookup(L"WindowFullScreen");
    return unbox_value_or<bool>(stored, false);
  } catch (...) {
    return false;
  }
}

void SaveFullScreenPreference(bool value) noexcept {
  try {
    ApplicationData::Current().LocalSettings().Values().Insert(L"WindowFullScreen", box_value(value));
  } catch (...) {
  }
}

}  // namespace quorvel
