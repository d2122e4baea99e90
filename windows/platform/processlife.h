#pragma once
// The life of this process as Win32 sees it: when it was created, the time of day, the restart
// the system makes after the application was shut down, and ending the process.
#include "platform/win32.h"

namespace plat {

// Creation and exit times in 100-ns ticks since 1601-01-01 UTC; kernel and user time as spans.
// Only the current process (GetCurrentProcess()) is modelled.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
void GetSystemTimeAsFileTime(FILETIME* time);

constexpr DWORD RESTART_NO_CRASH = 1;
constexpr DWORD RESTART_NO_HANG = 2;
constexpr DWORD RESTART_NO_PATCH = 4;
constexpr DWORD RESTART_NO_REBOOT = 8;
// Asks the system to start the application again after it ends for the reasons the flags leave
// in; a null command line restarts it without arguments.
HRESULT RegisterApplicationRestart(const wchar_t* commandLine, DWORD flags);
HRESULT UnregisterApplicationRestart();

// Ends the process with the exit code; only the current process is modelled.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

}  // namespace plat
