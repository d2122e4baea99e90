#pragma once
// How the machine is connected: the Windows Runtime's connection profiles, their adapters and
// their change event, and the IP helper's adapter addresses and interface-change notification.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/activation.h"
#include "platform/event.h"
#include "platform/foundation.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace plat {

// ---- Windows Runtime network information ----

enum class NetworkConnectivityLevel : int32_t {
  None = 0,
  LocalAccess = 1,
  ConstrainedInternetAccess = 2,
  InternetAccess = 3,
};

namespace detail {
struct StandinAccess;
struct NetworkProfileState;
}

class NetworkItem {
 public:
  NetworkItem() = default;
  explicit operator bool() const { return state_ != nullptr; }
  // The network the profile is connected to.
  GUID NetworkId() const;

 private:
  friend struct detail::StandinAccess;
  explicit NetworkItem(std::shared_ptr<detail::NetworkProfileState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::NetworkProfileState> state_;
};

class NetworkAdapter {
 public:
  NetworkAdapter() = default;
  explicit operator bool() const { return state_ != nullptr; }
  // The adapter's identity, the GUID its IP helper name spells in braces.
  GUID NetworkAdapterId() const;
  plat::NetworkItem NetworkItem() const;

 private:
  friend struct detail::StandinAccess;
  explicit NetworkAdapter(std::shared_ptr<detail::NetworkProfileState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::NetworkProfileState> state_;
};

class WlanConnectionProfileDetails {
 public:
  WlanConnectionProfileDetails() = default;
  explicit operator bool() const { return state_ != nullptr; }
  hstring GetConnectedSsid() const;

 private:
  friend struct detail::StandinAccess;
  explicit WlanConnectionProfileDetails(std::shared_ptr<detail::NetworkProfileState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::NetworkProfileState> state_;
};

// A network connection as Windows knows it. Reads fail with hresult_error once the connection
// it stood for has changed under it.
class ConnectionProfile {
 public:
  ConnectionProfile() = default;
  explicit operator bool() const { return state_ != nullptr; }

  hstring ProfileName() const;
  NetworkConnectivityLevel GetNetworkConnectivityLevel() const;
  // Empty when the profile has no adapter (a dial-up or mobile-broadband profile, for example).
  plat::NetworkAdapter NetworkAdapter() const;
  bool IsWlanConnectionProfile() const;
  // Empty for a profile that is not a WLAN profile.
  plat::WlanConnectionProfileDetails WlanConnectionProfileDetails() const;

 private:
  friend struct detail::StandinAccess;
  explicit ConnectionProfile(std::shared_ptr<detail::NetworkProfileState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::NetworkProfileState> state_;
};

// Raised on a system thread whenever any profile's connectivity or the internet profile changes.
using NetworkStatusChangedEventHandler = std::function<void(const std::shared_ptr<IInspectable>& sender)>;

namespace NetworkInformation {
// The profile that carries the machine's internet traffic; empty when there is none.
ConnectionProfile GetInternetConnectionProfile();
std::vector<ConnectionProfile> GetConnectionProfiles();
event_token NetworkStatusChanged(NetworkStatusChangedEventHandler handler);
void NetworkStatusChanged(event_token token);
}  // namespace NetworkInformation

// ---- IP helper ----

using ULONG = uint32_t;
using UCHAR = uint8_t;
using UINT8 = uint8_t;
using BOOLEAN = uint8_t;
using ADDRESS_FAMILY = uint16_t;
using IFTYPE = ULONG;
using NET_IFINDEX = ULONG;
using NETIO_STATUS = DWORD;

constexpr ADDRESS_FAMILY AF_UNSPEC = 0;
constexpr ADDRESS_FAMILY AF_INET = 2;
constexpr ADDRESS_FAMILY AF_INET6 = 23;

constexpr ULONG ERROR_SUCCESS = 0;
constexpr ULONG ERROR_BUFFER_OVERFLOW = 111;
constexpr ULONG ERROR_NO_DATA = 232;

constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
constexpr ULONG GAA_FLAG_INCLUDE_GATEWAYS = 0x0080;

constexpr IFTYPE IF_TYPE_OTHER = 1;
constexpr IFTYPE IF_TYPE_ETHERNET_CSMACD = 6;
constexpr IFTYPE IF_TYPE_PPP = 23;
constexpr IFTYPE IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr IFTYPE IF_TYPE_IEEE80211 = 71;
constexpr IFTYPE IF_TYPE_TUNNEL = 131;

enum IF_OPER_STATUS : int32_t {
  IfOperStatusUp = 1,
  IfOperStatusDown = 2,
  IfOperStatusTesting = 3,
  IfOperStatusUnknown = 4,
  IfOperStatusDormant = 5,
  IfOperStatusNotPresent = 6,
  IfOperStatusLowerLayerDown = 7,
};

struct SOCKADDR {
  ADDRESS_FAMILY sa_family;
  char sa_data[14];
};

struct IN_ADDR {
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    ULONG S_addr;  // network byte order
  } S_un;
};

struct SOCKADDR_IN {
  ADDRESS_FAMILY sin_family;
  uint16_t sin_port;  // network byte order
  IN_ADDR sin_addr;
  char sin_zero[8];
};

struct SOCKET_ADDRESS {
  SOCKADDR* lpSockaddr;
  int iSockaddrLength;
};

struct IP_ADAPTER_UNICAST_ADDRESS {
  ULONG Length;
  DWORD Flags;
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  UINT8 OnLinkPrefixLength;
};

struct IP_ADAPTER_GATEWAY_ADDRESS {
  ULONG Length;
  DWORD Reserved;
  IP_ADAPTER_GATEWAY_ADDRESS* Next;
  SOCKET_ADDRESS Address;
};

// One adapter of the list GetAdaptersAddresses writes into the caller's buffer; every pointer
// points into that same buffer.
struct IP_ADAPTER_ADDRESSES {
  ULONG Length;
  NET_IFINDEX IfIndex;
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;  // the adapter's GUID in braces, narrow text
  IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
  wchar_t* Description;
  wchar_t* FriendlyName;
  IFTYPE IfType;
  IF_OPER_STATUS OperStatus;
  IP_ADAPTER_GATEWAY_ADDRESS* FirstGatewayAddress;
};

// ERROR_BUFFER_OVERFLOW, with the size needed in *size, when the buffer is too small;
// ERROR_NO_DATA when there is no adapter of the family.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, IP_ADAPTER_ADDRESSES* addresses, ULONG* size);

enum MIB_NOTIFICATION_TYPE : int32_t {
  MibParameterNotification = 0,
  MibAddInstance = 1,
  MibDeleteInstance = 2,
  MibInitialNotification = 3,
};

struct MIB_IPINTERFACE_ROW {
  ADDRESS_FAMILY Family;
  NET_IFINDEX InterfaceIndex;
};

// Called on the IP helper's notification thread; `row` is null for the initial notification.
using PIPINTERFACE_CHANGE_CALLBACK = void (*)(void* callerContext, MIB_IPINTERFACE_ROW* row,
                                             MIB_NOTIFICATION_TYPE notificationType);

NETIO_STATUS NotifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, void* callerContext,
                                     BOOLEAN initialNotification, HANDLE* notificationHandle);
// Returns once no callback of the registration is running any more; none is made after it.
NETIO_STATUS CancelMibChangeNotify2(HANDLE notificationHandle);

}  // namespace plat
