// React Native windows, their islands and site bridges. A new window hosts its island through a
// child window at (0, 0) of its client area, 0 x 0 until someone places it. The island's
// rasterization scale is the bridge's override scale while one is set, else the window's DPI /
// 96; each change of it raises StateChanged. With the ResizeContentToParentWindow policy the
// window lays the content out at its client size (in DIPs at that scale) whenever its size or
// that scale changes.
//
// All of it is guarded by the desktop mutex, which the DPI queries take too; events are raised
// with no lock held.
#include "platform/content.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dpi.h"
#include "platform/react.h"
#include "platform/standin/access.h"
#include "platform/standin/desktop.h"
#include "platform/standin/window_model.h"
#include "platform/testing/content.h"

namespace plat {

namespace {
constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);
constexpr HRESULT E_POINTER_HR = static_cast<HRESULT>(0x80004003);
}  // namespace

namespace detail {

struct SiteBridgeImpl {
  HWND parent = nullptr;
  HWND child = nullptr;
  RectInt32 rect;  // in the parent's client area
  float overrideScale = 0;
  std::weak_ptr<IslandContent> island;
};

struct IslandContent {
  std::shared_ptr<SiteBridgeImpl> bridge;  // set once a window hosts the island
  float rasterizationScale = 1;            // as last announced
  float scaleFactor = 1;
  std::optional<std::pair<LayoutConstraints, float>> lastLayout;  // constraints and scale factor
  std::vector<testing::ContentLayout> layouts;
  event<const ContentIsland&, const ContentIslandStateChangedEventArgs&> stateChanged;
};

}  // namespace detail

std::shared_ptr<detail::IslandContent> standin::MakeIslandContent() {
  return std::make_shared<detail::IslandContent>();
}

struct ReactNativeWindow::Impl {
  plat::AppWindow window;
  plat::ReactNativeIsland island;
  std::shared_ptr<detail::SiteBridgeImpl> bridge;
  ContentSizePolicy policy = ContentSizePolicy::ResizeContentToParentWindow;
};

namespace {

struct Locked {
  std::lock_guard<standin::DesktopMutex> lock{standin::Desktop::Get().mutex};
};

// The site bridges by their child window.
std::map<HWND, std::weak_ptr<detail::SiteBridgeImpl>>& Bridges() {
  static auto* bridges = new std::map<HWND, std::weak_ptr<detail::SiteBridgeImpl>>();
  return *bridges;
}

// The scale the island's content should be drawn at now, under the desktop mutex; its current
// one when its window is gone.
float CurrentScale(const detail::IslandContent& content) {
  if (!content.bridge) return content.rasterizationScale;
  if (content.bridge->overrideScale > 0) return content.bridge->overrideScale;
  UINT dpi = GetDpiForWindow(content.bridge->parent);
  return dpi ? static_cast<float>(dpi) / 96.0f : content.rasterizationScale;
}

void Raise(const std::shared_ptr<detail::IslandContent>& content, const detail::ContentIslandChanges& changes) {
  content->stateChanged(detail::StandinAccess::Make<ContentIsland>(content),
                        detail::StandinAccess::Make<ContentIslandStateChangedEventArgs>(changes));
}

// Takes the scale the island should have now, announcing a change.
void Rescale(const std::shared_ptr<detail::IslandContent>& content) {
  if (!content) return;
  {
    Locked locked;
    float scale = CurrentScale(*content);
    if (scale == content->rasterizationScale) return;
    content->rasterizationScale = scale;
  }
  Raise(content, {.DidRasterizationScaleChange = true});
}

// Islands and bridges belong to the thread of the window that hosts them; an island no window
// hosts yet belongs to no thread.
void CheckIslandThread(const detail::IslandContent& content) {
  Locked locked;
  if (content.bridge) standin::CheckWindowThread(content.bridge->parent);
}

std::shared_ptr<detail::SiteBridgeImpl> RequireBridge(const std::shared_ptr<detail::SiteBridgeImpl>& impl) {
  if (!impl) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  standin::CheckWindowThread(impl->parent);
  if (!standin::Desktop::Get().Find(impl->parent)) throw hresult_error(RO_E_CLOSED, L"The window has been closed.");
  return impl;
}

// The ResizeContentToParentWindow policy: the content laid out at the client size.
void ArrangeToClient(const ReactNativeWindow::Impl& window) {
  float scale;
  {
    Locked locked;
    if (window.policy != ContentSizePolicy::ResizeContentToParentWindow) return;
    scale = detail::StandinAccess::Content(window.island)->rasterizationScale;
  }
  SizeInt32 client;
  try {
    client = window.window.ClientSize();
  } catch (const hresult_error&) {
    return;
  }
  if (client.Width <= 0 || client.Height <= 0 || scale <= 0) return;
  Size size{static_cast<float>(client.Width) / scale, static_cast<float>(client.Height) / scale};
  window.island.Arrange({size, size, LayoutDirection::Undefined}, Point{0, 0});
}

}  // namespace

