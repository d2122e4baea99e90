// "sim" actions on the machine around the till: the network going down and up, a local service
// changing state, and the user clicking a toast.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/testing/network.h"
#include "platform/testing/notifications.h"
#include "platform/testing/services.h"

namespace plat::bridge {
namespace {

enum class Link { Ethernet, Wifi };

std::optional<Link> LinkOf(SimArgs& args) {
  return args.Choice<Link>("type", {{"ethernet", Link::Ethernet}, {"wifi", Link::Wifi}});
}

// {"type", "ssid"}, each optional: a link is lost, and Windows drops the connection profiles
// that used it; the adapter stays listed, down, without an address. Without fields every adapter
// but the loopback goes down (the cable is pulled and the Wi-Fi lost) and every profile goes;
// "type" "ethernet" pulls the cable, "wifi" loses the Wi-Fi; "ssid" loses the Wi-Fi of that
// name.
SimActionRegistrar networkDown("network-down", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto link = LinkOf(args);
  auto ssid = args.Name("ssid");
  if (ssid && link == Link::Ethernet) args.Refuse("ssid", "left out when \"type\" is \"ethernet\"");
  if (auto error = args.Error()) return error;

  auto world = testing::CurrentNetwork();
  std::vector<GUID> lost;
  if (ssid) {
    for (auto& profile : world.profiles)
      if (profile.wlan && profile.ssid == to_hstring(*ssid) && profile.adapterId) lost.push_back(*profile.adapterId);
    if (lost.empty()) return "the till is not connected to the Wi-Fi \"" + *ssid + "\"";
  } else {
    for (auto& adapter : world.adapters) {
      if (adapter.ifType == IF_TYPE_SOFTWARE_LOOPBACK || !adapter.up) continue;
      if (link == Link::Ethernet && adapter.ifType != IF_TYPE_ETHERNET_CSMACD) continue;
      if (link == Link::Wifi && adapter.ifType != IF_TYPE_IEEE80211) continue;
      lost.push_back(adapter.id);
    }
    if (link && lost.empty()) return link == Link::Wifi ? "no Wi-Fi adapter is up" : "no Ethernet adapter is up";
  }
  auto isLost = [&](const GUID& id) { return std::find(lost.begin(), lost.end(), id) != lost.end(); };
  for (auto& adapter : world.adapters) {
    if (!isLost(adapter.id)) continue;
    adapter.up = false;
    adapter.ipv4.clear();
    adapter.gateways.clear();
  }
  std::erase_if(world.profiles, [&](const testing::ProfileSpec& profile) {
    return !link && !ssid ? true : profile.adapterId && isLost(*profile.adapterId);
  });
  testing::ChangeNetwork(std::move(world));
  return std::nullopt;
});

// {"type", "ssid", "connectivity"}, each optional: the till is connected again, by cable (the
// world a fresh process starts with) or by Wi-Fi.
SimActionRegistrar networkUp("network-up", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  Link link = LinkOf(args).value_or(Link::Ethernet);
  std::string ssid = args.Name("ssid").value_or("Quorvel");
  NetworkConnectivityLevel level =
      args.Choice<NetworkConnectivityLevel>("connectivity",
                                            {{"internet", NetworkConnectivityLevel::InternetAccess},
                                             {"constrained", NetworkConnectivityLevel::ConstrainedInternetAccess},
                                             {"local", NetworkConnectivityLevel::LocalAccess}})
          .value_or(NetworkConnectivityLevel::InternetAccess);
  if (!request["ssid"].IsNull() && link == Link::Ethernet) args.Refuse("ssid", "left out when \"type\" is \"ethernet\"");
  if (auto error = args.Error()) return error;

  auto world = testing::DefaultNetwork();
  if (link == Link::Wifi) {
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
  }
  world.profiles.front().connectivity = level;
  testing::ChangeNetwork(std::move(world));
  return std::nullopt;
});

// {"name", "state"}: a local service changes state, is installed (in that state) or is removed.
SimActionRegistrar service("service", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto name = args.Name("name", Presence::Required);
  constexpr DWORD kNotInstalled = 0;
  auto state = args.Choice<DWORD>("state",
                                  {{"running", SERVICE_RUNNING},
                                   {"stopped", SERVICE_STOPPED},
                                   {"start_pending", SERVICE_START_PENDING},
                                   {"stop_pending", SERVICE_STOP_PENDING},
                                   {"paused", SERVICE_PAUSED},
                                   {"not_installed", kNotInstalled}},
                                  Presence::Required);
  if (auto error = args.Error()) return error;
  std::wstring serviceName = to_hstring(*name);
  if (*state == kNotInstalled) {
    testing::RemoveService(serviceName);
    return std::nullopt;
  }
  if (!testing::SetServiceState(serviceName, *state)) testing::SetService(serviceName, {*state, false});
  return std::nullopt;
});

// {"index"}: the user clicks a toast, by its place among the toasts shown (from 0), the latest
// by default.
SimActionRegistrar toastClick("toast-click", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto given = args.Whole("index", 0, INT32_MAX);
  if (auto error = args.Error()) return error;
  auto shown = testing::ShownToastCount();
  if (shown == 0) return "no toast has been shown";
  if (given && static_cast<size_t>(*given) >= shown) {
    args.Refuse("index", "a whole number from 0 to " + std::to_string(shown - 1));
    return args.Error();
  }
  if (testing::ClickToast(given.value_or(shown - 1)) == testing::ToastClick::Gone)
    return "that toast is no longer shown";
  return std::nullopt;
});

}  // namespace
}  // namespace plat::bridge
