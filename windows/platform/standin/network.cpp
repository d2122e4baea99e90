// The simulated network: adapters as the IP helper lists them, connection profiles as the
// Windows Runtime hands them out, and the two change notifications.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "platform/network.h"
#include "platform/standin/access.h"
#include "platform/testing/network.h"

namespace plat {

namespace {

constexpr ULONG kErrorInvalidParameter = 87;
// What a Windows Runtime object raises once the system side it stood for is gone.
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);

// Every profile accessor whose spec flag asks for failure throws this, the same way an object
// whose system side has gone would.
hresult_error Disconnected() {
  return hresult_error(RPC_E_DISCONNECTED, L"The object invoked has disconnected from its clients.");
}

// One registration of NotifyIpInterfaceChange. Callbacks run on pool threads; `running` counts
// those inside the callback, so a cancel can wait until the last one has returned.
struct IpRegistration {
  ADDRESS_FAMILY family = AF_UNSPEC;
  PIPINTERFACE_CHANGE_CALLBACK callback = nullptr;
  void* context = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  // Counts the callbacks currently running. It changes only under the registration mutex, in step
  // with the cancelled check.
  int running = 0;
  // Set once, by CancelMibChangeNotify2. Deliveries still queued then return without calling back.
  bool cancelled = false;
};

struct NetworkModel {
  std::mutex mutex;  // guards everything below but the event, which guards itself
  // Starts as DefaultNetwork, so queries see an ethernet and a loopback adapter and one internet
  // profile without any setup.
  testing::NetworkWorld world = testing::DefaultNetwork();
  bool failProfileQueries = false;
  // On each GetAdaptersAddresses call this many adapters are appended. grownSoFar numbers them
  // across calls so their ids and names stay distinct.
  int growPerQuery = 0;
  int grownSoFar = 0;
  // Counts GetAdaptersAddresses calls that passed argument checks, including those answered with a
  // buffer overflow.
  int queryCount = 0;
  bool failSubscription = false;
  // When non-zero, NotifyIpInterfaceChange returns this status and registers nothing.
  NETIO_STATUS registrationStatus = 0;
  std::map<uintptr_t, std::shared_ptr<IpRegistration>> registrations;
  // The handle is incremented by 4 before each use, so the first handle given out is 0x7A004 and
  // none is null.
  uintptr_t nextHandle = 0x7A000;
  std::set<int64_t> statusTokens;  // the handlers subscribed to statusChanged
  event<const std::shared_ptr<IInspectable>&> statusChanged;
};

NetworkModel& Model() {
  // Never freed, so work still running on pool threads at exit finds the model alive.
  static auto* model = new NetworkModel();
  return *model;
}

GUID MakeGuid(uint32_t data1, uint16_t data2, uint16_t data3, std::initializer_list<uint8_t> data4) {
  GUID guid{data1, data2, data3, {}};
  std::copy(data4.begin(), data4.end(), guid.Data4);
  return guid;
}

void Deliver(const std::shared_ptr<IpRegistration>& registration, MIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type,
             bool initial) {
  // The lambda holds the registration by shared_ptr, so it outlives the registration's removal
  // from the map. The row is copied by value.
  ThreadPool::RunAsync([registration, row, type, initial]() mutable {
    {
      std::lock_guard lock(registration->mutex);
      // This check and the increment of running happen under one lock. Once a cancel has set
      // cancelled, no new callback starts, and the cancel waits only for callbacks already
      // counted.
      if (registration->cancelled) return;
      ++registration->running;
    }
    // The callback runs with no lock held. The initial notification passes a null row, as the
    // platform API does.
    registration->callback(registration->context, initial ? nullptr : &row, type);
    {
      std::lock_guard lock(registration->mutex);
      --registration->running;
    }
    // Notifies after the mutex is released. The waiter in the cancel rechecks running under that
    // mutex.
    registration->idle.notify_all();
  });
}

void NotifyInterface(NET_IFINDEX ifIndex, MIB_NOTIFICATION_TYPE type) {
  std::vector<std::shared_ptr<IpRegistration>> targets;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    // Only IPv4 and unspecified-family registrations are picked, because every row built here is
    // AF_INET. An AF_INET6 registration hears only its initial notification.
    for (auto& [handle, registration] : m.registrations)
      if (registration->family == AF_INET || registration->family == AF_UNSPEC) targets.push_back(registration);
  }
  for (auto& registration : targets) Deliver(registration, MIB_IPINTERFACE_ROW{AF_INET, ifIndex}, type, false);
}

