#pragma once
// The Win32 calls the host makes: windows of the desktop, processes, kernel events, libraries,
// COM start-up and DPI awareness. Paths and texts are wide strings in Windows form.
// - The desktop is the user session's: EnumWindows lists the top-level windows of every process
//   of the session, and a window's state (visible, minimised, owner, extended style, last active
//   popup, process) reads the same from any of them. A window lives until it is destroyed or its
//   process ends, however it ends; a window handle is never another process's window.
// - ShowWindow(Async) on another process's window, and the foreground that SetForegroundWindow
//   gives it, are carried out by the thread that owns the window when it next runs: a process
//   that hangs shows the change once it runs again.
// - QueryFullProcessImageNameW names the program of another process of the user while it runs.
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/async.h"

namespace plat {

struct HWND__;
using HWND = HWND__*;
struct HANDLE__;
using HANDLE = HANDLE__*;
struct HMODULE__;
using HMODULE = HMODULE__*;
using HINSTANCE = HMODULE;
using DWORD = uint32_t;
using UINT = uint32_t;
using BOOL = int;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LONG_PTR = intptr_t;
using FARPROC = void (*)();
using DPI_AWARENESS_CONTEXT = intptr_t;
using LONG = int32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr UINT GW_OWNER = 4;
constexpr UINT GA_PARENT = 1;
constexpr UINT GA_ROOT = 2;
constexpr UINT GA_ROOTOWNER = 3;
constexpr int GWL_EXSTYLE = -20;
constexpr LONG_PTR WS_EX_TOOLWINDOW = 0x80;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;
constexpr UINT WM_CLOSE = 0x0010;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD ASFW_ANY = 0xFFFFFFFF;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DPI_AWARENESS_CONTEXT DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 = -4;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD INFINITE = 0xFFFFFFFF;

// Windows of the desktop.
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
BOOL EnumWindows(WNDENUMPROC callback, LPARAM param);
BOOL IsWindow(HWND window);
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
HWND GetWindow(HWND window, UINT command);
// GA_ROOT: the window itself for a top-level window; GA_ROOTOWNER: the end of its owner chain.
HWND GetAncestor(HWND window, UINT flags);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);
BOOL ShowWindowAsync(HWND window, int command);
BOOL ShowWindow(HWND window, int command);
// Brings the window to the front when the calling process is the foreground process (it owns
// the foreground window, or the user has just launched it) or was let take the foreground;
// otherwise the window only flashes in the taskbar and the result is FALSE.
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
// Lets `processId` (or any process, ASFW_ANY) take the foreground until the foreground next
// changes. Only a process that may take the foreground itself can let another; any other gets
// FALSE (ERROR_ACCESS_DENIED).
BOOL AllowSetForegroundWindow(DWORD processId);
struct RECT {
  LONG left, top, right, bottom;
};
struct POINT {
  LONG x, y;
};
// The client area inside the window's frame, from (0, 0), and a point of it in screen
// coordinates; both FALSE for a handle that is not a window. The frame of an overlapped window
// (borders and title bar) grows with its DPI; a full-screen window has none.
BOOL GetClientRect(HWND window, RECT* rect);
BOOL ClientToScreen(HWND window, POINT* point);
HWND GetActiveWindow();
HWND GetLastActivePopup(HWND window);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// Processes.
DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, wchar_t* buffer, DWORD* size);
DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size);
const wchar_t* GetCommandLineW();
// Cuts the last element off a path in place; S_FALSE when there was nothing to cut.
HRESULT PathCchRemoveFileSpec(wchar_t* path, size_t size);
DWORD GetLastError();
void SetLastError(DWORD error);

// The process's default heap. HeapCompact coalesces its free blocks and hands whole free pages
// back to the system, so that memory freed after a large allocation leaves the working set; the
// result is the size of the free space left in the heap, 0 for a handle that is no heap.
HANDLE GetProcessHeap();
size_t HeapCompact(HANDLE heap, DWORD flags);

// The time of day: 100-ns ticks since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
void GetSystemTimePreciseAsFileTime(FILETIME* time);

// Kernel events and handles.
HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL CloseHandle(HANDLE handle);

// Libraries.
HMODULE LoadLibraryW(const wchar_t* name);
HMODULE GetModuleHandleW(const wchar_t* name);
FARPROC GetProcAddress(HMODULE module, const char* name);

// COM and DPI.
HRESULT CoInitializeEx(void* reserved, DWORD model);
struct CO_MTA_USAGE_COOKIE__;
using CO_MTA_USAGE_COOKIE = CO_MTA_USAGE_COOKIE__*;
// Keeps a multithreaded apartment in the process until the cookie is given back.
HRESULT CoIncrementMTAUsage(CO_MTA_USAGE_COOKIE* cookie);
constexpr DWORD CWMO_DEFAULT = 0;
constexpr DWORD CWMO_DISPATCH_CALLS = 1;
constexpr HRESULT RPC_S_CALLPENDING = static_cast<HRESULT>(0x80010115);
// Waits (timeout in ms, or INFINITE) until one of the events or process handles is signalled;
// `index` is the lowest signalled one. RPC_S_CALLPENDING when the time ran out first.
HRESULT CoWaitForMultipleObjects(DWORD flags, DWORD timeout, DWORD count, const HANDLE* handles, DWORD* index);
BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT context);

// Continues on a thread-pool thread once the event is signalled (true) or the time is up (false).
class resume_on_signal {
 public:
  resume_on_signal(HANDLE event, TimeSpan timeout) : event_(event), timeout_(timeout) {}
  bool await_ready() const;
  void await_suspend(std::coroutine_handle<> h);
  bool await_resume() const noexcept { return signalled_; }

 private:
  HANDLE event_;
  TimeSpan timeout_;
  bool signalled_ = false;
};

}  // namespace plat

// The system's entry point, called by the process start-up with the narrow command line.
int WinMain(plat::HINSTANCE instance, plat::HINSTANCE previous, char* commandLine, int showCommand);
