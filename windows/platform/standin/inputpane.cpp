// The touch keyboard: shown over a screen rectangle or hidden, the framework input pane's
// registrations that hear about it, and the hide requests of the input pane and the core input
// view.
#include "platform/inputpane.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/standin/access.h"
#include "platform/standin/com_classes.h"
#include "platform/standin/desktop.h"
#include "platform/standin/scheduler.h"
#include "platform/standin/thread_owner.h"
#include "platform/testing/inputpane.h"

namespace plat {

namespace {

using testing::HideAnswer;

// One window's handler as AdviseWithHWND stored it. hasThread tells apart two cases: a handler
// registered on a thread without a dispatcher queue, which hears at once, and a handler whose
// queue has since gone, which hears nothing.
struct Registration {
  HWND window = nullptr;
  com_ptr<IFrameworkInputPaneHandler> handler;
  std::weak_ptr<detail::ThreadQueue> thread;  // where its notifications are queued
  bool hasThread = false;
};

// State shared by every pane, view and test hook, and read or written only under mutex. rect is
// the keyboard rectangle while shown and all zeros otherwise. lastCookie only grows, so each
// successful advise gets a new cookie, starting at 1.
struct KeyboardModel {
  std::mutex mutex;
  bool shown = false;
  RECT rect{};  // while shown
  std::vector<Registration> registrations;
  DWORD lastCookie = 0;
  bool paneAvailable = true;
  bool failAdvise = false;
  bool failLocation = false;
  HideAnswer windowAnswer = HideAnswer::Hides;
  HideAnswer coreAnswer = HideAnswer::Hides;
};

// Allocated once and never deleted, so the model stays reachable from any thread for the rest of
// the process, static destruction included.
KeyboardModel& Model() {
  static auto* model = new KeyboardModel();
  return *model;
}

// Queues each registration's notification on its thread; one without a thread hears at once.
void Notify(const std::vector<Registration>& registrations, bool showing, RECT rect) {
  // Works on a copy taken under the lock, so handlers run without the model mutex held and may
  // call Location from inside Showing or Hiding.
  for (const auto& registration : registrations) {
    auto handler = registration.handler;
    // The handler is captured by com_ptr value, which keeps it alive until a queued delivery runs.
    // Showing gets a local copy of the rectangle.
    auto deliver = [handler, showing, rect] {
      RECT location = rect;
      if (showing) handler->Showing(&location, TRUE);
      else handler->Hiding(FALSE);
    };
    if (!registration.hasThread) {
      deliver();
    } else if (auto thread = registration.thread.lock()) {
      thread->Enqueue(DispatcherQueuePriority::Normal, std::move(deliver));
    }
  }
}

// Hiding while already hidden returns before notifying, so a second hide sends no second Hiding.
// Showing always notifies, even with an unchanged rectangle.
void SetShown(bool shown, RECT rect) {
  std::vector<Registration> registrations;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (!shown && !m.shown) return;
    m.shown = shown;
    m.rect = shown ? rect : RECT{};
    registrations = m.registrations;
  }
  Notify(registrations, shown, rect);
}

// What a hide request does under the answer a test set.
bool AnswerHide(HideAnswer answer) {
  // Refuses leaves the keyboard as it is. Fails leaves the switch and reaches the throw.
  switch (answer) {
    case HideAnswer::Hides: SetShown(false, {}); return true;
    case HideAnswer::Refuses: return false;
    case HideAnswer::Fails: break;
  }
  throw hresult_error(E_FAIL, L"Unspecified error");
}

// The result of a call on something that belongs to `owner`: RPC_E_WRONG_THREAD from another
// thread.
HRESULT OnOwnerThread(std::thread::id owner) {
  return owner == std::this_thread::get_id() ? S_OK : standin::kWrongThread;
}

// Turns what CheckWindowThread throws for a foreign window into an HRESULT, because the COM
// methods below return codes instead of throwing.
HRESULT OnWindowThread(HWND window) {
  try {
    standin::CheckWindowThread(window);
    return S_OK;
  } catch (const hresult_error& error) {
    return error.code();
  }
}

// An apartment-threaded object: it belongs to the thread that made it, and it registers only
// windows of that thread, whose notifications it then delivers there.
class FrameworkInputPane final : public ComObject<FrameworkInputPane, IFrameworkInputPane> {
 public:
  // The order of checks decides which error a caller sees: wrong pane thread, then null pointers,
  // then a non-window, then a window of another thread. failAdvise is read only after the handler
  // interface is taken, and on that path the com_ptr releases it again.
  HRESULT AdviseWithHWND(HWND window, IFrameworkInputPaneHandler* handler, DWORD* cookie) override {
    if (HRESULT hr = OnOwnerThread(owner_); FAILED(hr)) return hr;
    if (!handler || !cookie) return E_POINTER;
    if (!IsWindow(window)) return E_INVALIDARG;
    if (HRESULT hr = OnWindowThread(window); FAILED(hr)) return hr;
    // The pane keeps the handler by the interface it asks the handler for.
    void* asked = nullptr;
    // The reference that QueryInterface adds is adopted by attach below, not added to.
    if (FAILED(handler->QueryInterface(IFrameworkInputPaneHandler::iid, &asked)) || !asked) return E_NOINTERFACE;
    Registration registration;
    registration.window = window;
    registration.handler.attach(static_cast<IFrameworkInputPaneHandler*>(asked));
    // A thread without a dispatcher queue gets a null entry here, so its handler is called
    // synchronously from whichever thread shows or hides the keyboard.
    auto& thread = detail::ThreadQueue::Current();
    registration.thread = thread;
    registration.hasThread = thread != nullptr;
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.failAdvise) return E_FAIL;
    m.registrations.push_back(std::move(registration));
    *cookie = ++m.lastCookie;
    return S_OK;
  }

