// The stand-in's desktop, processes, kernel events, libraries and COM start-up.
// - Windows are the model's (this process's own, and simulated processes'); a process that joined
//   the user session also sees the windows of the session's other real processes, which they
//   publish in the session folder (session_desktop.cpp), and asks their process to restore or
//   bring one forward.
// - Window handles carry a random tag of their process (bits 24 to 51), so a handle never names
//   another process's window, nor, practically, one of a process that came back with an old id.
// - The image name of a real process outside the model is its executable's path, read while the
//   process runs.
// - The foreground right between real processes of one session goes through the session folder
//   as the link "foreground.grant" (see TakeSessionGrant below): it is made under a name of its
//   own and renamed into place, so a grant left by a copy that ended without it being taken is
//   replaced rather than holding every later copy back.
#include "platform/standin/desktop.h"
#include "platform/standin/storagefiles.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <optional>
#include <random>

#include "platform/activation.h"
#include "platform/standin/kernel.h"
#include "platform/standin/session_desktop.h"
#include "platform/standin/thread_owner.h"
#include "platform/testing/desktop.h"
#include "platform/text.h"

namespace plat {

namespace {
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

// Kernel objects behind HANDLEs. A handle owns one reference; waiters hold their own.
struct KernelObject {
  virtual ~KernelObject() = default;
};

struct EventObject : KernelObject {
  struct Waiter {
    std::atomic<bool> done{false};
    std::function<void(bool)> wake;  // true: signalled
  };
  std::mutex mutex;
  bool manualReset = false;
  bool signalled = false;
  std::vector<std::shared_ptr<Waiter>> waiters;

  // Consumes the signal of an auto-reset event.
  bool TryTake() {
    std::lock_guard lock(mutex);
    if (!signalled) return false;
    if (!manualReset) signalled = false;
    return true;
  }
  void Set() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex);
      signalled = true;
      for (auto it = waiters.begin(); it != waiters.end();) {
        auto& waiter = *it;
        bool expected = false;
        if (waiter->done.compare_exchange_strong(expected, true)) {
          woken.push_back(waiter);
          it = waiters.erase(it);
          if (!manualReset) {
            signalled = false;
            break;
          }
        } else {
          it = waiters.erase(it);
        }
      }
    }
    for (auto& waiter : woken) waiter->wake(true);
    standin::NotifyWaits();
  }
};

struct ProcessObject : KernelObject {
  DWORD processId = 0;
  std::shared_ptr<standin::ProcessExit> exit;  // empty for the current process's pseudo handle
  std::shared_ptr<void> watch;                 // keeps a process outside the model watched
  bool outsideModel() const { return watch != nullptr; }
};

struct HandleBox {
  std::shared_ptr<KernelObject> object;
};

HANDLE CurrentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

std::shared_ptr<KernelObject> ObjectOf(HANDLE handle) {
  if (!handle) return nullptr;
  if (handle == CurrentProcessPseudoHandle()) {
    auto process = std::make_shared<ProcessObject>();
    process->processId = GetCurrentProcessId();
    return process;
  }
  return reinterpret_cast<HandleBox*>(handle)->object;
}

// Handles made and not closed yet, for tests that check every path closes what it opened.
std::atomic<int> openKernelHandles{0};

HANDLE NewHandle(std::shared_ptr<KernelObject> object) {
  ++openKernelHandles;
  return reinterpret_cast<HANDLE>(new HandleBox{std::move(object)});
}

}  // namespace

IInspectable::~IInspectable() = default;
IActivationFactory::~IActivationFactory() = default;

namespace standin {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  auto n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::wstring ToWindowsPath(const std::string& linuxPath) {
  std::wstring path = L"Z:" + to_hstring(linuxPath);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

std::string ToLinuxPath(std::wstring_view windowsPath) {
  std::wstring path(windowsPath);
  if (path.size() >= 2 && (path[0] == L'Z' || path[0] == L'z') && path[1] == L':') path.erase(0, 2);
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return to_string(path);
}

namespace {

std::wstring ReadCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::wstring line;
  size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::wstring arg = to_hstring(std::string_view(all).substr(start, end - start));
    if (!line.empty()) line += L' ';
    if (arg.find(L' ') != std::wstring::npos) line += L'"' + arg + L'"';
    else line += arg;
    start = end + 1;
  }
  return line;
}

HRESULT InteropGetWindowIdFromWindow(HWND hwnd, WindowId* id) {
  id->Value = reinterpret_cast<uintptr_t>(hwnd);
  return S_OK;
}
HRESULT InteropGetWindowFromWindowId(WindowId id, HWND* hwnd) {
  *hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(id.Value));
  return S_OK;
}
HRESULT InteropUnused() { return E_NOTIMPL; }

}  // namespace

