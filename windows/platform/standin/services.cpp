// The simulated machine's services and the service control manager's handles onto them.
#include <algorithm>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>

#include "platform/services.h"
#include "platform/standin/desktop.h"
#include "platform/testing/services.h"

namespace plat {

namespace {

constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorInvalidName = 123;
constexpr DWORD kErrorInvalidLevel = 124;
constexpr DWORD kRpcServerUnavailable = 1722;

// Open service handles share this record through their shared_ptr, so SetService and
// SetServiceState, which change `spec` in place, are seen by handles already open.
struct ServiceRecord {
  testing::ServiceSpec spec;
};

// A manager handle has no service; a service handle keeps its service's record, which outlives
// the service's removal for as long as the handle is open.
struct OpenHandle {
  DWORD access = 0;
  std::shared_ptr<ServiceRecord> service;
};

// Orders names by comparing towlower of each character, so OpenServiceW(L"quorvelhost") finds
// "QuorvelHost", and SetService with a name differing only in case updates the same entry.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return std::towlower(x) < std::towlower(y); });
  }
};

struct ServiceModel {
  std::mutex mutex;
  bool reachable = true;
  std::map<std::wstring, std::shared_ptr<ServiceRecord>, NoCase> services;
  // Keyed by the value handed out as the SC_HANDLE; values step up by 8 from nextHandle and are
  // not handed out again, so a closed handle stays invalid.
  std::map<uintptr_t, OpenHandle> handles;
  uintptr_t nextHandle = 0x5C000;

  ServiceModel() {
    services[L"QuorvelHost"] = std::make_shared<ServiceRecord>(ServiceRecord{{SERVICE_RUNNING, true}});
    services[L"MariaDBQuorvel"] = std::make_shared<ServiceRecord>(ServiceRecord{{SERVICE_RUNNING, false}});
  }

  // The caller holds `mutex`; the pre-increment means the first handle is nextHandle + 8, not
  // nextHandle itself.
  SC_HANDLE Open(OpenHandle handle) {
    uintptr_t value = nextHandle += 8;
    handles[value] = std::move(handle);
    return reinterpret_cast<SC_HANDLE>(value);
  }
  OpenHandle* Find(SC_HANDLE handle) {
    auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == handles.end() ? nullptr : &it->second;
  }
};

ServiceModel& Model() {
  // Never destroyed, so handles closed by code running at process exit still find the model.
  static auto* model = new ServiceModel();
  return *model;
}

// Sets the simulated last error and passes `result` through, so each failure is a single return.
template <typename R>
R Fail(DWORD error, R result) {
  standin::Desktop::lastError = error;
  return result;
}

// The open service behind `handle` when it was opened with `access`; else null, with the error set.
std::shared_ptr<ServiceRecord> QueryableService(ServiceModel& m, SC_HANDLE handle, DWORD access) {
  auto* open = m.Find(handle);
  if (!open || !open->service) return Fail(kErrorInvalidHandle, nullptr);
  if ((open->access & access) != access) return Fail(kErrorAccessDenied, nullptr);
  return open->service;
}

}  // namespace

SC_HANDLE OpenSCManagerW(const wchar_t*, const wchar_t*, DWORD desiredAccess) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  // Only opening a manager checks reachability; handles already open keep working after
  // SetServiceManagerReachable(false).
  if (!m.reachable) return Fail<SC_HANDLE>(kRpcServerUnavailable, nullptr);
  return m.Open({desiredAccess, nullptr});
}

// Checks run in this order: a real manager handle, then SC_MANAGER_CONNECT, then a non-empty name,
// existence, and the spec's accessDenied. A service handle passed as `manager` fails as an invalid
// handle.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, DWORD desiredAccess) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto* open = m.Find(manager);
  if (!open || open->service) return Fail<SC_HANDLE>(kErrorInvalidHandle, nullptr);
  if (!(open->access & SC_MANAGER_CONNECT)) return Fail<SC_HANDLE>(kErrorAccessDenied, nullptr);
  if (!serviceName || !*serviceName) return Fail<SC_HANDLE>(kErrorInvalidName, nullptr);
  auto it = m.services.find(serviceName);
  if (it == m.services.end()) return Fail<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
  if (it->second->spec.accessDenied) return Fail<SC_HANDLE>(kErrorAccessDenied, nullptr);
  // desiredAccess is stored as asked; it is checked only later, by each query.
  return m.Open({desiredAccess, it->second});
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto record = QueryableService(m, service, SERVICE_QUERY_STATUS);
  if (!record) return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO) return Fail(kErrorInvalidLevel, FALSE);
  if (record->spec.failStatusQuery) return Fail(kErrorAccessDenied, FALSE);
  // bytesNeeded is filled in before the buffer check, so a caller can pass a null buffer to learn
  // the size, then call again.
  if (bytesNeeded) *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (!buffer || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(kErrorInsufficientBuffer, FALSE);
  SERVICE_STATUS_PROCESS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = record->spec.currentState;
  // A process id is reported only for SERVICE_RUNNING; any other state reports 0.
  status.dwProcessId = record->spec.currentState == SERVICE_RUNNING ? 4200 : 0;
  std::copy_n(reinterpret_cast<const BYTE*>(&status), sizeof status, buffer);
  return TRUE;
}

BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, BYTE* buffer, DWORD bufferSize, DWORD* bytesNeeded) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto record = QueryableService(m, service, SERVICE_QUERY_CONFIG);
  if (!record) return FALSE;
  if (infoLevel != SERVICE_CONFIG_DELAYED_AUTO_START_INFO) return Fail(kErrorInvalidLevel, FALSE);
  // This injected failure reports an invalid handle, unlike failStatusQuery, which reports access
  // denied.
  if (record->spec.failConfigQuery) return Fail(kErrorInvalidHandle, FALSE);
  if (bytesNeeded) *bytesNeeded = sizeof(SERVICE_DELAYED_AUTO_START_INFO);
  if (!buffer || bufferSize < sizeof(SERVICE_DELAYED_AUTO_START_INFO)) return Fail(kErrorInsufficientBuffer, FALSE);
  SERVICE_DELAYED_AUTO_START_INFO info{record->spec.delayedAutoStart ? TRUE : FALSE};
  std::copy_n(reinterpret_cast<const BYTE*>(&info), sizeof info, buffer);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  // erase returns 0 for an unknown value, so closing a handle twice fails the second time. Closing
  // a service handle drops its share of the record.
  if (!m.handles.erase(reinterpret_cast<uintptr_t>(handle))) return Fail(kErrorInvalidHandle, FALSE);
  return TRUE;
}

namespace testing {

void SetService(const std::wstring& name, ServiceSpec spec) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto& record = m.services[name];
  // A new name gets a fresh record; an existing one keeps its record, so open handles see the new
  // spec.
  if (!record) record = std::make_shared<ServiceRecord>();
  record->spec = spec;
}

void RemoveService(const std::wstring& name) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  // Open handles keep the removed record and still answer queries; only new OpenServiceW calls
  // fail with ERROR_SERVICE_DOES_NOT_EXIST.
  m.services.erase(name);
}

bool SetServiceState(const std::wstring& name, DWORD currentState) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto it = m.services.find(name);
  // Returns false for an unknown name instead of creating the service.
  if (it == m.services.end()) return false;
  it->second->spec.currentState = currentState;
  return true;
}

void SetServiceManagerReachable(bool reachable) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.reachable = reachable;
}

size_t OpenServiceHandleCount() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  // Counts manager and service handles alike, so a test can check that every handle it opened was
  // closed.
  return m.handles.size();
}

}  // namespace testing

}  // namespace plat
