#pragma once
// Test controls for icons: what a window shows in its title bar, the icons still alive, and an
// icon load that fails.
#include <optional>

#include "platform/icons.h"

namespace plat::testing {

struct IconImage {
  int resource = 0;        // the icon group it was loaded from
  int width = 0, height = 0;
  int sourceSize = 0;      // the group's image it was drawn from (square, pixels)
  friend bool operator==(const IconImage&, const IconImage&) = default;
};

// The icon the window shows (ICON_SMALL: in its title bar); nothing when none was set or the
// handle set no longer names an icon.
std::optional<IconImage> WindowIcon(HWND window, WPARAM which = ICON_SMALL);
// Icons loaded and not destroyed.
int LiveIcons();
// While true, LoadImageW fails with ERROR_NOT_ENOUGH_MEMORY.
void FailIconLoads(bool fail);

}  // namespace plat::testing