void DesktopMutex::lock() {
  mutex_.lock();
  ++depth_;
}

bool DesktopMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  ++depth_;
  return true;
}

void DesktopMutex::unlock() {
  if (depth_ == 1) {
    try {
      PublishWindowChanges(Desktop::Get());
    } catch (...) {
    }
  }
  --depth_;
  mutex_.unlock();
}

Desktop& Desktop::Get() {
  static Desktop* desktop = new Desktop();
  return *desktop;
}

Desktop::Desktop() {
  std::random_device seed;
  handleTag_ = (uint64_t{seed()} & 0xFFFFFFF) | 1;
  ProcessRecord self;
  self.id = static_cast<DWORD>(getpid());
  self.imagePath = ToWindowsPath(ExecutablePath());
  processes[self.id] = self;
  foregroundProcess = self.id;  // the user has just launched it
  displays.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}});
  commandLine = ReadCommandLine();

  auto interop = std::make_unique<LibraryRecord>();
  interop->name = L"Microsoft.Internal.FrameworkUdk.dll";
  interop->exports["Windowing_GetWindowIdFromWindow"] = reinterpret_cast<FARPROC>(&InteropGetWindowIdFromWindow);
  interop->exports["Windowing_GetWindowFromWindowId"] = reinterpret_cast<FARPROC>(&InteropGetWindowFromWindowId);
  for (const char* name : {"Windowing_GetDisplayIdFromMonitor", "Windowing_GetMonitorFromDisplayId",
                           "Windowing_GetIconIdFromIcon", "Windowing_GetIconFromIconId"})
    interop->exports[name] = reinterpret_cast<FARPROC>(&InteropUnused);
  systemLibraries.push_back(std::move(interop));
}

WindowRecord* Desktop::Find(HWND hwnd) {
  for (auto& w : windows)
    if (w.hwnd == hwnd) return &w;
  return nullptr;
}

HWND Desktop::NewHandle() {
  for (;;) {
    nextHandle_ = (nextHandle_ + 1) & 0xFFFFF;
    if (nextHandle_ == 0) continue;
    auto hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(handleTag_ << 24 | nextHandle_ << 4));
    if (!Find(hwnd)) return hwnd;
  }
}

HWND Desktop::AddWindow(WindowRecord record) {
  record.hwnd = NewHandle();
  if (record.processId == GetCurrentProcessId()) record.creator = std::this_thread::get_id();
  windows.insert(windows.begin(), std::move(record));
  return windows.front().hwnd;
}

void Desktop::RemoveWindow(HWND hwnd) {
  std::erase_if(windows, [&](const WindowRecord& w) { return w.hwnd == hwnd; });
  if (foreground == hwnd) foreground = windows.empty() ? nullptr : windows.front().hwnd;
  if (auto* next = Find(foreground)) foregroundProcess = next->processId;
}

void Desktop::SetForeground(HWND hwnd) {
  auto* w = Find(hwnd);
  if (!w) return;
  if (foreground != hwnd) foregroundGrants.clear();
  foreground = hwnd;
  foregroundProcess = w->processId;
  BringToTop(hwnd);
}

