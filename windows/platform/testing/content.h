#pragma once
// Test controls for hosted content: what a window's island and site bridge stand at, and how
// React laid the content out.
#include <optional>
#include <vector>

#include "platform/content.h"
#include "platform/react.h"

namespace plat::testing {

// One layout React made of an island's content: the size it laid the content out at (DIPs,
// the constraints' maximum) and the scale factor of that layout.
struct ContentLayout {
  Size size;
  float scaleFactor = 1;
  friend bool operator==(const ContentLayout&, const ContentLayout&) = default;
};

struct HostedIsland {
  RectInt32 bridgeRect;  // the site bridge's child window in the window's client area, pixels
  float overrideScale = 0;
  float rasterizationScale = 1;
  float scaleFactor = 1;
  std::vector<ContentLayout> layouts;  // oldest first
};

// The island a window hosts through its site bridge; nothing when it hosts none.
std::optional<HostedIsland> IslandOf(HWND window);

}  // namespace plat::testing
