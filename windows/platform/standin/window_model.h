#pragma once
// The stand-in's side of the window shell's areas (hooks, DPI, icons, presenters, content): what
// one of them needs of another.
#include <functional>
#include <memory>
#include <optional>

#include "platform/content.h"
#include "platform/hooks.h"
#include "platform/windowing.h"

namespace plat::standin {

// Runs `work` on the thread of a window of this process, after what is queued there already; at
// once on the calling thread when the window's thread has no dispatcher queue. False when the
// handle is not a window or its thread has stopped taking work.
bool OnWindowThread(HWND window, std::function<void()> work);

// Passes a message through the calling thread's hooks of one kind, newest first; the first
// hook's answer (0 when the thread has none).
LRESULT RunThreadHooks(int idHook, int code, WPARAM wParam, LPARAM lParam);

// The window procedure of the model's windows, for the messages it knows (icons.cpp, dpi.cpp);
// 0 for the others.
LRESULT DefaultWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT IconWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void DpiChangedWindowProc(HWND window, WPARAM wParam, LPARAM lParam);

// The child window of a site bridge: its parent and where it lies in the parent's client area.
struct ChildWindow {
  HWND parent = nullptr;
  RectInt32 rect;
};
std::optional<ChildWindow> FindChildWindow(HWND child);

// Under the desktop mutex: whether the window of this process shows the full-screen presenter,
// which has no frame; and the DPI of a top-level window (96 for one that was never moved).
bool IsFullScreen(HWND window);
UINT TopLevelDpi(HWND window);

// The window's display scale changed: the islands it hosts take the new scale.
void DisplayScaleChanged(HWND window);

// The content of a new React Native island, which has no ContentIsland until a window hosts it.
std::shared_ptr<detail::IslandContent> MakeIslandContent();

// The rectangle an overlapped window takes when its DPI changes from `from` to `to` (its size
// scaled, its top-left corner kept); maximised and full-screen windows keep theirs.
RectInt32 RectForDpiChange(HWND window, UINT from, UINT to);
// Moves and sizes a window as its procedure does for WM_DPICHANGED; raises Changed.
void ApplyDpiRect(HWND window, const RectInt32& rect);

}  // namespace plat::standin
