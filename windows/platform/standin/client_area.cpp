// Client areas of the desktop's windows: the window's rectangle less the frame of an overlapped
// window with the system's title bar, at 96 DPI.
#include <algorithm>
#include <mutex>

#include "platform/standin/desktop.h"
#include "platform/win32.h"

namespace plat {

namespace {

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// The frame around the client area: resize borders and the caption above.
constexpr LONG kFrameLeft = 8, kFrameTop = 31, kFrameRight = 8, kFrameBottom = 8;
// Where Windows parks a minimised window; its client area is then empty.
constexpr LONG kMinimizedPosition = -32000;

}  // namespace

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  auto* w = d.Find(hwnd);
  if (!w) {
    d.lastError = ERROR_INVALID_WINDOW_HANDLE;
    return FALSE;
  }
  if (!rect) return FALSE;
  LONG width = w->minimized ? 0 : std::max<LONG>(0, w->rect.Width - kFrameLeft - kFrameRight);
  LONG height = w->minimized ? 0 : std::max<LONG>(0, w->rect.Height - kFrameTop - kFrameBottom);
  *rect = RECT{0, 0, width, height};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  auto* w = d.Find(hwnd);
  if (!w) {
    d.lastError = ERROR_INVALID_WINDOW_HANDLE;
    return FALSE;
  }
  if (!point) return FALSE;
  LONG x = w->minimized ? kMinimizedPosition : w->rect.X;
  LONG y = w->minimized ? kMinimizedPosition : w->rect.Y;
  point->x += x + kFrameLeft;
  point->y += y + kFrameTop;
  return TRUE;
}

}  // namespace plat
