#pragma once
// Windowing of the app SDK: application windows, display areas, the compositor and the
// window-id interop.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/win32.h"

namespace plat {

struct WindowId {
  uint64_t Value = 0;
  bool operator==(const WindowId&) const = default;
};

struct PointInt32 {
  int32_t X = 0, Y = 0;
  bool operator==(const PointInt32&) const = default;
};
struct SizeInt32 {
  int32_t Width = 0, Height = 0;
  bool operator==(const SizeInt32&) const = default;
};
struct RectInt32 {
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
  bool operator==(const RectInt32&) const = default;
};

// The window-id interop: raises an error when its library or one of its exports is missing.
HWND GetWindowFromWindowId(WindowId id);
WindowId GetWindowIdFromWindow(HWND window);

class AppWindow;
class AppWindowPresenter;
enum class AppWindowPresenterKind : int32_t;

class AppWindowClosingEventArgs {
 public:
  bool Cancel() const { return cancel_; }
  void Cancel(bool value) { cancel_ = value; }

 private:
  bool cancel_ = false;
};

namespace detail {
struct StandinAccess;
class AppWindowImpl;

// What the platform found changed before it raises AppWindow.Changed.
struct AppWindowChanges {
  bool DidPositionChange = false;
  bool DidSizeChange = false;
  bool DidPresenterChange = false;
  bool DidVisibilityChange = false;
};
}  // namespace detail

class AppWindowChangedEventArgs {
 public:
  bool DidPositionChange() const { return changes_.DidPositionChange; }
  bool DidSizeChange() const { return changes_.DidSizeChange; }
  bool DidPresenterChange() const { return changes_.DidPresenterChange; }
  bool DidVisibilityChange() const { return changes_.DidVisibilityChange; }

 private:
  friend struct detail::StandinAccess;
  explicit AppWindowChangedEventArgs(const detail::AppWindowChanges& changes) : changes_(changes) {}
  detail::AppWindowChanges changes_;
};

class AppWindowDestroyingEventArgs {
 private:
  friend struct detail::StandinAccess;
  AppWindowDestroyingEventArgs() = default;
};

// A top-level window of this process. It belongs to the thread that created it: every call but
// Id from another thread raises hresult_error (RPC_E_WRONG_THREAD, 0x8001010E). Events are raised
// on the window's thread, in the order handlers subscribed.
class AppWindow {
 public:
  AppWindow() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const AppWindow& other) const { return impl_ == other.impl_; }

  WindowId Id() const;
  std::wstring Title() const;
  void Title(std::wstring_view title) const;
  PointInt32 Position() const;
  SizeInt32 Size() const;
  bool IsVisible() const;
  void Show() const;
  void Hide() const;
  void MoveAndResize(RectInt32 rect) const;
  // The window's presenter and the switch to another (platform/presenters.h).
  AppWindowPresenter Presenter() const;
  void SetPresenter(AppWindowPresenterKind kind) const;
  void SetPresenter(const AppWindowPresenter& presenter) const;
  // The client area in pixels.
  SizeInt32 ClientSize() const;
  // Raises Destroying and removes the window; harmless on a window already destroyed.
  void Destroy() const;

  event_token Closing(std::function<void(const AppWindow&, AppWindowClosingEventArgs&)> handler) const;
  void Closing(event_token token) const;
  event_token Destroying(std::function<void(const AppWindow&, const AppWindowDestroyingEventArgs&)> handler) const;
  void Destroying(event_token token) const;
  event_token Changed(std::function<void(const AppWindow&, const AppWindowChangedEventArgs&)> handler) const;
  void Changed(event_token token) const;

 private:
  friend struct detail::StandinAccess;
  explicit AppWindow(std::shared_ptr<detail::AppWindowImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<detail::AppWindowImpl>& Internal() const { return impl_; }
  std::shared_ptr<detail::AppWindowImpl> impl_;
};

enum class DisplayAreaFallback { None = 0, Primary = 1, Nearest = 2 };

class DisplayArea {
 public:
  // The display showing most of the window; with Nearest, the closest display otherwise.
  static DisplayArea GetFromWindowId(WindowId id, DisplayAreaFallback fallback);
  explicit operator bool() const { return valid_; }
  RectInt32 WorkArea() const { return workArea_; }
  RectInt32 OuterBounds() const { return outerBounds_; }

 private:
  bool valid_ = false;
  RectInt32 workArea_, outerBounds_;
};

class SpriteVisual;
class CompositionSurfaceBrush;
template <typename T>
class com_ptr;

class Compositor {
 public:
  Compositor();
  void Close() const;
  // Composition objects and the compositor's interop (platform/composition.h); raise
  // hresult_error once the compositor is closed.
  SpriteVisual CreateSpriteVisual() const;
  CompositionSurfaceBrush CreateSurfaceBrush() const;
  template <typename Interface>
  com_ptr<Interface> as() const;
  bool operator==(const Compositor& other) const { return state_ == other.state_; }

 private:
  friend struct detail::StandinAccess;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace plat
