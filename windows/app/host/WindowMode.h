#pragma once
// Full screen of the main window: from the saved preference at start-up, from the F11 key and
// from JavaScript ("WindowMode" module). Each change by F11 or JavaScript is saved as the
// preference and announced with "windowFullScreenChanged" {"fullScreen": bool}.
#include <atomic>

#include "platform/hooks.h"
#include "platform/windowing.h"

namespace quorvel {

// The last known full-screen state; written only by ApplyFullScreen, read from any thread.
extern std::atomic<bool> FullScreenActive;

// Called once by start-up on the main thread with the main window, after it is placed and before
// it is shown: applies the preference (full screen, else maximised) and installs the F11 hook.
// Never throws.
void PrepareWindowMode(const plat::AppWindow& window) noexcept;

// ---- on the main thread ----

// Whether the main window's presenter is the full-screen one; false without a window or on any
// error.
bool IsFullScreenPresenter() noexcept;
// Puts the main window into or out of full screen; the state it is in afterwards.
bool ApplyFullScreen(bool wanted) noexcept;
plat::LRESULT KeyboardHookProc(int code, plat::WPARAM wParam, plat::LPARAM lParam);

// ---- the preference, any thread ----

// False when none is stored, the stored value is not a boolean, or the settings cannot be read.
bool LoadFullScreenPreference() noexcept;
// Errors are swallowed.
void SaveFullScreenPreference(bool value) noexcept;

}  // namespace quorvel
