#pragma once
// Data protection for a principal named by a protection descriptor: "LOCAL=user" (the current
// Windows user on this machine) or "LOCAL=machine" (any user of this machine). Protected bytes
// hide the data, say whom they are for, and unprotect only for that principal and only unchanged.
//
// - Each Windows user is a principal of their own: bytes protected for one user answer another
//   with NTE_BAD_KEY_STATE ("Key not valid for use in specified state.").
// - When the principal's key cannot be made, read or trusted (another user could read or change
//   it), protecting and unprotecting fail with 0x80090016 ("Keyset does not exist").
#include "platform/async.h"
#include "platform/error.h"
#include "platform/storage.h"
#include "platform/text.h"

namespace plat {

// The bytes are not protected data, or were changed after protecting.
constexpr HRESULT NTE_BAD_DATA = static_cast<HRESULT>(0x80090005);
// The bytes were protected for another principal (another user, another machine).
constexpr HRESULT NTE_BAD_KEY_STATE = static_cast<HRESULT>(0x8009000B);

class DataProtectionProvider {
 public:
  // For unprotecting only: protected bytes name their principal themselves.
  DataProtectionProvider() = default;
  explicit DataProtectionProvider(hstring protectionDescriptor) : descriptor_(std::move(protectionDescriptor)) {}

  // Completes on a thread-pool thread. Fails with E_INVALIDARG on a provider made without a
  // descriptor or with one that names no principal, and for a null buffer.
  IAsyncOperation<IBuffer> ProtectAsync(const IBuffer& data) const;
  // Completes on a thread-pool thread; see NTE_BAD_DATA and NTE_BAD_KEY_STATE.
  IAsyncOperation<IBuffer> UnprotectAsync(const IBuffer& data) const;

 private:
  hstring descriptor_;
};

}  // namespace plat
