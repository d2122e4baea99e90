#pragma once
// Content islands of the app SDK as React Native for Windows hosts them in a window: the island
// that draws the React content, at a rasterization scale that follows its window's display, and
// the site bridge, a child window of the main window that places the island in it.
//
// Bridge rectangles are physical pixels in the parent's client area; layout sizes are DIPs.
// Islands and bridges belong to their window's thread, where their events are raised.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event.h"
#include "platform/foundation.h"
#include "platform/windowing.h"

namespace plat {

struct Size {
  float Width = 0, Height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// How a React Native window sizes its content: with ResizeContentToParentWindow (a new window's
// policy) the window lays the content out again at its client size whenever that size or the
// island's scale changes; with None the host does it.
enum class ContentSizePolicy : int32_t { None = 0, ResizeContentToParentWindow = 1, ResizeParentWindowToContent = 2 };
enum class LayoutDirection : int32_t { Undefined = 0, LeftToRight = 1, RightToLeft = 2 };

struct LayoutConstraints {
  Size MinimumSize;
  Size MaximumSize;
  plat::LayoutDirection LayoutDirection = LayoutDirection::Undefined;
  friend bool operator==(const LayoutConstraints&, const LayoutConstraints&) = default;
};

namespace detail {
struct StandinAccess;
struct IslandContent;
struct SiteBridgeImpl;

// What the platform found changed before it raises ContentIsland.StateChanged.
struct ContentIslandChanges {
  bool DidRasterizationScaleChange = false;
  bool DidActualSizeChange = false;
};
}  // namespace detail

class ContentIslandStateChangedEventArgs {
 public:
  bool DidRasterizationScaleChange() const { return changes_.DidRasterizationScaleChange; }
  bool DidActualSizeChange() const { return changes_.DidActualSizeChange; }

 private:
  friend struct detail::StandinAccess;
  explicit ContentIslandStateChangedEventArgs(const detail::ContentIslandChanges& changes) : changes_(changes) {}
  detail::ContentIslandChanges changes_;
};

// Copies refer to the same island; a default-constructed one is none.
class ContentIsland {
 public:
  ContentIsland() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const ContentIsland& other) const { return impl_ == other.impl_; }

  // The scale the content is drawn at: the site bridge's override scale while one is set, else
  // the window's DPI / 96.
  float RasterizationScale() const;
  event_token StateChanged(
      std::function<void(const ContentIsland&, const ContentIslandStateChangedEventArgs&)> handler) const;
  void StateChanged(event_token token) const;

 private:
  friend struct detail::StandinAccess;
  explicit ContentIsland(std::shared_ptr<detail::IslandContent> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::IslandContent> impl_;
};

class DesktopChildSiteBridge;

class ContentSiteBridge {
 public:
  ContentSiteBridge() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // The bridge as the given bridge type; none when it is of another kind.
  template <typename T>
  T try_as() const;

 protected:
  explicit ContentSiteBridge(std::shared_ptr<detail::SiteBridgeImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::SiteBridgeImpl> impl_;

 private:
  friend struct detail::StandinAccess;
};

// A bridge that is a child window of a desktop window. It stays where it was put: it does not
// follow the parent's size by itself.
class DesktopChildSiteBridge : public ContentSiteBridge {
 public:
  DesktopChildSiteBridge() = default;

  // The bridge's child window.
  plat::WindowId WindowId() const;
  // Places the child window in the parent's client area.
  void MoveAndResize(RectInt32 rect) const;
  // The scale the island is drawn at instead of the display's; 0 (a new bridge's) for none.
  float OverrideScale() const;
  void OverrideScale(float value) const;

 private:
  friend struct detail::StandinAccess;
  explicit DesktopChildSiteBridge(std::shared_ptr<detail::SiteBridgeImpl> impl) : ContentSiteBridge(std::move(impl)) {}
};

template <>
DesktopChildSiteBridge ContentSiteBridge::try_as<DesktopChildSiteBridge>() const;

}  // namespace plat
