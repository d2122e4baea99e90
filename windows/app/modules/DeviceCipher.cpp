// "DeviceCipher": protects a text so that only the same Windows user on this machine can read
// it back, and reads such a text back. The module holds no key: Windows' per-user data
// protection does the work, and the protected bytes travel as base64 text.
#include <string>

#include "app/host/ModuleRegistry.h"
#include "app/modules/ModuleHelpers.h"
#include "platform/async.h"
#include "platform/crypto.h"
#include "platform/dataprotection.h"
#include "platform/text.h"

using namespace plat;

namespace quorvel {

namespace {

// Protection for the current Windows user on this machine.
const wchar_t* const kProtectionDescriptor = L"LOCAL=user";

// Each coroutine owns its copied text and its promise until it settles the promise; the data
// protection runs on the thread pool and the promise is settled there.
fire_and_forget ProtectTextAsync(std::string text, ReactPromise<std::string> promise) {
  co_await resume_background();
  try {
    DataProtectionProvider provider(kProtectionDescriptor);
    IBuffer plain = CryptographicBuffer::ConvertStringToBinary(to_hstring(text), BinaryStringEncoding::Utf8);
    IBuffer protectedBytes = co_await provider.ProtectAsync(plain);
    promise.Resolve(to_string(CryptographicBuffer::EncodeToBase64String(protectedBytes)));
  } catch (...) {
    promise.Reject(L"No se pudo cifrar en este equipo: " + CurrentExceptionMessage());
  }
}

fire_and_forget UnprotectTextAsync(std::string base64, ReactPromise<std::string> promise) {
  co_await resume_background();
  try {
    DataProtectionProvider provider;
    IBuffer protectedBytes = CryptographicBuffer::DecodeFromBase64String(to_hstring(base64));
    IBuffer plain = co_await provider.UnprotectAsync(protectedBytes);
    promise.Resolve(to_string(CryptographicBuffer::ConvertBinaryToString(BinaryStringEncoding::Utf8, plain)));
  } catch (...) {
    promise.Reject(L"No se pudo descifrar en este equipo: " + CurrentExceptionMessage());
  }
}

}  // namespace

class DeviceCipher {
 public:
  static void RegisterMembers(ModuleMembers<DeviceCipher>& members) {
    members.PromiseMethod(L"protect", &DeviceCipher::Protect);
    members.PromiseMethod(L"unprotect", &DeviceCipher::Unprotect);
  }

  // On the JavaScript thread; only the empty-text check happens here.
  void Protect(std::string text, ReactPromise<std::string> promise) {
    if (text.empty()) return promise.Reject("No hay nada que cifrar.");
    ProtectTextAsync(std::move(text), std::move(promise));
  }

  void Unprotect(std::string base64, ReactPromise<std::string> promise) {
    if (base64.empty()) return promise.Reject("No hay nada que cifrar.");
    UnprotectTextAsync(std::move(base64), std::move(promise));
  }
};

static ModuleRegistrationOf<DeviceCipher> DeviceCipher_ModuleRegistration(L"DeviceCipher");

}  // namespace quorvel
