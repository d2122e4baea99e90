// "TouchKeyboard": where the Windows touch keyboard covers the main window, reported as
// "touchKeyboardChanged" each time it shows or hides once JavaScript has called "watch", and a
// way to hide it. The notifications come from the framework input pane, to which the module
// registers its handler for the main window once per process.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "app/host/ModuleRegistry.h"
#include "app/modules/ModuleHelpers.h"
#include "platform/com.h"
#include "platform/inputpane.h"
#include "platform/win32.h"

using namespace plat;

namespace quorvel {

namespace {

// The context given to the module's initializer; held only to copy it, never while emitting.
std::mutex TouchKeyboardContextMutex;
ReactContext TouchKeyboardContext;

// UI thread only. Set once a registration has succeeded, each holding one reference until the
// process ends: the handler is never unregistered.
IFrameworkInputPane* WatchedInputPane = nullptr;
IFrameworkInputPaneHandler* WatchedPaneHandler = nullptr;
// The window the notifications measure against; written by every registration attempt.
HWND WatchedWindow = nullptr;

ReactContext CopyContext() {
  std::lock_guard lock(TouchKeyboardContextMutex);
  return TouchKeyboardContext;
}

// a - b as the platform's 32-bit arithmetic gives it, wrapping instead of overflowing.
int64_t Difference(LONG a, LONG b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Physical pixels relative to the client area of `window`; `paneRect` is in screen coordinates,
// null when the keyboard is hidden.
JSValueObject MakeKeyboardState(HWND window, const RECT* paneRect) {
  RECT client{};
  POINT origin{0, 0};
  bool clientKnown = window && GetClientRect(window, &client) && ClientToScreen(window, &origin);
  bool visible = clientKnown && paneRect && paneRect->left < paneRect->right && paneRect->top < paneRect->bottom;
  JSValueObject state;
  state["visible"] = JSValue(visible);
  state["left"] = JSValue(visible ? Difference(paneRect->left, origin.x) : 0);
  state["top"] = JSValue(visible ? Difference(paneRect->top, origin.y) : 0);
  state["width"] = JSValue(visible ? Difference(paneRect->right, paneRect->left) : 0);
  state["height"] = JSValue(visible ? Difference(paneRect->bottom, paneRect->top) : 0);
  state["client_width"] = JSValue(clientKnown ? Difference(client.right, client.left) : 0);
  state["client_height"] = JSValue(clientKnown ? Difference(client.bottom, client.top) : 0);
  return state;
}

void EmitKeyboardChanged(JSValueObject state) {
  ReactContext context = CopyContext();
  if (!context) return;
  EmitDeviceEvent(context, "touchKeyboardChanged", JSValue(std::move(state)));
}

// Notified by the framework input pane on the UI thread, the thread that registered it.
class InputPaneHandler final : public ComObject<InputPaneHandler, IFrameworkInputPaneHandler> {
 public:
  // The pane always hears success: a failure to report stays here.
  HRESULT Showing(RECT* inputPaneScreenLocation, BOOL) override {
    try {
      EmitKeyboardChanged(MakeKeyboardState(WatchedWindow, inputPaneScreenLocation));
    } catch (...) {
    }
    return S_OK;
  }
  HRESULT Hiding(BOOL) override {
    try {
      EmitKeyboardChanged(MakeKeyboardState(WatchedWindow, nullptr));
    } catch (...) {
    }
    return S_OK;
  }

 private:
  friend class ComObject<InputPaneHandler, IFrameworkInputPaneHandler>;
  ~InputPaneHandler() override = default;
};

// UI thread. Whether the handler is registered (now or by an earlier call, whatever its window).
bool StartWatching(HWND window) noexcept {
  if (WatchedInputPane) return true;
  if (!window) return false;
  try {
    com_ptr<IFrameworkInputPane> pane;
    check_hresult(CoCreateInstance(CLSID_FrameworkInputPane, nullptr, CLSCTX_ALL, IFrameworkInputPane::iid,
                                   reinterpret_cast<void**>(pane.put())));
    com_ptr<IFrameworkInputPaneHandler> handler;
    handler.attach(new InputPaneHandler());
    WatchedWindow = window;
    DWORD cookie = 0;
    check_hresult(pane->AdviseWithHWND(window, handler.get(), &cookie));
    WatchedInputPane = pane.detach();
    WatchedPaneHandler = handler.detach();
    return true;
  } catch (...) {
    return false;
  }
}

// UI thread. The state for `window` with the pane where it is now.
JSValueObject CurrentKeyboardState(HWND window) {
  RECT location{};
  if (WatchedInputPane && SUCCEEDED(WatchedInputPane->Location(&location))) return MakeKeyboardState(window, &location);
  return MakeKeyboardState(window, nullptr);
}

// UI thread. The window's input pane first; when it refuses or fails, the thread's core input
// view.
bool HideTouchKeyboard(HWND window) noexcept {
  if (window) {
    try {
      InputPane pane = get_activation_factory<InputPane, IInputPaneInterop>()->GetForWindow(window);
      if (pane.TryHide()) return true;
    } catch (...) {
    }
  }
  try {
    CoreInputView view = CoreInputView::GetForCurrentView();
    return view && view.TryHide();
  } catch (...) {
    return false;
  }
}

JSValue UnwatchedState() {
  JSValueObject state = MakeKeyboardState(nullptr, nullptr);
  state["watching"] = JSValue(false);
  return JSValue(std::move(state));
}

}  // namespace

class TouchKeyboard {
 public:
  static void RegisterMembers(ModuleMembers<TouchKeyboard>& members) {
    members.Initializer(&TouchKeyboard::Initialize);
    members.PromiseMethod(L"watch", &TouchKeyboard::Watch);
    members.PromiseMethod(L"hide", &TouchKeyboard::Hide);
  }

  void Initialize(const ReactContext& context) {
    std::lock_guard lock(TouchKeyboardContextMutex);
    TouchKeyboardContext = context;
  }

  void Watch(ReactPromise<JSValue> promise) {
    ReactContext context = CopyContext();
    ReactDispatcher ui = context ? context.UIDispatcher() : nullptr;
    if (!ui) return promise.Resolve(UnwatchedState());
    ui->Post([context, promise] {
      try {
        HWND window = GetInstanceWindow(context);
        bool watching = StartWatching(window);
        JSValueObject state = CurrentKeyboardState(window);
        state["watching"] = JSValue(watching);
        promise.Resolve(JSValue(std::move(state)));
      } catch (...) {
        promise.Resolve(UnwatchedState());
      }
    });
  }

  void Hide(ReactPromise<bool> promise) {
    ReactContext context = CopyContext();
    ReactDispatcher ui = context ? context.UIDispatcher() : nullptr;
    if (!ui) return promise.Resolve(false);
    ui->Post([context, promise] {
      bool hidden = false;
      try {
        hidden = HideTouchKeyboard(GetInstanceWindow(context));
      } catch (...) {
      }
      promise.Resolve(hidden);
    });
  }
};

static ModuleRegistrationOf<TouchKeyboard> TouchKeyboard_ModuleRegistration(L"TouchKeyboard");

}  // namespace quorvel