NET_IFINDEX IndexOf(const testing::AdapterSpec& adapter, size_t position) {
  // An ifIndex of zero means unset, and the 1-based list position is used instead. The third
  // adapter without an index gets 3, and its index shifts if an earlier adapter is removed.
  return adapter.ifIndex ? adapter.ifIndex : static_cast<NET_IFINDEX>(position + 1);
}

bool SameAdapter(const testing::AdapterSpec& a, const testing::AdapterSpec& b) {
  // These are the fields whose change ChangeNetwork reports as a parameter notification. ifIndex
  // is not compared.
  return a.id == b.id && a.friendlyName == b.friendlyName && a.description == b.description && a.ifType == b.ifType &&
         a.up == b.up && a.ipv4 == b.ipv4 && a.prefixLength == b.prefixLength && a.gateways == b.gateways;
}

// Four decimal octets; false for anything else.
bool ParseIpv4(const std::string& text, uint8_t out[4]) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  out[0] = static_cast<uint8_t>(a), out[1] = static_cast<uint8_t>(b), out[2] = static_cast<uint8_t>(c),
  out[3] = static_cast<uint8_t>(d);
  return true;
}

// Places the adapter list in the caller's buffer: structures first in each adapter's block,
// then the socket addresses and the texts they point to, each piece 8-byte aligned.
class ListWriter {
 public:
  explicit ListWriter(uint8_t* base) : base_(base) {}
  size_t Used() const { return used_; }

  template <typename T>
  T* Take() {
    auto* at = Reserve(sizeof(T));
    // Placement new value-initializes the structure. Every field not set later is zero, including
    // the Next pointers that end the lists.
    return at ? new (at) T{} : nullptr;
  }
  char* Text(const std::string& text) {
    auto* at = static_cast<char*>(Reserve(text.size() + 1));
    if (at) std::memcpy(at, text.c_str(), text.size() + 1);
    return at;
  }
  wchar_t* Text(const std::wstring& text) {
    auto* at = static_cast<wchar_t*>(Reserve((text.size() + 1) * sizeof(wchar_t)));
    if (at) std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return at;
  }

 private:
  void* Reserve(size_t bytes) {
    // Rounds up to a multiple of 8. With 13 bytes used, an 8-byte piece starts at 16 and leaves 24
    // used.
    size_t at = (used_ + 7) & ~size_t{7};
    used_ = at + bytes;
    // With a null base, only the size is counted and every Take and Text returns null. That is the
    // measuring pass.
    return base_ ? base_ + at : nullptr;
  }
  uint8_t* base_;
  size_t used_ = 0;
};

SOCKADDR* WriteSockaddr(ListWriter& out, const uint8_t octets[4]) {
  auto* in = out.Take<SOCKADDR_IN>();
  if (!in) return nullptr;
  in->sin_family = AF_INET;
  in->sin_addr.S_un.S_un_b = {octets[0], octets[1], octets[2], octets[3]};
  return reinterpret_cast<SOCKADDR*>(in);
}

