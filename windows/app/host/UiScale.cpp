// "UiScale": the interface scale factor stored for the next start, and the watch that keeps the
// main window's island fitted, scaled and laid out.
#include "app/host/UiScale.h"

#include <cmath>

#include "app/host/ModuleRegistry.h"
#include "platform/dispatch.h"
#include "platform/dpi.h"
#include "platform/presenters.h"
#include "platform/settings.h"

using namespace plat;

namespace quorvel {

namespace {

// The range that LoadScaleFactor and SetScaleFactor accept, with both ends included. Anything
// outside it becomes kDefaultFactor, not the nearer bound: 0.49 and 2.01 both give 1.0.
constexpr double kMinimumFactor = 0.5;
constexpr double kMaximumFactor = 2.0;
constexpr double kDefaultFactor = 1.0;
// Override scales closer than this are the same: a refresh with the same DPI and factor leaves
// the bridge alone.
constexpr float kScaleTolerance = 0.001f;

// The DPI hook of the main thread; touched only there.
HHOOK DpiHookHandle = nullptr;
// The window whose WM_DPICHANGED the hook reacts to, and the watch that the hook refreshes. The
// watch is held weakly, so a lock that fails after the watch is gone schedules nothing.
// StopDpiHook clears both.
HWND DpiHookWindow = nullptr;
std::weak_ptr<ScaleWatch> DpiHookWatch;

bool IsAllowedFactor(double factor) {
  return std::isfinite(factor) && factor >= kMinimumFactor && factor <= kMaximumFactor;
}

HWND WindowOf(WindowId id) { return GetWindowFromWindowId(id); }

// JavaScript sees this message as the rejection's message, and a test compares it word for word.
void RejectScaleNotSaved(const ReactPromise<double>& promise) {
  promise.Reject(L"No se pudo guardar el tamano de la interfaz");
}

}  // namespace

// ---- the factor ----

double LoadScaleFactor() noexcept {
  // Any exception from the settings store, such as settings that cannot be opened, yields the
  // default instead of escaping this noexcept function.
  try {
    auto stored = ApplicationData::Current().LocalSettings().Values().TryLookup(L"UiScaleFactor");
    // Nothing stored, or a value that is not a double (an integer included): the default.
    double factor = unbox_value_or<double>(stored, kDefaultFactor);
    // A stored double outside 0.5 to 2.0 is replaced by 1.0 as well, so callers only ever see an
    // allowed factor.
    return IsAllowedFactor(factor) ? factor : kDefaultFactor;
  } catch (...) {
    return kDefaultFactor;
  }
}

// The factor is written as given, because SetScaleFactor checks the range first. When the store
// refuses the write, the function returns false instead of throwing.
bool SaveScaleFactor(double factor) noexcept {
  try {
    ApplicationData::Current().LocalSettings().Values().Insert(L"UiScaleFactor", box_value(factor));
    return true;
  } catch (...) {
    return false;
  }
}

// A function-local static is initialised once, on the first call, and the language makes that
// initialisation thread-safe. Later SaveScaleFactor calls therefore do not change this value for
// the rest of the process.
double ProcessScaleFactor() noexcept {
  static const double factor = LoadScaleFactor();
  return factor;
}

// ---- the module ----

class UiScale {
 public:
  // Exposes this run's factor to JavaScript as a constant, and setScaleFactor as a method that
  // returns a promise.
  static void RegisterMembers(ModuleMembers<UiScale>& members) {
    members.Constants(&UiScale::GetConstants);
    members.PromiseMethod(L"setScaleFactor", &UiScale::SetScaleFactor);
  }

  // Reports ProcessScaleFactor, not the stored value, so after a setScaleFactor call this still
  // gives the factor in force.
  void GetConstants(IJSValueWriter& writer) {
    writer.WritePropertyName("appliedScaleFactor");
    writer.WriteDouble(ProcessScaleFactor());
  }

