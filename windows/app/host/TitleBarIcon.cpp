// The title-bar icon of the main window, loaded from the executable's icon group 1009 at the
// small-icon size of the window's DPI.
#include "app/host/TitleBarIcon.h"

#include "platform/dispatch.h"
#include "platform/dpi.h"
#include "platform/hooks.h"
#include "platform/icons.h"

using namespace plat;

namespace quorvel {

namespace {

// The title-bar icon's group (1008 is the application's icon, the executable's first group).
constexpr uint16_t kTitleBarIconResource = 1009;

// Main thread only. The icon set last is never destroyed: it lives as long as the process.
HWND TitleBarIconWindow = nullptr;
HICON TitleBarIcon = nullptr;
UINT TitleBarIconDpi = 0;  // the DPI TitleBarIcon was loaded for

}  // namespace

void UpdateTitleBarIcon() noexcept {
  HWND window = TitleBarIconWindow;
  if (!window || !IsWindow(window)) return;
  UINT dpi = GetDpiForWindow(window);
  if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
  if (TitleBarIcon && dpi == TitleBarIconDpi) return;
  int cx = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
  int cy = GetSystemMetricsForDpi(SM_CYSMICON, dpi);
  auto icon = reinterpret_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTitleBarIconResource), IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
  if (!icon) return;  // the old icon stays, and the next scale change tries again
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  if (TitleBarIcon) DestroyIcon(TitleBarIcon);
  TitleBarIcon = icon;
  TitleBarIconDpi = dpi;
}

void SetTitleBarIconWindow(const AppWindow& appWindow) noexcept {
  try {
    TitleBarIconWindow = GetWindowFromWindowId(appWindow.Id());
    UpdateTitleBarIcon();
  } catch (...) {
  }
}

void WatchTitleBarIconScale(const ReactNativeWindow& reactWindow) noexcept {
  try {
    auto island = reactWindow.ReactNativeIsland().Island();
    if (!island) return;
    island.StateChanged(&OnTitleIconScaleChanged);
  } catch (...) {
  }
}

void OnTitleIconScaleChanged(const ContentIsland&, const ContentIslandStateChangedEventArgs& args) {
  if (!args.DidRasterizationScaleChange()) return;
  if (auto queue = DispatcherQueue::GetForCurrentThread())
    queue.TryEnqueue(DispatcherQueuePriority::Low, &UpdateTitleBarIcon);
  else
    UpdateTitleBarIcon();
}

}  // namespace quorvel
