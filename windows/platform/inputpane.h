#pragma once
// The touch keyboard (the input pane) as a desktop app meets it: the framework input pane, which
// tells a registered handler when the pane shows and hides over a window; the input pane of a
// window; and the core input view of a thread. Rectangles are screen coordinates in physical
// pixels.
//
// Input panes belong to a thread: the framework input pane to the thread that made it, which
// registers only its own windows; a window's input pane to the window's thread. A call from
// another thread fails with RPC_E_WRONG_THREAD (0x8001010E).
#include <memory>

#include "platform/com.h"
#include "platform/win32.h"

namespace plat {

namespace detail {
struct StandinAccess;
}  // namespace detail

// The framework input pane's class.
inline constexpr CLSID CLSID_FrameworkInputPane{0xD5120AA3, 0x46BA, 0x44C5, {0x82, 0x2D, 0xCA, 0x80, 0x92, 0xC1, 0xFC, 0x72}};

// Implemented by the app; the pane calls it on the thread that registered it.
struct IFrameworkInputPaneHandler : IUnknown {
  static constexpr IID iid{0x226c537b, 0x1e76, 0x4d9e, {0xa7, 0x60, 0x33, 0xdb, 0x29, 0x92, 0x2f, 0x18}};

  // The pane is showing (or has moved) and covers `inputPaneScreenLocation`.
  virtual HRESULT Showing(RECT* inputPaneScreenLocation, BOOL ensureFocusedElementInView) = 0;
  virtual HRESULT Hiding(BOOL ensureFocusedElementInView) = 0;
};

struct IFrameworkInputPane : IUnknown {
  static constexpr IID iid{0x5752238b, 0x24f0, 0x495a, {0x82, 0xf1, 0x2f, 0xd5, 0x93, 0x05, 0x67, 0x96}};

  // Registers the handler, which the pane keeps a reference to, for the notifications of a
  // top-level window; E_INVALIDARG for a handle that is not one.
  virtual HRESULT AdviseWithHWND(HWND window, IFrameworkInputPaneHandler* handler, DWORD* cookie) = 0;
  // Where the pane is now: an empty rectangle while it is hidden.
  virtual HRESULT Location(RECT* inputPaneScreenLocation) = 0;
};

// "Windows.UI.ViewManagement.InputPane" for one window.
class InputPane {
 public:
  InputPane() = default;
  explicit operator bool() const { return window_ != nullptr; }

  // Asks for the pane to hide (IInputPane2); whether the request was accepted.
  bool TryHide() const;

 private:
  friend struct detail::StandinAccess;
  explicit InputPane(HWND window) : window_(window) {}
  HWND window_ = nullptr;
};

// The window interop of the InputPane class's activation factory.
struct IInputPaneInterop {
  virtual ~IInputPaneInterop();
  // Raises hresult_error(E_INVALIDARG) for a handle that is not a top-level window.
  virtual InputPane GetForWindow(HWND window) = 0;
};

// A runtime class's activation factory as one of its interfaces; raises hresult_error when the
// class cannot be activated.
template <typename Class, typename Interface>
std::shared_ptr<Interface> get_activation_factory();
template <>
std::shared_ptr<IInputPaneInterop> get_activation_factory<InputPane, IInputPaneInterop>();

// The input view of the calling thread's view (ICoreInputView3 for TryHide).
class CoreInputView {
 public:
  // Empty on a thread that has no view (no dispatcher queue).
  static CoreInputView GetForCurrentView();
  explicit operator bool() const { return valid_; }

  // Asks for the touch keyboard to hide; whether the request was accepted.
  bool TryHide() const;

 private:
  bool valid_ = false;
};

}  // namespace plat
