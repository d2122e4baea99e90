/*
 * Tests of the NetworkState module through a test React instance. Each test describes a fake
 * network, service set or failure with the `pt` helpers, calls a method through the recorded
 * JavaScript side, and runs pending work until idle so the background coroutines resolve before
 * the result is checked. The cases cover how a profile is chosen, the adapter fallback, failed
 * reads, buffer retries, service states, notification events, unloading and reloading, failed
 * registrations and overlapping calls. The last test drives a child process over line-delimited
 * JSON, with simulation commands that change the network and the services.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/host/ModuleRegistry.h"
#include "platform/testing/async.h"
#include "platform/testing/json.h"
#include "platform/testing/network.h"
#include "platform/testing/process.h"
#include "platform/testing/react.h"
#include "platform/testing/services.h"

using namespace plat;
namespace pt = plat::testing;


namespace {

// Only Data1 varies with `n`, so each number gives a distinct adapter or network id. For example,
// n = 2 gives Data1 0xA0000002.
GUID Guid(uint32_t n) { return GUID{0xA0000000u + n, 0x1B2C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}}; }
// GuidToString of Guid(n), the form JavaScript receives.
std::string GuidText(uint32_t n) {
  // The 36 characters of an 8-4-4-4-12 text plus the terminator fit in 40.
  char text[40];
  // The tail is the lower-case text of Guid's fixed fields, in the same format GuidToString uses.
  // So GuidText(2) is "a0000002-1b2c-4d5e-8f90-a1b2c3d4e5f6", equal to the module's network_id for
  // Guid(2).
  std::snprintf(text, sizeof text, "%08x-1b2c-4d5e-8f90-a1b2c3d4e5f6", 0xA0000000u + n);
  return text;
}

// The description "Network adapter n" contains none of the virtual-adapter words, so an adapter
// built here counts as physical unless its name or a changed description says otherwise. No spec
// sets a prefix length, yet every expectation below reports 24.
pt::AdapterSpec Adapter(uint32_t n, std::wstring name, std::string ipv4, std::vector<std::string> gateways = {},
                        IFTYPE type = IF_TYPE_ETHERNET_CSMACD) {
  pt::AdapterSpec a;
  a.id = Guid(n);
  a.friendlyName = std::move(name);
  a.description = L"Network adapter " + std::to_wstring(n);
  a.ifType = type;
  a.ipv4 = std::move(ipv4);
  a.gateways = std::move(gateways);
  return a;
}

// Adapter and network numbers both pass through Guid. A profile on adapter 1 therefore matches
// Adapter(1, ...), and its expected network_id is GuidText(network).
pt::ProfileSpec Profile(std::wstring name, uint32_t adapter, uint32_t network,
                        NetworkConnectivityLevel level = NetworkConnectivityLevel::InternetAccess) {
  pt::ProfileSpec p;
  p.name = std::move(name);
  p.adapterId = Guid(adapter);
  p.networkId = Guid(network);
  p.connectivity = level;
  return p;
}

// Marks the profile whose adapter scores 3 in the module's choice, ahead of any routable or
// link-local profile.
pt::ProfileSpec Internet(pt::ProfileSpec p) {
  p.internet = true;
  return p;
}

// These are the module's default keys. A case that changes nothing expects exactly this object.
JSValueObject Defaults() {
  return {{"connected", JSValue(false)},   {"type", JSValue("none")},       {"ssid", JSValue("")},
          {"profile_name", JSValue("")},   {"network_id", JSValue("")},     {"connectivity", JSValue("none")},
          {"ip_address", JSValue("")},     {"prefix_length", JSValue(0)},   {"gateway", JSValue("")},
          {"adapter_name", JSValue("")}};
}

// Keys missing from `changes` keep their base value, so each case lists only the keys that differ
// from the defaults.
JSValueObject With(JSValueObject base, const JSValueObject& changes) {
  for (auto& [key, value] : changes) base[key] = value;
  return base;
}

// The instance is optional so that a test can arrange failures, such as a failed subscription,
// before the module object exists.
struct NetworkStateTest : ::testing::Test {
  std::optional<pt::TestReactInstance> instance;

  // Creating the instance creates the module object. Its initializer registers both notification
  // sources, as the registration counts after Load show.
  void Load() { instance.emplace(std::vector<std::shared_ptr<IReactPackageProvider>>{std::make_shared<quorvel::CompReactPackageProvider>()}); }

  // Loads on first use. Running until idle lets the thread-pool coroutine finish. Both methods are
  // expected to resolve, never reject, and the JSON of the value is printed when they don't.
  JSValue Call(const char* method) {
    if (!instance) Load();
    auto call = instance->Js().Call("NetworkState", method);
    pt::RunUntilIdle();
    EXPECT_TRUE(call->done);
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved) << ToJson(call->outcome.value);
    return call->outcome.value;
  }
  JSValue GetState() { return Call("getState"); }

  // Counts every networkStateChanged event recorded since the instance loaded, not only new ones,
  // so a test's expected counts grow with each change. Every payload must be an empty object.
  size_t EventCount() {
    pt::RunUntilIdle();
    size_t count = 0;
    for (auto& e : instance->Js().Events()) {
      if (e.name != "networkStateChanged") continue;
      EXPECT_EQ(e.payload, JSValue(JSValueObject{}));
      ++count;
    }
    return count;
  }
};

}  // namespace

// One physical adapter under the internet profile scores 3. The type comes from the Ethernet
// interface type, and ssid stays empty because the profile is not a WLAN one.
TEST_F(NetworkStateTest, AWiredConnectionWithInternetFillsEveryKey) {
  pt::SetNetwork({{Adapter(1, L"Ethernet", "192.168.10.25", {"192.168.10.1"})},
                  {Internet(Profile(L"Red del local", 1, 2))}});
  EXPECT_EQ(GetState(), JSValue(JSValueObject{{"connected", JSValue(true)},
                                               {"type", JSValue("ethernet")},
                                               {"ssid", JSValue("")},
                                               {"profile_name", JSValue("Red del local")},
                                               {"network_id", JSValue(GuidText(2))},
                                               {"connectivity", JSValue("internet")},
                                               {"ip_address", JSValue("192.168.10.25")},
                                               {"prefix_length", JSValue(24)},
                                               {"gateway", JSValue("192.168.10.1")},
                                               {"adapter_name", JSValue("Ethernet")}}));
}

// Each case checks one rule of the profile scoring: internet adapter 3, routable 2, link-local 1,
// only a strictly higher score replaces the choice, and virtual adapters are skipped before
// scoring.
TEST_F(NetworkStateTest, TheBestProfileOnAPhysicalAdapterIsChosen) {
  // The non-ASCII SSID checks that the text survives the conversion to UTF-8. Constrained access
  // maps to "constrained".
  auto wifi = Profile(L"Cocina", 2, 12, NetworkConnectivityLevel::ConstrainedInternetAccess);
  wifi.wlan = true;
  wifi.ssid = L"Cocina-5G ñ";
  // "vEthernet", lowered, matches a virtual-adapter word. Its profile is skipped even though it is
  // the internet profile.
  auto hyperV = Adapter(9, L"vEthernet (Default Switch)", "172.20.0.1", {"172.20.0.254"});

  // Link-local only: score 1, connected false, no gateway. The virtual switch: the Hyper-V profile
  // is skipped and the LocalAccess Ethernet profile wins with 2. Two profiles scoring 2: the first
  // listed, "Segunda", stays. A routable profile (2) replaces an earlier link-local one (1). The
  // internet Wi-Fi (3) replaces an earlier 2 and ends the loop. A WLAN profile gives "wifi"
  // whatever the interface type says. The profile path does not need a gateway. Only the first
  // gateway counts. A tunnel type gives "other".
  struct Case {
    const char* name;
    pt::NetworkWorld world;
    JSValueObject expected;  // keys that differ from the defaults
  } cases[] = {
      {"only a link-local address on the Ethernet adapter",
       {{Adapter(1, L"Ethernet", "169.254.10.20", {}, IF_TYPE_ETHERNET_CSMACD)},
        {Profile(L"Red no identificada", 1, 11, NetworkConnectivityLevel::LocalAccess)}},
       {{"connected", JSValue(false)}, {"type", JSValue("ethernet")}, {"profile_name", JSValue("Red no identificada")},
        {"network_id", JSValue(GuidText(11))}, {"connectivity", JSValue("local")},
        {"ip_address", JSValue("169.254.10.20")}, {"prefix_length", JSValue(24)}, {"adapter_name", JSValue("Ethernet")}}},
      {"the internet profile runs over a virtual switch",
       {{hyperV, Adapter(1, L"Ethernet", "192.168.1.40", {"192.168.1.1"})},
        {Internet(Profile(L"Switch", 9, 19)), Profile(L"Red del local", 1, 11, NetworkConnectivityLevel::LocalAccess)}},
       {{"connected", JSValue(true)}, {"type", JSValue("ethernet")}, {"profile_name", JSValue("Red del local")},
        {"network_id", JSValue(GuidText(11))}, {"connectivity", JSValue("local")},
        {"ip_address", JSValue("192.168.1.40")}, {"prefix_length", JSValue(24)}, {"gateway", JSValue("192.168.1.1")},
        {"adapter_name", JSValue("Ethernet")}}},
      {"two routable profiles: the earlier one wins",
       {{Adapter(1, L"Ethernet", "192.168.1.40", {"192.168.1.1"}), Adapter(3, L"Ethernet 2", "10.0.0.7", {"10.0.0.1"})},
        {Profile(L"Segunda", 3, 13), Profile(L"Primera", 1, 11)}},
       {{"connected", JSValue(true)}, {"type", JSValue("ethernet")}, {"profile_name", JSValue("Segunda")},
        {"network_id", JSValue(GuidText(13))}, {"connectivity", JSValue("internet")},
        {"ip_address", JSValue("10.0.0.7")}, {"prefix_length", JSValue(24)}, {"gateway", JSValue("10.0.0.1")},
        {"adapter_name", JSValue("Ethernet 2")}}},
      {"a routable profile beats an earlier link-local one",
       {{Adapter(1, L"Ethernet", "169.254.3.3"), Adapter(3, L"Ethernet 2", "10.0.0.7", {"10.0.0.1"})},
        {Profile(L"Sin DHCP", 1, 11), Profile(L"Oficina", 3, 13)}},
       {{"connected", JSValue(true)}, {"type", JSValue("ethernet")}, {"profile_name", JSValue("Oficina")},
        {"network_id", JSValue(GuidText(13))}, {"connectivity", JSValue("internet")},
        {"ip_address", JSValue("10.0.0.7")}, {"prefix_length", JSValue(24)}, {"gateway", JSValue("10.0.0.1")},
        {"adapter_name", JSValue("Ethernet 2")}}},
      {"the internet adapter beats an earlier routable profile",
       {{Adapter(1, L"Ethernet", "192.168.1.40", {"192.168.1.1"}), Adapter(2, L"Wi-Fi", "10.1.1.9", {"10.1.1.1"}, 71)},
        {Profile(L"Red del local", 1, 11), Internet(wifi)}},
       {{"connected", JSValue(true)}, {"type", JSValue("wifi")}, {"ssid", JSValue("Cocina-5G ñ")},
        {"profile_name", JSValue("Cocina")}, {"network_id", JSValue(GuidText(12))},
        {"connectivity", JSValue("constrained")}, {"ip_address", JSValue("10.1.1.9")}, {"prefix_length", JSValue(24)},
        {"gateway", JSValue("10.1.1.1")}, {"adapter_name", JSValue("Wi-Fi")}}},
      {"a WLAN profile on an adapter that does not say 802.11",
       {{Adapter(2, L"USB Wireless", "10.1.1.9", {"10.1.1.1"}, IF_TYPE_OTHER)}, {wifi}},
       {{"connected", JSValue(true)}, {"type", JSValue("wifi")}, {"ssid", JSValue("Cocina-5G ñ")},
        {"profile_name", JSValue("Cocina")}, {"network_id", JSValue(GuidText(12))},
        {"connectivity", JSValue("constrained")}, {"ip_address", JSValue("10.1.1.9")}, {"prefix_length", JSValue(24)},
        {"gateway", JSValue("10.1.1.1")}, {"adapter_name", JSValue("USB Wireless")}}},
      {"an adapter without a gateway is chosen through its profile",
       {{Adapter(1, L"Ethernet", "192.168.50.2")}, {Profile(L"Cocina cableada", 1, 11, NetworkConnectivityLevel::LocalAccess)}},
       {{"connected", JSValue(true)}, {"type", JSValue("ethernet")}, {"profile_name", JSValue("Cocina cableada")},
        {"network_id", JSValue(GuidText(11))}, {"connectivity", JSValue("local")},
        {"ip_address", JSValue("192.168.50.2")}, {"prefix_length", JSValue(24)}, {"adapter_name", JSValue("Ethernet")}}},
      {"an adapter with two gateways reports the first it lists",
       {{Adapter(1, L"Ethernet", "192.168.1.40", {"192.168.1.254", "192.168.1.1"})}, {Profile(L"Red del local", 1, 11)}},
       {{"connected", JSValue(true)}, {"type", JSValue("ethernet")}, {"profile_name", JSValue("Red del local")},
        {"network_id", JSValue(GuidText(11))}, {"connectivity", JSValue("internet")},
        {"ip_address", JSValue("192.168.1.40")}, {"prefix_length", JSValue(24)}, {"gateway", JSValue("192.168.1.254")},
        {"adapter_name", JSValue("Ethernet")}}},
      {"a tunnel adapter's profile reports other",
       {{Adapter(4, L"Enlace", "10.8.0.2", {"10.8.0.1"}, IF_TYPE_TUNNEL)}, {Profile(L"Enlace", 4, 14)}},
       {{"connected", JSValue(true)}, {"type", JSValue("other")}, {"profile_name", JSValue("Enlace")},
        {"network_id", JSValue(GuidText(14))}, {"connectivity", JSValue("internet")},
        {"ip_address", JSValue("10.8.0.2")}, {"prefix_length", JSValue(24)}, {"gateway", JSValue("10.8.0.1")},
        {"adapter_name", JSValue("Enlace")}}},
  };
  // Every case replaces the whole world and calls the same loaded instance.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::SetNetwork(c.world);
    EXPECT_EQ(GetState(), JSValue(With(Defaults(), c.expected)));
  }
}

// When no profile fits, the first adapter that is up, physical, addressed and with a gateway is
// reported, with connectivity "local" and no profile keys.
TEST_F(NetworkStateTest, WithoutAFittingProfileTheFirstUsableAdapterIsReported) {
  // Skipped by the fallback because it is not up, though it has an address and a gateway.
  auto down = Adapter(1, L"Ethernet", "192.168.1.40", {"192.168.1.1"});
  down.up = false;
  // Skipped by the fallback because it has no gateway.
  auto noGateway = Adapter(2, L"Ethernet 2", "192.168.7.7");
  auto vpn = Adapter(3, L"Acceso remoto", "10.9.0.2", {"10.9.0.1"});
  // Lowered, this description contains both "vpn" and "virtual".
  vpn.description = L"Fortinet SSL VPN Virtual Ethernet Adapter";
  auto docker = Adapter(4, L"Contenedores", "172.17.0.1", {"172.17.0.254"});
  // Lowered to "dockernat", which contains "docker".
  docker.description = L"DockerNAT";
  auto wifi = Adapter(5, L"Wi-Fi", "192.168.0.31", {"192.168.0.1"}, IF_TYPE_IEEE80211);
  // With both texts empty, the checked text is a single space. It matches no word, so this adapter
  // counts as physical.
  auto unnamed = Adapter(6, L"", "10.0.0.5", {"10.0.0.1"});
  unnamed.description.clear();  // the system gives neither text

  // The fallback never fills ssid, profile_name or network_id, and always reports connectivity
  // "local".
  const JSValueObject wifiKeys{{"connected", JSValue(true)},          {"type", JSValue("wifi")},
                               {"connectivity", JSValue("local")},    {"ip_address", JSValue("192.168.0.31")},
                               {"prefix_length", JSValue(24)},        {"gateway", JSValue("192.168.0.1")},
                               {"adapter_name", JSValue("Wi-Fi")}};
  // The cases cover the following. Profiles with connectivity None are skipped. A profile without
  // an adapter, or on an adapter that is not listed, is skipped. An adapter with no IPv4 address
  // is skipped. With no adapters, the result is the defaults. An unnamed adapter is still
  // reported, with an empty adapter_name. With nothing usable, the result is the defaults.
  struct Case {
    const char* name;
    pt::NetworkWorld world;
    JSValueObject expected;
  } cases[] = {
      {"no profile has connectivity",
       {{down, noGateway, vpn, docker, wifi},
        {Profile(L"Red del local", 1, 11, NetworkConnectivityLevel::None), Profile(L"Wi-Fi", 5, 15, NetworkConnectivityLevel::None)}},
       wifiKeys},
      {"profiles without adapter or on adapters not listed",
       {{wifi}, [] {
          auto mobile = Profile(L"Movil", 1, 11);
          // Leaves the profile without an adapter, which the profile loop skips. Adapter 77 is not
          // in the list either.
          mobile.adapterId.reset();
          return std::vector<pt::ProfileSpec>{mobile, Profile(L"Otra", 77, 17)};
        }()},
       wifiKeys},
      {"the only profile's adapter has no address", {{Adapter(1, L"Ethernet", ""), wifi}, {Profile(L"Red", 1, 11)}}, wifiKeys},
      {"no adapters at all", {{}, {Profile(L"Red", 1, 11)}}, {}},
      {"an adapter without a name or description",
       {{unnamed}, {}},
       {{"connected", JSValue(true)}, {"type", JSValue("ethernet")}, {"connectivity", JSValue("local")},
        {"ip_address", JSValue("10.0.0.5")}, {"prefix_length", JSValue(24)}, {"gateway", JSValue("10.0.0.1")}}},
      {"nothing usable", {{down, noGateway, vpn, docker}, {}}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::SetNetwork(c.world);
    EXPECT_EQ(GetState(), JSValue(With(Defaults(), c.expected)));
  }

  // A profile read that throws makes the whole profile search give nothing, so the fallback
  // reports the Wi-Fi adapter.
  SCOPED_TRACE("the profile queries fail");
  pt::SetNetwork({{wifi}, {Internet(Profile(L"Wi-Fi", 5, 15))}});
  pt::FailProfileQueries(true);
  EXPECT_EQ(GetState(), JSValue(With(Defaults(), wifiKeys)));
}

// Each of the three detail texts has its own catch, so its failure empties only that key. The rest
// of the profile's answer stands.
TEST_F(NetworkStateTest, AFailedDetailReadEmptiesOnlyThatValue) {
  auto wifi = Profile(L"Cocina", 2, 12);
  wifi.wlan = true;
  wifi.ssid = L"Cocina";
  const pt::AdapterSpec adapter = Adapter(2, L"Wi-Fi", "10.1.1.9", {"10.1.1.1"}, IF_TYPE_IEEE80211);
  struct Case {
    const char* name;
    // A pointer to member selects which failure flag a case sets on its copy of the profile.
    bool pt::ProfileSpec::*failure;
    const char* emptied;
  } cases[] = {{"ssid", &pt::ProfileSpec::failSsid, "ssid"},
               {"network id", &pt::ProfileSpec::failNetworkId, "network_id"},
               {"profile name", &pt::ProfileSpec::failProfileName, "profile_name"}};
  const JSValueObject whole{{"connected", JSValue(true)},        {"type", JSValue("wifi")},
                            {"ssid", JSValue("Cocina")},         {"profile_name", JSValue("Cocina")},
                            {"network_id", JSValue(GuidText(12))}, {"connectivity", JSValue("internet")},
                            {"ip_address", JSValue("10.1.1.9")}, {"prefix_length", JSValue(24)},
                            {"gateway", JSValue("10.1.1.1")},    {"adapter_name", JSValue("Wi-Fi")}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps earlier cases' flags from adding up.
    auto failing = wifi;
    failing.*c.failure = true;
    pt::SetNetwork({{adapter}, {failing}});
    EXPECT_EQ(GetState(), JSValue(With(whole, {{c.emptied, JSValue("")}})));
  }
}

// A throw after a profile is chosen reaches the outer catch. The whole profile is dropped and the
// fallback starts from the defaults, with no partly filled keys.
TEST_F(NetworkStateTest, AProfileThatFailsWhileBeingReadGivesWayToTheAdapterFallbackWhole) {
  auto flaky = Internet(Profile(L"Cocina", 2, 12));
  flaky.wlan = true;
  flaky.ssid = L"Cocina";
  // The read in the scoring loop succeeds. The read that fills "connectivity" throws.
  flaky.connectivityReadsBeforeFailure = 1;  // the second read, while the result is filled, fails
  auto wifi = Adapter(2, L"Wi-Fi", "10.1.1.9", {}, IF_TYPE_IEEE80211);  // no gateway: no fallback
  auto wired = Adapter(1, L"Ethernet", "192.168.1.40", {"192.168.1.1"});

  // The Wi-Fi adapter has no gateway, so the fallback takes the wired one and reports none of the
  // Wi-Fi profile's values.
  SCOPED_TRACE("a usable adapter: its keys only, nothing of the failed profile");
  pt::SetNetwork({{wifi, wired}, {flaky}});
  EXPECT_EQ(GetState(), JSValue(With(Defaults(), {{"connected", JSValue(true)},
                                                   {"type", JSValue("ethernet")},
                                                   {"connectivity", JSValue("local")},
                                                   {"ip_address", JSValue("192.168.1.40")},
                                                   {"prefix_length", JSValue(24)},
                                                   {"gateway", JSValue("192.168.1.1")},
                                                   {"adapter_name", JSValue("Ethernet")}})));

  // Without a usable adapter the answer is the defaults, not connected Wi-Fi keys left over from
  // the failed profile.
  SCOPED_TRACE("no usable adapter: the defaults, not a connected Wi-Fi without an address");
  pt::SetNetwork({{wifi}, {flaky}});
  EXPECT_EQ(GetState(), JSValue(Defaults()));

  // IsWlanConnectionProfile throwing also reaches the outer catch, so the wired adapter of the
  // fallback is reported.
  SCOPED_TRACE("the WLAN check fails");
  auto noWlanCheck = Internet(Profile(L"Cocina", 2, 12));
  noWlanCheck.failWlanCheck = true;
  pt::SetNetwork({{wifi, wired}, {noWlanCheck}});
  EXPECT_EQ(GetState().AsObject().at("adapter_name"), JSValue("Ethernet"));
}

// The adapter list is made long enough that the first 16384-byte buffer is too small, so a second
// query, sized from the reported length, succeeds.
TEST_F(NetworkStateTest, ALongAdapterListIsReadWithABiggerBufferAndAGrowingOneGivesUpAfterThreeCalls) {
  pt::NetworkWorld world;
  for (uint32_t n = 1; n <= 150; ++n) {
    auto a = Adapter(n, L"Puerto " + std::to_wstring(n), "", {});
    a.up = false;
    world.adapters.push_back(a);
  }
  world.adapters.push_back(Adapter(500, L"Ethernet", "192.168.1.40", {"192.168.1.1"}));
  world.profiles = {Internet(Profile(L"Red del local", 500, 11))};
  pt::SetNetwork(world);

  auto state = GetState();
  EXPECT_EQ(state["adapter_name"], JSValue("Ethernet"));
  EXPECT_EQ(state["profile_name"], JSValue("Red del local"));
  // One failed query and one sized query.
  EXPECT_EQ(pt::AdapterQueryCount(), 2);

  // Adapters keep appearing between the calls: every answer is too small for the next call.
  pt::GrowAdapterListOnEachQuery(20);
  // When every answer is too small, the loop stops after its three tries with the overflow still
  // set. The adapter list is empty, so no profile matches and no adapter is usable, and the answer
  // is the defaults.
  int before = pt::AdapterQueryCount();
  EXPECT_EQ(GetState(), JSValue(Defaults()));
  EXPECT_EQ(pt::AdapterQueryCount() - before, 3);
}

// Keys appear only when the manager could tell: "installed" once the open succeeds or fails as not
// existing, "delayed" once the configuration is read. "state" stays "unknown" unless the status is
// read, and paused or continue-pending states map to "other".
TEST_F(NetworkStateTest, ServiceStatesReportWhatTheManagerCouldTell) {
  using Spec = pt::ServiceSpec;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    JSValue host;
  } cases[] = {
      {"running, delayed start", [] { pt::SetService(L"QuorvelHost", Spec{SERVICE_RUNNING, true}); },
       JSValueObject{{"state", JSValue("running")}, {"installed", JSValue(true)}, {"delayed", JSValue(true)}}},
      {"stopped", [] { pt::SetService(L"QuorvelHost", Spec{SERVICE_STOPPED, false}); },
       JSValueObject{{"state", JSValue("stopped")}, {"installed", JSValue(true)}, {"delayed", JSValue(false)}}},
      {"start pending", [] { pt::SetService(L"QuorvelHost", Spec{SERVICE_START_PENDING, false}); },
       JSValueObject{{"state", JSValue("start_pending")}, {"installed", JSValue(true)}, {"delayed", JSValue(false)}}},
      {"stop pending", [] { pt::SetService(L"QuorvelHost", Spec{SERVICE_STOP_PENDING, false}); },
       JSValueObject{{"state", JSValue("stop_pending")}, {"installed", JSValue(true)}, {"delayed", JSValue(false)}}},
      {"paused", [] { pt::SetService(L"QuorvelHost", Spec{SERVICE_PAUSED, false}); },
       JSValueObject{{"state", JSValue("other")}, {"installed", JSValue(true)}, {"delayed", JSValue(false)}}},
      {"continue pending", [] { pt::SetService(L"QuorvelHost", Spec{SERVICE_CONTINUE_PENDING, false}); },
       JSValueObject{{"state", JSValue("other")}, {"installed", JSValue(true)}, {"delayed", JSValue(false)}}},
      {"not installed", [] { pt::RemoveService(L"QuorvelHost"); },
       JSValueObject{{"state", JSValue("unknown")}, {"installed", JSValue(false)}}},
      {"access denied", [] { pt::SetService(L"QuorvelHost", Spec{SERVICE_RUNNING, true, true}); },
       JSValueObject{{"state", JSValue("unknown")}}},
      {"the status cannot be read", [] { pt::SetService(L"QuorvelHost", Spec{SERVICE_RUNNING, true, false, true}); },
       JSValueObject{{"state", JSValue("unknown")}, {"installed", JSValue(true)}, {"delayed", JSValue(true)}}},
      {"the configuration cannot be read",
       [] { pt::SetService(L"QuorvelHost", Spec{SERVICE_RUNNING, true, false, false, true}); },
       JSValueObject{{"state", JSValue("running")}, {"installed", JSValue(true)}}},
      {"the manager cannot be reached", [] { pt::SetServiceManagerReachable(false); },
       JSValueObject{{"state", JSValue("unknown")}}},
  };
  // The database service is set once. Each result must still have exactly the host and database
  // keys.
  pt::SetService(L"MariaDBQuorvel", Spec{SERVICE_RUNNING, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto result = Call("getServiceState");
    EXPECT_EQ(result["host"], c.host);
    EXPECT_EQ(result.AsObject().size(), 2u);
    // The handle wrappers close on every return path, including the early ones.
    EXPECT_EQ(pt::OpenServiceHandleCount(), 0u) << "every handle is closed";
  }
  // The unreachable manager is the last case and persists until reset here, before the database
  // answer is checked.
  pt::SetServiceManagerReachable(true);
  EXPECT_EQ(Call("getServiceState")["database"],
            JSValue(JSValueObject{{"state", JSValue("running")}, {"installed", JSValue(true)}, {"delayed", JSValue(false)}}));
}

// Each notification from either source gives exactly one event, with no coalescing.
TEST_F(NetworkStateTest, EveryNotificationOfEitherSourceReachesJavaScript) {
  Load();
  EXPECT_EQ(pt::NetworkStatusHandlerCount(), 1u);
  EXPECT_EQ(pt::IpInterfaceRegistrationCount(), 1u);

  pt::RaiseNetworkStatusChanged();
  EXPECT_EQ(EventCount(), 1u);
  pt::RaiseIpInterfaceChange(7);
  EXPECT_EQ(EventCount(), 2u);

  // The cable is pulled: Windows raises its status change and the IP helper one per interface.
  auto world = pt::CurrentNetwork();
  world.adapters.front().up = false;
  world.adapters.front().ipv4.clear();
  world.profiles.clear();
  pt::ChangeNetwork(world);
  EXPECT_EQ(EventCount(), 4u);
  EXPECT_EQ(GetState(), JSValue(Defaults()));
}

// Unloading destroys the module object, whose destructor removes both registrations. Reloading
// creates a new object that registers again.
TEST_F(NetworkStateTest, UnloadingStopsWatchingAndANewInstanceWatchesAgain) {
  Load();
  instance->Host().UnloadInstance();
  pt::RunUntilIdle();
  EXPECT_EQ(pt::NetworkStatusHandlerCount(), 0u);
  EXPECT_EQ(pt::IpInterfaceRegistrationCount(), 0u);

  instance->Host().ReloadInstance();
  pt::RunUntilIdle();
  ASSERT_TRUE(instance->Js().IsLoaded());
  EXPECT_EQ(pt::NetworkStatusHandlerCount(), 1u);
  EXPECT_EQ(pt::IpInterfaceRegistrationCount(), 1u);
  // The callback ignores the notification type, so a deletion also gives one event.
  pt::RaiseIpInterfaceChange(3, MibDeleteInstance);
  EXPECT_EQ(EventCount(), 1u);
}

// A failed registration still marks the module as watching, so the same object never retries. The
// methods work without events.
TEST_F(NetworkStateTest, FailedRegistrationsLeaveTheMethodsWorkingAndAreRetriedOnlyByANewInstance) {
  pt::FailNetworkStatusSubscription(true);
  // A non-success result from the interface registration leaves the handle null. Zero restores
  // success below.
  pt::FailIpInterfaceRegistration(87);
  Load();
  EXPECT_EQ(pt::NetworkStatusHandlerCount(), 0u);
  EXPECT_EQ(pt::IpInterfaceRegistrationCount(), 0u);
  EXPECT_EQ(GetState()["adapter_name"], JSValue("Ethernet"));
  pt::RaiseNetworkStatusChanged();
  EXPECT_EQ(EventCount(), 0u);

  pt::FailNetworkStatusSubscription(false);
  pt::FailIpInterfaceRegistration(0);
  // The old object's destructor clears the watching flag, so the new object's initializer
  // registers both sources.
  instance->Host().ReloadInstance();
  pt::RunUntilIdle();
  EXPECT_EQ(pt::NetworkStatusHandlerCount(), 1u);
  EXPECT_EQ(pt::IpInterfaceRegistrationCount(), 1u);
}

// Sixteen calls and sixteen notifications interleave on the thread pool. Every call must resolve,
// and each notification must give exactly one event.
TEST_F(NetworkStateTest, CallsOverlapWithNotificationsAndEachOther) {
  Load();
  std::vector<std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(instance->Js().Call("NetworkState", "getState"));
    calls.push_back(instance->Js().Call("NetworkState", "getServiceState"));
    pt::RaiseNetworkStatusChanged();
    pt::RaiseIpInterfaceChange(1);
  }
  pt::RunUntilIdle();
  for (auto& call : calls) {
    ASSERT_TRUE(call->done);
    EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::Resolved);
  }
  EXPECT_EQ(calls[0]->outcome.value["ip_address"], JSValue("192.168.1.40"));
  EXPECT_EQ(EventCount(), 16u);
}

// Runs the app as a child process that takes one JSON request per line and writes answers and
// events as lines. "sim" requests change the simulated network or services.
TEST(NetworkStateProcess, TheBridgeTakesTheNetworkDownAndUpAndChangesAService) {
  pt::ChildProcess quorvel;
  // Answers come in order; events from the system's threads may land between them.
  int events = 0;
  // Event lines may come between answers. They are counted and skipped, so each answer is compared
  // exactly.
  auto answer = [&]() -> std::string {
    while (auto line = quorvel.ReadLine()) {
      // The comparison is on the exact line text, so the process writes the keys in a fixed order.
      if (*line != R"({"event":"networkStateChanged","payload":{}})") return *line;
      ++events;
    }
    return "(no answer)";
  };

  quorvel.WriteLine(R"({"id":1,"module":"NetworkState","method":"getState","args":[]})");
  EXPECT_EQ(answer(), R"({"id":1,"resolve":{"adapter_name":"Ethernet","connected":true,"connectivity":"internet",)"
                         R"("gateway":"192.168.1.1","ip_address":"192.168.1.40","network_id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
                         R"("prefix_length":24,"profile_name":"Red del local","ssid":"","type":"ethernet"}})");

  // After the network goes down, getState returns exactly the defaults.
  quorvel.WriteLine(R"({"id":2,"sim":"network-down"})");
  EXPECT_EQ(answer(), R"({"id":2,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":3,"module":"NetworkState","method":"getState","args":[]})");
  EXPECT_EQ(answer(), R"({"id":3,"resolve":{"adapter_name":"","connected":false,"connectivity":"none","gateway":"",)"
                         R"("ip_address":"","network_id":"","prefix_length":0,"profile_name":"","ssid":"","type":"none"}})");

  quorvel.WriteLine(R"({"id":4,"sim":"network-up","type":"wifi","ssid":"Terraza","connectivity":"local"})");
  EXPECT_EQ(answer(), R"({"id":4,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":5,"module":"NetworkState","method":"getState","args":[]})");
  EXPECT_EQ(answer(), R"({"id":5,"resolve":{"adapter_name":"Wi-Fi","connected":true,"connectivity":"local",)"
                         R"("gateway":"192.168.0.1","ip_address":"192.168.0.31","network_id":"8e2d1b7c-3a41-4f60-b50d-6c2291af3e05",)"
                         R"("prefix_length":24,"profile_name":"Terraza","ssid":"Terraza","type":"wifi"}})");

  quorvel.WriteLine(R"({"id":6,"sim":"service","name":"MariaDBQuorvel","state":"stopped"})");
  EXPECT_EQ(answer(), R"({"id":6,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":7,"sim":"service","name":"QuorvelHost","state":"not_installed"})");
  EXPECT_EQ(answer(), R"({"id":7,"sim":"ok"})");
  quorvel.WriteLine(R"({"id":8,"module":"NetworkState","method":"getServiceState","args":[]})");
  EXPECT_EQ(answer(), R"({"id":8,"resolve":{"database":{"delayed":false,"installed":true,"state":"stopped"},)"
                         R"("host":{"installed":false,"state":"unknown"}}})");
  // A service change without a name is answered with an error line, not a crash, and the process
  // keeps serving.
  quorvel.WriteLine(R"({"id":9,"sim":"service","state":"stopped"})");
  EXPECT_EQ(answer(), R"({"error":"\"name\" must be a non-empty string","id":9})");
  // Only "ethernet" and "wifi" are accepted as network types.
  quorvel.WriteLine(R"({"id":10,"sim":"network-up","type":"cable"})");
  EXPECT_EQ(answer(), R"({"error":"\"type\" must be \"ethernet\" or \"wifi\"","id":10})");

  // Closing the input lets the process finish. Events still pending are counted before the exit
  // code is checked.
  quorvel.CloseInput();
  while (quorvel.ReadLine()) ++events;
  EXPECT_EQ(quorvel.Wait(), 0);
  // Each change: Windows' status event and one interface event (the Ethernet adapter down;
  // the Ethernet adapter gone and the Wi-Fi adapter added).
  EXPECT_EQ(events, 2 + 3);
}
