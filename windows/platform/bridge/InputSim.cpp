// "sim" actions of input: the user turns the mouse wheel (or scrolls on a touchpad) over the
// window, holds a modifier key, and brings up or closes the touch keyboard.
#include <exception>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/testing/fabric.h"
#include "platform/testing/input.h"
#include "platform/testing/inputpane.h"
#include "platform/windowing.h"

namespace plat::bridge {
namespace {

std::optional<PointerDeviceType> DeviceNamed(const std::string& name) {
  if (name == "mouse") return PointerDeviceType::Mouse;
  if (name == "touchpad") return PointerDeviceType::Touchpad;
  if (name == "touch") return PointerDeviceType::Touch;
  if (name == "pen") return PointerDeviceType::Pen;
  return std::nullopt;
}

// {"x", "y"}: DIPs in the window's content; "delta" (120 a notch away from the user),
// "horizontal", "device" ("mouse", "touchpad", "touch", "pen"), "ctrl" and "shift" (the
// modifiers the event carries).
SimActionRegistrar wheel("wheel", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  if (!IsWindow(window)) return "the main window is gone";
  testing::WheelInput input;
  input.position = {static_cast<float>(request["x"].AsDouble()), static_cast<float>(request["y"].AsDouble())};
  input.delta = request["delta"].IsNull() ? 120 : request["delta"].AsInt32();
  input.horizontal = request["horizontal"].AsBoolean();
  auto device = DeviceNamed(request["device"].IsNull() ? "mouse" : request["device"].AsString());
  if (!device) return "unknown device: " + request["device"].AsString();
  input.device = *device;
  if (request["ctrl"].AsBoolean()) input.modifiers = input.modifiers | VirtualKeyModifiers::Control;
  if (request["shift"].AsBoolean()) input.modifiers = input.modifiers | VirtualKeyModifiers::Shift;
  try {
    testing::TurnWheel(input);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
});

// {"key": "ctrl" or "shift", "down": true or false}
SimActionRegistrar key("key", [](const JSValue& request, HWND) -> std::optional<std::string> {
  std::string name = request["key"].AsString();
  int virtualKey = name == "ctrl" ? VK_CONTROL : name == "shift" ? VK_SHIFT : 0;
  if (!virtualKey) return "unknown key: " + name;
  testing::SetKeyDown(virtualKey, request["down"].AsBoolean());
  return std::nullopt;
});

// {"left", "top", "right", "bottom"}: screen pixels; by default the bottom 380 pixels of the
// main window's display.
SimActionRegistrar showTouchKeyboard("showTouchKeyboard", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  RECT rect{};
  if (request["left"].IsNull() && request["top"].IsNull() && request["right"].IsNull() && request["bottom"].IsNull()) {
    auto display = DisplayArea::GetFromWindowId(WindowId{reinterpret_cast<uintptr_t>(window)}, DisplayAreaFallback::Primary);
    if (!display) return "there is no display";
    RectInt32 bounds = display.OuterBounds();
    rect = RECT{bounds.X, bounds.Y + bounds.Height - 380, bounds.X + bounds.Width, bounds.Y + bounds.Height};
  } else {
    rect = RECT{request["left"].AsInt32(), request["top"].AsInt32(), request["right"].AsInt32(), request["bottom"].AsInt32()};
  }
  testing::ShowTouchKeyboard(rect);
  return std::nullopt;
});

SimActionRegistrar hideTouchKeyboard("hideTouchKeyboard", [](const JSValue&, HWND) -> std::optional<std::string> {
  testing::HideTouchKeyboard();
  return std::nullopt;
});

}  // namespace
}  // namespace plat::bridge
