#pragma once
// Test controls for window presenters: the user minimises a window or brings it back, and
// presenter changes that the platform refuses.
#include "platform/presenters.h"

namespace plat::testing {

// The user minimises the window (its title-bar button), or brings it back from the taskbar, as
// the overlapped presenter's Minimize and Restore do (a full-screen window too). Queued on the
// window's thread; they raise the window's Changed event with DidSizeChange. Brought back, the
// window is the one in front, as the user's click activates it.
void MinimizeByUser(HWND window);
void RestoreByUser(HWND window);

struct PresenterState {
  bool exists = false;  // false for a handle that is not a window of this process
  AppWindowPresenterKind kind = AppWindowPresenterKind::Overlapped;
  OverlappedPresenterState state = OverlappedPresenterState::Restored;  // of an overlapped presenter
};
// How the window is presented now.
PresenterState PresenterOf(HWND window);

// While true, the window's presenter changes (SetPresenter, Maximize, Minimize, Restore) raise
// hresult_error (E_FAIL) and leave the window as it is.
void FailPresenterChanges(HWND window, bool fail);

}  // namespace plat::testing
