#pragma once
// Closes of the main window held back for JavaScript to decide, and the close that a package
// update forces turned into a short, announced delay. The close state is process-wide and shared
// with the updater.
#include <atomic>
#include <cstdint>

#include "platform/async.h"
#include "platform/win32.h"
#include "platform/windowing.h"

namespace quorvel {

// ---- close state: each flag a single byte, read with plain loads and written by exchange ----

// The main window; set once by WatchAppWindowClosing.
extern std::atomic<plat::HWND> MainWindowHandle;
// JavaScript asked to be asked before a user close ("watch" until "unwatch").
extern std::atomic<bool> CloseWatchActive;
// "appCloseRequested" was emitted and JavaScript has not answered yet.
extern std::atomic<bool> CloseRequestPending;
// Every later close goes through unheld; never cleared.
extern std::atomic<bool> CloseConfirmed;
// A staged package is being registered with the option that shuts the running app down.
extern std::atomic<bool> UpdateClosing;
// The update close was taken (and announced when a React context was there).
extern std::atomic<bool> UpdateClosingAnnounced;
// When "appCloseRequested" was last emitted: ns on the platform's steady clock.
extern std::atomic<int64_t> LastCloseRequestTime;

// ---- what start-up and the updater call ----

// Subscribes the close handler to the main window. Never throws; on an error closes go through.
void WatchAppWindowClosing(const plat::AppWindow& appWindow) noexcept;

// The updater is about to register a package that shuts the app down: the next close of the main
// window is held once, announced with "appUpdateClosing", and carried out 1.2 s later.
void BeginUpdateClose() noexcept;
// The registration failed: user closes are intercepted again as before.
void CancelUpdateClose() noexcept;
// Lets the next closes through and sends the main window a close message; whether it was sent
// (false when there is no main window any more). The flags change either way. Any thread.
bool ConfirmMainWindowClose() noexcept;

// ---- the close decision, on the UI thread ----

void OnAppWindowClosing(const plat::AppWindow& sender, plat::AppWindowClosingEventArgs& args);
// True: the close is the update's and is held back.
bool TryBeginUpdateClose() noexcept;
// True: the close is held back for JavaScript.
bool TryRequestClose() noexcept;
// Closes the main window 1.2 s from now, on the thread pool; started and not awaited.
plat::fire_and_forget CloseForUpdateAsync();

}  // namespace quorvel
