#pragma once
// Presenters of app SDK windows. An AppWindow has exactly one presenter at a time: an overlapped
// presenter (a framed window that can be maximised, minimised and restored) or the full-screen
// presenter (the window covers the whole of its display). Switching presenters raises the
// window's Changed event with DidPresenterChange, and with DidSizeChange when the size changed.
//
// Presenters belong to the window's thread: calls from another raise hresult_error
// (RPC_E_WRONG_THREAD). Calls on a window that has been destroyed raise
// hresult_error (RO_E_CLOSED).
#include <cstdint>
#include <memory>

#include "platform/windowing.h"

namespace plat {

enum class AppWindowPresenterKind : int32_t { Default = 0, CompactOverlay = 1, FullScreen = 2, Overlapped = 3 };
enum class OverlappedPresenterState : int32_t { Maximized = 0, Minimized = 1, Restored = 2 };

namespace detail {
struct StandinAccess;
struct PresenterImpl;
}

class OverlappedPresenter;

// Copies refer to the same presenter; a default-constructed one is none.
class AppWindowPresenter {
 public:
  AppWindowPresenter() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const AppWindowPresenter& other) const { return impl_ == other.impl_; }

  AppWindowPresenterKind Kind() const;
  // The presenter as the given presenter type; none when it is of another kind.
  template <typename T>
  T try_as() const;

 protected:
  explicit AppWindowPresenter(std::shared_ptr<detail::PresenterImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::PresenterImpl> impl_;

 private:
  friend struct detail::StandinAccess;
  const std::shared_ptr<detail::PresenterImpl>& Internal() const { return impl_; }
};

class OverlappedPresenter : public AppWindowPresenter {
 public:
  OverlappedPresenter() = default;

  // A new presenter, applied to no window yet (AppWindow::SetPresenter applies it).
  static OverlappedPresenter Create();

  // The state of its window; a presenter that is not applied to a window is Restored.
  OverlappedPresenterState State() const;
  // Raise hresult_error (E_ILLEGAL_METHOD_CALL) while the presenter is applied to no window.
  void Maximize() const;
  void Minimize() const;
  // A minimised window comes back as it was before (maximised or not); a maximised one goes back
  // to its size and place from before it was maximised.
  void Restore() const;

 private:
  friend struct detail::StandinAccess;
  explicit OverlappedPresenter(std::shared_ptr<detail::PresenterImpl> impl) : AppWindowPresenter(std::move(impl)) {}
};

template <>
OverlappedPresenter AppWindowPresenter::try_as<OverlappedPresenter>() const;

}  // namespace plat
