#pragma once
// Test controls for the views of the loaded instance: JavaScript mounts, lays out and unmounts
// views, and the user turns the mouse wheel (or scrolls on a touchpad) over them.
//
// Each control runs on the instance's UI thread: at once when called there, otherwise it is
// posted there and waited for. Positions are DIPs in the root view, which fills the main
// window's client area.
#include <cstdint>
#include <string>

#include "platform/fabric.h"

namespace plat::testing {

struct ViewSpec {
  int32_t tag = 0;
  // A built-in component ("View", "ScrollView", "Paragraph", "Image", "TextInput") or one a
  // package added.
  std::wstring component = L"View";
  int32_t parentTag = 0;  // 0: the root view
  Rect frame = {};        // DIPs, in the parent's content
  float pointScaleFactor = 1;
  JSValueObject props = {};
};

// Makes the view as React Native does (props, the component's initializer, its visual), mounts it
// last among its parent's children and lays it out. Raises std::invalid_argument for a tag below
// 1 or in use, a parent that is not mounted or an unknown component, std::logic_error when no
// instance is loaded; an error of the component's own code propagates.
ComponentView MountView(const ViewSpec& spec);
// New layout for a mounted view; LayoutMetricsChanged when it differs from the old.
void SetViewLayout(int32_t tag, Rect frame, float pointScaleFactor);
// Unmounts the view and everything inside it, innermost first, each raising Destroying. React
// Native lets go of their visuals.
void UnmountView(int32_t tag);
// The visual React Native holds for a mounted view; none for a view without one.
IVisual ViewVisual(int32_t tag);

struct WheelInput {
  Point position = {};  // DIPs in the root view
  int32_t delta = 120;
  bool horizontal = false;
  PointerDeviceType device = PointerDeviceType::Mouse;
  VirtualKeyModifiers modifiers = VirtualKeyModifiers::None;  // as the event carries them
};
struct WheelOutcome {
  int32_t targetTag = 0;    // the innermost view under the pointer; 0 for the root
  bool handled = false;     // a handler marked the event handled
  int32_t scrolledTag = 0;  // the scroll view that scrolled because nobody handled it, or 0
};
// The event goes to the innermost view under the pointer and then to each view around it, until
// a handler marks it handled. Unhandled, it scrolls the innermost scroll view on that way: 48
// DIPs per notch of 120 (up for a positive delta; right for a positive horizontal one), never
// past the start of the content.
WheelOutcome TurnWheel(const WheelInput& input);
// How far a scroll view's content is scrolled (DIPs); (0, 0) for any other view.
Point ScrollOffset(int32_t tag);

}  // namespace plat::testing
