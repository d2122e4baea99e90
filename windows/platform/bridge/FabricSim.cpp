// "sim" actions of the screens' views, as the JavaScript bundle would render them: a view is
// mounted, laid out again, or unmounted.
#include <climits>
#include <exception>
#include <string>

#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/testing/fabric.h"
#include "platform/text.h"

namespace plat::bridge {
namespace {

constexpr double kFarthestDip = 1e6;  // beyond any display

struct Layout {
  Rect frame;
  float scale = 1.0f;
};

// "x", "y", "width", "height" (DIPs in the parent, 0 when absent) and "scale" (1 when absent).
Layout LayoutOf(SimArgs& args) {
  Layout layout;
  layout.frame = {static_cast<float>(args.Number("x", -kFarthestDip, kFarthestDip).value_or(0)),
                  static_cast<float>(args.Number("y", -kFarthestDip, kFarthestDip).value_or(0)),
                  static_cast<float>(args.Number("width", 0, kFarthestDip).value_or(0)),
                  static_cast<float>(args.Number("height", 0, kFarthestDip).value_or(0))};
  layout.scale = static_cast<float>(args.Number("scale", 0.1, 10).value_or(1));
  return layout;
}

std::optional<int32_t> TagOf(SimArgs& args, const char* name, Presence presence) {
  auto tag = args.Whole(name, presence == Presence::Required ? 1 : 0, INT32_MAX, presence);
  return tag ? std::optional<int32_t>(static_cast<int32_t>(*tag)) : std::nullopt;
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
SimActionRegistrar mountView("mountView", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  testing::ViewSpec spec;
  auto tag = TagOf(args, "tag", Presence::Required);
  if (auto component = args.Name("component")) spec.component = to_hstring(*component);
  spec.parentTag = TagOf(args, "parent", Presence::Optional).value_or(0);
  auto layout = LayoutOf(args);
  spec.props = args.Object("props").value_or(JSValueObject{});
  if (auto error = args.Error()) return error;
  spec.tag = *tag;
  spec.frame = layout.frame;
  spec.pointScaleFactor = layout.scale;
  return Reported([&] { testing::MountView(spec); });
});

// {"tag", "x", "y", "width", "height", "scale"}
SimActionRegistrar layoutView("layoutView", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto tag = TagOf(args, "tag", Presence::Required);
  auto layout = LayoutOf(args);
  if (auto error = args.Error()) return error;
  return Reported([&] { testing::SetViewLayout(*tag, layout.frame, layout.scale); });
});

// {"tag"}: the view and everything inside it.
SimActionRegistrar unmountView("unmountView", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto tag = TagOf(args, "tag", Presence::Required);
  if (auto error = args.Error()) return error;
  return Reported([&] { testing::UnmountView(*tag); });
});

}  // namespace
}  // namespace plat::bridge
