// Client areas of the desktop's windows: the window's rectangle less the frame of an overlapped
// window with the system's title bar, which grows with the window's DPI. A window in full
// screen has no frame: its client area is the whole display.
#include <algorithm>
#include <mutex>

#include "platform/standin/desktop.h"
#include "platform/standin/window_model.h"
#include "platform/win32.h"

namespace plat {

namespace {

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// The frame around the client area at 96 DPI: resize borders and the caption above.
constexpr LONG kFrameLeft = 8, kFrameTop = 31, kFrameRight = 8, kFrameBottom = 8;

struct Frame {
  LONG left = 0, top = 0, right = 0, bottom = 0;
};

// Under the desktop mutex.
Frame FrameOf(HWND hwnd) {
  if (standin::IsFullScreen(hwnd)) return {};
  UINT dpi = standin::TopLevelDpi(hwnd);
  auto scale = [dpi](LONG v) { return static_cast<LONG>((static_cast<int64_t>(v) * dpi + 48) / 96); };
  return {scale(kFrameLeft), scale(kFrameTop), scale(kFrameRight), scale(kFrameBottom)};
}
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
  Frame frame = FrameOf(hwnd);
  LONG width = w->minimized ? 0 : std::max<LONG>(0, w->rect.Width - frame.left - frame.right);
  LONG height = w->minimized ? 0 : std::max<LONG>(0, w->rect.Height - frame.top - frame.bottom);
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
  Frame frame = FrameOf(hwnd);
  point->x += x + frame.left;
  point->y += y + frame.top;
  return TRUE;
}

}  // namespace plat
