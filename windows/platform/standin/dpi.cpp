// Per-monitor DPI of the model's windows and their rectangles. A window opens at 96 DPI; the
// user (a test) moves it to a display of another DPI, which sends it WM_DPICHANGED and changes
// the scale of the islands it hosts.
#include "platform/dpi.h"

#include <map>
#include <mutex>
#include <optional>

#include "platform/standin/desktop.h"
#include "platform/standin/window_model.h"
#include "platform/testing/dpi.h"

namespace plat {

namespace {

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
// Where Windows parks a minimised window.
constexpr LONG kMinimizedPosition = -32000;

// Guarded by the desktop mutex; a window without an entry is at 96 DPI.
std::map<HWND, UINT>& WindowDpi() {
  static auto* dpi = new std::map<HWND, UINT>();
  return *dpi;
}

UINT DpiOfTopLevel(HWND hwnd) {
  auto it = WindowDpi().find(hwnd);
  return it == WindowDpi().end() ? USER_DEFAULT_SCREEN_DPI : it->second;
}

// Set by a test: MapWindowPoints fails as for a window that went away between two calls.
bool gFailMapWindowPoints = false;  // guarded by the desktop mutex

int Scale(int value, UINT dpi) { return static_cast<int>((static_cast<int64_t>(value) * dpi + 48) / 96); }

// The screen position of the window's client area; nothing for a handle that is not a window.
std::optional<POINT> ClientOrigin(HWND hwnd) {
  if (!hwnd) return POINT{0, 0};
  if (auto child = standin::FindChildWindow(hwnd)) {
    auto parent = ClientOrigin(child->parent);
    if (!parent) return std::nullopt;
    return POINT{parent->x + child->rect.X, parent->y + child->rect.Y};
  }
  POINT origin{0, 0};
  if (!ClientToScreen(hwnd, &origin)) return std::nullopt;
  return origin;
}

}  // namespace

UINT standin::TopLevelDpi(HWND hwnd) {
  std::lock_guard lock(standin::Desktop::Get().mutex);
  return DpiOfTopLevel(hwnd);
}

UINT GetDpiForWindow(HWND hwnd) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  if (auto child = standin::FindChildWindow(hwnd)) hwnd = child->parent;
  if (!d.Find(hwnd)) return 0;
  return DpiOfTopLevel(hwnd);
}

int GetSystemMetricsForDpi(int index, UINT dpi) {
  switch (index) {
    case SM_CXICON:
    case SM_CYICON:
      return Scale(32, dpi);
    case SM_CXSMICON:
    case SM_CYSMICON:
      return Scale(16, dpi);
    default:
      return 0;
  }
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  if (auto child = standin::FindChildWindow(hwnd)) {
    auto origin = ClientOrigin(hwnd);
    if (!origin || !rect) return FALSE;
    *rect = RECT{origin->x, origin->y, origin->x + child->rect.Width, origin->y + child->rect.Height};
    return TRUE;
  }
  auto* w = d.Find(hwnd);
  if (!w) {
    standin::Desktop::lastError = ERROR_INVALID_WINDOW_HANDLE;
    return FALSE;
  }
  if (!rect) return FALSE;
  LONG x = w->minimized ? kMinimizedPosition : w->rect.X;
  LONG y = w->minimized ? kMinimizedPosition : w->rect.Y;
  *rect = RECT{x, y, x + w->rect.Width, y + w->rect.Height};
  return TRUE;
}

int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  auto a = ClientOrigin(from);
  auto b = ClientOrigin(to);
  if (!a || !b || gFailMapWindowPoints) {
    standin::Desktop::lastError = ERROR_INVALID_WINDOW_HANDLE;
    return 0;
  }
  LONG dx = a->x - b->x, dy = a->y - b->y;
  for (UINT i = 0; points && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  return static_cast<int>((static_cast<uint32_t>(dx) & 0xFFFF) | (static_cast<uint32_t>(dy) << 16));
}

namespace standin {

void DpiChangedWindowProc(HWND hwnd, WPARAM, LPARAM lParam) {
  auto* suggested = reinterpret_cast<const RECT*>(lParam);
  if (!suggested) return;
  ApplyDpiRect(hwnd, {suggested->left, suggested->top, suggested->right - suggested->left,
                      suggested->bottom - suggested->top});
}

}  // namespace standin

namespace testing {

void FailMapWindowPoints(bool fail) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  gFailMapWindowPoints = fail;
}

void MoveToMonitorWithDpi(HWND window, UINT dpi) {
  standin::OnWindowThread(window, [window, dpi] {
    UINT old = 0;
    {
      auto& d = standin::Desktop::Get();
      std::lock_guard lock(d.mutex);
      if (!d.Find(window)) return;
      old = DpiOfTopLevel(window);
      if (old == dpi) return;
      WindowDpi()[window] = dpi;
    }
    RectInt32 next = standin::RectForDpiChange(window, old, dpi);
    RECT suggested{next.X, next.Y, next.X + next.Width, next.Y + next.Height};
    SendMessageW(window, WM_DPICHANGED, static_cast<WPARAM>(dpi) | (static_cast<WPARAM>(dpi) << 16),
                 reinterpret_cast<LPARAM>(&suggested));
    standin::DisplayScaleChanged(window);
  });
}

}  // namespace testing

}  // namespace plat
