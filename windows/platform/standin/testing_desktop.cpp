#include <algorithm>

#include "platform/standin/desktop.h"
#include "platform/testing/desktop.h"

namespace plat::testing {

using standin::Desktop;

// The id comes from the desktop's own counter under the lock, so two tests adding processes at
// once never get the same id. The returned id is the key later passed to AddWindow.
DWORD AddProcess(std::wstring imagePath, ProcessTraits traits) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  standin::ProcessRecord record;
  record.id = d.NewProcessId();
  record.imagePath = std::move(imagePath);
  record.openable = traits.openable;
  record.imageReadable = traits.imageReadable;
  d.processes[record.id] = record;
  return record.id;
}

std::wstring CurrentImagePath() {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  return d.processes[GetCurrentProcessId()].imagePath;
}

// Every window starts at the same rectangle, 100,100 to 800,600. The returned handle is whatever
// Desktop::AddWindow assigns.
HWND AddWindow(DWORD processId, WindowTraits traits) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  standin::WindowRecord record;
  record.processId = processId;
  record.visible = traits.visible;
  record.minimized = traits.minimized;
  record.owner = traits.owner;
  // The only extended style set here is the tool-window bit; all other ex-style bits stay clear.
  record.exStyle = traits.toolWindow ? WS_EX_TOOLWINDOW : 0;
  record.title = std::move(traits.title);
  record.rect = {100, 100, 800, 600};
  return d.AddWindow(std::move(record));
}

void ActivateByUser(HWND window) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.SetForeground(window);
}

// Makes the current process the foreground owner and drops every foreground grant recorded so far.
void LaunchedByTheUser() {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.foregroundProcess = GetCurrentProcessId();
  d.foregroundGrants.clear();
}

// The grant is made by whichever process is in the foreground at the time of the call.
void LetTakeForeground(DWORD processId) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  standin::GrantForeground(d.foregroundProcess, processId);
}

std::vector<HWND> FlashedWindows() {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  return d.flashed;
}

// Owned dialogs are ended first, before the desktop lock is taken; only then is the window's
// record removed.
void RemoveWindow(HWND window) {
  standin::EndDialogsOwnedBy(window);
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.RemoveWindow(window);
}

void SetLastActivePopup(HWND window, HWND popup) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  if (auto* w = d.Find(window)) w->lastActivePopup = popup;
}

// For an unknown handle the default state comes back with exists left false.
WindowState GetWindowState(HWND window) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  WindowState state;
  if (auto* w = d.Find(window)) {
    state.exists = true;
    state.visible = w->visible;
    state.minimized = w->minimized;
    state.title = w->title;
    state.rect = w->rect;
  }
  return state;
}

// Handles come back in the order d.windows holds them.
std::vector<HWND> ZOrder() {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  std::vector<HWND> order;
  for (auto& w : d.windows) order.push_back(w.hwnd);
  return order;
}

// Simulates the close button by posting WM_CLOSE, so the window's own message handling decides
// what happens.
void ClickClose(HWND window) { PostMessageW(window, WM_CLOSE, 0, 0); }

// Finds the window's owning thread under the lock, then queues the destroy on that thread outside
// the lock. If the window is unknown or its thread has gone, nothing is queued.
void DestroyWindow(HWND window) {
  std::shared_ptr<plat::detail::ThreadQueue> thread;
  {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    if (auto* w = d.Find(window)) thread = w->thread.lock();
  }
  if (thread) thread->Enqueue(DispatcherQueuePriority::Normal, [window] { standin::DeliverDestroy(window); });
}

// Replaces the whole display list; only the outer bounds and work area of each entry are kept.
void SetDisplays(std::vector<Display> displays) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.displays.clear();
  for (auto& display : displays) d.displays.push_back({display.outerBounds, display.workArea});
}

void SetCommandLine(std::wstring commandLine) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.commandLine = std::move(commandLine);
}

void SetActivation(std::shared_ptr<IActivatedEventArgs> args) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.activation = std::move(args);
}

namespace {
// Minimal activation arguments returned by LaunchActivation and ToastActivation, reporting only a
// kind and, for launch, the argument string.
struct LaunchArgs : ILaunchActivatedEventArgs {
  std::wstring arguments;
  ActivationKind Kind() const override { return ActivationKind::Launch; }
  std::wstring Arguments() const override { return arguments; }
};
struct ToastArgs : IActivatedEventArgs {
  ActivationKind Kind() const override { return ActivationKind::ToastNotification; }
};
}  // namespace

std::shared_ptr<IActivatedEventArgs> LaunchActivation(std::wstring arguments) {
  auto args = std::make_shared<LaunchArgs>();
  args->arguments = std::move(arguments);
  return args;
}

std::shared_ptr<IActivatedEventArgs> ToastActivation() { return std::make_shared<ToastArgs>(); }

// Installs one hook at a time; a new call replaces the previous hook.
void AfterEnumWindows(std::function<void()> hook) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.afterEnumWindows = std::move(hook);
}

DPI_AWARENESS_CONTEXT DpiAwareness() {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  return d.dpiAwareness;
}

// Removes every library with that exact name, not only the first one.
void RemoveSystemLibrary(const std::wstring& name) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  std::erase_if(d.systemLibraries, [&](const auto& lib) { return lib->name == name; });
}

// Removes the export from every library that matches the name; a missing export or library is
// ignored.
void RemoveSystemLibraryExport(const std::wstring& name, const std::string& exportName) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  for (auto& lib : d.systemLibraries)
    if (lib->name == name) lib->exports.erase(exportName);
}

// A later registration for the same class id replaces the earlier factory.
void RegisterSystemClass(const std::wstring& classId, std::function<std::shared_ptr<IInspectable>()> make) {
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.systemClasses[classId] = std::move(make);
}

}  // namespace plat::testing
