#pragma once
// The stand-in's desktop: processes, top-level windows in z-order, the foreground window,
// displays, system libraries and the current process's launch.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/activation.h"
#include "platform/appmodel.h"
#include "platform/windowing.h"
#include "platform/standin/scheduler.h"

namespace plat::standin {

struct ProcessRecord {
  DWORD id = 0;
  std::wstring imagePath;  // Windows form
  bool openable = true;
  bool imageReadable = true;
};

struct WindowRecord {
  HWND hwnd = nullptr;
  DWORD processId = 0;
  bool visible = false;
  bool minimized = false;
  HWND owner = nullptr;
  LONG_PTR exStyle = 0;
  std::wstring title;
  RectInt32 rect;
  HWND lastActivePopup = nullptr;
  // Windows of this process: the thread that made the window (it owns it for life), its queue
  // when it had one, and what a close message does there.
  std::thread::id creator;
  std::weak_ptr<plat::detail::ThreadQueue> thread;
  std::function<void()> onClose;
};

struct DisplayRecord {
  RectInt32 outerBounds;
  RectInt32 workArea;
};

struct LibraryRecord {
  std::wstring name;
  std::map<std::string, FARPROC> exports;
  void* dl = nullptr;  // a real shared library opened with dlopen
};

// The desktop's mutex, taken again by the thread that holds it. Every change to a window is made
// under it, so as the holder lets it go for the last time, what changed in this process's windows
// is published to the user session (session_desktop.h).
class DesktopMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::recursive_mutex mutex_;
  int depth_ = 0;  // how many times the holder has taken it
};

class Desktop {
 public:
  static Desktop& Get();

  DesktopMutex mutex;
  std::vector<WindowRecord> windows;  // z-order, topmost first
  std::map<DWORD, ProcessRecord> processes;
  HWND foreground = nullptr;
  // The process the user works with: the one that owns the foreground window, or this process
  // when it has just been launched. Only it can take the foreground or let another one take it.
  DWORD foregroundProcess = 0;
  // Processes it let take the foreground (AllowSetForegroundWindow; ASFW_ANY for any), until the
  // foreground next changes.
  std::set<DWORD> foregroundGrants;
  // Windows that flashed in the taskbar instead of coming to the front, oldest first.
  std::vector<HWND> flashed;
  std::vector<DisplayRecord> displays;
  std::vector<std::unique_ptr<LibraryRecord>> systemLibraries;  // offered by the system itself
  std::vector<std::unique_ptr<LibraryRecord>> loadedLibraries;
  std::wstring commandLine;
  std::shared_ptr<IActivatedEventArgs> activation;
  std::function<void()> afterEnumWindows;
  std::map<std::wstring, std::function<std::shared_ptr<IInspectable>()>> systemClasses;
  static inline thread_local DWORD lastError = 0;  // per thread, as GetLastError is
  DPI_AWARENESS_CONTEXT dpiAwareness = 0;

  WindowRecord* Find(HWND hwnd);
  // Window handles are unique across the processes of a session: each process draws a random tag
  // for its handles (bits 24 to 51) and counts within it (bits 4 to 23).
  HWND NewHandle();
  uint64_t HandleTag() const { return handleTag_; }
  HWND AddWindow(WindowRecord record);
  void RemoveWindow(HWND hwnd);
  void BringToTop(HWND hwnd);
  // The window becomes the foreground window, on top, and its process the foreground process.
  void SetForeground(HWND hwnd);
  // Whether `processId` may take the foreground now; a grant left for this process by another
  // process of the session is taken.
  bool MayTakeForeground(DWORD processId);
  // SetForegroundWindow as `processId` calls it (this process or a simulated one): the window
  // comes to the front when that process is the foreground process or was let take it;
  // otherwise the window flashes and the result is FALSE.
  BOOL SetForegroundFor(DWORD processId, HWND hwnd);
  DWORD NewProcessId();

 private:
  Desktop();
  uint64_t handleTag_ = 0;
  uintptr_t nextHandle_ = 0;
  DWORD nextProcessId_ = 50000;
};

// AllowSetForegroundWindow under the desktop mutex: `callerId` lets `processId` take the
// foreground when it may itself; a real process of the session hears of it there.
BOOL GrantForeground(DWORD callerId, DWORD processId);

// The user session's folder when this process joined it (testing::ShareInstanceKeysWithSession),
// where real processes of the user hand each other what the desktop shares; empty otherwise.
std::string JoinedSessionFolder();

// Starts the application of the package the process runs from, with `arguments` as its
// command-line argument (none when empty); false when the process has no package identity, the
// package declares no application, or it cannot be started.
bool StartPackageApplication(const std::wstring& arguments);

// The process's loaded React instances are the system's callers of deployments. Once the last
// has unloaded (the process ends next), the stagings and registrations it asked for that wait in
// the system's hold end cancelled, and so does any that comes to wait there later, until an
// instance loads again (deployment.cpp).
void DeploymentCallerLoaded();
void DeploymentCallerUnloaded();

// Linux paths appear to the system's code in Windows form on drive Z: ("/a/b" is "Z:\a\b").
std::wstring ToWindowsPath(const std::string& linuxPath);
std::string ToLinuxPath(std::wstring_view windowsPath);
std::string ExecutablePath();

}  // namespace plat::standin

namespace plat::standin {
// A new hidden, unplaced window of this process, owned by the calling thread.
AppWindow CreateAppWindow();
// Raises RPC_E_WRONG_THREAD when `hwnd` is a window of this process that belongs to another
// thread than the calling one; nothing for other handles.
void CheckWindowThread(HWND hwnd);
// Dispatches the close message of a window of this process on its thread.
void DeliverClose(HWND hwnd);
void DeliverDestroy(HWND hwnd);
// The window is going: the open and save dialogs it owns end first, unanswered (pickers.cpp).
void EndDialogsOwnedBy(HWND owner);
// Raises Changed on the AppWindow of a window of this process, on the calling thread; nothing
// for a window without one.
void RaiseAppWindowChanged(HWND hwnd, const detail::AppWindowChanges& changes);
// Closes every AppWindow of this process the way the system's shutdown of the app does: the
// close reaches Closing on each window's thread; `then` runs on the thread pool once every
// close has been handled (at once when there is none).
void CloseAppWindowsThen(std::function<void()> then);
}  // namespace plat::standin