// ---- the React Native window ----

ReactNativeWindow ReactNativeWindow::CreateFromCompositor(const Compositor& compositor) {
  if (detail::StandinAccess::IsClosed(compositor)) throw hresult_error(RO_E_CLOSED, L"The compositor is closed.");
  auto impl = std::make_shared<Impl>();
  impl->window = standin::CreateAppWindow();
  auto bridge = std::make_shared<detail::SiteBridgeImpl>();
  bridge->parent = reinterpret_cast<HWND>(static_cast<uintptr_t>(impl->window.Id().Value));
  auto content = detail::StandinAccess::Content(impl->island);
  {
    Locked locked;
    bridge->child = standin::Desktop::Get().NewHandle();
    bridge->island = content;
    Bridges()[bridge->child] = bridge;
    content->bridge = bridge;
    content->rasterizationScale = CurrentScale(*content);
  }
  impl->bridge = bridge;
  std::weak_ptr<Impl> weak = impl;
  impl->window.Changed([weak](const plat::AppWindow&, const AppWindowChangedEventArgs& args) {
    if (!args.DidSizeChange()) return;
    if (auto self = weak.lock()) ArrangeToClient(*self);
  });
  content->stateChanged.add([weak](const ContentIsland&, const ContentIslandStateChangedEventArgs& args) {
    if (!args.DidRasterizationScaleChange()) return;
    if (auto self = weak.lock()) ArrangeToClient(*self);
  });
  return ReactNativeWindow(impl);
}

