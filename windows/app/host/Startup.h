#pragma once
// The executable's start-up, main-window placement and the shutdown chain.
#include <memory>
#include <vector>

#include "platform/react.h"
#include "platform/win32.h"
#include "platform/windowing.h"

namespace quorvel {

// Sizes the window to 16:9 of 6/7 of the work area's height, within 4/5 of its width, at least
// 900 x 620 but never beyond the work area, and centres it there. Errors escape.
void PlaceMainWindow(const plat::AppWindow& appWindow);

// Appends the async-storage provider, then the SVG provider, each activated by class name.
// Errors escape: start-up cannot go on without them.
void AddCommunityPackageProviders(std::vector<std::shared_ptr<plat::IReactPackageProvider>>& providers);

// Whether this process was started from a kitchen-ready toast. Never throws.
bool IsKitchenReadyActivation() noexcept;

struct RunningInstanceSearch {
  plat::DWORD processId = 0;
  wchar_t imagePath[1040] = {};  // Win32 form
  plat::HWND found = nullptr;
};

// EnumWindows callback of the toast redirect: stops at the first visible, unowned, non-tool
// window of another process running the same executable.
plat::BOOL FindRunningInstanceWindow(plat::HWND window, plat::LPARAM search);

// Brings forward a copy of this executable that already has a window; true when one was found
// (this process then ends).
bool RedirectToastToRunningInstance() noexcept;

// Handlers of the shutdown chain: the window goes, the instance unloads, the loop quits.
void OnMainWindowDestroying(const plat::ReactNativeHost& host) noexcept;
void OnInstanceUnloaded(const plat::ReactNativeHost& host) noexcept;

}  // namespace quorvel
