// "sim" actions on the main window's mode and scale: the user presses a key, moves the window to
// a display of another DPI or brings it back from the taskbar, and checks of how the window is
// presented and scaled once the work the UI thread had queued is done.
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <sstream>

#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/standin/desktop.h"
#include "platform/testing/content.h"
#include "platform/testing/dpi.h"
#include "platform/testing/hooks.h"
#include "platform/testing/icons.h"
#include "platform/testing/input.h"
#include "platform/testing/presenters.h"

namespace plat::bridge {
namespace {

// Checks pass five times through the window thread's low-priority work before they run there:
// scale refreshes are low-priority work that can queue one more refresh.
constexpr int kLowPriorityRounds = 5;

std::optional<std::string> AfterScaleWork(HWND window, std::function<std::optional<std::string>()> check) {
  return AfterQueuedWork(window, std::move(check), kLowPriorityRounds);
}

std::optional<int> VirtualKey(const JSValue& key) {
  if (auto code = WholeNumber(key); code && *code > 0 && *code < 256) return static_cast<int>(*code);
  if (auto* name = key.TryGetString()) {
    if (*name == "F11") return VK_F11;
    if (name->size() == 1 && ((*name)[0] >= 'A' && (*name)[0] <= 'Z')) return (*name)[0];
  }
  return std::nullopt;
}

// {"key":"F11" (or "A".."Z", or a virtual-key number),"ctrl":B,"alt":B,"shift":B,"repeats":N}:
// the user presses the key, holding the modifiers, and lets it go after N auto-repeats.
SimActionRegistrar pressKey("pressKey", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  SimArgs args(request);
  auto key = VirtualKey(args.Raw("key"));
  if (!key) args.Refuse("key", "\"F11\", a letter or a virtual-key number");
  const std::pair<const char*, int> modifiers[] = {{"ctrl", VK_CONTROL}, {"alt", VK_MENU}, {"shift", VK_SHIFT}};
  bool held[3];
  for (int i = 0; i < 3; ++i) held[i] = args.Flag(modifiers[i].first).value_or(false);
  int64_t repeats = args.Whole("repeats", 0, 100).value_or(0);
  if (auto error = args.Error()) return error;
  if (!IsWindow(window)) return "the main window is gone";
  for (int i = 0; i < 3; ++i)
    if (held[i]) testing::SetKeyDown(modifiers[i].second, true);
  testing::PressKey(window, *key, {.repeats = static_cast<int>(repeats)});
  auto done = AfterScaleWork(window, [] { return std::optional<std::string>(); });
  for (auto& [name, vk] : modifiers) testing::SetKeyDown(vk, false);
  return done;
});

// {"dpi":N}: the user moves the main window to a display of N DPI (96 is 100 %).
SimActionRegistrar moveToMonitor("moveToMonitor", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  SimArgs args(request);
  auto dpi = args.Whole("dpi", 48, 960, Presence::Required);
  if (auto error = args.Error()) return error;
  if (!IsWindow(window)) return "the main window is gone";
  testing::MoveToMonitorWithDpi(window, static_cast<UINT>(*dpi));
  return AfterScaleWork(window, [] { return std::optional<std::string>(); });
});

// The user brings the minimised main window back from the taskbar, which makes it the window in
// front.
SimActionRegistrar restore("restore", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  if (auto error = SimArgs(request).Error()) return error;
  if (!IsWindow(window)) return "the main window is gone";
  testing::RestoreByUser(window);
  return AfterScaleWork(window, [] { return std::optional<std::string>(); });
});

// {"fullScreen":B,"maximized":B}, each optional: ok when the main window is presented so.
SimActionRegistrar expectPresenter("expectPresenter", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  SimArgs args(request);
  auto wantFullScreen = args.Flag("fullScreen");
  auto wantMaximized = args.Flag("maximized");
  if (auto error = args.Error()) return error;
  return AfterScaleWork(window, [wantFullScreen, wantMaximized, window]() -> std::optional<std::string> {
    auto presenter = testing::PresenterOf(window);
    if (!presenter.exists) return "the main window is gone";
    bool fullScreen = presenter.kind == AppWindowPresenterKind::FullScreen;
    bool maximized = !fullScreen && presenter.state == OverlappedPresenterState::Maximized;
    if ((!wantFullScreen || *wantFullScreen == fullScreen) && (!wantMaximized || *wantMaximized == maximized))
      return std::nullopt;
    return std::string("the main window is presented otherwise: fullScreen ") + (fullScreen ? "true" : "false") +
           ", maximized " + (maximized ? "true" : "false");
  });
});

// {"overrideScale":X,"rasterizationScale":X,"scaleFactor":X,"width":X,"height":X,"iconSize":N},
// each optional: ok when the main window's island has that override scale, rasterization scale
// and scale factor (within 0.001), React last laid its content out at width x height DIPs, and the
// title-bar icon is N x N pixels.
SimActionRegistrar expectScale("expectScale", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  SimArgs args(request);
  std::optional<double> expected[] = {args.Number("overrideScale", 0, 100), args.Number("rasterizationScale", 0, 100),
                                      args.Number("scaleFactor", 0, 100),   args.Number("width", 0, 1e6),
                                      args.Number("height", 0, 1e6),        std::nullopt};
  if (auto iconSize = args.Whole("iconSize", 0, 1024)) expected[5] = static_cast<double>(*iconSize);
  if (auto error = args.Error()) return error;
  return AfterScaleWork(window, [expected, window]() -> std::optional<std::string> {
    auto island = testing::IslandOf(window);
    if (!island) return "the main window hosts no island";
    testing::ContentLayout last;
    if (!island->layouts.empty()) last = island->layouts.back();
    auto icon = testing::WindowIcon(window);
    const std::pair<const char*, double> actual[] = {
        {"overrideScale", island->overrideScale}, {"rasterizationScale", island->rasterizationScale},
        {"scaleFactor", island->scaleFactor},     {"width", last.size.Width},
        {"height", last.size.Height},             {"iconSize", icon ? icon->width : 0}};
    bool matches = true;
    std::ostringstream state;
    for (size_t i = 0; i < std::size(actual); ++i) {
      auto& [name, value] = actual[i];
      if (expected[i] && std::fabs(*expected[i] - value) >= 0.001) matches = false;
      state << (state.tellp() > 0 ? ", " : "") << name << " " << value;
    }
    if (matches) return std::nullopt;
    return "the main window's island stands otherwise: " + state.str();
  });
});

}  // namespace
}  // namespace plat::bridge
