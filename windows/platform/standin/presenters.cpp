// Presenters of the model's app windows. A window starts with an overlapped presenter of its own.
// Maximising puts it on its display's work area, full screen over its display's whole bounds;
// both remember where the window stood before, and it goes back there when it is restored or an
// overlapped presenter is applied again (a presenter applied again comes back restored). The
// client area is, as everywhere in the model, the window's rectangle less the frame.
#include "platform/presenters.h"

#include <map>
#include <mutex>

#include "platform/standin/access.h"
#include "platform/standin/desktop.h"
#include "platform/standin/window_model.h"
#include "platform/testing/presenters.h"

namespace plat {

namespace {
constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);
constexpr HRESULT E_POINTER_HR = static_cast<HRESULT>(0x80004003);
}  // namespace

namespace detail {
struct PresenterImpl {
  explicit PresenterImpl(AppWindowPresenterKind k) : kind(k) {}
  const AppWindowPresenterKind kind;
  HWND window = nullptr;  // the window it is applied to; guarded by the desktop mutex
};
}  // namespace detail

namespace {

struct Presentation {
  std::shared_ptr<detail::PresenterImpl> current;
  bool maximized = false;  // of the overlapped presenter
  RectInt32 restoreRect;   // where the window stands when restored, while it is maximised or full screen
  bool failChanges = false;
};

// Guarded by the desktop mutex; an entry is made on first use.
std::map<HWND, Presentation>& Presentations() {
  static auto* presentations = new std::map<HWND, Presentation>();
  return *presentations;
}

HWND HandleOf(const AppWindow& window) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window.Id().Value)); }

struct Locked {
  std::lock_guard<standin::DesktopMutex> lock{standin::Desktop::Get().mutex};
};

// The window's record and presentation, under the desktop mutex; raises RO_E_CLOSED when the
// window is gone.
std::pair<standin::WindowRecord*, Presentation*> Require(HWND hwnd) {
  auto* record = standin::Desktop::Get().Find(hwnd);
  if (!record) throw hresult_error(RO_E_CLOSED, L"The window has been closed.");
  auto [it, made] = Presentations().try_emplace(hwnd);
  if (made) {
    it->second.current = std::make_shared<detail::PresenterImpl>(AppWindowPresenterKind::Overlapped);
    it->second.current->window = hwnd;
  }
  return {record, &it->second};
}

void RefuseWhenFailing(const Presentation& p) {
  if (p.failChanges) throw hresult_error(E_FAIL, L"Unspecified error");
}

bool IsRestoredOverlapped(const standin::WindowRecord& r, const Presentation& p) {
  return p.current->kind == AppWindowPresenterKind::Overlapped && !p.maximized && !r.minimized;
}

RectInt32 DisplayRect(HWND hwnd, bool whole) {
  auto area = DisplayArea::GetFromWindowId(WindowId{reinterpret_cast<uintptr_t>(hwnd)}, DisplayAreaFallback::Nearest);
  return whole ? area.OuterBounds() : area.WorkArea();
}

// Moves the window to `rect` (under the desktop mutex) and says what changed.
detail::AppWindowChanges Place(standin::WindowRecord& r, const RectInt32& rect) {
  detail::AppWindowChanges args;
  args.DidPositionChange = rect.X != r.rect.X || rect.Y != r.rect.Y;
  args.DidSizeChange = rect.Width != r.rect.Width || rect.Height != r.rect.Height;
  r.rect = rect;
  return args;
}

void Apply(HWND hwnd, const std::shared_ptr<detail::PresenterImpl>& next) {
  detail::AppWindowChanges args;
  {
    Locked locked;
    auto [r, p] = Require(hwnd);
    RefuseWhenFailing(*p);
    if (next == p->current) return;
    if (next->window && next->window != hwnd)
      throw hresult_error(E_INVALIDARG, L"The presenter is applied to another window.");
    bool wasMinimized = r->minimized;
    if (IsRestoredOverlapped(*r, *p)) p->restoreRect = r->rect;
    p->current->window = nullptr;
    next->window = hwnd;
    p->current = next;
    p->maximized = false;
    r->minimized = false;
    args = Place(*r, next->kind == AppWindowPresenterKind::FullScreen ? DisplayRect(hwnd, true) : p->restoreRect);
    args.DidPresenterChange = true;
    if (wasMinimized) args.DidSizeChange = args.DidPositionChange = true;
  }
  standin::RaiseAppWindowChanged(hwnd, args);
}