// Writes the list when `base` is given; returns the bytes it needs either way.
size_t LayOutAdapters(const std::vector<testing::AdapterSpec>& adapters, ULONG family, ULONG flags, uint8_t* base) {
  ListWriter out(base);
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  // IPv6-only requests still list the adapters, but without addresses, since the model holds only
  // IPv4.
  bool ipv4 = family == AF_INET || family == AF_UNSPEC;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const auto& spec = adapters[i];
    auto* entry = out.Take<IP_ADAPTER_ADDRESSES>();
    if (entry) {
      entry->Length = sizeof(IP_ADAPTER_ADDRESSES);
      entry->IfIndex = IndexOf(spec, i);
      entry->IfType = spec.ifType;
      entry->OperStatus = spec.up ? IfOperStatusUp : IfOperStatusDown;
      if (previous) previous->Next = entry;
    }
    // Set even when null in the measuring pass. Linking is skipped then, and the last entry's Next
    // stays null.
    previous = entry;
    char* name = out.Text(testing::AdapterNameOf(spec.id));
    // An empty name stays null and takes no space.
    wchar_t* friendly = spec.friendlyName.empty() ? nullptr : out.Text(spec.friendlyName);
    wchar_t* description = spec.description.empty() ? nullptr : out.Text(spec.description);
    if (entry) entry->AdapterName = name, entry->FriendlyName = friendly, entry->Description = description;

    uint8_t octets[4];
    // Address text that does not parse, such as an empty string, gives no unicast entry rather
    // than an error.
    if (ipv4 && !(flags & GAA_FLAG_SKIP_UNICAST) && ParseIpv4(spec.ipv4, octets)) {
      // Take and WriteSockaddr are called in both passes, so both reserve identical bytes. The
      // measured size must match the written layout exactly.
      auto* unicast = out.Take<IP_ADAPTER_UNICAST_ADDRESS>();
      SOCKADDR* address = WriteSockaddr(out, octets);
      if (unicast) {
        unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
        unicast->Address = {address, static_cast<int>(sizeof(SOCKADDR_IN))};
        unicast->OnLinkPrefixLength = spec.prefixLength;
        entry->FirstUnicastAddress = unicast;
      }
    }
    if (ipv4 && (flags & GAA_FLAG_INCLUDE_GATEWAYS)) {
      IP_ADAPTER_GATEWAY_ADDRESS* last = nullptr;
      for (const auto& gateway : spec.gateways) {
        if (!ParseIpv4(gateway, octets)) continue;
        auto* item = out.Take<IP_ADAPTER_GATEWAY_ADDRESS>();
        SOCKADDR* address = WriteSockaddr(out, octets);
        // This skip comes after the reservations so the measuring pass counts the same bytes as
        // the writing pass.
        if (!item) continue;
        item->Length = sizeof(IP_ADAPTER_GATEWAY_ADDRESS);
        item->Address = {address, static_cast<int>(sizeof(SOCKADDR_IN))};
        (last ? last->Next : entry->FirstGatewayAddress) = item;
        last = item;
      }
    }
  }
  // The total includes padding between pieces but not any padding after the last one.
  return out.Used();
}

}  // namespace

// ---- connection profiles ----

namespace detail {
// Shared by a profile and by the adapter, WLAN details and item objects made from it, so the
// failure flags and read count apply across all of them. The spec is a copy, so a later network
// change leaves existing profiles as they were.
struct NetworkProfileState {
  testing::ProfileSpec spec;
  std::mutex mutex;
  int connectivityReads = 0;
};
}  // namespace detail

hstring ConnectionProfile::ProfileName() const {
  if (state_->spec.failProfileName) throw Disconnected();
  return state_->spec.name;
}

NetworkConnectivityLevel ConnectionProfile::GetNetworkConnectivityLevel() const {
  std::lock_guard lock(state_->mutex);
  int allowed = state_->spec.connectivityReadsBeforeFailure;
  // A negative limit never fails. With a limit of 2, the first two reads succeed, and the third
  // and every later read throws.
  if (allowed >= 0 && state_->connectivityReads >= allowed) throw Disconnected();
  ++state_->connectivityReads;
  return state_->spec.connectivity;
}

NetworkAdapter ConnectionProfile::NetworkAdapter() const {
  if (state_->spec.failNetworkAdapter) throw Disconnected();
  // A profile without an adapter id gives an empty adapter object, so NetworkAdapterId is reached
  // only when the id is set.
  return state_->spec.adapterId ? detail::StandinAccess::Make<plat::NetworkAdapter>(state_) : plat::NetworkAdapter();
}

bool ConnectionProfile::IsWlanConnectionProfile() const {
  if (state_->spec.failWlanCheck) throw Disconnected();
  return state_->spec.wlan;
}

WlanConnectionProfileDetails ConnectionProfile::WlanConnectionProfileDetails() const {
  return state_->spec.wlan ? detail::StandinAccess::Make<plat::WlanConnectionProfileDetails>(state_)
                           : plat::WlanConnectionProfileDetails();
}

hstring WlanConnectionProfileDetails::GetConnectedSsid() const {
  if (state_->spec.failSsid) throw Disconnected();
  return state_->spec.ssid;
}

GUID NetworkAdapter::NetworkAdapterId() const { return *state_->spec.adapterId; }

NetworkItem NetworkAdapter::NetworkItem() const { return detail::StandinAccess::Make<plat::NetworkItem>(state_); }

GUID NetworkItem::NetworkId() const {
  if (state_->spec.failNetworkId) throw Disconnected();
  return state_->spec.networkId;
}

namespace {
ConnectionProfile MakeProfile(const testing::ProfileSpec& spec) {
  auto state = std::make_shared<detail::NetworkProfileState>();
  state->spec = spec;
  return detail::StandinAccess::Make<ConnectionProfile>(state);
}
}  // namespace

