#pragma once
// Test controls for the services installed on the simulated machine.
//
// A fresh process has "QuorvelHost" (running, delayed automatic start) and "MariaDBQuorvel"
// (running, automatic start without delay).
#include <string>

#include "platform/services.h"

namespace plat::testing {

struct ServiceSpec {
  DWORD currentState = SERVICE_RUNNING;  // any value, also one outside the known states
  bool delayedAutoStart = false;
  // The caller's account may not open the service for querying (ERROR_ACCESS_DENIED).
  bool accessDenied = false;
  // The status or the configuration query fails (ERROR_ACCESS_DENIED / ERROR_INVALID_HANDLE).
  bool failStatusQuery = false;
  bool failConfigQuery = false;
};

// Installs the service, or changes it when it is installed.
void SetService(const std::wstring& name, ServiceSpec spec);
void RemoveService(const std::wstring& name);
// Changes only the current state; false when the service is not installed.
bool SetServiceState(const std::wstring& name, DWORD currentState);
// While false, OpenSCManagerW fails (the service control manager cannot be reached).
void SetServiceManagerReachable(bool reachable);
// Manager and service handles opened and not yet closed.
size_t OpenServiceHandleCount();

}  // namespace plat::testing
