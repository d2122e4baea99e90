#pragma once
// Test controls for display scale: the user moves a window to a display of another DPI.
#include "platform/dpi.h"

namespace plat::testing {

// On the window's thread: the window takes the DPI, is sent WM_DPICHANGED (through its thread's
// WH_CALLWNDPROC hooks) and takes the suggested rectangle, then the islands it hosts take the new
// display scale. Nothing when the window is at that DPI already.
void MoveToMonitorWithDpi(HWND window, UINT dpi);

// While set, MapWindowPoints fails with ERROR_INVALID_WINDOW_HANDLE and converts nothing, as when
// a window goes away between two calls.
void FailMapWindowPoints(bool fail);

}  // namespace plat::testing
