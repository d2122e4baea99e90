#pragma once
// Test controls for the simulated network: the machine's adapters and Windows' connection
// profiles, and the notifications a change of them raises.
//
// A fresh process sees a wired connection with internet access: the adapter "Ethernet"
// (192.168.1.40/24, gateway 192.168.1.1) with the profile "Red del local", and the loopback
// pseudo-interface that Windows always lists.
#include <optional>
#include <string>
#include <vector>

#include "platform/network.h"

namespace plat::testing {

struct AdapterSpec {
  GUID id;                    // the IP helper names the adapter "{XXXXXXXX-XXXX-...}" after it
  std::wstring friendlyName;  // empty: the system gives none
  std::wstring description;
  IFTYPE ifType = IF_TYPE_ETHERNET_CSMACD;
  bool up = true;
  std::string ipv4;  // dotted decimal; empty: no IPv4 address
  UINT8 prefixLength = 24;
  std::vector<std::string> gateways;  // dotted decimal, in the order the system lists them
  NET_IFINDEX ifIndex = 0;            // 0: numbered by position, from 1
};

struct ProfileSpec {
  std::wstring name;
  NetworkConnectivityLevel connectivity = NetworkConnectivityLevel::InternetAccess;
  std::optional<GUID> adapterId;  // none: the profile has no adapter
  GUID networkId;
  bool wlan = false;
  std::wstring ssid;      // the connected network's name, for a WLAN profile
  bool internet = false;  // the first such profile is the internet connection profile

  // Reads that fail with hresult_error, as when the connection changes while it is read.
  bool failProfileName = false;
  bool failNetworkAdapter = false;
  bool failWlanCheck = false;
  bool failSsid = false;
  bool failNetworkId = false;
  int connectivityReadsBeforeFailure = -1;  // reads that still succeed on each profile object; -1: all
};

struct NetworkWorld {
  std::vector<AdapterSpec> adapters;  // in the order the IP helper lists them
  std::vector<ProfileSpec> profiles;  // in the order GetConnectionProfiles lists them
};

NetworkWorld DefaultNetwork();
NetworkWorld CurrentNetwork();
// Replaces the world without telling anyone (the state before the test looks).
void SetNetwork(NetworkWorld world);
// Replaces the world as a real change does: NetworkStatusChanged is raised once, and the IP
// helper notifies once per interface added, removed or changed. Returns at once; handlers and
// callbacks run on system threads.
void ChangeNetwork(NetworkWorld world);

// NetworkInformation's profile queries fail with hresult_error while set.
void FailProfileQueries(bool fail);
// Before answering, each GetAdaptersAddresses call adds this many adapters (a VPN client, a
// virtual switch coming up), so the size it reported on the call before is too small again.
void GrowAdapterListOnEachQuery(int adapters);
int AdapterQueryCount();

// Subscribing NetworkStatusChanged fails / NotifyIpInterfaceChange answers `status` (0: succeeds).
void FailNetworkStatusSubscription(bool fail);
void FailIpInterfaceRegistration(NETIO_STATUS status);
size_t NetworkStatusHandlerCount();
size_t IpInterfaceRegistrationCount();

// Raises one notification from one source, on a system thread.
void RaiseNetworkStatusChanged();
void RaiseIpInterfaceChange(NET_IFINDEX ifIndex, MIB_NOTIFICATION_TYPE type = MibParameterNotification);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as the IP helper writes adapter names.
std::string AdapterNameOf(const GUID& id);

}  // namespace plat::testing
