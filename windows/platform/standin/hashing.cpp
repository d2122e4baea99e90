/*
 * Computes SHA-256 through OpenSSL's EVP interface behind the hash provider API. OpenAlgorithm
 * accepts only the exact name "SHA256", CreateHash hands out a hash whose state lives in a shared
 * Impl, Append feeds bytes into it, and GetValueAndReset finishes the digest and reinitializes the
 * state. Any libcrypto failure surfaces as hresult_error(E_FAIL).
 */
#include "platform/hashing.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <new>

#include "platform/standin/access.h"
#include "platform/standin/storage_model.h"

namespace plat {

namespace {

// SHA-256 by OpenSSL's libcrypto (EVP), which uses the processor's SHA instructions where it has
// them.
class Sha256State {
 public:
  // Throws bad_alloc if the context cannot be allocated; Reset then initializes it so Update works
  // right away.
  Sha256State() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw std::bad_alloc();
    Reset();
  }
  ~Sha256State() { EVP_MD_CTX_free(context_); }
  Sha256State(const Sha256State&) = delete;
  Sha256State& operator=(const Sha256State&) = delete;

  void Reset() {
    if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) throw hresult_error(E_FAIL);
  }

  void Update(const uint8_t* data, size_t count) {
    // An empty append returns without calling libcrypto.
    if (count && EVP_DigestUpdate(context_, data, count) != 1) throw hresult_error(E_FAIL);
  }

  std::array<uint8_t, 32> Finish() {
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    // The length check guarantees all 32 bytes of the array were written.
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) throw hresult_error(E_FAIL);
    return digest;
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

struct CryptographicHash::Impl {
  Sha256State sha256;
};

hstring HashAlgorithmNames::Sha256() { return L"SHA256"; }

HashAlgorithmProvider HashAlgorithmProvider::OpenAlgorithm(const hstring& name) {
  // The comparison is exact and case-sensitive.
  if (name != L"SHA256") throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
  return HashAlgorithmProvider();
}

CryptographicHash HashAlgorithmProvider::CreateHash() const {
  // Copies of the returned hash share this one Impl, and so one running digest.
  return detail::StandinAccess::Make<CryptographicHash>(std::make_shared<CryptographicHash::Impl>());
}

void CryptographicHash::Append(const IBuffer& data) const {
  if (!data) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
  impl_->sha256.Update(data.data(), data.Length());
}

IBuffer CryptographicHash::GetValueAndReset() const {
  auto digest = impl_->sha256.Finish();
  // EVP_DigestFinal_ex leaves the context unusable for updates, so it is reinitialized for the
  // next Append.
  impl_->sha256.Reset();
  return standin::MakeBuffer(digest.data(), digest.size());
}

hstring CryptographicBuffer::EncodeToHexString(const IBuffer& buffer) {
  if (!buffer) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  hstring text;
  // Two lowercase digits per byte: 0xA7 gives 'a' (0xA7 >> 4 is 10) and then '7'.
  text.reserve(size_t{buffer.Length()} * 2);
  for (uint32_t i = 0; i < buffer.Length(); ++i) {
    text += kDigits[buffer.data()[i] >> 4];
    text += kDigits[buffer.data()[i] & 0xF];
  }
  return text;
}

}  // namespace plat