  // Stored for the next start; the running window keeps this run's factor. A factor outside the
  // range is stored as 1.0, not moved to the nearer bound.
  void SetScaleFactor(double factor, ReactPromise<double> promise) {
    // For example, 3 and 0.25 become 1.0, while 0.5 and 2 are kept.
    if (!IsAllowedFactor(factor)) factor = kDefaultFactor;
    // The promise resolves with the value actually stored, which can differ from the argument.
    if (SaveScaleFactor(factor))
      promise.Resolve(factor);
    else
      RejectScaleNotSaved(promise);
  }
};

// Registers the module under the JavaScript name "UiScale" during static initialisation.
static ModuleRegistrationOf<UiScale> UiScale_ModuleRegistration(L"UiScale");

// ---- watching the main window ----

void WatchScaleChanges(const ReactNativeWindow& reactWindow) noexcept {
  // Any failing platform call ends the setup quietly here instead of escaping the noexcept
  // function.
  try {
    // Each handler and queued lambda below captures this shared_ptr by value, so the watch lives
    // as long as any of them does.
    auto watch = std::make_shared<ScaleWatch>();
    watch->window = make_weak(reactWindow);
    // The factor is narrowed to float once. Later code compares it with 1.0f exactly, which holds
    // for a stored 1.0.
    watch->factor = static_cast<float>(ProcessScaleFactor());
    auto island = reactWindow.ReactNativeIsland().Island();
    // Without an island there is nothing to watch, so no handlers, fit or hook are set up.
    if (!island) return;
    island.StateChanged([watch](const ContentIsland&, const ContentIslandStateChangedEventArgs& args) {
      OnIslandStateChanged(watch, args);
    });
    auto appWindow = reactWindow.AppWindow();
    appWindow.Changed(
        [watch](const AppWindow&, const AppWindowChangedEventArgs& args) { OnAppWindowChanged(watch, args); });
    // The first fit goes through the dispatcher queue at low priority, or runs at once when the
    // thread has no queue.
    ScheduleFit(watch);
    // At factor 1.0, the window's own resize policy plus the size and rasterization events are
    // enough. Only a different factor needs the override, the DPI hook and an immediate refresh.
    if (watch->factor != 1.0f) {
      // The window no longer lays the content out by itself: RefreshScale and RefreshLayout do.
      reactWindow.ResizePolicy(ContentSizePolicy::None);
      WatchDpiChanges(watch, appWindow);
      RefreshScale(watch);
    }
  } catch (...) {
  }
}

bool IsWindowMinimized(const AppWindow& appWindow) noexcept {
  // A window destroyed while a refresh was queued has no presenter to ask; it is not minimised.
  try {
    // try_as yields null for a presenter that is not overlapped, such as full screen, so that case
    // is also false.
    auto overlapped = appWindow.Presenter().try_as<OverlappedPresenter>();
    return overlapped && overlapped.State() == OverlappedPresenterState::Minimized;
  } catch (...) {
    return false;
  }
}

void FitIslandToClient(const ReactNativeWindow& reactWindow) noexcept {
  try {
    auto appWindow = reactWindow.AppWindow();
    auto bridge = reactWindow.ContentSiteBridge().try_as<DesktopChildSiteBridge>();
    if (!appWindow || !bridge) return;
    HWND main = WindowOf(appWindow.Id());
    HWND child = WindowOf(bridge.WindowId());
    // IsIconic is the Win32 minimised test. In that state the window reports no usable client size
    // to fit.
    if (!main || !child || IsIconic(main)) return;
    RECT client{};
    if (!GetClientRect(main, &client)) return;
    LONG width = client.right - client.left, height = client.bottom - client.top;
    // An empty client area leaves the bridge where it is.
    if (width < 1 || height <= 0) return;
    RECT placed{};
    // GetWindowRect gives screen coordinates, so the corners are mapped into the main window's
    // client space below.
    if (!GetWindowRect(child, &placed)) return;
    // For example, a bridge at 10,10 of size 200 x 100 maps to the corners (10,10) and (210,110)
    // in a 1500 x 900 client, and is moved to 0, 0, 1500, 900.
    POINT corners[2] = {{placed.left, placed.top}, {placed.right, placed.bottom}};
    // A zero result is also a success when both offsets are 0: only the last error tells.
    SetLastError(0);
    if (MapWindowPoints(nullptr, main, corners, 2) == 0 && GetLastError() != 0) return;
    // The bridge already covers the whole client area exactly, so the move is skipped and repeated
    // fits cost nothing.
    if (corners[0].x == 0 && corners[0].y == 0 && corners[1].x == width && corners[1].y == height) return;
    bridge.MoveAndResize({0, 0, width, height});
  } catch (...) {
  }
}

bool ApplyOverrideScale(const ReactNativeWindow& reactWindow, float factor) noexcept {
  try {
    auto appWindow = reactWindow.AppWindow();
    auto bridge = reactWindow.ContentSiteBridge().try_as<DesktopChildSiteBridge>();
    if (!appWindow || !bridge) return false;
    // The factor is composed with the monitor's scale. For example, 1.25 at 144 DPI gives 1.25 x
    // 1.5 = 1.875, while at 96 DPI the override is 1.25 itself.
    float displayScale = static_cast<float>(GetDpiForWindow(WindowOf(appWindow.Id()))) / 96.0f;
    // GetDpiForWindow returns 0 for a window it cannot resolve. Going on would set an override of
    // 0.
    if (displayScale <= 0) return false;
    float wanted = factor * displayScale;
    // The bridge is left alone when its override is already within 0.001 of the wanted value.
    // RefreshLayout uses a true result to queue a full refresh.
    if (std::fabs(bridge.OverrideScale() - wanted) < kScaleTolerance) return false;
    bridge.OverrideScale(wanted);
    return true;
  } catch (...) {
    return false;
  }
}

// The steps run in order: fit the bridge, set the override, then read the island's rasterization
// scale and arrange with it.
void RefreshScale(const std::shared_ptr<ScaleWatch>& watch) noexcept {
  try {
    auto window = watch->window.get();
    if (!window) return;
    auto appWindow = window.AppWindow();
    if (!appWindow) return;
    // A refresh while minimised is only remembered. OnAppWindowChanged runs it when a later size
    // or visibility change arrives, for example on restore.
    if (IsWindowMinimized(appWindow)) {
      watch->refreshPending = true;
      return;
    }
    watch->refreshPending = false;
    FitIslandToClient(window);
    auto reactIsland = window.ReactNativeIsland();
    auto island = reactIsland.Island();
    if (!island) return;
    if (watch->factor != 1.0f) ApplyOverrideScale(window, watch->factor);
    // The island's scale factor follows its rasterization scale, which at factor 1.0 is the
    // display's scale: 1.5 at 144 DPI.
    reactIsland.ScaleFactor(island.RasterizationScale());
    float scale = static_cast<float>(GetDpiForWindow(WindowOf(appWindow.Id()))) / 96.0f;
    if (scale <= 0) return;
    // Under an override, the DPI scale is not the island's scale, so the rasterization scale is
    // used instead: 1.875 rather than 1.5.
    if (watch->factor != 1.0f) {
      scale = island.RasterizationScale();
      if (scale <= 0) return;
    }
    auto client = appWindow.ClientSize();
    // Client pixels become layout units. For example, 1500 x 900 pixels at scale 1.875 are 800 x
    // 480.
    float width = static_cast<float>(client.Width) / scale, height = static_cast<float>(client.Height) / scale;
    // The first pass differs from the second so that React lays the content out again even when
    // the size itself has not changed.
    reactIsland.Arrange({{width + 1, height}, {width + 1, height}, LayoutDirection::Undefined}, Point{0, 0});
    reactIsland.Arrange({{width, height}, {width, height}, LayoutDirection::Undefined}, Point{0, 0});
  } catch (...) {
  }
}

// This is lighter than RefreshScale: one arrange, no fit, and no island scale factor. If the DPI
// moved under the override, it also queues a full refresh.
void RefreshLayout(const std::shared_ptr<ScaleWatch>& watch) noexcept {
  try {
    auto window = watch->window.get();
    if (!window) return;
    auto appWindow = window.AppWindow();
    // Unlike RefreshScale, a minimised window is simply skipped, and refreshPending stays as it
    // is.
    if (!appWindow || IsWindowMinimized(appWindow)) return;
    if (ApplyOverrideScale(window, watch->factor)) ScheduleRefresh(watch);
    auto reactIsland = window.ReactNativeIsland();
    auto island = reactIsland.Island();
    if (!island) return;
    float scale = island.RasterizationScale();
    if (scale <= 0) return;
    auto client = appWindow.ClientSize();
    float width = static_cast<float>(client.Width) / scale, height = static_cast<float>(client.Height) / scale;
    reactIsland.Arrange({{width, height}, {width, height}, LayoutDirection::Undefined}, Point{0, 0});
  } catch (...) {
  }
}

void ScheduleFit(const std::shared_ptr<ScaleWatch>& watch) noexcept {
  // The lambda holds the watch strongly but the window only weakly, so a window gone before the
  // lambda runs is skipped.
  auto fit = [watch] {
    if (auto window = watch->window.get()) FitIslandToClient(window);
  };
  if (auto queue = DispatcherQueue::GetForCurrentThread())
    queue.TryEnqueue(DispatcherQueuePriority::Low, fit);
  else
    fit();
}

void ScheduleRefresh(const std::shared_ptr<ScaleWatch>& watch) noexcept {
  auto refresh = [watch] { RefreshScale(watch); };
  if (auto queue = DispatcherQueue::GetForCurrentThread())
    queue.TryEnqueue(DispatcherQueuePriority::Low, refresh);
  else
    refresh();
}

// At most one of fit or refresh is scheduled. A presenter change always refreshes. A size or
// visibility change refreshes only when a refresh was skipped while minimised. Otherwise, a size
// change only refits.
void OnAppWindowChanged(const std::shared_ptr<ScaleWatch>& watch, const AppWindowChangedEventArgs& args) {
  if (args.DidPresenterChange())
    ScheduleRefresh(watch);
  else if (watch->refreshPending && (args.DidSizeChange() || args.DidVisibilityChange()))
    ScheduleRefresh(watch);
  else if (args.DidSizeChange())
    ScheduleFit(watch);
  // Independently of the above, under an override the content is arranged at once on size or
  // visibility changes, because the window no longer resizes it.
  if (watch->factor != 1.0f && (args.DidSizeChange() || args.DidVisibilityChange())) RefreshLayout(watch);
}

void OnIslandStateChanged(const std::shared_ptr<ScaleWatch>& watch, const ContentIslandStateChangedEventArgs& args) {
  // A new rasterization scale calls for a full refresh, so the island's scale factor and layout
  // follow it.
  if (args.DidRasterizationScaleChange()) ScheduleRefresh(watch);
}

// ---- the DPI hook ----

void WatchDpiChanges(const std::shared_ptr<ScaleWatch>& watch, const AppWindow& appWindow) noexcept {
  try {
    // The globals are set before the hook is installed, so the first hooked message already finds
    // them.
    DpiHookWindow = WindowOf(appWindow.Id());
    DpiHookWatch = watch;
    // This is a thread-local WH_CALLWNDPROC hook, which sees messages sent to this thread's
    // windows before their window procedures run.
    DpiHookHandle = SetWindowsHookExW(WH_CALLWNDPROC, &DpiHookProc, nullptr, GetCurrentThreadId());
    // The hook is removed when the window starts being destroyed, and the tests check this by
    // counting installed hooks.
    appWindow.Destroying([](const AppWindow&, const AppWindowDestroyingEventArgs&) { StopDpiHook(); });
  } catch (...) {
  }
}

LRESULT DpiHookProc(int code, WPARAM wParam, LPARAM lParam) {
  // Only HC_ACTION carries a message to inspect, and every code is passed on to the next hook.
  if (code == HC_ACTION && lParam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    // DPI changes of other windows are ignored.
    if (sent->message == WM_DPICHANGED && sent->hwnd == DpiHookWindow)
      if (auto watch = DpiHookWatch.lock()) ScheduleRefresh(watch);
  }
  return CallNextHookEx(DpiHookHandle, code, wParam, lParam);
}

void StopDpiHook() noexcept {
  // All three globals are cleared even when no hook was installed, so a second call does nothing.
  if (DpiHookHandle) UnhookWindowsHookEx(DpiHookHandle);
  DpiHookHandle = nullptr;
  DpiHookWindow = nullptr;
  DpiHookWatch.reset();
}

}  // namespace quorvel
