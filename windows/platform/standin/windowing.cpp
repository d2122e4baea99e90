#include <algorithm>
#include <atomic>
#include <climits>
#include <map>

#include "platform/standin/access.h"
#include "platform/standin/desktop.h"
#include "platform/standin/thread_owner.h"
#include "platform/windowing.h"

namespace plat {

namespace {
// Raised through WithRecord once the window's record is gone or Destroy has finished.
constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);
}

namespace detail {

class AppWindowImpl {
 public:
  HWND hwnd = nullptr;
  std::thread::id owner;  // the thread that made the window; every call comes from there
  bool destroying = false;  // guarded by the desktop mutex
  // Set last in Destroy, under the desktop mutex, after the record and map entry are removed.
  // Between destroying and destroyed the record still answers, so Destroying handlers may still
  // read the window.
  bool destroyed = false;
  event<const AppWindow&, AppWindowClosingEventArgs&> closing;
  event<const AppWindow&, const AppWindowDestroyingEventArgs&> destroyingEvent;
  event<const AppWindow&, const AppWindowChangedEventArgs&> changed;
  std::weak_ptr<AppWindowImpl> self;
};

}  // namespace detail

namespace {

// Allocated once and never freed, so it is never destroyed at exit. Every use here holds the
// desktop mutex, and its weak references keep no window alive.
std::map<HWND, std::weak_ptr<detail::AppWindowImpl>>& AppWindows() {
  static auto* windows = new std::map<HWND, std::weak_ptr<detail::AppWindowImpl>>();
  return *windows;
}

// Runs `change` on the window's record; raises an error when the window is gone.
template <typename F>
auto WithRecord(const detail::AppWindowImpl& impl, F change) {
  standin::CheckThread(impl.owner);
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  auto* record = d.Find(impl.hwnd);
  // The lambda runs with the desktop mutex held, so it must not call back into anything that takes
  // that mutex; callers raise events only after this returns.
  if (!record || impl.destroyed) throw hresult_error(RO_E_CLOSED, L"The window has been closed.");
  return change(*record);
}

}  // namespace

