#pragma once
// Test controls for the simulated desktop: other processes and their windows, displays, the
// launch of this process, and the system's libraries and classes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/activation.h"
#include "platform/appmodel.h"
#include "platform/windowing.h"

namespace plat::testing {

struct ProcessTraits {
  bool openable = true;       // OpenProcess succeeds
  bool imageReadable = true;  // QueryFullProcessImageNameW succeeds
};
DWORD AddProcess(std::wstring imagePath, ProcessTraits traits = {});
// The process ends: its windows go, handles open on it are signalled, and OpenProcess fails.
void EndProcess(DWORD processId);
// Blocks until `count` threads are waiting in CoWaitForMultipleObjects (at most 60 s), so a test
// can move the clock once a wait has started.
void WaitForBlockedWaits(int count = 1);
// Kernel handles (events, processes) made and not closed yet.
int OpenKernelHandles();
// The image path of this process as the system's code sees it.
std::wstring CurrentImagePath();

struct WindowTraits {
  bool visible = true;
  bool minimized = false;
  bool toolWindow = false;
  HWND owner = nullptr;
  std::wstring title = {};
};
// A top-level window of another process, placed on top of the z-order.
HWND AddWindow(DWORD processId, WindowTraits traits = {});
void RemoveWindow(HWND window);
void SetLastActivePopup(HWND window, HWND popup);

struct WindowState {
  bool exists = false;
  bool visible = false;
  bool minimized = false;
  std::wstring title;
  RectInt32 rect;
};
WindowState GetWindowState(HWND window);
// The user clicks the window: it comes to the front (a minimised one stays minimised) and its
// process becomes the foreground process.
void ActivateByUser(HWND window);
// The user has just started this process: it is the foreground process, which may take the
// foreground and let others take it, whatever window is in front.
void LaunchedByTheUser();
// The program in front lets `processId` take the foreground, as its AllowSetForegroundWindow
// would.
void LetTakeForeground(DWORD processId);
// Windows that flashed in the taskbar because their process could not take the foreground,
// oldest first.
std::vector<HWND> FlashedWindows();
// Top-level windows, topmost first.
std::vector<HWND> ZOrder();

// The user clicks the window's close button: a close message reaches the window's thread.
void ClickClose(HWND window);
// Windows destroys the window without asking (the session ends): it is destroyed on its thread.
void DestroyWindow(HWND window);

struct Display {
  RectInt32 outerBounds;
  RectInt32 workArea;
};
void SetDisplays(std::vector<Display> displays);

void SetCommandLine(std::wstring commandLine);
void SetActivation(std::shared_ptr<IActivatedEventArgs> args);
std::shared_ptr<IActivatedEventArgs> LaunchActivation(std::wstring arguments);
std::shared_ptr<IActivatedEventArgs> ToastActivation();
// Runs right after every EnumWindows, before its caller goes on.
void AfterEnumWindows(std::function<void()> hook);

// The per-process DPI awareness set so far (0 when none).
DPI_AWARENESS_CONTEXT DpiAwareness();

void RemoveSystemLibrary(const std::wstring& name);
void RemoveSystemLibraryExport(const std::wstring& name, const std::string& exportName);
void RegisterSystemClass(const std::wstring& classId, std::function<std::shared_ptr<IInspectable>()> make);

}  // namespace plat::testing
