#pragma once
// Platform failures reach the system's code as one error type carrying an HRESULT and its message.
#include <cstdint>
#include <exception>
#include <string>

namespace plat {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000E);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT HRESULT_ERROR_CANCELLED = static_cast<HRESULT>(0x800704C7);
constexpr HRESULT HRESULT_ERROR_MOD_NOT_FOUND = static_cast<HRESULT>(0x8007007E);
constexpr HRESULT HRESULT_ERROR_PROC_NOT_FOUND = static_cast<HRESULT>(0x8007007F);
constexpr HRESULT HRESULT_ERROR_INVALID_WINDOW_HANDLE = static_cast<HRESULT>(0x80070578);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Text the system gives for a known code; empty for codes it has no text for.
std::wstring SystemMessage(HRESULT code);

class hresult_error : public std::exception {
 public:
  explicit hresult_error(HRESULT code) : hresult_error(code, SystemMessage(code)) {}
  hresult_error(HRESULT code, std::wstring message);

  HRESULT code() const noexcept { return code_; }
  const std::wstring& message() const noexcept { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  HRESULT code_;
  std::wstring message_;
  std::string what_;
};

// Raises hresult_error for a failing result; success codes pass.
inline void check_hresult(HRESULT hr) {
  if (FAILED(hr)) throw hresult_error(hr);
}

}  // namespace plat