namespace standin {

// The record is added and the map entry made under one lock, so no other thread can see the handle
// without its AppWindowImpl.
AppWindow CreateAppWindow() {
  auto impl = std::make_shared<detail::AppWindowImpl>();
  impl->self = impl;
  impl->owner = std::this_thread::get_id();
  auto& d = Desktop::Get();
  std::lock_guard lock(d.mutex);
  WindowRecord record;
  record.processId = GetCurrentProcessId();
  record.thread = plat::detail::ThreadQueue::Current();
  HWND hwnd = d.AddWindow(std::move(record));
  impl->hwnd = hwnd;
  AppWindows()[hwnd] = impl;
  return detail::StandinAccess::Make<AppWindow>(impl);
}

void CheckWindowThread(HWND hwnd) {
  std::thread::id owner;
  {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    auto* record = d.Find(hwnd);
    // An unknown handle or another process's window passes without a check; only this process's
    // windows are bound to their creator thread.
    if (!record || record->processId != GetCurrentProcessId()) return;
    owner = record->creator;
  }
  CheckThread(owner);
}

// Raises Closing and destroys the window unless a handler cancels. A window already destroyed, or
// in the middle of Destroy, is skipped. The local shared_ptr keeps the impl alive through the
// handlers even if the last AppWindow is dropped.
void DeliverClose(HWND hwnd) {
  std::shared_ptr<detail::AppWindowImpl> impl;
  {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    auto it = AppWindows().find(hwnd);
    if (it != AppWindows().end()) impl = it->second.lock();
    if (!impl || impl->destroyed || impl->destroying) return;
  }
  auto window = detail::StandinAccess::Make<AppWindow>(impl);
  AppWindowClosingEventArgs args;
  // Handlers run without the lock, so they may call the window's own methods.
  impl->closing(window, args);
  if (!args.Cancel()) window.Destroy();
}

// Posts a close to each live window on its own thread's queue and runs `then` on the thread pool
// once every post has run or failed to queue. A cancelled close still counts, so `then` does not
// mean the windows are gone. With no targets it runs at once on the pool.
void CloseAppWindowsThen(std::function<void()> then) {
  std::vector<std::pair<HWND, std::shared_ptr<detail::ThreadQueue>>> targets;
  {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    for (auto& [hwnd, weak] : AppWindows()) {
      auto impl = weak.lock();
      auto* record = d.Find(hwnd);
      if (!impl || impl->destroyed || impl->destroying || !record) continue;
      if (auto thread = record->thread.lock()) targets.emplace_back(hwnd, thread);
    }
  }
  auto remaining = std::make_shared<std::atomic<size_t>>(targets.size());
  auto done = std::make_shared<std::function<void()>>(std::move(then));
  if (targets.empty()) {
    ThreadPool::RunAsync(std::move(*done));
    return;
  }
  for (auto& [hwnd, thread] : targets) {
    auto step = [hwnd = hwnd, remaining, done] {
      DeliverClose(hwnd);
      // fetch_sub yields the value before the decrement: with 3 targets the third step sees 1 and
      // is the only one that moves `then` out.
      if (remaining->fetch_sub(1) == 1) ThreadPool::RunAsync(std::move(*done));
    };
    // A queue that refuses the step counts down at once, so a stopped thread cannot hold `then`
    // back.
    if (!thread->Enqueue(DispatcherQueuePriority::Normal, step) && remaining->fetch_sub(1) == 1)
      ThreadPool::RunAsync(std::move(*done));
  }
}

// Destroys without raising Closing. Destroy checks the owner thread, so this must run on it.
void DeliverDestroy(HWND hwnd) {
  std::shared_ptr<detail::AppWindowImpl> impl;
  {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    auto it = AppWindows().find(hwnd);
    if (it != AppWindows().end()) impl = it->second.lock();
  }
  if (impl) detail::StandinAccess::Make<AppWindow>(impl).Destroy();
}

void RaiseAppWindowChanged(HWND hwnd, const detail::AppWindowChanges& changes) {
  std::shared_ptr<detail::AppWindowImpl> impl;
  {
    auto& d = Desktop::Get();
    std::lock_guard lock(d.mutex);
    auto it = AppWindows().find(hwnd);
    if (it != AppWindows().end()) impl = it->second.lock();
    if (!impl || impl->destroyed) return;
  }
  impl->changed(detail::StandinAccess::Make<AppWindow>(impl),
                detail::StandinAccess::Make<AppWindowChangedEventArgs>(changes));
}

}  // namespace standin

// Only the handle's value; the window is not checked for being alive and the calling thread is not
// checked.
WindowId AppWindow::Id() const { return WindowId{reinterpret_cast<uintptr_t>(impl_->hwnd)}; }

std::wstring AppWindow::Title() const {
  return WithRecord(*impl_, [](standin::WindowRecord& r) { return r.title; });
}
void AppWindow::Title(std::wstring_view title) const {
  WithRecord(*impl_, [&](standin::WindowRecord& r) { r.title = title; });
}
PointInt32 AppWindow::Position() const {
  return WithRecord(*impl_, [](standin::WindowRecord& r) { return PointInt32{r.rect.X, r.rect.Y}; });
}
SizeInt32 AppWindow::Size() const {
  return WithRecord(*impl_, [](standin::WindowRecord& r) { return SizeInt32{r.rect.Width, r.rect.Height}; });
}
bool AppWindow::IsVisible() const {
  return WithRecord(*impl_, [](standin::WindowRecord& r) { return r.visible; });
}

void AppWindow::Show() const {
  bool changed = WithRecord(*impl_, [&](standin::WindowRecord& r) {
    bool was = r.visible;
    r.visible = true;
    r.minimized = false;
    // The window comes to the foreground even when it was already visible, but Changed is raised
    // only when it was hidden.
    standin::Desktop::Get().SetForeground(r.hwnd);
    return !was;
  });
  // Raised after WithRecord has released the mutex, so handlers may read the window again.
  if (changed)
    impl_->changed(*this, detail::StandinAccess::Make<AppWindowChangedEventArgs>(
                              detail::AppWindowChanges{.DidVisibilityChange = true}));
}

