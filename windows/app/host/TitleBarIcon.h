#pragma once
// The main window's title-bar icon, drawn from its own icon resource at exactly the small-icon
// size of the window's DPI, and loaded again when the window's display scale changes. Main thread
// only.
#include "platform/content.h"
#include "platform/react.h"
#include "platform/windowing.h"

namespace quorvel {

// Called by start-up right after the main window is placed: sets the first icon. Never throws.
void SetTitleBarIconWindow(const plat::AppWindow& appWindow) noexcept;
// Called by start-up after the view host is attached: reloads the icon on scale changes. Never
// throws.
void WatchTitleBarIconScale(const plat::ReactNativeWindow& reactWindow) noexcept;

// Loads and sets the icon for the window's DPI, unless it was loaded for that DPI already.
void UpdateTitleBarIcon() noexcept;
void OnTitleIconScaleChanged(const plat::ContentIsland& island, const plat::ContentIslandStateChangedEventArgs& args);

}  // namespace quorvel
