// "NetworkState": how this terminal reaches the local network, and in which state the host and
// database services are. Both answers are built anew on the thread pool for every call and
// never reject. While a module object is alive, every network change notification (from the
// Windows Runtime and from the IP helper) reaches JavaScript as "networkStateChanged".
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/async.h"
#include "platform/network.h"
#include "platform/services.h"
#include "platform/text.h"

using namespace plat;

namespace quorvel {

namespace {

// ---- process-wide state ----

// The context events go out through: empty before the initializer has run and after the module
// object has gone. Never locked together with NetworkWatchMutex.
std::mutex NetworkStateContextMutex;
ReactContext NetworkStateContext;

// `watching` holds from StartWatching until StopWatching even when neither registration
// succeeded, so a failed registration is not retried before the module object goes.
struct NetworkWatchState {
  bool watching = false;
  event_token statusChangedToken;          // empty when the subscription failed
  HANDLE interfaceChangeHandle = nullptr;  // null when the registration failed
};
std::mutex NetworkWatchMutex;
NetworkWatchState NetworkWatch;

// ---- adapters ----

struct AdapterInfo {
  std::wstring id;  // the GUID name without braces, lower case
  std::wstring friendlyName;
  std::wstring description;
  uint32_t interfaceType = 0;  // IANA: 6 Ethernet, 71 IEEE 802.11, 24 software loopback
  bool up = false;
  std::string ipv4;  // dotted decimal; empty when the adapter has none
  uint8_t prefixLength = 0;
  std::string gateway;  // the first IPv4 gateway; empty when none
};

// Names of virtual switches, VPN and overlay adapters, which never carry the till's own traffic.
constexpr std::array<std::wstring_view, 11> kVirtualAdapterWords = {
    L"virtual", L"vethernet", L"hyper-v", L"vmware", L"vbox", L"wsl",
    L"docker",  L"tailscale", L"zerotier", L"hamachi", L"vpn"};

constexpr ULONG kAdapterQueryFlags =
    GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;
constexpr ULONG kFirstAdapterBufferBytes = 16384;
// The list can grow between the call that reports its size and the next one; three tries bound
// the work of one snapshot.
constexpr int kMaxAdapterQueries = 3;

std::wstring NormalizeAdapterId(std::wstring id) {
  std::erase_if(id, [](wchar_t c) { return c == L'{' || c == L'}'; });
  for (auto& c : id) c = static_cast<wchar_t>(std::towlower(c));
  return id;
}

// Lower-case 8-4-4-4-12 without braces, so it compares equal to a normalized adapter name.
std::wstring GuidToString(const GUID& guid) {
  wchar_t text[40];
  std::swprintf(text, std::size(text), L"%08lx-%04hx-%04hx-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(guid.Data1), static_cast<unsigned short>(guid.Data2),
                static_cast<unsigned short>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

bool IsVirtualAdapter(const AdapterInfo& adapter) {
  std::wstring text = adapter.friendlyName + L" " + adapter.description;
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return std::any_of(kVirtualAdapterWords.begin(), kVirtualAdapterWords.end(),
                     [&](std::wstring_view word) { return text.find(word) != std::wstring::npos; });
}

bool IsLinkLocalAddress(std::string_view address) {
  return address.size() >= 8 && address.substr(0, 8) == "169.254.";
}

// The address in dotted decimal when it is an IPv4 socket address, else nothing.
std::optional<std::string> Ipv4Text(const SOCKET_ADDRESS& address) {
  if (!address.lpSockaddr || address.iSockaddrLength < static_cast<int>(sizeof(SOCKADDR_IN))) return std::nullopt;
  SOCKADDR_IN in;
  std::memcpy(&in, address.lpSockaddr, sizeof in);
  if (in.sin_family != AF_INET) return std::nullopt;
  const auto& b = in.sin_addr.S_un.S_un_b;
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b.s_b1, b.s_b2, b.s_b3, b.s_b4);
  return std::string(text);
}

std::wstring TextOrEmpty(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// The IPv4 adapters in the system's order, loopback left out. A failure part-way keeps the
// adapters read before it.
std::vector<AdapterInfo> EnumerateIpv4Adapters() {
  std::vector<AdapterInfo> adapters;
  try {
    ULONG size = kFirstAdapterBufferBytes;
    std::vector<uint64_t> buffer;  // 8-byte words keep the structures aligned
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int calls = 0; calls < kMaxAdapterQueries && result == ERROR_BUFFER_OVERFLOW; ++calls) {
      buffer.assign((size + 7) / 8, 0);
      result = GetAdaptersAddresses(AF_INET, kAdapterQueryFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != ERROR_SUCCESS) return adapters;

    for (auto* entry = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); entry; entry = entry->Next) {
      if (entry->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      AdapterInfo adapter;
      adapter.id = NormalizeAdapterId(to_hstring(entry->AdapterName ? entry->AdapterName : ""));
      adapter.friendlyName = TextOrEmpty(entry->FriendlyName);
      adapter.description = TextOrEmpty(entry->Description);
      adapter.interfaceType = entry->IfType;
      adapter.up = entry->OperStatus == IfOperStatusUp;
      for (auto* unicast = entry->FirstUnicastAddress; unicast; unicast = unicast->Next) {
        if (auto text = Ipv4Text(unicast->Address)) {
          adapter.ipv4 = *text;
          adapter.prefixLength = unicast->OnLinkPrefixLength;
          break;
        }
      }
      for (auto* gateway = entry->FirstGatewayAddress; gateway; gateway = gateway->Next) {
        if (auto text = Ipv4Text(gateway->Address)) {
          adapter.gateway = *text;
          break;
        }
      }
      adapters.push_back(std::move(adapter));
    }
  } catch (...) {
  }
  return adapters;
}

// ---- the network snapshot ----

JSValueObject DefaultNetworkState() {
  return {{"connected", JSValue(false)},  {"type", JSValue("none")},        {"ssid", JSValue("")},
          {"profile_name", JSValue("")},  {"network_id", JSValue("")},      {"connectivity", JSValue("none")},
          {"ip_address", JSValue("")},    {"prefix_length", JSValue(int64_t{0})}, {"gateway", JSValue("")},
          {"adapter_name", JSValue("")}};
}

const char* ConnectivityName(NetworkConnectivityLevel level) {
  switch (level) {
    case NetworkConnectivityLevel::LocalAccess: return "local";
    case NetworkConnectivityLevel::ConstrainedInternetAccess: return "constrained";
    case NetworkConnectivityLevel::InternetAccess: return "internet";
    default: return "none";
  }
}

void SetAdapterKeys(JSValueObject& state, const AdapterInfo& adapter) {
  state["connected"] = JSValue(!IsLinkLocalAddress(adapter.ipv4));
  state["ip_address"] = JSValue(adapter.ipv4);
  state["prefix_length"] = JSValue(int64_t{adapter.prefixLength});
  state["gateway"] = JSValue(adapter.gateway);
  state["adapter_name"] = JSValue(adapter.friendlyName);
}

// The best profile whose adapter is a physical IPv4 adapter of the list: the internet profile's
// adapter first (3), then one with a routable address (2), then a link-local one (1); among equal
// scores the earlier profile. Nothing when no profile fits or a profile read fails; a failure of
// one of the three detail texts only leaves that text empty.
std::optional<JSValueObject> StateFromConnectionProfiles(const std::vector<AdapterInfo>& adapters) {
  try {
    std::wstring internetAdapterId;
    if (auto internet = NetworkInformation::GetInternetConnectionProfile())
      if (auto adapter = internet.NetworkAdapter()) internetAdapterId = GuidToString(adapter.NetworkAdapterId());

    ConnectionProfile chosen;
    const AdapterInfo* chosenAdapter = nullptr;
    int bestScore = 0;
    for (const auto& profile : NetworkInformation::GetConnectionProfiles()) {
      if (!profile || profile.GetNetworkConnectivityLevel() == NetworkConnectivityLevel::None) continue;
      auto adapter = profile.NetworkAdapter();
      if (!adapter) continue;
      std::wstring id = GuidToString(adapter.NetworkAdapterId());
      auto match = std::find_if(adapters.begin(), adapters.end(), [&](const AdapterInfo& a) { return a.id == id; });
      if (match == adapters.end() || match->ipv4.empty() || IsVirtualAdapter(*match)) continue;
      int score = id == internetAdapterId ? 3 : IsLinkLocalAddress(match->ipv4) ? 1 : 2;
      if (score > bestScore) {
        bestScore = score;
        chosen = profile;
        chosenAdapter = &*match;
      }
      if (score == 3) break;
    }
    if (!chosen) return std::nullopt;

    bool wlan = chosen.IsWlanConnectionProfile();
    std::string ssid, networkId, profileName;
    if (wlan) {
      try {
        if (auto details = chosen.WlanConnectionProfileDetails()) ssid = to_string(details.GetConnectedSsid());
      } catch (...) {
      }
    }
    try {
      if (auto item = chosen.NetworkAdapter().NetworkItem()) networkId = to_string(GuidToString(item.NetworkId()));
    } catch (...) {
    }
    try {
      profileName = to_string(chosen.ProfileName());
    } catch (...) {
    }

    // Built apart and handed back whole: should a read below fail, the adapter fallback starts
    // from the defaults rather than from half of this profile's keys.
    JSValueObject state = DefaultNetworkState();
    SetAdapterKeys(state, *chosenAdapter);
    uint32_t type = chosenAdapter->interfaceType;
    state["type"] = JSValue(wlan || type == IF_TYPE_IEEE80211 ? "wifi" : type == IF_TYPE_ETHERNET_CSMACD ? "ethernet" : "other");
    state["ssid"] = JSValue(ssid);
    state["network_id"] = JSValue(networkId);
    state["profile_name"] = JSValue(profileName);
    state["connectivity"] = JSValue(ConnectivityName(chosen.GetNetworkConnectivityLevel()));
    return state;
  } catch (...) {
    return std::nullopt;
  }
}

// The first adapter that is up, physical, and has an address and a gateway; the defaults when
// there is none.
JSValueObject StateFromFirstUsableAdapter(const std::vector<AdapterInfo>& adapters) {
  JSValueObject state = DefaultNetworkState();
  for (const auto& adapter : adapters) {
    if (!adapter.up || adapter.ipv4.empty() || adapter.gateway.empty() || IsVirtualAdapter(adapter)) continue;
    SetAdapterKeys(state, adapter);
    uint32_t type = adapter.interfaceType;
    state["type"] = JSValue(type == IF_TYPE_IEEE80211 ? "wifi" : type == IF_TYPE_ETHERNET_CSMACD ? "ethernet" : "other");
    state["connectivity"] = JSValue("local");
    break;
  }
  return state;
}

// On the thread pool.
JSValueObject BuildNetworkState() {
  auto adapters = EnumerateIpv4Adapters();
  if (auto state = StateFromConnectionProfiles(adapters)) return std::move(*state);
  return StateFromFirstUsableAdapter(adapters);
}

// ---- services ----

using ServiceHandle = std::unique_ptr<SC_HANDLE__, decltype(&CloseServiceHandle)>;

const char* ServiceStateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start_pending";
    case SERVICE_STOP_PENDING: return "stop_pending";
    case SERVICE_RUNNING: return "running";
    default: return "other";
  }
}

// {"state"} always; "installed" when the manager could tell; "delayed" when it could be read.
JSValueObject QueryServiceState(const wchar_t* serviceName) {
  JSValueObject result{{"state", JSValue("unknown")}};
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT), &CloseServiceHandle);
  if (!manager) return result;
  ServiceHandle service(OpenServiceW(manager.get(), serviceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG),
                        &CloseServiceHandle);
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) result["installed"] = JSValue(false);
    return result;
  }
  result["installed"] = JSValue(true);
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                           &needed))
    result["state"] = JSValue(ServiceStateName(status.dwCurrentState));
  SERVICE_DELAYED_AUTO_START_INFO delayed{};
  if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&delayed),
                           sizeof delayed, &needed))
    result["delayed"] = JSValue(delayed.fDelayedAutostart != FALSE);
  return result;
}