void AppWindow::Hide() const {
  bool changed = WithRecord(*impl_, [&](standin::WindowRecord& r) {
    bool was = r.visible;
    r.visible = false;
    return was;
  });
  if (changed)
    impl_->changed(*this, detail::StandinAccess::Make<AppWindowChangedEventArgs>(
                              detail::AppWindowChanges{.DidVisibilityChange = true}));
}

void AppWindow::MoveAndResize(RectInt32 rect) const {
  detail::AppWindowChanges args;
  WithRecord(*impl_, [&](standin::WindowRecord& r) {
    // Each flag compares one pair of components: moving {0,0,800,600} to {10,0,800,600} sets only
    // DidPositionChange. The record takes the new rectangle either way.
    args.DidPositionChange = rect.X != r.rect.X || rect.Y != r.rect.Y;
    args.DidSizeChange = rect.Width != r.rect.Width || rect.Height != r.rect.Height;
    r.rect = rect;
  });
  if (args.DidPositionChange || args.DidSizeChange)
    impl_->changed(*this, detail::StandinAccess::Make<AppWindowChangedEventArgs>(args));
}

void AppWindow::Destroy() const {
  standin::CheckThread(impl_->owner);
  {
    auto& d = standin::Desktop::Get();
    std::lock_guard lock(d.mutex);
    // A second Destroy, including one from a Destroying handler, returns here without raising
    // anything twice.
    if (impl_->destroyed || impl_->destroying) return;
    impl_->destroying = true;
  }
  // Dialogs and Destroying handlers run with the lock released and the record still present.
  standin::EndDialogsOwnedBy(impl_->hwnd);
  impl_->destroyingEvent(*this, detail::StandinAccess::Make<AppWindowDestroyingEventArgs>());
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.RemoveWindow(impl_->hwnd);
  AppWindows().erase(impl_->hwnd);
  impl_->destroyed = true;
}

event_token AppWindow::Closing(std::function<void(const AppWindow&, AppWindowClosingEventArgs&)> handler) const {
  standin::CheckThread(impl_->owner);
  return impl_->closing.add(std::move(handler));
}
void AppWindow::Closing(event_token token) const {
  standin::CheckThread(impl_->owner);
  impl_->closing.remove(token);
}
event_token AppWindow::Destroying(
    std::function<void(const AppWindow&, const AppWindowDestroyingEventArgs&)> handler) const {
  standin::CheckThread(impl_->owner);
  return impl_->destroyingEvent.add(std::move(handler));
}
void AppWindow::Destroying(event_token token) const {
  standin::CheckThread(impl_->owner);
  impl_->destroyingEvent.remove(token);
}
event_token AppWindow::Changed(
    std::function<void(const AppWindow&, const AppWindowChangedEventArgs&)> handler) const {
  standin::CheckThread(impl_->owner);
  return impl_->changed.add(std::move(handler));
}
void AppWindow::Changed(event_token token) const {
  standin::CheckThread(impl_->owner);
  impl_->changed.remove(token);
}

// ---- display areas ----

