#pragma once
// Test controls for keyboard input and hooks: the user presses a key while a window of this
// process has the focus, and what reached the window.
#include <vector>

#include "platform/hooks.h"

namespace plat::testing {

struct KeyPress {
  int repeats = 0;             // auto-repeats while the key is held down
  bool lookedAtFirst = false;  // the window's thread looks at each key message before taking it
};

// The user presses the key and lets it go: key down, the repeats, key up, each taken from the
// input by the window's thread, passing its WH_KEYBOARD hooks first. Modifiers held down
// (testing::SetKeyDown) stay down. Queued on the window's thread.
void PressKey(HWND window, int virtualKey, KeyPress press = {});

struct KeyMessage {
  UINT message = 0;  // WM_KEYDOWN, WM_KEYUP, or WM_SYSKEYDOWN / WM_SYSKEYUP while Alt is held
  WPARAM virtualKey = 0;
  LPARAM flags = 0;
};
// The key messages that reached the window (no hook swallowed them), oldest first.
std::vector<KeyMessage> KeysReceived(HWND window);

// Hooks of the kind installed in this process and not removed.
int InstalledHooks(int idHook);

}  // namespace plat::testing