// The React Native window hands out its parts on any thread; they check their own calls.
plat::AppWindow ReactNativeWindow::AppWindow() const {
  if (!impl_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  return impl_->window;
}

plat::ReactNativeIsland ReactNativeWindow::ReactNativeIsland() const {
  if (!impl_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  return impl_->island;
}

plat::ContentSiteBridge ReactNativeWindow::ContentSiteBridge() const {
  if (!impl_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  return detail::StandinAccess::Make<plat::ContentSiteBridge>(impl_->bridge);
}

ContentSizePolicy ReactNativeWindow::ResizePolicy() const {
  if (!impl_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  Locked locked;
  return impl_->policy;
}

void ReactNativeWindow::ResizePolicy(ContentSizePolicy value) const {
  if (!impl_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  Locked locked;
  impl_->policy = value;
}

// ---- the React Native island ----

ContentIsland ReactNativeIsland::Island() const {
  CheckIslandThread(*content_);
  Locked locked;
  return content_->bridge ? detail::StandinAccess::Make<ContentIsland>(content_) : ContentIsland();
}

float ReactNativeIsland::ScaleFactor() const {
  CheckIslandThread(*content_);
  Locked locked;
  return content_->scaleFactor;
}

void ReactNativeIsland::ScaleFactor(float value) const {
  CheckIslandThread(*content_);
  if (!(value > 0)) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
  Locked locked;
  content_->scaleFactor = value;
}

void ReactNativeIsland::Arrange(const LayoutConstraints& constraints, Point) const {
  CheckIslandThread(*content_);
  Locked locked;
  std::pair<LayoutConstraints, float> layout{constraints, content_->scaleFactor};
  if (content_->lastLayout == layout) return;
  content_->lastLayout = layout;
  content_->layouts.push_back({constraints.MaximumSize, content_->scaleFactor});
}

// ---- the content island ----

float ContentIsland::RasterizationScale() const {
  if (!impl_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  CheckIslandThread(*impl_);
  Locked locked;
  return impl_->rasterizationScale;
}

event_token ContentIsland::StateChanged(
    std::function<void(const ContentIsland&, const ContentIslandStateChangedEventArgs&)> handler) const {
  if (!impl_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  CheckIslandThread(*impl_);
  return impl_->stateChanged.add(std::move(handler));
}

void ContentIsland::StateChanged(event_token token) const {
  if (!impl_) return;
  CheckIslandThread(*impl_);
  impl_->stateChanged.remove(token);
}

// ---- the site bridge ----

template <>
DesktopChildSiteBridge ContentSiteBridge::try_as<DesktopChildSiteBridge>() const {
  return impl_ ? detail::StandinAccess::Make<DesktopChildSiteBridge>(impl_) : DesktopChildSiteBridge();
}

WindowId DesktopChildSiteBridge::WindowId() const {
  Locked locked;
  return plat::WindowId{reinterpret_cast<uintptr_t>(RequireBridge(impl_)->child)};
}

void DesktopChildSiteBridge::MoveAndResize(RectInt32 rect) const {
  std::shared_ptr<detail::IslandContent> island;
  {
    Locked locked;
    auto bridge = RequireBridge(impl_);
    bool resized = rect.Width != bridge->rect.Width || rect.Height != bridge->rect.Height;
    bridge->rect = rect;
    if (resized) island = bridge->island.lock();
  }
  if (island) Raise(island, {.DidActualSizeChange = true});
}

float DesktopChildSiteBridge::OverrideScale() const {
  Locked locked;
  return RequireBridge(impl_)->overrideScale;
}

void DesktopChildSiteBridge::OverrideScale(float value) const {
  std::shared_ptr<detail::IslandContent> island;
  {
    Locked locked;
    auto bridge = RequireBridge(impl_);
    if (!(value >= 0)) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
    bridge->overrideScale = value;
    island = bridge->island.lock();
  }
  Rescale(island);
}

// ---- what the other areas of the model need ----

namespace standin {

std::optional<ChildWindow> FindChildWindow(HWND child) {
  Locked locked;
  auto it = Bridges().find(child);
  if (it == Bridges().end()) return std::nullopt;
  auto bridge = it->second.lock();
  if (!bridge || !Desktop::Get().Find(bridge->parent)) return std::nullopt;
  return ChildWindow{bridge->parent, bridge->rect};
}

void DisplayScaleChanged(HWND window) {
  std::vector<std::shared_ptr<detail::IslandContent>> islands;
  {
    Locked locked;
    for (auto& [child, weak] : Bridges())
      if (auto bridge = weak.lock(); bridge && bridge->parent == window)
        if (auto island = bridge->island.lock()) islands.push_back(island);
  }
  for (auto& island : islands) Rescale(island);
}

}  // namespace standin

namespace testing {

std::optional<HostedIsland> IslandOf(HWND window) {
  Locked locked;
  if (!standin::Desktop::Get().Find(window)) return std::nullopt;
  for (auto& [child, weak] : Bridges()) {
    auto bridge = weak.lock();
    if (!bridge || bridge->parent != window) continue;
    auto island = bridge->island.lock();
    if (!island) continue;
    return HostedIsland{bridge->rect, bridge->overrideScale, island->rasterizationScale, island->scaleFactor,
                        island->layouts};
  }
  return std::nullopt;
}

}  // namespace testing

}  // namespace plat
