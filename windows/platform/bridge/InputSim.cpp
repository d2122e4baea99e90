// "sim" actions of input: the user turns the mouse wheel (or scrolls on a touchpad) over the
// window, holds a modifier key, and brings up or closes the touch keyboard.
#include <climits>
#include <exception>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/testing/fabric.h"
#include "platform/testing/input.h"
#include "platform/testing/inputpane.h"
#include "platform/windowing.h"

namespace plat::bridge {
namespace {

constexpr double kFarthestDip = 1e6;  // beyond any display

// {"x", "y"}: DIPs in the window's content; "delta" (120 a notch away from the user),
// "horizontal", "device" ("mouse", "touchpad", "touch", "pen"), "ctrl" and "shift" (the
// modifiers the event carries).
SimActionRegistrar wheel("wheel", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  SimArgs args(request);
  testing::WheelInput input;
  auto x = args.Number("x", -kFarthestDip, kFarthestDip, Presence::Required);
  auto y = args.Number("y", -kFarthestDip, kFarthestDip, Presence::Required);
  // The wheel message carries the delta in 16 bits.
  input.delta = static_cast<int32_t>(args.Whole("delta", -32768, 32767).value_or(120));
  input.horizontal = args.Flag("horizontal").value_or(false);
  input.device = args.Choice<PointerDeviceType>("device", {{"mouse", PointerDeviceType::Mouse},
                                                           {"touchpad", PointerDeviceType::Touchpad},
                                                           {"touch", PointerDeviceType::Touch},
                                                           {"pen", PointerDeviceType::Pen}})
                     .value_or(PointerDeviceType::Mouse);
  if (args.Flag("ctrl").value_or(false)) input.modifiers = input.modifiers | VirtualKeyModifiers::Control;
  if (args.Flag("shift").value_or(false)) input.modifiers = input.modifiers | VirtualKeyModifiers::Shift;
  if (auto error = args.Error()) return error;
  if (!IsWindow(window)) return "the main window is gone";
  input.position = {static_cast<float>(*x), static_cast<float>(*y)};
  try {
    testing::TurnWheel(input);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
});

// {"key": "ctrl" or "shift", "down": true or false}
SimActionRegistrar key("key", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto virtualKey = args.Choice<int>("key", {{"ctrl", VK_CONTROL}, {"shift", VK_SHIFT}}, Presence::Required);
  auto down = args.Flag("down", Presence::Required);
  if (auto error = args.Error()) return error;
  testing::SetKeyDown(*virtualKey, *down);
  return std::nullopt;
});

// {"left", "top", "right", "bottom"}: screen pixels, all four or none; by default the bottom 380
// pixels of the main window's display.
SimActionRegistrar showTouchKeyboard("showTouchKeyboard", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  SimArgs args(request);
  const char* sides[] = {"left", "top", "right", "bottom"};
  bool given = false;
  for (const char* side : sides) given = given || !request[side].IsNull();
  const auto presence = given ? Presence::Required : Presence::Optional;
  int32_t edges[4] = {};
  for (int i = 0; i < 4; ++i) edges[i] = static_cast<int32_t>(args.Whole(sides[i], INT32_MIN, INT32_MAX, presence).value_or(0));
  if (edges[2] < edges[0]) args.Refuse("right", "at least \"left\"");
  if (edges[3] < edges[1]) args.Refuse("bottom", "at least \"top\"");
  if (auto error = args.Error()) return error;
  RECT rect{edges[0], edges[1], edges[2], edges[3]};
  if (!given) {
    auto display = DisplayArea::GetFromWindowId(WindowId{reinterpret_cast<uintptr_t>(window)}, DisplayAreaFallback::Primary);
    if (!display) return "there is no display";
    RectInt32 bounds = display.OuterBounds();
    rect = RECT{bounds.X, bounds.Y + bounds.Height - 380, bounds.X + bounds.Width, bounds.Y + bounds.Height};
  }
  testing::ShowTouchKeyboard(rect);
  return std::nullopt;
});

SimActionRegistrar hideTouchKeyboard("hideTouchKeyboard", [](const JSValue& request, HWND) -> std::optional<std::string> {
  if (auto error = SimArgs(request).Error()) return error;
  testing::HideTouchKeyboard();
  return std::nullopt;
});

}  // namespace
}  // namespace plat::bridge