ConnectionProfile NetworkInformation::GetInternetConnectionProfile() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (m.failProfileQueries) throw Disconnected();
  for (const auto& spec : m.world.profiles)
    if (spec.internet) return MakeProfile(spec);
  return {};
}

std::vector<ConnectionProfile> NetworkInformation::GetConnectionProfiles() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (m.failProfileQueries) throw Disconnected();
  std::vector<ConnectionProfile> profiles;
  // Each call builds fresh state, so connectivity read counts start over for every query.
  for (const auto& spec : m.world.profiles) profiles.push_back(MakeProfile(spec));
  return profiles;
}

event_token NetworkInformation::NetworkStatusChanged(NetworkStatusChangedEventHandler handler) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (m.failSubscription) throw hresult_error(E_ACCESSDENIED);
  auto token = m.statusChanged.add(std::move(handler));
  // Token values are also kept in a set, which is what NetworkStatusHandlerCount reports.
  m.statusTokens.insert(token.value);
  return token;
}

void NetworkInformation::NetworkStatusChanged(event_token token) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.statusChanged.remove(token);
  m.statusTokens.erase(token.value);
}

// ---- IP helper ----

ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void*, IP_ADAPTER_ADDRESSES* addresses, ULONG* size) {
  // Checked before the lock, so rejected calls do not count as queries or grow the list.
  if (!size || (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC)) return kErrorInvalidParameter;
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  ++m.queryCount;
  // The list grows before it is measured. With one adapter per query, a probe reports the size for
  // N+1 adapters and the retry sees N+2, so it overflows again.
  for (int i = 0; i < m.growPerQuery; ++i) {
    int n = ++m.grownSoFar;
    testing::AdapterSpec grown;
    grown.id = MakeGuid(0x5EED0000u + static_cast<uint32_t>(n), 0x7A11, 0x4E00, {0x80, 0, 0, 0, 0, 0, 0, 1});
    grown.friendlyName = L"vEthernet (Switch " + std::to_wstring(n) + L")";
    grown.description = L"Hyper-V Virtual Ethernet Adapter #" + std::to_wstring(n);
    // n % 250 keeps the third octet in the range 0 to 249.
    grown.ipv4 = "172.20." + std::to_string(n % 250) + ".1";
    grown.prefixLength = 20;
    m.world.adapters.push_back(std::move(grown));
  }
  // An empty list gives ERROR_NO_DATA without reporting any size.
  if (m.world.adapters.empty()) return ERROR_NO_DATA;
  size_t needed = LayOutAdapters(m.world.adapters, family, flags, nullptr);
  // A null buffer counts as too small whatever *size says. *size then receives the bytes needed.
  if (!addresses || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  // The write uses the same inputs under the same lock as the measurement, so it fits within the
  // measured size.
  LayOutAdapters(m.world.adapters, family, flags, reinterpret_cast<uint8_t*>(addresses));
  return ERROR_SUCCESS;
}

NETIO_STATUS NotifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, void* callerContext,
                                     BOOLEAN initialNotification, HANDLE* notificationHandle) {
  if (!callback || !notificationHandle || (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC))
    return kErrorInvalidParameter;
  auto registration = std::make_shared<IpRegistration>();
  registration->family = family;
  registration->callback = callback;
  registration->context = callerContext;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    // The forced status is returned after the argument checks and before any handle is taken, so
    // nothing stays registered.
    if (m.registrationStatus != 0) return m.registrationStatus;
    uintptr_t handle = m.nextHandle += 4;
    m.registrations[handle] = registration;
    *notificationHandle = reinterpret_cast<HANDLE>(handle);
  }
  // The initial notification is only queued here, outside the model lock. It may arrive after this
  // function returns.
  if (initialNotification) Deliver(registration, {}, MibInitialNotification, true);
  return ERROR_SUCCESS;
}

NETIO_STATUS CancelMibChangeNotify2(HANDLE notificationHandle) {
  std::shared_ptr<IpRegistration> registration;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    auto it = m.registrations.find(reinterpret_cast<uintptr_t>(notificationHandle));
    // An unknown handle, or one already cancelled, gives the invalid-parameter status.
    if (it == m.registrations.end()) return kErrorInvalidParameter;
    registration = it->second;
    m.registrations.erase(it);
  }
  // Once the registration is out of the map, no new event is queued to it. Setting cancelled stops
  // deliveries already queued, and the wait returns only when no callback is still inside, so the
  // caller may then release its context.
  std::unique_lock lock(registration->mutex);
  registration->cancelled = true;
  registration->idle.wait(lock, [&] { return registration->running == 0; });
  return ERROR_SUCCESS;
}