// ---- the coroutines behind the methods ----

fire_and_forget GetNetworkStateAsync(ReactPromise<JSValue> promise) {
  co_await resume_background();
  JSValueObject state;
  try {
    state = BuildNetworkState();
  } catch (...) {
    state = DefaultNetworkState();
  }
  promise.Resolve(JSValue(std::move(state)));
}

fire_and_forget GetServiceStateAsync(ReactPromise<JSValue> promise) {
  co_await resume_background();
  JSValueObject result;
  try {
    result = {{"host", JSValue(QueryServiceState(L"QuorvelHost"))},
              {"database", JSValue(QueryServiceState(L"MariaDBQuorvel"))}};
  } catch (...) {
    result = {{"host", JSValue(JSValueObject{{"state", JSValue("unknown")}})},
              {"database", JSValue(JSValueObject{{"state", JSValue("unknown")}})}};
  }
  promise.Resolve(JSValue(std::move(result)));
}

// ---- watching ----

// On the thread that delivers the notification: no delay, no coalescing.
void EmitNetworkStateChanged() noexcept {
  ReactContext context;
  {
    std::lock_guard lock(NetworkStateContextMutex);
    context = NetworkStateContext;
  }
  if (!context) return;
  try {
    EmitDeviceEvent(context, "networkStateChanged", JSValue(JSValueObject{}));
  } catch (...) {
  }
}

