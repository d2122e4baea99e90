// Data protection. Not a cipher to trust: bytes are masked with a keystream from a key that
// belongs to the principal on this machine, and sealed with a keyed tag, so that protected bytes
// never show the data, name their principal, and refuse to unprotect when changed or when read
// by anyone else.
//
// Protected form: "QDP" 0x01 | principal length (16-bit, little endian) | principal (UTF-8) |
// 16-byte nonce | masked data | 16-byte tag over everything before it.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/dataprotection.h"
#include "platform/testing/dataprotection.h"

namespace plat {

namespace {

constexpr std::array<uint8_t, 4> kMagic = {'Q', 'D', 'P', 0x01};
constexpr size_t kNonceBytes = 16;
constexpr size_t kTagBytes = 16;

struct ProtectionModel {
  std::mutex mutex;
  std::wstring user = L"S-1-5-21-3623811015-3361044348-30300820-1013";
  std::string machineSecret;
  std::exception_ptr protectionFailure;
};

std::string MachineIdentity() {
  std::string id;
  if (std::ifstream file("/etc/machine-id"); file) std::getline(file, id);
  if (id.empty()) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    id = host;
  }
  return id;
}

ProtectionModel& Model() {
  static auto* model = [] {
    auto* m = new ProtectionModel();
    m->machineSecret = MachineIdentity();
    return m;
  }();
  return *model;
}

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Every byte steps an invertible state, so two inputs of one length that differ anywhere in
// their first differing byte leave different states.
uint64_t KeyedHash(uint64_t key, std::span<const uint8_t> bytes) {
  uint64_t h = Mix(key);
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return Mix(h ^ Mix(bytes.size() + key));
}

uint64_t HashText(std::string_view text, uint64_t key) {
  return KeyedHash(key, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

struct PrincipalKey {
  uint64_t mask, tagA, tagB;
};

PrincipalKey KeyFor(const std::string& principal) {
  std::string secret;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    secret = m.machineSecret;
  }
  uint64_t root = HashText(secret, 0x51756F7276656C00ull) ^ HashText(principal, 0x7072696E63697000ull);
  return {Mix(root ^ 1), Mix(root ^ 2), Mix(root ^ 3)};
}

void Mask(std::span<uint8_t> bytes, uint64_t key, std::span<const uint8_t> nonce) {
  uint64_t seed = KeyedHash(key, nonce);
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t block = Mix(seed ^ Mix(i / 8));
    for (size_t k = 0; k < 8 && i + k < bytes.size(); ++k) bytes[i + k] ^= static_cast<uint8_t>(block >> (8 * k));
  }
}

std::array<uint8_t, kTagBytes> Tag(const PrincipalKey& key, std::span<const uint8_t> sealed) {
  std::array<uint8_t, kTagBytes> tag{};
  uint64_t a = KeyedHash(key.tagA, sealed), b = KeyedHash(key.tagB, sealed);
  for (size_t k = 0; k < 8; ++k) tag[k] = static_cast<uint8_t>(a >> (8 * k)), tag[8 + k] = static_cast<uint8_t>(b >> (8 * k));
  return tag;
}

std::vector<uint8_t> BytesOf(const IBuffer& buffer) {
  if (!buffer) throw hresult_error(E_INVALIDARG);
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.Length());
}

IBuffer BufferOf(const std::vector<uint8_t>& bytes) {
  Buffer buffer(static_cast<uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buffer.data());
  buffer.Length(static_cast<uint32_t>(bytes.size()));
  return buffer;
}

// The principal a descriptor names for the process's user, e.g. "user:S-1-5-21-...".
std::string PrincipalOf(const std::wstring& descriptor) {
  std::wstring text;
  for (wchar_t c : descriptor)
    if (!std::iswspace(c)) text += static_cast<wchar_t>(std::towupper(c));
  if (text == L"LOCAL=USER") {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    return "user:" + to_string(m.user);
  }
  if (text == L"LOCAL=MACHINE") return "machine";
  throw hresult_error(E_INVALIDARG);
}

std::string CurrentUserPrincipal() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return "user:" + to_string(m.user);
}

IAsyncOperation<IBuffer> Protect(std::string principal, std::vector<uint8_t> data) {
  co_await resume_background();
  {
    auto& m = Model();
    std::unique_lock lock(m.mutex);
    if (auto failure = m.protectionFailure) {
      lock.unlock();
      std::rethrow_exception(failure);
    }
  }
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(static_cast<uint8_t>(principal.size() & 0xFF));
  out.push_back(static_cast<uint8_t>(principal.size() >> 8));
  out.insert(out.end(), principal.begin(), principal.end());
  std::array<uint8_t, kNonceBytes> nonce;
  {
    std::random_device random;
    for (auto& b : nonce) b = static_cast<uint8_t>(random());
  }
  out.insert(out.end(), nonce.begin(), nonce.end());
  auto key = KeyFor(principal);
  Mask(data, key.mask, nonce);
  out.insert(out.end(), data.begin(), data.end());
  auto tag = Tag(key, out);
  out.insert(out.end(), tag.begin(), tag.end());
  co_return BufferOf(out);
}

IAsyncOperation<IBuffer> Unprotect(std::vector<uint8_t> sealed) {
  co_await resume_background();
  auto badData = [] { return hresult_error(NTE_BAD_DATA, L"Bad Data."); };
  const size_t header = kMagic.size() + 2;
  if (sealed.size() < header + kNonceBytes + kTagBytes || !std::equal(kMagic.begin(), kMagic.end(), sealed.begin()))
    throw badData();
  size_t principalLength = sealed[4] | (size_t{sealed[5]} << 8);
  if (sealed.size() < header + principalLength + kNonceBytes + kTagBytes) throw badData();
  std::string principal(sealed.begin() + header, sealed.begin() + static_cast<std::ptrdiff_t>(header + principalLength));

  // Another user's key is not ours to use: their data fails before any check of its tag.
  if (principal != "machine" && principal != CurrentUserPrincipal())
    throw hresult_error(NTE_BAD_KEY_STATE, L"Key not valid for use in specified state.");
  auto key = KeyFor(principal);
  std::span<const uint8_t> body(sealed.data(), sealed.size() - kTagBytes);
  auto tag = Tag(key, body);
  if (!std::equal(tag.begin(), tag.end(), sealed.end() - kTagBytes)) throw badData();

  size_t dataStart = header + principalLength + kNonceBytes;
  std::vector<uint8_t> data(sealed.begin() + static_cast<std::ptrdiff_t>(dataStart), sealed.end() - kTagBytes);
  Mask(data, key.mask, std::span(sealed).subspan(header + principalLength, kNonceBytes));
  co_return BufferOf(data);
}

}  // namespace

IAsyncOperation<IBuffer> DataProtectionProvider::ProtectAsync(const IBuffer& data) const {
  if (descriptor_.empty()) throw hresult_error(E_INVALIDARG);
  return Protect(PrincipalOf(descriptor_), BytesOf(data));
}

IAsyncOperation<IBuffer> DataProtectionProvider::UnprotectAsync(const IBuffer& data) const {
  return Unprotect(BytesOf(data));
}

namespace testing {

void SetCurrentUser(std::wstring sid) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.user = std::move(sid);
}

std::wstring CurrentUser() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.user;
}

void SetMachineSecret(std::string secret) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.machineSecret = std::move(secret);
}

void FailProtection(std::exception_ptr error) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.protectionFailure = std::move(error);
}

}  // namespace testing

}  // namespace plat