// The window a presenter is applied to, under the desktop mutex; raises E_ILLEGAL_METHOD_CALL
// when it is applied to none.
HWND AppliedWindow(const std::shared_ptr<detail::PresenterImpl>& impl) {
  if (!impl) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  if (!impl->window) throw hresult_error(E_ILLEGAL_METHOD_CALL, L"The presenter is not applied to a window.");
  return impl->window;
}

void MinimizeWindow(HWND hwnd, bool asUser) {
  {
    Locked locked;
    auto [r, p] = Require(hwnd);
    if (!asUser) RefuseWhenFailing(*p);
    if (r->minimized) return;
    if (IsRestoredOverlapped(*r, *p)) p->restoreRect = r->rect;
    r->minimized = true;
  }
  standin::RaiseAppWindowChanged(hwnd, {.DidPositionChange = true, .DidSizeChange = true});
}

void RestoreWindow(HWND hwnd, bool asUser) {
  detail::AppWindowChanges args;
  {
    Locked locked;
    auto [r, p] = Require(hwnd);
    if (!asUser) RefuseWhenFailing(*p);
    if (r->minimized) {
      r->minimized = false;
      args.DidPositionChange = args.DidSizeChange = true;
    } else if (p->maximized && p->current->kind == AppWindowPresenterKind::Overlapped) {
      p->maximized = false;
      args = Place(*r, p->restoreRect);
    } else {
      return;
    }
  }
  standin::RaiseAppWindowChanged(hwnd, args);
}

}  // namespace

// ---- presenters ----