namespace {

// A grant from a real process of the session, which AllowSetForegroundWindow there left in the
// session folder as the link "foreground.grant" whose target is the id of the process it let take
// the foreground; taken (removed) when it names this one. The system's grant needs no disk, and
// neither does this one: a short link target is kept in the link's inode, not in data blocks, so
// the grant is left on a full disk as well.
std::string SessionGrantPath() {
  std::string folder = JoinedSessionFolder();
  return folder.empty() ? std::string() : folder + "/foreground.grant";
}

bool TakeSessionGrant() {
  std::string path = SessionGrantPath();
  if (path.empty()) return false;
  char target[32];
  ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return false;
  if (std::string(target, static_cast<size_t>(length)) != std::to_string(getpid())) return false;
  return ::unlink(path.c_str()) == 0;
}

void LeaveSessionGrant(DWORD processId) {
  std::string path = SessionGrantPath();
  if (path.empty()) return;
  // Made under a name of this process's own, then put in place whole: a taker meets the earlier
  // grant or this one.
  std::string made = path + "." + std::to_string(getpid());
  ::unlink(made.c_str());  // left by an earlier process with this id that died in between
  if (::symlink(std::to_string(processId).c_str(), made.c_str()) != 0) return;
  if (std::rename(made.c_str(), path.c_str()) != 0) ::unlink(made.c_str());
}

}  // namespace

bool Desktop::MayTakeForeground(DWORD processId) {
  return processId == foregroundProcess || foregroundGrants.count(processId) || foregroundGrants.count(ASFW_ANY) ||
         (processId == static_cast<DWORD>(getpid()) && TakeSessionGrant());
}

BOOL Desktop::SetForegroundFor(DWORD processId, HWND hwnd) {
  if (!Find(hwnd)) {
    lastError = 1400;  // ERROR_INVALID_WINDOW_HANDLE
    return FALSE;
  }
  if (!MayTakeForeground(processId)) {
    flashed.push_back(hwnd);
    return FALSE;
  }
  SetForeground(hwnd);
  return TRUE;
}

// Called by kernel.cpp's AllowSetForegroundWindow once the process is known to exist.
BOOL GrantForeground(DWORD callerId, DWORD processId) {
  auto& d = Desktop::Get();
  if (callerId != d.foregroundProcess && !d.foregroundGrants.count(callerId)) {
    d.lastError = 5;  // ERROR_ACCESS_DENIED
    return FALSE;
  }
  d.foregroundGrants.insert(processId);
  if (processId != ASFW_ANY && !d.processes.count(processId)) LeaveSessionGrant(processId);
  return TRUE;
}

void Desktop::BringToTop(HWND hwnd) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.hwnd == hwnd; });
  if (it != windows.end()) std::rotate(windows.begin(), it, it + 1);
}

DWORD Desktop::NewProcessId() { return nextProcessId_ += 4; }

}  // namespace standin

using standin::Desktop;

// ---- windows ----
//
// A handle names a window of this process's model (its own, or one of a simulated process), or
// a window another real process of the session published (session_desktop.h): the calls that
// read a window's state, ShowWindow(Async), GetLastActivePopup and SetForegroundWindow reach
// those too. The other calls know only the model's windows.

namespace {

// `local` on a window of the model, under the desktop mutex; else `other` on the session's
// window of that handle; else the fallback, with ERROR_INVALID_WINDOW_HANDLE.
template <typename R, typename Local, typename Other>
R OnWindow(HWND hwnd, R fallback, Local local, Other other) {
  {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    if (auto* w = d.Find(hwnd)) return local(d, *w);
  }
  if (auto w = standin::FindSessionWindow(hwnd)) return other(*w);
  Desktop::lastError = ERROR_INVALID_WINDOW_HANDLE;
  return fallback;
}

}  // namespace

BOOL EnumWindows(WNDENUMPROC callback, LPARAM param) {
  std::vector<HWND> snapshot;
  std::function<void()> after;
  {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    for (auto& w : d.windows) snapshot.push_back(w.hwnd);
    after = d.afterEnumWindows;
  }
  // The z-order of other processes' windows is not modelled: they come after this process's.
  for (auto& w : standin::SessionWindows()) snapshot.push_back(w.hwnd);
  for (HWND hwnd : snapshot) {
    if (!IsWindow(hwnd)) continue;
    if (!callback(hwnd, param)) break;
  }
  if (after) after();
  return TRUE;
}

#define WITH_WINDOW(hwnd, fallback)      \
  auto& d = Desktop::Get();              \
  std::lock_guard lock(d.mutex);         \
  auto* w = d.Find(hwnd);                \
  if (!w) {                              \
    d.lastError = ERROR_INVALID_WINDOW_HANDLE; \
    return fallback;                     \
  }