  // Reports an all-zero rectangle while the keyboard is hidden.
  HRESULT Location(RECT* location) override {
    if (HRESULT hr = OnOwnerThread(owner_); FAILED(hr)) return hr;
    if (!location) return E_POINTER;
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.failLocation) return E_FAIL;
    *location = m.shown ? m.rect : RECT{};
    return S_OK;
  }

 private:
  friend class ComObject<FrameworkInputPane, IFrameworkInputPane>;
  ~FrameworkInputPane() override = default;
  // Captured at construction, which ties every call to the thread that ran
  // CreateFrameworkInputPane.
  const std::thread::id owner_ = std::this_thread::get_id();
};

class InputPaneFactory final : public IInputPaneInterop {
 public:
  // Throws instead of returning codes: E_INVALIDARG for a non-window, and whatever
  // CheckWindowThread throws for a window of another thread.
  InputPane GetForWindow(HWND window) override {
    if (!IsWindow(window)) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
    standin::CheckWindowThread(window);
    return detail::StandinAccess::Make<InputPane>(window);
  }
};

}  // namespace

IInputPaneInterop::~IInputPaneInterop() = default;

namespace standin {

// REGDB_E_CLASSNOTREG while a test has marked the pane unavailable. The flag is read only here, so
// panes made earlier keep working.
HRESULT CreateFrameworkInputPane(REFIID riid, void** object) {
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (!m.paneAvailable) return REGDB_E_CLASSNOTREG;
  }
  auto* pane = new FrameworkInputPane();
  HRESULT hr = pane->QueryInterface(riid, object);
  pane->Release();
  return hr;
}

}  // namespace standin

template <>
std::shared_ptr<IInputPaneInterop> get_activation_factory<InputPane, IInputPaneInterop>() {
  // One factory for the whole process: every call returns the same instance.
  static auto factory = std::make_shared<InputPaneFactory>();
  return factory;
}

// The window is checked before the answer is read, so a bad handle throws even when the answer is
// Refuses.
bool InputPane::TryHide() const {
  if (!IsWindow(window_)) throw hresult_error(HRESULT_ERROR_INVALID_WINDOW_HANDLE, L"Invalid window handle.");
  standin::CheckWindowThread(window_);
  HideAnswer answer;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    answer = m.windowAnswer;
  }
  return AnswerHide(answer);
}

CoreInputView CoreInputView::GetForCurrentView() {
  CoreInputView view;
  // Valid only on a thread that has a dispatcher queue. A view got elsewhere throws E_POINTER from
  // TryHide.
  view.valid_ = static_cast<bool>(DispatcherQueue::GetForCurrentThread());
  return view;
}

// Unlike InputPane::TryHide, this checks no window or thread, only that the view is valid.
bool CoreInputView::TryHide() const {
  if (!valid_) throw hresult_error(E_POINTER, L"Invalid pointer");
  HideAnswer answer;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    answer = m.coreAnswer;
  }
  return AnswerHide(answer);
}

namespace testing {

// Showing notifies every registration. Hiding notifies only when the keyboard was shown.
void ShowTouchKeyboard(RECT screenRect) { SetShown(true, screenRect); }
void HideTouchKeyboard() { SetShown(false, {}); }

bool TouchKeyboardShown() {
  std::lock_guard lock(Model().mutex);
  return Model().shown;
}

// One entry per successful advise, in advise order, so a window advised twice appears twice.
std::vector<HWND> InputPaneRegistrations() {
  std::lock_guard lock(Model().mutex);
  std::vector<HWND> windows;
  for (auto& registration : Model().registrations) windows.push_back(registration.window);
  return windows;
}

void SetFrameworkInputPaneAvailable(bool available) {
  std::lock_guard lock(Model().mutex);
  Model().paneAvailable = available;
}
void FailInputPaneAdvise(bool fail) {
  std::lock_guard lock(Model().mutex);
  Model().failAdvise = fail;
}
void FailInputPaneLocation(bool fail) {
  std::lock_guard lock(Model().mutex);
  Model().failLocation = fail;
}
// Each answer stays in force for every later TryHide until a test sets it again.
void SetWindowInputPaneHideAnswer(HideAnswer answer) {
  std::lock_guard lock(Model().mutex);
  Model().windowAnswer = answer;
}
void SetCoreInputViewHideAnswer(HideAnswer answer) {
  std::lock_guard lock(Model().mutex);
  Model().coreAnswer = answer;
}

}  // namespace testing

}  // namespace plat
