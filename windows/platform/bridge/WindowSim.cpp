// "sim" actions on the main window: what the user or Windows does to it.
#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/testing/desktop.h"

namespace plat::bridge {
namespace {

// The user clicks the window's close button.
SimActionRegistrar close("close", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  if (auto error = SimArgs(request).Error()) return error;
  if (!IsWindow(window)) return "the main window is gone";
  testing::ClickClose(window);
  return std::nullopt;
});

// Windows destroys the window without asking.
SimActionRegistrar destroy("destroy", [](const JSValue& request, HWND window) -> std::optional<std::string> {
  if (auto error = SimArgs(request).Error()) return error;
  if (!IsWindow(window)) return "the main window is gone";
  testing::DestroyWindow(window);
  return std::nullopt;
});

}  // namespace
}  // namespace plat::bridge
