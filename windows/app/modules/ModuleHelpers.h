#pragma once
// Helpers of the service modules: the window that owns the React instance, and the message of
// the exception being handled. One copy serves every module that uses them.
#include <cstdint>
#include <exception>
#include <string>

#include "platform/error.h"
#include "platform/react.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace quorvel {

// The main window, from the instance's top-level window id, while it is still a window; else
// the calling thread's active window, or null. On the UI thread; `context` is not empty.
inline plat::HWND GetInstanceWindow(const plat::ReactContext& context) {
  uint64_t windowId = plat::ReactCoreInjection::GetTopLevelWindowId(context.Properties());
  auto window = reinterpret_cast<plat::HWND>(static_cast<uintptr_t>(windowId));
  if (window && plat::IsWindow(window)) return window;
  return plat::GetActiveWindow();
}

// The text of the exception in flight, for a rejection after a fixed prefix. Only inside a
// catch handler.
inline std::wstring CurrentExceptionMessage() {
  try {
    throw;
  } catch (const plat::hresult_error& error) {
    return error.message();
  } catch (const std::exception& error) {
    return plat::to_hstring(error.what());
  } catch (...) {
    return L"error desconocido";
  }
}

}  // namespace quorvel
