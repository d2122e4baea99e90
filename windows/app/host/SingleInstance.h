#pragma once
// One running copy of the program: the first registers under the application-instance key; a
// later start hands its activation to it and ends, and the first then brings its main window to
// the front.
// - A later copy never serves while the copy that holds the key lives. When the hand-over fails
//   or runs out, it brings the holder's window forward itself and ends; when the holder shows no
//   window (it is still starting, or hangs), it ends all the same (exit code 0); when the holder
//   has given the key up as it ends, this copy takes the key and waits out the holder's end
//   before it serves.
// - Every wait on the holder has an end (kRedirectWaitMs), so a copy that hangs never keeps a
//   later start waiting unseen.
// - Up to three holders that end one after the other are handed to in turn; a fourth found
//   holding the key is not, and this copy ends.
#include <atomic>
#include <memory>

#include "platform/lifecycle.h"
#include "platform/win32.h"
#include "platform/windowing.h"

namespace quorvel {

inline constexpr const wchar_t* kMainWindowInstanceKey = L"Quorvel.MainWindow";

// How long a later copy waits for the registered copy to take its activation, and for a copy
// that gave the key up to end (ms). A copy that hangs must not keep every later start waiting
// unseen: past this the hand-over counts as failed, and a copy that is ending as gone. A copy
// whose session is closing takes up to 35 s to end (30 s for a call that waits on a person, 5 s
// for what its unload settles), and is waited out.
inline constexpr plat::DWORD kRedirectWaitMs = 40'000;

// True when this process must end now because another copy serves. Never throws.
bool RedirectToRunningInstance() noexcept;

enum class RedirectOutcome { HandedOver = 0, TargetEnded = 1, Failed = 2 };

// Hands this process's activation to `target` and waits for it, or for the target's process to
// end, whichever comes first (at most kRedirectWaitMs). On the main thread.
RedirectOutcome RedirectAndWait(const plat::AppLifecycle::AppInstance& target) noexcept;

// Shared by the waiting start-up thread and the hand-over task; either may let it go last.
struct RedirectState {
  plat::HANDLE event = nullptr;  // manual reset, set once the hand-over has finished either way
  std::atomic<bool> succeeded{false};
  ~RedirectState();
};

// The hand-over, on the thread pool; started and not awaited.
plat::fire_and_forget RedirectActivationAsync(plat::AppLifecycle::AppInstance target,
                                              plat::AppLifecycle::AppActivationArguments args,
                                              std::shared_ptr<RedirectState> state);

struct ProcessWindowSearch {
  plat::DWORD processId = 0;
  plat::HWND found = nullptr;
};

// EnumWindows callback: stops at the first visible, unowned, non-tool window of the process.
plat::BOOL FindProcessWindowProc(plat::HWND window, plat::LPARAM search);

// Activated handler of the registered copy, on the thread that delivers the activation: hands
// BringWindowToFront to the main thread, or marks the relaunch pending while there is no window.
void OnRelaunch();

// On the UI thread: restores the main window and brings it, or its visible last active popup,
// to the front.
void BringWindowToFront();

// Arms relaunch handling for the main window and serves a relaunch that came before it. On the
// main thread; never throws.
void BringToFrontOnRelaunch(const plat::AppWindow& appWindow) noexcept;

// When the main window is being destroyed: relaunches do nothing more and the key is given up.
void StopRelaunchHandling();

}  // namespace quorvel
