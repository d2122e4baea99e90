// "sim" actions of the screens' views, as the JavaScript bundle would render them: a view is
// mounted, laid out again, or unmounted.
#include <exception>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/testing/fabric.h"
#include "platform/text.h"

namespace plat::bridge {
namespace {

Rect FrameOf(const JSValue& request) {
  return {static_cast<float>(request["x"].AsDouble()), static_cast<float>(request["y"].AsDouble()),
          static_cast<float>(request["width"].AsDouble()), static_cast<float>(request["height"].AsDouble())};
}

float ScaleOf(const JSValue& request) {
  return request["scale"].IsNull() ? 1.0f : static_cast<float>(request["scale"].AsDouble());
}

template <typename F>
std::optional<std::string> Reported(F action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

// {"tag", "component" ("View" by default), "parent" (0, the root), "x", "y", "width", "height"
// (DIPs in the parent), "scale" (1 by default), "props" (an object)}
SimActionRegistrar mountView("mountView", [](const JSValue& request, HWND) {
  return Reported([&] {
    testing::ViewSpec spec;
    spec.tag = request["tag"].AsInt32();
    if (auto* component = request["component"].TryGetString()) spec.component = to_hstring(*component);
    spec.parentTag = request["parent"].AsInt32();
    spec.frame = FrameOf(request);
    spec.pointScaleFactor = ScaleOf(request);
    spec.props = request["props"].AsObject();
    testing::MountView(spec);
  });
});

// {"tag", "x", "y", "width", "height", "scale"}
SimActionRegistrar layoutView("layoutView", [](const JSValue& request, HWND) {
  return Reported([&] { testing::SetViewLayout(request["tag"].AsInt32(), FrameOf(request), ScaleOf(request)); });
});

// {"tag"}: the view and everything inside it.
SimActionRegistrar unmountView("unmountView", [](const JSValue& request, HWND) {
  return Reported([&] { testing::UnmountView(request["tag"].AsInt32()); });
});

}  // namespace
}  // namespace plat::bridge