DisplayArea DisplayArea::GetFromWindowId(WindowId id, DisplayAreaFallback fallback) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  DisplayArea area;
  auto* record = d.Find(reinterpret_cast<HWND>(static_cast<uintptr_t>(id.Value)));
  if (!record || d.displays.empty()) return area;
  const auto& r = record->rect;
  auto overlap = [&](const RectInt32& b) {
    // Width and height of the intersection; 0 when the rectangles do not meet. A window
    // {0,0,800,600} on a display {500,0,1920,1080} overlaps 300 × 600 = 180000.
    int64_t w = std::min<int64_t>(r.X + r.Width, b.X + b.Width) - std::max(r.X, b.X);
    int64_t h = std::min<int64_t>(r.Y + r.Height, b.Y + b.Height) - std::max(r.Y, b.Y);
    return w > 0 && h > 0 ? w * h : 0;
  };
  auto distance = [&](const RectInt32& b) {
    int64_t cx = r.X + r.Width / 2, cy = r.Y + r.Height / 2;
    // Squared distance from the window's centre to the display's nearest pixel. A centre at x=400
    // against a display starting at X=1000 gives dx=600; a centre inside the display's span gives
    // 0.
    int64_t dx = cx < b.X ? b.X - cx : (cx >= b.X + b.Width ? cx - (b.X + b.Width - 1) : 0);
    int64_t dy = cy < b.Y ? b.Y - cy : (cy >= b.Y + b.Height ? cy - (b.Y + b.Height - 1) : 0);
    return dx * dx + dy * dy;
  };
  const standin::DisplayRecord* best = nullptr;
  int64_t bestOverlap = 0;
  for (auto& display : d.displays) {
    // A strictly larger overlap is needed, so on a tie the earlier display wins.
    if (auto o = overlap(display.outerBounds); o > bestOverlap) {
      bestOverlap = o;
      best = &display;
    }
  }
  // Primary takes the first display. Any fallback other than Primary or Nearest leaves `best`
  // null, and the area comes back invalid.
  if (!best && fallback == DisplayAreaFallback::Primary) best = &d.displays.front();
  if (!best && fallback == DisplayAreaFallback::Nearest) {
    int64_t bestDistance = LLONG_MAX;
    for (auto& display : d.displays) {
      if (auto dist = distance(display.outerBounds); dist < bestDistance) {
        bestDistance = dist;
        best = &display;
      }
    }
  }
  if (!best) return area;
  area.valid_ = true;
  area.workArea_ = best->workArea;
  area.outerBounds_ = best->outerBounds;
  return area;
}

// ---- window-id interop ----

namespace {

struct Interop {
  HRESULT (*getWindowIdFromWindow)(HWND, WindowId*) = nullptr;
  HRESULT (*getWindowFromWindowId)(WindowId, HWND*) = nullptr;
};

// Win32 error in HRESULT form, e.g. 5 becomes 0x80070005; E_FAIL when no last error was set.
HRESULT LastErrorResult() {
  DWORD error = GetLastError();
  return error ? static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u) : E_FAIL;
}

// Loaded on first use; every export must resolve.
const Interop& LoadInterop() {
  static std::mutex mutex;
  static Interop interop;
  static bool loaded = false;
  std::lock_guard lock(mutex);
  if (loaded) return interop;
  const wchar_t* library = L"Microsoft.Internal.FrameworkUdk.dll";
  HMODULE module = GetModuleHandleW(library);
  if (!module) module = LoadLibraryW(library);
  // A throw leaves `loaded` false, so the next call tries again.
  if (!module) throw hresult_error(LastErrorResult());
  FARPROC procs[6];
  const char* names[6] = {"Windowing_GetWindowIdFromWindow", "Windowing_GetWindowFromWindowId",
                          "Windowing_GetDisplayIdFromMonitor", "Windowing_GetMonitorFromDisplayId",
                          "Windowing_GetIconIdFromIcon", "Windowing_GetIconFromIconId"};
  for (int i = 0; i < 6; ++i) {
    procs[i] = GetProcAddress(module, names[i]);
    if (!procs[i]) throw hresult_error(LastErrorResult());
  }
  // All six exports must resolve, but only the first two are kept.
  interop.getWindowIdFromWindow = reinterpret_cast<HRESULT (*)(HWND, WindowId*)>(procs[0]);
  interop.getWindowFromWindowId = reinterpret_cast<HRESULT (*)(WindowId, HWND*)>(procs[1]);
  loaded = true;
  return interop;
}

}  // namespace

HWND GetWindowFromWindowId(WindowId id) {
  HWND hwnd = nullptr;
  check_hresult(LoadInterop().getWindowFromWindowId(id, &hwnd));
  return hwnd;
}

WindowId GetWindowIdFromWindow(HWND window) {
  WindowId id;
  check_hresult(LoadInterop().getWindowIdFromWindow(window, &id));
  return id;
}

// ---- compositor ----

struct Compositor::State {
  std::mutex mutex;
  bool closed = false;
};

Compositor::Compositor() : state_(std::make_shared<State>()) {}
// Only sets the flag; IsClosed reads it under the same mutex.
void Compositor::Close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}
bool detail::StandinAccess::IsClosed(const Compositor& compositor) {
  std::lock_guard lock(compositor.state_->mutex);
  return compositor.state_->closed;
}

}  // namespace plat
