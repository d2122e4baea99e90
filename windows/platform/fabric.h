#pragma once
// React Native's Fabric views as native code meets them: component views with their React tag,
// layout and events; the builders a native view component is configured with; pointer input
// routed to views; and the composition UI service that finds a view by its tag.
//
// Views live on the UI thread: their events are raised there, and a call on a view (or on the
// service that finds one) from any other thread raises hresult_error (RPC_E_WRONG_THREAD).
// Layout is in DIPs; a view's point scale factor turns DIPs into physical pixels.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/composition.h"
#include "platform/event.h"
#include "platform/foundation.h"
#include "platform/json.h"
#include "platform/react.h"

namespace plat {

namespace detail {
struct StandinAccess;
}

// Every package builder of this host has the Fabric form, where view components are added.
using IReactPackageBuilderFabric = IReactPackageBuilder;

struct LayoutMetrics {
  Rect Frame;  // DIPs, in the parent's coordinates
  float PointScaleFactor = 1;
  friend bool operator==(const LayoutMetrics&, const LayoutMetrics&) = default;
};

class LayoutMetricsChangedArgs {
 public:
  LayoutMetrics OldLayoutMetrics() const { return old_; }
  LayoutMetrics NewLayoutMetrics() const { return new_; }

 private:
  friend struct detail::StandinAccess;
  LayoutMetricsChangedArgs(const LayoutMetrics& oldMetrics, const LayoutMetrics& newMetrics)
      : old_(oldMetrics), new_(newMetrics) {}
  LayoutMetrics old_, new_;
};

// ---- pointer input ----

enum class PointerDeviceType { Touch = 0, Pen = 1, Mouse = 2, Touchpad = 3 };

enum class VirtualKeyModifiers : uint32_t { None = 0, Control = 1, Menu = 2, Shift = 4, Windows = 8 };
constexpr VirtualKeyModifiers operator|(VirtualKeyModifiers a, VirtualKeyModifiers b) {
  return static_cast<VirtualKeyModifiers>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr VirtualKeyModifiers operator&(VirtualKeyModifiers a, VirtualKeyModifiers b) {
  return static_cast<VirtualKeyModifiers>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

class PointerPointProperties {
 public:
  // Multiples of 120 for a wheel notch, any value for a touchpad; positive away from the user
  // (or to the right).
  int32_t MouseWheelDelta() const { return delta_; }
  bool IsHorizontalMouseWheel() const { return horizontal_; }

 private:
  friend struct detail::StandinAccess;
  PointerPointProperties(int32_t mouseWheelDelta, bool isHorizontalMouseWheel)
      : delta_(mouseWheelDelta), horizontal_(isHorizontalMouseWheel) {}
  int32_t delta_;
  bool horizontal_;
};

class PointerPoint {
 public:
  Point Position() const { return position_; }
  PointerPointProperties Properties() const { return properties_; }

 private:
  friend struct detail::StandinAccess;
  PointerPoint(Point position, PointerPointProperties properties) : position_(position), properties_(properties) {}
  Point position_;
  PointerPointProperties properties_;
};

class Pointer {
 public:
  plat::PointerDeviceType PointerDeviceType() const { return type_; }

 private:
  friend struct detail::StandinAccess;
  explicit Pointer(plat::PointerDeviceType type) : type_(type) {}
  plat::PointerDeviceType type_;
};

// One pointer event on its way through the views under the pointer, innermost first, until a
// handler marks it handled; what nobody handles goes to the view's own behaviour (a scroll view
// scrolls).
class PointerRoutedEventArgs {
 public:
  struct State;

  // The pointer relative to the view with that tag (DIPs); raises hresult_error(E_INVALIDARG)
  // for a tag that has no view in this root.
  PointerPoint GetCurrentPoint(int32_t tag) const;
  VirtualKeyModifiers KeyModifiers() const;
  plat::Pointer Pointer() const;
  bool Handled() const;
  void Handled(bool value) const;

 private:
  friend struct detail::StandinAccess;
  explicit PointerRoutedEventArgs(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ---- views ----

// A mounted view. Copies refer to the same view; a default-constructed one is none.
class ComponentView {
 public:
  struct Impl;
  ComponentView() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const ComponentView& other) const { return impl_ == other.impl_; }

  int32_t Tag() const;
  plat::ReactContext ReactContext() const;
  plat::LayoutMetrics LayoutMetrics() const;

  event_token LayoutMetricsChanged(
      std::function<void(const ComponentView& sender, const LayoutMetricsChangedArgs& args)> handler) const;
  void LayoutMetricsChanged(event_token token) const;
  // Raised once, when React Native unmounts the view for good.
  event_token Destroying(std::function<void(const ComponentView& sender)> handler) const;
  void Destroying(event_token token) const;
  event_token PointerWheelChanged(
      std::function<void(const ComponentView& sender, const PointerRoutedEventArgs& args)> handler) const;
  void PointerWheelChanged(event_token token) const;

 private:
  friend struct detail::StandinAccess;
  explicit ComponentView(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& Internal() const { return impl_; }
  std::shared_ptr<Impl> impl_;
};

// ---- view components ----

// The props every view has, as React Native hands them to a component's props factory.
class ViewProps {
 public:
  explicit ViewProps(JSValueObject values = {}) : values_(std::move(values)) {}
  const JSValueObject& Values() const { return values_; }

 private:
  JSValueObject values_;
};

// A component's own props object; React Native sets each prop the view is given on it.
struct IComponentProps {
  virtual ~IComponentProps();
  virtual void SetProp(uint32_t hash, std::wstring_view propName, const JSValue& value) = 0;
};

using ViewComponentViewInitializer = std::function<void(const ComponentView& view)>;
// The visual React Native mounts for the view; none leaves the view without one.
using CreateVisualDelegate = std::function<IVisual(const ComponentView& view)>;

// The composition form of IReactViewComponentBuilder, which every builder of this host has.
struct IReactCompositionViewComponentBuilder {
  virtual ~IReactCompositionViewComponentBuilder();
  // Runs once per view, right after it is made, before its visual.
  virtual void SetViewComponentViewInitializer(ViewComponentViewInitializer initializer) = 0;
  virtual void SetCreateVisualHandler(CreateVisualDelegate handler) = 0;
};

namespace CompositionUIService {
// The mounted view with the tag in the instance of the context; none when there is no such view.
ComponentView ComponentFromReactTag(const ReactContext& context, int64_t reactTag);
}  // namespace CompositionUIService

}  // namespace plat
