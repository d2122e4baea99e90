#pragma once
// The interface scale: a factor (0.5 to 2.0) by which the user makes the whole interface larger
// or smaller than the display's scale. JavaScript stores it for the next start ("UiScale"
// module); the factor in force for this run is applied to the main window's island, which is kept
// fitted to the window's client area and laid out again whenever the window's size, visibility,
// presenter or display scale changes.
#include <memory>

#include "platform/content.h"
#include "platform/hooks.h"
#include "platform/react.h"
#include "platform/weak.h"
#include "platform/windowing.h"

namespace quorvel {

// ---- the factor ----

// The stored factor, or 1.0 when none is stored, it is not a finite double within 0.5 to 2.0, or
// the settings cannot be read.
double LoadScaleFactor() noexcept;
// True when stored.
bool SaveScaleFactor(double factor) noexcept;
// The factor in force for this run: loaded once, on first use, from any thread.
double ProcessScaleFactor() noexcept;

// ---- watching the main window (UI thread) ----

// Shared by the event handlers and queued work of one watched window.
struct ScaleWatch {
  plat::weak_ref<plat::ReactNativeWindow> window;
  bool refreshPending = false;  // a refresh was skipped while the window was minimised
  float factor = 1.0f;
};

// Called once by start-up with the main window, after its view host is attached. Never throws.
void WatchScaleChanges(const plat::ReactNativeWindow& reactWindow) noexcept;

// True when the window's presenter is overlapped and minimised; false for any other presenter,
// and for a window whose presenter cannot be read (one that has been destroyed).
bool IsWindowMinimized(const plat::AppWindow& appWindow) noexcept;
// Places the island's site bridge over the whole client area of the window, unless it is there
// already or the window is minimised.
void FitIslandToClient(const plat::ReactNativeWindow& reactWindow) noexcept;
// Sets the bridge's override scale to factor x the window's DPI scale; true when it changed.
bool ApplyOverrideScale(const plat::ReactNativeWindow& reactWindow, float factor) noexcept;
// Fit, island scale factor and a two-pass arrange; skipped (and remembered) while minimised.
void RefreshScale(const std::shared_ptr<ScaleWatch>& watch) noexcept;
// The arrange after a size or visibility change when the factor is not 1.0.
void RefreshLayout(const std::shared_ptr<ScaleWatch>& watch) noexcept;
// Queue the fit or the refresh at low priority on this thread's dispatcher queue; at once when
// the thread has none.
void ScheduleFit(const std::shared_ptr<ScaleWatch>& watch) noexcept;
void ScheduleRefresh(const std::shared_ptr<ScaleWatch>& watch) noexcept;

void OnAppWindowChanged(const std::shared_ptr<ScaleWatch>& watch, const plat::AppWindowChangedEventArgs& args);
void OnIslandStateChanged(const std::shared_ptr<ScaleWatch>& watch,
                          const plat::ContentIslandStateChangedEventArgs& args);

// The WM_DPICHANGED hook of the main thread, installed while the factor is not 1.0 (the override
// scale hides DPI changes from the island) and removed when the window is being destroyed.
void WatchDpiChanges(const std::shared_ptr<ScaleWatch>& watch, const plat::AppWindow& appWindow) noexcept;
plat::LRESULT DpiHookProc(int code, plat::WPARAM wParam, plat::LPARAM lParam);
void StopDpiHook() noexcept;

}  // namespace quorvel
