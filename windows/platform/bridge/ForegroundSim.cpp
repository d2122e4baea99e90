// "sim" actions on which window is in front: the user puts the main window away, and a check of
// where the main window stands once the UI thread has done what was queued before it.
#include <chrono>
#include <future>
#include <memory>

#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/standin/desktop.h"
#include "platform/testing/desktop.h"

namespace plat::bridge {
namespace {

// The user minimises the main window and works in another application, whose window is now in
// front.
SimActionRegistrar minimize("minimize", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  if (auto error = SimArgs(request).Error()) return error;
  if (!IsWindow(window)) return "the main window is gone";
  static HWND other = testing::AddWindow(testing::AddProcess(L"Z:\\usr\\bin\\other-app"), {.title = L"Other app"});
  ShowWindowAsync(window, SW_MINIMIZE);
  SetForegroundWindow(other);
  return std::nullopt;
});

// {"foreground":B,"minimized":B,"visible":B}, each optional: ok when the main window stands so.
SimActionRegistrar expectWindow("expectWindow", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  SimArgs args(request);
  const char* names[] = {"foreground", "minimized", "visible"};
  std::optional<bool> expected[3];
  for (int i = 0; i < 3; ++i) expected[i] = args.Flag(names[i]);
  if (auto error = args.Error()) return error;
  return AfterQueuedWork(window, [expected, names, window]() -> std::optional<std::string> {
    bool actual[] = {GetForegroundWindow() == window, IsIconic(window) != FALSE, IsWindowVisible(window) != FALSE};
    bool matches = true;
    std::string state;
    for (int i = 0; i < 3; ++i) {
      if (expected[i] && *expected[i] != actual[i]) matches = false;
      state += std::string(i ? ", " : "") + names[i] + " " + (actual[i] ? "true" : "false");
    }
    if (matches) return std::nullopt;
    return "the main window stands otherwise: " + state;
  });
});

}  // namespace
}  // namespace plat::bridge