AppWindowPresenterKind AppWindowPresenter::Kind() const {
  if (!impl_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  return impl_->kind;
}

template <>
OverlappedPresenter AppWindowPresenter::try_as<OverlappedPresenter>() const {
  if (!impl_ || impl_->kind != AppWindowPresenterKind::Overlapped) return OverlappedPresenter();
  return detail::StandinAccess::Make<OverlappedPresenter>(impl_);
}

OverlappedPresenter OverlappedPresenter::Create() {
  return OverlappedPresenter(std::make_shared<detail::PresenterImpl>(AppWindowPresenterKind::Overlapped));
}

OverlappedPresenterState OverlappedPresenter::State() const {
  Locked locked;
  if (!impl_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  if (!impl_->window) return OverlappedPresenterState::Restored;
  standin::CheckWindowThread(impl_->window);
  auto [r, p] = Require(impl_->window);
  if (r->minimized) return OverlappedPresenterState::Minimized;
  return p->maximized ? OverlappedPresenterState::Maximized : OverlappedPresenterState::Restored;
}

void OverlappedPresenter::Maximize() const {
  HWND hwnd;
  detail::AppWindowChanges args;
  {
    Locked locked;
    hwnd = AppliedWindow(impl_);
    standin::CheckWindowThread(hwnd);
    auto [r, p] = Require(hwnd);
    RefuseWhenFailing(*p);
    if (p->maximized && !r->minimized) return;
    bool wasMinimized = r->minimized;
    if (IsRestoredOverlapped(*r, *p)) p->restoreRect = r->rect;
    if (wasMinimized && !p->maximized) p->restoreRect = r->rect;
    r->minimized = false;
    p->maximized = true;
    args = Place(*r, DisplayRect(hwnd, false));
    if (wasMinimized) args.DidPositionChange = args.DidSizeChange = true;
  }
  standin::RaiseAppWindowChanged(hwnd, args);
}

void OverlappedPresenter::Minimize() const {
  HWND hwnd;
  {
    Locked locked;
    hwnd = AppliedWindow(impl_);
  }
  standin::CheckWindowThread(hwnd);
  MinimizeWindow(hwnd, false);
}

void OverlappedPresenter::Restore() const {
  HWND hwnd;
  {
    Locked locked;
    hwnd = AppliedWindow(impl_);
  }
  standin::CheckWindowThread(hwnd);
  RestoreWindow(hwnd, false);
}

// ---- the window's side ----

AppWindowPresenter AppWindow::Presenter() const {
  standin::CheckWindowThread(HandleOf(*this));
  Locked locked;
  return detail::StandinAccess::Make<AppWindowPresenter>(Require(HandleOf(*this)).second->current);
}

void AppWindow::SetPresenter(AppWindowPresenterKind kind) const {
  standin::CheckWindowThread(HandleOf(*this));
  switch (kind) {
    case AppWindowPresenterKind::Default:
    case AppWindowPresenterKind::Overlapped:
      return Apply(HandleOf(*this), std::make_shared<detail::PresenterImpl>(AppWindowPresenterKind::Overlapped));
    case AppWindowPresenterKind::FullScreen:
      return Apply(HandleOf(*this), std::make_shared<detail::PresenterImpl>(AppWindowPresenterKind::FullScreen));
    default:
      throw hresult_error(E_NOTIMPL, L"Not implemented");
  }
}

void AppWindow::SetPresenter(const AppWindowPresenter& presenter) const {
  standin::CheckWindowThread(HandleOf(*this));
  if (!presenter) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  Apply(HandleOf(*this), detail::StandinAccess::Internal(presenter));
}

SizeInt32 AppWindow::ClientSize() const {
  HWND hwnd = HandleOf(*this);
  standin::CheckWindowThread(hwnd);
  {
    Locked locked;
    Require(hwnd);
  }
  RECT client{};
  if (!GetClientRect(hwnd, &client)) throw hresult_error(RO_E_CLOSED, L"The window has been closed.");
  return SizeInt32{client.right - client.left, client.bottom - client.top};
}

namespace standin {

bool IsFullScreen(HWND hwnd) {
  Locked locked;
  auto it = Presentations().find(hwnd);
  return it != Presentations().end() && it->second.current->kind == AppWindowPresenterKind::FullScreen;
}

RectInt32 RectForDpiChange(HWND hwnd, UINT from, UINT to) {
  Locked locked;
  auto [r, p] = Require(hwnd);
  if (!IsRestoredOverlapped(*r, *p) || from == 0) return r->rect;
  auto scale = [&](int32_t v) { return static_cast<int32_t>(static_cast<int64_t>(v) * to / from); };
  return RectInt32{r->rect.X, r->rect.Y, scale(r->rect.Width), scale(r->rect.Height)};
}

void ApplyDpiRect(HWND hwnd, const RectInt32& rect) {
  detail::AppWindowChanges args;
  {
    Locked locked;
    auto* r = Desktop::Get().Find(hwnd);
    if (!r) return;
    args = Place(*r, rect);
  }
  if (args.DidPositionChange || args.DidSizeChange) RaiseAppWindowChanged(hwnd, args);
}

}  // namespace standin

namespace testing {

void MinimizeByUser(HWND window) {
  standin::OnWindowThread(window, [window] {
    try {
      MinimizeWindow(window, true);
    } catch (const hresult_error&) {  // gone meanwhile
    }
  });
}

void RestoreByUser(HWND window) {
  standin::OnWindowThread(window, [window] {
    try {
      RestoreWindow(window, true);
    } catch (const hresult_error&) {
      return;  // gone meanwhile
    }
    // The user's click on the taskbar button (or the title bar) also activates the window.
    Locked locked;
    standin::Desktop::Get().SetForeground(window);
  });
}

PresenterState PresenterOf(HWND window) {
  Locked locked;
  auto* r = standin::Desktop::Get().Find(window);
  if (!r || r->processId != GetCurrentProcessId()) return {};
  auto* p = Require(window).second;
  PresenterState state{true, p->current->kind, OverlappedPresenterState::Restored};
  if (r->minimized)
    state.state = OverlappedPresenterState::Minimized;
  else if (p->maximized)
    state.state = OverlappedPresenterState::Maximized;
  return state;
}

void FailPresenterChanges(HWND window, bool fail) {
  Locked locked;
  Require(window).second->failChanges = fail;
}

}  // namespace testing

}  // namespace plat
