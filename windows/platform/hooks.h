#pragma once
// Thread hooks and sent messages. A thread installs a hook to see messages of its windows before
// they do: a WH_KEYBOARD hook sees each key message the thread takes from its input (and swallows
// it by returning nonzero without passing it on); a WH_CALLWNDPROC hook sees each message sent to
// one of the thread's windows before the window procedure does. Hooks of one kind run newest
// first, each passing the message on with CallNextHookEx; hook procedures run on the hooked
// thread.
#include <cstdint>

#include "platform/win32.h"

namespace plat {

struct HHOOK__;
using HHOOK = HHOOK__*;
using LRESULT = intptr_t;
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);

constexpr int WH_KEYBOARD = 2;
constexpr int WH_CALLWNDPROC = 4;
// Hook codes: HC_ACTION for a message being taken; a WH_KEYBOARD hook also sees HC_NOREMOVE
// when a key message is only looked at and left in the input (it comes again with HC_ACTION).
constexpr int HC_ACTION = 0;
constexpr int HC_NOREMOVE = 3;

constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr int VK_F11 = 0x7A;

// A WH_KEYBOARD hook gets the virtual key as wParam and the keystroke flags as lParam: repeat
// count (bits 0-15), scan code (16-23), Alt held (29), key down before this message (30), key
// going up (31).
//
// A WH_CALLWNDPROC hook gets, as wParam, nonzero when the message was sent by the hooked thread,
// and as lParam a CWPSTRUCT* describing the message.
struct CWPSTRUCT {
  LPARAM lParam;
  WPARAM wParam;
  UINT message;
  HWND hwnd;
};

DWORD GetCurrentThreadId();

// A hook of the thread `threadId` of this process; null on failure with the last error:
// ERROR_HOOK_NEEDS_HMOD (1428) for a hook of every thread (threadId 0) without a module,
// ERROR_INVALID_PARAMETER (87) for an unknown thread, ERROR_INVALID_HOOK_FILTER (1426) for a kind
// of hook that is not modelled.
HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc, HINSTANCE module, DWORD threadId);
// FALSE with ERROR_INVALID_HOOK_HANDLE (1404) for a handle that is no (longer a) hook.
BOOL UnhookWindowsHookEx(HHOOK hook);
// Calls the next hook of the chain the message is going through; 0 when there is none.
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

// Sends a message to a window and returns its answer once the window procedure has handled it:
// on the calling thread when that is the window's thread (after the thread's WH_CALLWNDPROC
// hooks), otherwise on the window's thread while the caller waits. 0 for a handle that is not a
// window.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace plat
