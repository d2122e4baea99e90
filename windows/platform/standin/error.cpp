/*
 * Maps a few HRESULTs to fixed system message texts and builds hresult_error, which keeps the
 * code, the wide message and a narrow copy of it for what().
 */
#include "platform/error.h"

#include "platform/text.h"

namespace plat {

// Any code not listed yields an empty string, so callers must cope with having no text.
std::wstring SystemMessage(HRESULT code) {
  switch (code) {
    case E_FAIL: return L"Unspecified error";
    case E_NOTIMPL: return L"Not implemented";
    case E_INVALIDARG: return L"The parameter is incorrect.";
    case E_ACCESSDENIED: return L"Access is denied.";
    case E_ILLEGAL_METHOD_CALL: return L"A method was called at an unexpected time.";
    case E_ABORT: return L"Operation aborted";
    case REGDB_E_CLASSNOTREG: return L"Class not registered";
    case HRESULT_ERROR_CANCELLED: return L"The operation was canceled by the user.";
    case HRESULT_ERROR_MOD_NOT_FOUND: return L"The specified module could not be found.";
    case HRESULT_ERROR_PROC_NOT_FOUND: return L"The specified procedure could not be found.";
    case HRESULT_ERROR_INVALID_WINDOW_HANDLE: return L"Invalid window handle.";
    default: return {};
  }
}

// what_ is converted from the stored message_, not from the parameter, which the initializer
// before it has moved from.
hresult_error::hresult_error(HRESULT code, std::wstring message)
    : code_(code), message_(std::move(message)), what_(to_string(message_)) {}

}  // namespace plat
