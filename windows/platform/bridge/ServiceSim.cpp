// "sim" actions on the machine around the till: the network going down and up, a local service
// changing state, and the user clicking a toast.
#include "platform/bridge/Bridge.h"
#include "platform/testing/network.h"
#include "platform/testing/notifications.h"
#include "platform/testing/services.h"

namespace plat::bridge {
namespace {

std::optional<std::string> TextField(const JSValue& request, const char* name, std::string fallback, std::string& out) {
  const JSValue& value = request[name];
  if (value.IsNull()) {
    out = std::move(fallback);
    return std::nullopt;
  }
  if (!value.TryGetString()) return std::string("\"") + name + "\" must be a string";
  out = *value.TryGetString();
  return std::nullopt;
}

// The cable is pulled or the Wi-Fi is lost: every adapter but the loopback goes down without
// an address, and Windows drops the connection profiles.
SimActionRegistrar networkDown("network-down", [](const JSValue&, HWND) -> std::optional<std::string> {
  auto world = testing::CurrentNetwork();
  for (auto& adapter : world.adapters) {
    if (adapter.ifType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    adapter.up = false;
    adapter.ipv4.clear();
    adapter.gateways.clear();
  }
  world.profiles.clear();
  testing::ChangeNetwork(std::move(world));
  return std::nullopt;
});

// The till is connected again, by cable (the world a fresh process starts with) or by Wi-Fi.
SimActionRegistrar networkUp("network-up", [](const JSValue& request, HWND) -> std::optional<std::string> {
  std::string type, ssid, connectivity;
  if (auto error = TextField(request, "type", "ethernet", type)) return error;
  if (auto error = TextField(request, "ssid", "Quorvel", ssid)) return error;
  if (auto error = TextField(request, "connectivity", "internet", connectivity)) return error;

  NetworkConnectivityLevel level;
  if (connectivity == "internet") level = NetworkConnectivityLevel::InternetAccess;
  else if (connectivity == "constrained") level = NetworkConnectivityLevel::ConstrainedInternetAccess;
  else if (connectivity == "local") level = NetworkConnectivityLevel::LocalAccess;
  else return "\"connectivity\" must be \"internet\", \"constrained\" or \"local\"";

  auto world = testing::DefaultNetwork();
  if (type == "wifi") {
    auto& adapter = world.adapters.front();
    adapter.id = GUID{0x1C5E4F2A, 0x77B0, 0x4E1D, {0x9C, 0x2B, 0x5A, 0x10, 0xE3, 0x44, 0x0F, 0x71}};
    adapter.friendlyName = L"Wi-Fi";
    adapter.description = L"Intel(R) Wi-Fi 6 AX201 160MHz";
    adapter.ifType = IF_TYPE_IEEE80211;
    adapter.ipv4 = "192.168.0.31";
    adapter.gateways = {"192.168.0.1"};
    auto& profile = world.profiles.front();
    profile.name = to_hstring(ssid);
    profile.adapterId = adapter.id;
    profile.networkId = GUID{0x8E2D1B7C, 0x3A41, 0x4F60, {0xB5, 0x0D, 0x6C, 0x22, 0x91, 0xAF, 0x3E, 0x05}};
    profile.wlan = true;
    profile.ssid = to_hstring(ssid);
  } else if (type != "ethernet") {
    return "\"type\" must be \"ethernet\" or \"wifi\"";
  }
  world.profiles.front().connectivity = level;
  testing::ChangeNetwork(std::move(world));
  return std::nullopt;
});

// A local service changes state, is installed (in that state) or is removed.
SimActionRegistrar service("service", [](const JSValue& request, HWND) -> std::optional<std::string> {
  const std::string* name = request["name"].TryGetString();
  const std::string* state = request["state"].TryGetString();
  if (!name || name->empty()) return "\"name\" must be a service name";
  if (!state) return "\"state\" must be a string";
  std::wstring serviceName = to_hstring(*name);
  if (*state == "not_installed") {
    testing::RemoveService(serviceName);
    return std::nullopt;
  }
  DWORD current;
  if (*state == "running") current = SERVICE_RUNNING;
  else if (*state == "stopped") current = SERVICE_STOPPED;
  else if (*state == "start_pending") current = SERVICE_START_PENDING;
  else if (*state == "stop_pending") current = SERVICE_STOP_PENDING;
  else if (*state == "paused") current = SERVICE_PAUSED;
  else return "\"state\" must be running, stopped, start_pending, stop_pending, paused or not_installed";
  if (!testing::SetServiceState(serviceName, current)) testing::SetService(serviceName, {current, false});
  return std::nullopt;
});

// The user clicks a toast: by its place among the toasts shown (from 0), the latest by default.
SimActionRegistrar toastClick("toast-click", [](const JSValue& request, HWND) -> std::optional<std::string> {
  auto shown = testing::ShownToasts();
  if (shown.empty()) return "no toast has been shown";
  size_t index = shown.size() - 1;
  if (!request["index"].IsNull()) {
    const int64_t* given = request["index"].TryGetInt64();
    if (!given || *given < 0 || static_cast<size_t>(*given) >= shown.size())
      return "\"index\" must be from 0 to " + std::to_string(shown.size() - 1);
    index = static_cast<size_t>(*given);
  }
  if (testing::ClickToast(index) == testing::ToastClick::Gone) return "that toast is no longer shown";
  return std::nullopt;
});

}  // namespace
}  // namespace plat::bridge