// ---- test controls ----

namespace testing {

std::string AdapterNameOf(const GUID& id) {
  char text[64];
  // Gives the braced, upper-case GUID text that is used as each adapter's AdapterName.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

NetworkWorld DefaultNetwork() {
  AdapterSpec ethernet;
  ethernet.id = MakeGuid(0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA});
  ethernet.friendlyName = L"Ethernet";
  ethernet.description = L"Intel(R) Ethernet Connection I219-LM";
  ethernet.ipv4 = "192.168.1.40";
  ethernet.gateways = {"192.168.1.1"};

  AdapterSpec loopback;
  loopback.id = MakeGuid(0x2E6F4C1A, 0x0D1B, 0x11EF, {0x9A, 0x4C, 0x80, 0x6E, 0x6F, 0x6E, 0x69, 0x63});
  loopback.friendlyName = L"Loopback Pseudo-Interface 1";
  loopback.description = L"Software Loopback Interface 1";
  loopback.ifType = IF_TYPE_SOFTWARE_LOOPBACK;
  loopback.ipv4 = "127.0.0.1";
  loopback.prefixLength = 8;

  ProfileSpec wired;
  wired.name = L"Red del local";
  wired.adapterId = ethernet.id;
  wired.networkId = MakeGuid(0x3F2504E0, 0x4F89, 0x11D3, {0x9A, 0x0C, 0x03, 0x05, 0xE8, 0x2C, 0x33, 0x01});
  wired.internet = true;
  return {{ethernet, loopback}, {wired}};
}

NetworkWorld CurrentNetwork() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.world;
}

void SetNetwork(NetworkWorld world) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.world = std::move(world);
}

void ChangeNetwork(NetworkWorld world) {
  // Unlike SetNetwork, this reports the difference to subscribers. Adapters are matched by id, not
  // by index.
  std::vector<std::pair<NET_IFINDEX, MIB_NOTIFICATION_TYPE>> changes;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    const auto& before = m.world.adapters;
    const auto& after = world.adapters;
    auto find = [](const std::vector<AdapterSpec>& list, const GUID& id) {
      return std::find_if(list.begin(), list.end(), [&](const AdapterSpec& a) { return a.id == id; });
    };
    for (size_t i = 0; i < before.size(); ++i)
      if (find(after, before[i].id) == after.end()) changes.emplace_back(IndexOf(before[i], i), MibDeleteInstance);
    for (size_t i = 0; i < after.size(); ++i) {
      auto old = find(before, after[i].id);
      if (old == before.end())
        changes.emplace_back(IndexOf(after[i], i), MibAddInstance);
      else if (!SameAdapter(*old, after[i]))
        changes.emplace_back(IndexOf(after[i], i), MibParameterNotification);
    }
    // The world is replaced before the notifications go out, so callbacks that query see the new
    // network.
    m.world = std::move(world);
  }
  // The status change is raised even when no adapter differs. Both kinds of notification are
  // queued after the model lock is released.
  RaiseNetworkStatusChanged();
  for (auto& [index, type] : changes) NotifyInterface(index, type);
}

void FailProfileQueries(bool fail) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.failProfileQueries = fail;
}

void GrowAdapterListOnEachQuery(int adapters) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.growPerQuery = adapters;
}

int AdapterQueryCount() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.queryCount;
}

void FailNetworkStatusSubscription(bool fail) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.failSubscription = fail;
}

void FailIpInterfaceRegistration(NETIO_STATUS status) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.registrationStatus = status;
}

// Counts the tokens recorded at subscription, not the handlers held by the event itself.
size_t NetworkStatusHandlerCount() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.statusTokens.size();
}

size_t IpInterfaceRegistrationCount() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.registrations.size();
}

void RaiseNetworkStatusChanged() {
  // Queued on the thread pool with a null argument, so the handlers run on a pool thread and never
  // under the model mutex.
  ThreadPool::RunAsync([] { Model().statusChanged(nullptr); });
}

void RaiseIpInterfaceChange(NET_IFINDEX ifIndex, MIB_NOTIFICATION_TYPE type) { NotifyInterface(ifIndex, type); }

}  // namespace testing

}  // namespace plat
