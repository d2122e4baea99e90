#pragma once
// Per-monitor DPI as a DPI-aware process sees it. Each window has the DPI of the display it is on
// (96 is a scale of 100 %); when it moves to a display of another DPI it is sent WM_DPICHANGED
// (wParam: the new DPI in both halves; lParam: a RECT* with the suggested new window rectangle,
// which the window takes) and its size scales with the DPI. Window rectangles are physical
// pixels in screen coordinates.
#include "platform/win32.h"

namespace plat {

constexpr UINT WM_DPICHANGED = 0x02E0;
constexpr UINT USER_DEFAULT_SCREEN_DPI = 96;

constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;
constexpr int SM_CXSMICON = 49;
constexpr int SM_CYSMICON = 50;

// The window's DPI; a child window has its parent's. 0 for a handle that is not a window.
UINT GetDpiForWindow(HWND window);
// A system metric at the given DPI (the icon sizes scale with it); 0 for an unknown index.
int GetSystemMetricsForDpi(int index, UINT dpi);

// The window's rectangle, frame included, in screen coordinates; FALSE (ERROR_INVALID_WINDOW_HANDLE)
// for a handle that is not a window.
BOOL GetWindowRect(HWND window, RECT* rect);
// Converts `count` points from the client coordinates of `from` into those of `to` (null: the
// screen). Returns the offset added, x in the low 16 bits and y in the high 16 bits; 0 with
// ERROR_INVALID_WINDOW_HANDLE when either handle is not a window.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);

}  // namespace plat
