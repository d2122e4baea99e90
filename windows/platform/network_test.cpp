#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/network.h"
#include "platform/testing/async.h"
#include "platform/testing/network.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// Asks for gateways and leaves out DNS servers, multicast and anycast addresses, but keeps the
// unicast addresses that the first test reads.
constexpr ULONG kFlags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;

std::string Dotted(const SOCKET_ADDRESS& address) {
  SOCKADDR_IN in;
  std::memcpy(&in, address.lpSockaddr, sizeof in);
  const auto& b = in.sin_addr.S_un.S_un_b;
  return std::to_string(b.s_b1) + "." + std::to_string(b.s_b2) + "." + std::to_string(b.s_b3) + "." + std::to_string(b.s_b4);
}

// Shared by Record and the test body; calls arrive on the notification thread, so both sides lock
// the mutex.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<NET_IFINDEX, MIB_NOTIFICATION_TYPE>> calls;
  bool sawNullRow = false;
};
Recorded gRecorded;

// The initial notification has no row, so it is recorded as index 0 and sets sawNullRow; every
// other call records its interface index with its type.
void Record(void* context, MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE type) {
  auto* recorded = static_cast<Recorded*>(context);
  std::lock_guard lock(recorded->mutex);
  if (!row) recorded->sawNullRow = true;
  recorded->calls.emplace_back(row ? row->InterfaceIndex : 0, type);
}

}  // namespace

// A null buffer must report overflow and write the needed size; a size one byte short must
// overflow again and report that same size; only then does the full size succeed.
TEST(NetworkStandIn, AdapterAddressesAreWrittenIntoTheCallersBufferAfterASizeQuery) {
  ULONG size = 0;
  ASSERT_EQ(GetAdaptersAddresses(AF_INET, kFlags, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
  ASSERT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));
  // (size + 7) / 8 words hold at least size bytes (1001 bytes take 126 words, 1008 bytes), and
  // uint64_t elements give the structures an 8-byte-aligned start.
  std::vector<uint64_t> buffer((size + 7) / 8);
  ULONG tooSmall = size - 1;
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &tooSmall),
            ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(tooSmall, size);
  ASSERT_EQ(GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size),
            ERROR_SUCCESS);

  auto* begin = reinterpret_cast<const char*>(buffer.data());
  // True for a pointer in [begin, begin + size), the rule that every pointer of the list lies
  // within the caller's buffer.
  auto inside = [&](const void* p) { return p >= begin && static_cast<const char*>(p) < begin + size; };
  auto* ethernet = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
  EXPECT_EQ(std::string(ethernet->AdapterName), pt::AdapterNameOf(pt::DefaultNetwork().adapters[0].id));
  EXPECT_EQ(std::wstring(ethernet->FriendlyName), L"Ethernet");
  EXPECT_EQ(ethernet->OperStatus, IfOperStatusUp);
  ASSERT_TRUE(ethernet->FirstUnicastAddress && inside(ethernet->FirstUnicastAddress));
  EXPECT_EQ(Dotted(ethernet->FirstUnicastAddress->Address), "192.168.1.40");
  EXPECT_EQ(ethernet->FirstUnicastAddress->OnLinkPrefixLength, 24);
  // For the gateway it is the sockaddr itself, not only the node, that must lie in the buffer.
  ASSERT_TRUE(ethernet->FirstGatewayAddress && inside(ethernet->FirstGatewayAddress->Address.lpSockaddr));
  EXPECT_EQ(Dotted(ethernet->FirstGatewayAddress->Address), "192.168.1.1");
  ASSERT_TRUE(ethernet->Next && inside(ethernet->Next));
  EXPECT_EQ(ethernet->Next->IfType, IF_TYPE_SOFTWARE_LOOPBACK);
  // The loopback has no gateway and ends the list.
  EXPECT_EQ(ethernet->Next->FirstGatewayAddress, nullptr);
  EXPECT_EQ(ethernet->Next->Next, nullptr);

  // Without the flag the gateways are left out, and the list needs less room.
  ULONG withoutGateways = 0;
  // The return value is ignored; with a null buffer only the size written back is compared.
  GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_DNS_SERVER, nullptr, nullptr, &withoutGateways);
  EXPECT_LT(withoutGateways, size);
}

// An unknown family (99) and a null size pointer are both refused with 87, although 16384 bytes
// would be room enough; a network with no adapters gives ERROR_NO_DATA rather than success with an
// empty list.
TEST(NetworkStandIn, AnEmptyListOrABadRequestIsRefused) {
  ULONG size = 16384;
  std::vector<uint64_t> buffer(size / 8);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  EXPECT_EQ(GetAdaptersAddresses(99, kFlags, nullptr, list, &size), 87u);
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, kFlags, nullptr, list, nullptr), 87u);
  pt::SetNetwork({});
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, kFlags, nullptr, list, &size), ERROR_NO_DATA);
}