using standin::SessionWindow;

BOOL IsWindow(HWND hwnd) {
  return OnWindow(
      hwnd, FALSE, [](Desktop&, standin::WindowRecord&) { return TRUE; }, [](const SessionWindow&) { return TRUE; });
}
BOOL IsWindowVisible(HWND hwnd) {
  return OnWindow(
      hwnd, FALSE, [](Desktop&, standin::WindowRecord& w) { return w.visible ? TRUE : FALSE; },
      [](const SessionWindow& w) { return w.visible ? TRUE : FALSE; });
}
BOOL IsIconic(HWND hwnd) {
  return OnWindow(
      hwnd, FALSE, [](Desktop&, standin::WindowRecord& w) { return w.minimized ? TRUE : FALSE; },
      [](const SessionWindow& w) { return w.minimized ? TRUE : FALSE; });
}
HWND GetWindow(HWND hwnd, UINT command) {
  return OnWindow(
      hwnd, HWND{nullptr},
      [command](Desktop&, standin::WindowRecord& w) { return command == GW_OWNER ? w.owner : nullptr; },
      [command](const SessionWindow& w) { return command == GW_OWNER ? w.owner : nullptr; });
}
// Every window of the model is top-level, so its root is itself and its root owner the last
// window along its owner chain that still exists.
HWND GetAncestor(HWND hwnd, UINT flags) {
  WITH_WINDOW(hwnd, nullptr)
  if (flags == GA_ROOT) return hwnd;
  if (flags != GA_ROOTOWNER) return nullptr;
  HWND root = hwnd;
  for (size_t hops = 0; hops < d.windows.size(); ++hops) {
    auto* owner = d.Find(w->owner);
    if (!owner) break;
    root = owner->hwnd;
    w = owner;
  }
  return root;
}
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  return OnWindow(
      hwnd, LONG_PTR{0}, [index](Desktop&, standin::WindowRecord& w) { return index == GWL_EXSTYLE ? w.exStyle : 0; },
      [index](const SessionWindow& w) { return index == GWL_EXSTYLE ? w.exStyle : 0; });
}
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  DWORD owner = 0;
  DWORD thread = OnWindow(
      hwnd, DWORD{0},
      [&](Desktop&, standin::WindowRecord& w) {
        owner = w.processId;
        return DWORD{1};
      },
      [&](const SessionWindow& w) {
        owner = w.processId;
        return DWORD{1};
      });
  if (processId) *processId = owner;
  return thread;
}
BOOL ShowWindowAsync(HWND hwnd, int command) {
  return OnWindow(
      hwnd, FALSE,
      [command](Desktop&, standin::WindowRecord& w) {
        bool wasVisible = w.visible;
        switch (command) {
          case SW_HIDE: w.visible = false; break;
          case SW_RESTORE:
          case SW_SHOWNORMAL: w.minimized = false; w.visible = true; break;
          case SW_MINIMIZE:
          case SW_SHOWMINIMIZED: w.minimized = true; w.visible = true; break;
          case SW_SHOW: w.visible = true; break;
          default: break;
        }
        return wasVisible ? TRUE : FALSE;
      },
      // Another process's window changes once that process takes the command.
      [command](const SessionWindow& w) {
        standin::AskToShowWindow(w, command);
        return w.visible ? TRUE : FALSE;
      });
}
BOOL ShowWindow(HWND hwnd, int command) { return ShowWindowAsync(hwnd, command); }
BOOL SetForegroundWindow(HWND hwnd) {
  {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    if (d.Find(hwnd)) return d.SetForegroundFor(GetCurrentProcessId(), hwnd);
  }
  auto other = standin::FindSessionWindow(hwnd);
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  if (!other) {
    d.lastError = ERROR_INVALID_WINDOW_HANDLE;
    return FALSE;
  }
  if (!d.MayTakeForeground(GetCurrentProcessId())) {
    d.flashed.push_back(hwnd);
    return FALSE;
  }
  // The foreground moves to the other process, which brings its window to the top.
  d.foreground = hwnd;
  d.foregroundProcess = other->processId;
  d.foregroundGrants.clear();
  standin::AskToBringForward(*other);
  return TRUE;
}
HWND GetForegroundWindow() {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  return d.foreground;
}
HWND GetActiveWindow() {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  auto* w = d.Find(d.foreground);
  if (!w || w->processId != GetCurrentProcessId()) return nullptr;
  auto owner = w->thread.lock();
  return owner && owner == plat::detail::ThreadQueue::Current() ? w->hwnd : nullptr;
}
HWND GetLastActivePopup(HWND hwnd) {
  return OnWindow(
      hwnd, HWND{nullptr},
      [hwnd](Desktop& d, standin::WindowRecord& w) {
        return w.lastActivePopup && d.Find(w.lastActivePopup) ? w.lastActivePopup : hwnd;
      },
      [](const SessionWindow& w) {
        return w.lastActivePopup && standin::FindSessionWindow(w.lastActivePopup) ? w.lastActivePopup : w.hwnd;
      });
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM, LPARAM) {
  std::shared_ptr<plat::detail::ThreadQueue> thread;
  {
    WITH_WINDOW(hwnd, FALSE)
    if (message != WM_CLOSE) return TRUE;
    thread = w->thread.lock();
    if (!thread) {
      // A window of another process closes when it receives the message.
      d.RemoveWindow(hwnd);
      return TRUE;
    }
  }
  return thread->Enqueue(DispatcherQueuePriority::Normal, [hwnd] { standin::DeliverClose(hwnd); }) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) {
  if (auto& queue = plat::detail::ThreadQueue::Current()) queue->PostQuit(exitCode);
}

