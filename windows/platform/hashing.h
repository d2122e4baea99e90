#pragma once
// Hashing of buffers (SHA-256) and the hexadecimal form of a buffer. Every call completes at
// once on the calling thread.
#include <memory>

#include "platform/storage.h"
#include "platform/text.h"

namespace plat {

namespace HashAlgorithmNames {
hstring Sha256();
}  // namespace HashAlgorithmNames

// A running hash. Copies share one state; not for use from two threads at once.
namespace detail {
struct StandinAccess;
}  // namespace detail

class CryptographicHash {
 public:
  struct Impl;
  // A null buffer raises E_INVALIDARG.
  void Append(const IBuffer& data) const;
  // The digest of everything appended since the last reset; the hash starts again empty.
  IBuffer GetValueAndReset() const;

 private:
  friend struct detail::StandinAccess;
  explicit CryptographicHash(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class HashAlgorithmProvider {
 public:
  // An algorithm name the system does not know raises E_INVALIDARG.
  static HashAlgorithmProvider OpenAlgorithm(const hstring& name);
  // Digest length in bytes.
  uint32_t HashLength() const { return 32; }
  CryptographicHash CreateHash() const;

 private:
  HashAlgorithmProvider() = default;
};

namespace CryptographicBuffer {
// Two lower-case hexadecimal digits per byte, no separators. A null buffer raises E_INVALIDARG.
hstring EncodeToHexString(const IBuffer& buffer);
}  // namespace CryptographicBuffer

}  // namespace plat