TEST(NetworkStandIn, AChangeNotifiesEachChangedInterfaceAndTheStatusOnce) {
  std::atomic<int> statusEvents{0};
  auto token = NetworkInformation::NetworkStatusChanged([&](const std::shared_ptr<IInspectable>&) { ++statusEvents; });
  HANDLE handle = nullptr;
  // TRUE asks for an initial notification, which comes with a null row and is recorded as {0,
  // MibInitialNotification}.
  ASSERT_EQ(NotifyIpInterfaceChange(AF_INET, &Record, &gRecorded, TRUE, &handle), ERROR_SUCCESS);
  pt::RunUntilIdle();

  auto world = pt::DefaultNetwork();
  world.adapters[0].ipv4 = "192.168.1.41";  // changed: index 1
  world.adapters.pop_back();                 // the loopback removed: index 2
  pt::AdapterSpec wifi;
  // With the loopback gone, index 2 must then be reported as one delete and one add, not as a
  // parameter change.
  wifi.id = GUID{7, 7, 7, {7}};
  world.adapters.push_back(wifi);  // added at position 2: index 2
  pt::ChangeNetwork(world);
  pt::RunUntilIdle();

  EXPECT_EQ(statusEvents.load(), 1);
  {
    std::lock_guard lock(gRecorded.mutex);
    EXPECT_TRUE(gRecorded.sawNullRow);
    // Copied and sorted because callbacks for different interfaces can arrive in any order; pairs
    // sort by index, then by type value, so {2, MibAddInstance (1)} comes before {2,
    // MibDeleteInstance (2)}.
    auto calls = gRecorded.calls;
    std::sort(calls.begin(), calls.end());
    std::vector<std::pair<NET_IFINDEX, MIB_NOTIFICATION_TYPE>> expected = {
        {0, MibInitialNotification}, {1, MibParameterNotification}, {2, MibAddInstance}, {2, MibDeleteInstance}};
    EXPECT_EQ(calls, expected);
  }
  // Both registrations end before the raises below, so those raises must reach no one:
  // statusEvents stays at 1 and calls stays at 4.
  NetworkInformation::NetworkStatusChanged(token);
  EXPECT_EQ(CancelMibChangeNotify2(handle), ERROR_SUCCESS);
  // A second cancel of the same handle is refused with 87.
  EXPECT_EQ(CancelMibChangeNotify2(handle), 87u);
  pt::RaiseNetworkStatusChanged();
  pt::RaiseIpInterfaceChange(1);
  pt::RunUntilIdle();
  EXPECT_EQ(statusEvents.load(), 1);
  std::lock_guard lock(gRecorded.mutex);
  EXPECT_EQ(gRecorded.calls.size(), 4u);
}

namespace {
// Written and read by the callback's thread, the cancelling thread and the test, hence atomics.
std::atomic<bool> gEntered{false}, gRelease{false}, gCancelReturned{false}, gCancelReturnedWhileRunning{false};
std::atomic<int> gCallbacks{0};
// Counts itself and signals that it has entered, then spins until the test releases it; it notes
// whether cancellation had already returned while it was still running.
void Blocking(void*, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
  ++gCallbacks;
  gEntered = true;
  while (!gRelease) std::this_thread::yield();
  if (gCancelReturned) gCancelReturnedWhileRunning = true;
}
}  // namespace

TEST(NetworkStandIn, CancellingWaitsForARunningCallbackAndStopsLaterOnes) {
  HANDLE handle = nullptr;
  ASSERT_EQ(NotifyIpInterfaceChange(AF_INET, &Blocking, nullptr, FALSE, &handle), ERROR_SUCCESS);
  pt::RaiseIpInterfaceChange(1);
  while (!gEntered) std::this_thread::yield();
  // Cancel runs on its own thread because it has to block while Blocking runs; gCancelReturned is
  // set only after it returns.
  std::thread canceller([&] {
    CancelMibChangeNotify2(handle);
    gCancelReturned = true;
  });
  // If cancel returned before Blocking finished, Blocking would see gCancelReturned and set
  // gCancelReturnedWhileRunning, which the next check rules out.
  gRelease = true;
  canceller.join();
  EXPECT_FALSE(gCancelReturnedWhileRunning.load());
  // A raise after cancellation must not run Blocking again, so gCallbacks stays at 1.
  pt::RaiseIpInterfaceChange(1);
  pt::RunUntilIdle();
  EXPECT_EQ(gCallbacks.load(), 1);
}

// One connectivity read is allowed before reads fail, so the first read succeeds and the second
// throws. failSsid makes the SSID read throw. The profile has no adapter and is not the internet
// profile.
TEST(NetworkStandIn, ProfileReadsFailTheWayTheTestSays) {
  pt::ProfileSpec spec;
  spec.name = L"Cocina";
  spec.connectivityReadsBeforeFailure = 1;
  spec.failSsid = true;
  spec.wlan = true;
  pt::SetNetwork({{}, {spec}});
  auto profiles = NetworkInformation::GetConnectionProfiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].GetNetworkConnectivityLevel(), NetworkConnectivityLevel::InternetAccess);
  EXPECT_THROW(profiles[0].GetNetworkConnectivityLevel(), hresult_error);
  EXPECT_FALSE(profiles[0].NetworkAdapter());
  EXPECT_THROW(profiles[0].WlanConnectionProfileDetails().GetConnectedSsid(), hresult_error);
  EXPECT_FALSE(NetworkInformation::GetInternetConnectionProfile());
  // Each profile object counts its own reads.
  EXPECT_NO_THROW(NetworkInformation::GetConnectionProfiles()[0].GetNetworkConnectivityLevel());
}
