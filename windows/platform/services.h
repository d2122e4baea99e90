#pragma once
// The service control manager, as far as reading a service's status and configuration goes.
// Service names compare without regard to case, as Windows compares them.
#include <cstdint>

#include "platform/win32.h"

namespace plat {

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using BYTE = uint8_t;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;

enum SC_STATUS_TYPE : int32_t { SC_STATUS_PROCESS_INFO = 0 };

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONFIG_DELAYED_AUTO_START_INFO = 3;

// What GetLastError gives when OpenServiceW finds no service of that name.
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;

// 36 bytes, as QueryServiceStatusEx writes it for SC_STATUS_PROCESS_INFO.
struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};

struct SERVICE_DELAYED_AUTO_START_INFO {
  BOOL fDelayedAutostart;
};

// Null on failure, with the reason in GetLastError.
SC_HANDLE OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, DWORD desiredAccess);
// FALSE on failure, with the reason in GetLastError; a buffer too small gives the size needed.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded);
BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, BYTE* buffer, DWORD bufferSize, DWORD* bytesNeeded);
BOOL CloseServiceHandle(SC_HANDLE handle);

}  // namespace plat
