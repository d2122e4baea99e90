#pragma once
// Test controls for the touch keyboard: the user brings it up or closes it, and what the
// system answers when the app asks it to hide.
#include <vector>

#include "platform/inputpane.h"

namespace plat::testing {

// The keyboard shows (or moves) over `screenRect`: each handler registered with AdviseWithHWND
// gets Showing on the thread that registered it, queued there.
void ShowTouchKeyboard(RECT screenRect);
// The keyboard goes away: each registered handler gets Hiding, queued on its thread. Nothing
// happens while it is hidden already.
void HideTouchKeyboard();
bool TouchKeyboardShown();

// The windows of the registrations made with AdviseWithHWND, in the order they were made.
std::vector<HWND> InputPaneRegistrations();

// The framework input pane class can be created (true at start).
void SetFrameworkInputPaneAvailable(bool available);
// AdviseWithHWND and Location fail with E_FAIL while set.
void FailInputPaneAdvise(bool fail);
void FailInputPaneLocation(bool fail);

// What a hide request meets: the keyboard hides (and the request is accepted), the request is
// refused, or the call fails with an error.
enum class HideAnswer { Hides, Refuses, Fails };
void SetWindowInputPaneHideAnswer(HideAnswer answer);
void SetCoreInputViewHideAnswer(HideAnswer answer);

}  // namespace plat::testing