#undef WITH_WINDOW

// ---- processes ----

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
HANDLE GetCurrentProcess() { return CurrentProcessPseudoHandle(); }

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  auto it = d.processes.find(processId);
  if (it == d.processes.end()) {
    // Another program of the session, outside the model: a handle that can only be waited on.
    if (auto real = standin::WatchRealProcess(processId)) {
      auto process = std::make_shared<ProcessObject>();
      process->processId = processId;
      process->exit = real->exit;
      process->watch = real->watch;
      return NewHandle(process);
    }
    d.lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if (!it->second.openable) {
    d.lastError = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  auto process = std::make_shared<ProcessObject>();
  process->processId = processId;
  if (processId != GetCurrentProcessId()) process->exit = standin::ModelProcessExit(processId);
  return NewHandle(process);
}

namespace {

// The executable of a process outside the model, as the system names it; its folder may be read
// only by its own user (and root). Nothing once the process has ended, so a process id that came
// back for another program is not read.
std::optional<std::wstring> ImageOutsideModel(const ProcessObject& process) {
  if (process.exit && process.exit->ended) {
    Desktop::lastError = ERROR_INVALID_HANDLE;
    return std::nullopt;
  }
  char target[PATH_MAX];
  auto n = readlink(("/proc/" + std::to_string(process.processId) + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0 || (process.exit && process.exit->ended)) {
    Desktop::lastError = n < 0 && errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    return std::nullopt;
  }
  return standin::ToWindowsPath(std::string(target, static_cast<size_t>(n)));
}

}  // namespace

BOOL QueryFullProcessImageNameW(HANDLE handle, DWORD, wchar_t* buffer, DWORD* size) {
  auto process = std::dynamic_pointer_cast<ProcessObject>(ObjectOf(handle));
  std::wstring imagePath;
  if (process && process->outsideModel()) {
    auto image = ImageOutsideModel(*process);
    if (!image) return FALSE;
    imagePath = std::move(*image);
  } else {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    if (!process || !d.processes.count(process->processId)) {
      d.lastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    auto& record = d.processes[process->processId];
    if (!record.imageReadable) {
      d.lastError = ERROR_ACCESS_DENIED;
      return FALSE;
    }
    imagePath = record.imagePath;
  }
  if (!size || imagePath.size() + 1 > *size) {
    Desktop::lastError = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  std::copy(imagePath.begin(), imagePath.end(), buffer);
  buffer[imagePath.size()] = L'\0';
  *size = static_cast<DWORD>(imagePath.size());
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE, wchar_t* buffer, DWORD size) {
  if (size == 0) return 0;
  auto path = testing::CurrentImagePath();
  DWORD n = static_cast<DWORD>(std::min<size_t>(path.size(), size - 1));
  std::copy_n(path.begin(), n, buffer);
  buffer[n] = L'\0';
  if (path.size() >= size) {
    Desktop::Get().lastError = ERROR_INSUFFICIENT_BUFFER;
    return size;
  }
  return n;
}

const wchar_t* GetCommandLineW() {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  return d.commandLine.c_str();
}

HRESULT PathCchRemoveFileSpec(wchar_t* path, size_t size) {
  if (!path || size == 0) return E_INVALIDARG;
  std::wstring_view text(path, std::wcslen(path));
  auto slash = text.find_last_of(L'\\');
  if (slash == std::wstring_view::npos) {
    if (text.size() == 2 && text[1] == L':') return S_FALSE;
    if (text.empty()) return S_FALSE;
    path[0] = L'\0';
    return S_OK;
  }
  bool root = slash == 2 && text[1] == L':';
  if (root && text.size() == 3) return S_FALSE;
  path[root ? slash + 1 : slash] = L'\0';
  return S_OK;
}

DWORD GetLastError() {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  return d.lastError;
}

void SetLastError(DWORD error) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.lastError = error;
}

// ---- kernel events ----

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, const wchar_t*) {
  auto event = std::make_shared<EventObject>();
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  return NewHandle(event);
}
BOOL SetEvent(HANDLE handle) {
  auto event = std::dynamic_pointer_cast<EventObject>(ObjectOf(handle));
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}
BOOL ResetEvent(HANDLE handle) {
  auto event = std::dynamic_pointer_cast<EventObject>(ObjectOf(handle));
  if (!event) return FALSE;
  std::lock_guard lock(event->mutex);
  event->signalled = false;
  return TRUE;
}
BOOL CloseHandle(HANDLE handle) {
  if (!handle || handle == CurrentProcessPseudoHandle()) return handle ? TRUE : FALSE;
  if (standin::CloseFileHandle(handle)) return TRUE;
  delete reinterpret_cast<HandleBox*>(handle);
  --openKernelHandles;
  return TRUE;
}

int testing::OpenKernelHandles() { return openKernelHandles.load(); }

std::function<bool()> standin::SignalOf(HANDLE handle) {
  auto object = ObjectOf(handle);
  if (auto event = std::dynamic_pointer_cast<EventObject>(object)) return [event] { return event->TryTake(); };
  if (auto process = std::dynamic_pointer_cast<ProcessObject>(object))
    return [exit = process->exit] { return exit && exit->ended.load(); };
  return nullptr;
}

bool resume_on_signal::await_ready() const {
  auto event = std::dynamic_pointer_cast<EventObject>(ObjectOf(event_));
  return event && event->TryTake() ? (const_cast<resume_on_signal*>(this)->signalled_ = true) : false;
}

void resume_on_signal::await_suspend(std::coroutine_handle<> h) {
  auto event = std::dynamic_pointer_cast<EventObject>(ObjectOf(event_));
  auto& scheduler = standin::Scheduler::Get();
  // Once the waiter is published, a signal on another thread can resume the coroutine and end
  // it, freeing this awaiter with its frame: nothing of it is read after that point.
  const TimeSpan timeout = timeout_;
  if (!event) {
    scheduler.Post([h] { h.resume(); });
    return;
  }
  auto waiter = std::make_shared<EventObject::Waiter>();
  waiter->wake = [this, h](bool signalled) {
    signalled_ = signalled;
    standin::Scheduler::Get().Post([h] { h.resume(); });
  };
  bool already = false;
  {
    std::lock_guard lock(event->mutex);
    if (event->signalled) {
      if (!event->manualReset) event->signalled = false;
      already = true;
    } else {
      event->waiters.push_back(waiter);
    }
  }
  if (already) {
    waiter->done = true;
    waiter->wake(true);
    return;
  }
  if (timeout >= TimeSpan::max() / 2) return;  // no time limit
  scheduler.PostAt(scheduler.Now() + timeout, [waiter] {
    bool expected = false;
    if (waiter->done.compare_exchange_strong(expected, true)) waiter->wake(false);
  });
}

// ---- libraries ----

HMODULE LoadLibraryW(const wchar_t* name) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  for (auto& lib : d.loadedLibraries)
    if (EqualNoCase(lib->name, name)) return reinterpret_cast<HMODULE>(lib.get());
  for (auto& lib : d.systemLibraries) {
    if (EqualNoCase(lib->name, name)) {
      d.loadedLibraries.push_back(std::make_unique<standin::LibraryRecord>(*lib));
      return reinterpret_cast<HMODULE>(d.loadedLibraries.back().get());
    }
  }
  // Default search: the executable's folder first, then the loader's own path.
  std::string file = to_string(name);
  std::string exe = standin::ExecutablePath();
  std::string beside = exe.substr(0, exe.find_last_of('/') + 1) + file;
  void* dl = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    d.lastError = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  auto lib = std::make_unique<standin::LibraryRecord>();
  lib->name = name;
  lib->dl = dl;
  d.loadedLibraries.push_back(std::move(lib));
  return reinterpret_cast<HMODULE>(d.loadedLibraries.back().get());
}

HMODULE GetModuleHandleW(const wchar_t* name) {
  static char executableModule;
  if (!name) return reinterpret_cast<HMODULE>(&executableModule);
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  for (auto& lib : d.loadedLibraries)
    if (EqualNoCase(lib->name, name)) return reinterpret_cast<HMODULE>(lib.get());
  d.lastError = ERROR_MOD_NOT_FOUND;
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  auto* lib = reinterpret_cast<standin::LibraryRecord*>(module);
  if (!lib) {
    d.lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (lib->dl) {
    if (void* symbol = dlsym(lib->dl, name)) return reinterpret_cast<FARPROC>(symbol);
  } else if (auto it = lib->exports.find(name); it != lib->exports.end()) {
    return it->second;
  }
  d.lastError = ERROR_PROC_NOT_FOUND;
  return nullptr;
}

// ---- COM and DPI ----

namespace {
thread_local int CurrentApartment = -1;  // the model CoInitializeEx entered on this thread; -1 for none
}  // namespace

bool standin::InSingleThreadedApartment() { return CurrentApartment == static_cast<int>(COINIT_APARTMENTTHREADED); }

void standin::ThrowWrongThread() {
  throw hresult_error(kWrongThread, L"The application called an interface that was marshalled for a different thread.");
}

void standin::CheckThread(std::thread::id owner) {
  if (owner != std::this_thread::get_id()) ThrowWrongThread();
}

void standin::CheckThread(const DispatcherQueue& owner) {
  if (!owner.HasThreadAccess()) ThrowWrongThread();
}

HRESULT CoInitializeEx(void*, DWORD model) {
  int& apartment = CurrentApartment;
  if (apartment == -1) {
    apartment = static_cast<int>(model);
    return S_OK;
  }
  return apartment == static_cast<int>(model) ? S_FALSE : RPC_E_CHANGED_MODE;
}

BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT context) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  if (d.dpiAwareness != 0) {
    d.lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  d.dpiAwareness = context;
  return TRUE;
}

// ---- activation ----

HRESULT RoGetActivationFactory(std::wstring_view classId, IActivationFactory** factory) {
  struct SystemFactory : IActivationFactory {
    std::function<std::shared_ptr<IInspectable>()> make;
    std::shared_ptr<IInspectable> ActivateInstance() override { return make(); }
  };
  static std::map<std::wstring, std::unique_ptr<SystemFactory>, std::less<>> factories;
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  auto it = d.systemClasses.find(std::wstring(classId));
  if (it == d.systemClasses.end()) return REGDB_E_CLASSNOTREG;
  auto& slot = factories[std::wstring(classId)];
  if (!slot) slot = std::make_unique<SystemFactory>();
  slot->make = it->second;
  *factory = slot.get();
  return S_OK;
}

std::shared_ptr<IActivatedEventArgs> AppInstance::GetActivatedEventArgs() {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  return d.activation;
}

}  // namespace plat