void OnNetworkStatusChanged(const std::shared_ptr<IInspectable>&) { EmitNetworkStateChanged(); }

void OnIpInterfaceChange(void*, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) { EmitNetworkStateChanged(); }

void StartWatching() {
  std::lock_guard lock(NetworkWatchMutex);
  if (NetworkWatch.watching) return;
  NetworkWatch.watching = true;
  try {
    NetworkWatch.statusChangedToken = NetworkInformation::NetworkStatusChanged(&OnNetworkStatusChanged);
  } catch (...) {
    NetworkWatch.statusChangedToken = {};
  }
  HANDLE handle = nullptr;
  if (NotifyIpInterfaceChange(AF_INET, &OnIpInterfaceChange, nullptr, FALSE, &handle) == ERROR_SUCCESS)
    NetworkWatch.interfaceChangeHandle = handle;
}

// Once it returns no interface callback is running, and none starts.
void StopWatching() {
  std::lock_guard lock(NetworkWatchMutex);
  if (!NetworkWatch.watching) return;
  NetworkWatch.watching = false;
  if (NetworkWatch.statusChangedToken) {
    try {
      NetworkInformation::NetworkStatusChanged(NetworkWatch.statusChangedToken);
    } catch (...) {
    }
    NetworkWatch.statusChangedToken = {};
  }
  if (NetworkWatch.interfaceChangeHandle) {
    CancelMibChangeNotify2(NetworkWatch.interfaceChangeHandle);
    NetworkWatch.interfaceChangeHandle = nullptr;
  }
}

}  // namespace

class NetworkState {
 public:
  static void RegisterMembers(ModuleMembers<NetworkState>& members) {
    members.Initializer(&NetworkState::Initialize);
    members.PromiseMethod(L"getState", &NetworkState::GetState);
    members.PromiseMethod(L"getServiceState", &NetworkState::GetServiceState);
  }

  NetworkState() = default;
  NetworkState(const NetworkState&) = delete;
  NetworkState& operator=(const NetworkState&) = delete;

  // When React Native releases the module with its instance.
  ~NetworkState() {
    StopWatching();
    std::lock_guard lock(NetworkStateContextMutex);
    NetworkStateContext = ReactContext();
  }

  void Initialize(const ReactContext& context) {
    {
      std::lock_guard lock(NetworkStateContextMutex);
      NetworkStateContext = context;
    }
    StartWatching();
  }

  void GetState(ReactPromise<JSValue> promise) { GetNetworkStateAsync(std::move(promise)); }
  void GetServiceState(ReactPromise<JSValue> promise) { GetServiceStateAsync(std::move(promise)); }
};

static ModuleRegistrationOf<NetworkState> NetworkState_ModuleRegistration(L"NetworkState");

}  // namespace quorvel
