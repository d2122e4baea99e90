// Data protection on libsodium: bytes are sealed with XChaCha20-Poly1305 under a key that
// belongs to the principal.
//
// Keys are 32 random bytes in a file of their own, made on first use:
// - "LOCAL=user": <app data folder>/Protect/<user's SID>.key, mode 0600 in a 0700 folder, so
//   only the Linux user that runs the app can read it;
// - "LOCAL=machine": machine.key in the machine's key folder ($QUORVEL_MACHINE_KEYS, else
//   /var/lib/quorvel/protect), mode 0644 in a 0755 folder, so every local user can read it and
//   only its owner can change it.
// A key file is written whole under a temporary name and then linked to its own name, so two
// processes making it at once end up with one key, the first one linked; the folder is synced
// once the key is linked (and each folder made on the way to it, in the folder above it), so a
// power cut right after the first protection cannot lose the key. A key folder that is a link,
// or that (or whose parent) is not its owner's or others may write (where anyone could delete
// or replace the key, or rename its folder away) is not used.
//
// The user's SID comes from the Linux user's id (S-1-5-21-3623811015-3361044348-30300820-<1000 +
// uid>), so each user's data names that user. Data sealed before the SID came from the id names
// the one SID every user had then (...-1013); it still opens for the user whose own key folder
// holds that SID's key.
//
// Protected form: "QDP" 0x02 | principal length (16-bit, little endian) | principal (UTF-8) |
// 24-byte nonce | sealed data (data length + 16 bytes). Everything before the nonce is the
// additional data the seal covers, so the principal cannot be changed either.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dataprotection.h"
#include "platform/standin/storage_model.h"
#include "platform/testing/dataprotection.h"

namespace plat {

namespace {

constexpr std::array<uint8_t, 4> kMagic = {'Q', 'D', 'P', 0x02};
constexpr size_t kHeaderBytes = kMagic.size() + 2;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kSealBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr const char* kMachinePrincipal = "machine";
// Where the machine key lives unless $QUORVEL_MACHINE_KEYS or a test says otherwise.
constexpr const char* kDefaultMachineKeyFolder = "/var/lib/quorvel/protect";
// The keys cannot be reached (made, read, or trusted).
constexpr HRESULT NTE_BAD_KEYSET = static_cast<HRESULT>(0x80090016);

// Every user's SID has this machine part; the last part is the user's own.
constexpr const wchar_t* kMachineSidPart = L"S-1-5-21-3623811015-3361044348-30300820-";
// The SID every Linux user was given before the SID came from the user's id.
constexpr const wchar_t* kEarlierSharedSid = L"S-1-5-21-3623811015-3361044348-30300820-1013";

std::wstring SidOfUser(uint32_t uid) { return kMachineSidPart + std::to_wstring(uint64_t{1000} + uid); }

struct ProtectionModel {
  std::mutex mutex;
  std::wstring user = SidOfUser(geteuid());
  std::optional<std::filesystem::path> machineKeyFolder;  // a test's; else from the environment
  std::exception_ptr protectionFailure;
  std::vector<std::filesystem::path> syncedFolders;  // for tests: folders synced after a key was made
};

ProtectionModel& Model() {
  static auto* model = new ProtectionModel();
  return *model;
}

hresult_error NoKeys() { return hresult_error(NTE_BAD_KEYSET, L"Keyset does not exist"); }
hresult_error BadData() { return hresult_error(NTE_BAD_DATA, L"Bad Data."); }
hresult_error NotOurKey() { return hresult_error(NTE_BAD_KEY_STATE, L"Key not valid for use in specified state."); }

void RequireSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw NoKeys();
}

std::wstring CurrentUserSid() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.user;
}

std::string UserPrincipal(const std::wstring& sid) { return "user:" + to_string(sid); }

// Raises NoKeys when the app's data folder is not fit to hold the user's data.
std::filesystem::path UserKeyPath(const std::wstring& sid) {
  std::filesystem::path folder;
  try {
    folder = standin::AppDataFolder();
  } catch (const hresult_error&) {
    throw NoKeys();
  }
  return folder / "Protect" / (to_string(sid) + ".key");
}

std::filesystem::path MachineKeyPath() {
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.machineKeyFolder) return *m.machineKeyFolder / "machine.key";
  }
  const char* folder = std::getenv("QUORVEL_MACHINE_KEYS");
  return std::filesystem::path(folder && *folder == '/' ? folder : kDefaultMachineKeyFolder) / "machine.key";
}

struct KeyFile {
  std::filesystem::path path;
  mode_t mode;  // 0600 for a user's key, 0644 for the machine's
  bool ownerOnly() const { return (mode & 0077) == 0; }
};

KeyFile KeyFileFor(const std::string& principal) {
  if (principal == kMachinePrincipal) return {MachineKeyPath(), 0644};
  return {UserKeyPath(CurrentUserSid()), 0600};
}

// Owned by the process's user, or for the machine's key also by root.
bool OwnedAsItShouldBe(const struct stat& info, const KeyFile& file) {
  return info.st_uid == geteuid() || (info.st_uid == 0 && !file.ownerOnly());
}

// A key that others may rewrite (or, for a user's key, read) is no key to trust.
bool Trustworthy(const struct stat& info, const KeyFile& file) {
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kKeyBytes)) return false;
  if (!OwnedAsItShouldBe(info, file)) return false;
  mode_t forbidden = file.ownerOnly() ? mode_t{0077} : mode_t{0022};
  return (info.st_mode & forbidden) == 0;
}

// A folder only the key's owner (or root, for the machine's key) may change.
bool ClosedToOthers(const struct stat& info, const KeyFile& file) {
  return S_ISDIR(info.st_mode) && OwnedAsItShouldBe(info, file) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the key's folder is there; raises NoKeys when it is a link, or when it or the folder
// above it is not the key's owner's or others may write it: anyone who can write the key folder
// can delete or replace the key, and anyone who can write the folder above can rename the key
// folder away, and every text sealed under that key would be lost.
bool KeyFolderPresent(const KeyFile& file) {
  const auto folder = file.path.parent_path();
  struct stat info {};
  if (stat(folder.parent_path().c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    throw NoKeys();
  }
  if (!ClosedToOthers(info, file)) throw NoKeys();
  if (lstat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    throw NoKeys();
  }
  if (!ClosedToOthers(info, file)) throw NoKeys();
  return true;
}

// Makes what was just written in the folder (a name linked, a folder made) survive a power cut.
void SyncFolder(const std::filesystem::path& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!synced) throw NoKeys();
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.syncedFolders.push_back(folder);
}

// nullopt when the file does not exist; raises NoKeys when it cannot be read or trusted.
std::optional<std::array<uint8_t, kKeyBytes>> ReadKey(const KeyFile& file) {
  if (!KeyFolderPresent(file)) return std::nullopt;
  // A named pipe in the key's place is refused at once, not waited on for a writer.
  int fd = -1;
  try {
    fd = standin::OpenRegularFile(file.path.string(), O_RDONLY | O_NOFOLLOW);
  } catch (const hresult_error& e) {
    if (e.code() == HRESULT_ERROR_FILE_NOT_FOUND) return std::nullopt;
    throw NoKeys();
  }
  std::array<uint8_t, kKeyBytes> key{};
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && Trustworthy(info, file) &&
            read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  close(fd);
  if (!ok) {
    sodium_memzero(key.data(), key.size());
    throw NoKeys();
  }
  return key;
}

// Writes a new key under a temporary name and links it to the key's name; false when another
// process linked its key first.
bool TryCreateKey(const KeyFile& file) {
  auto folder = file.path.parent_path();
  if (!KeyFolderPresent(file)) {
    // The folders on the way are made as the key folder is (for the user's key, the app's data
    // folder among them), each synced into the folder above it.
    const mode_t folderMode = file.ownerOnly() ? 0700 : 0755;
    if (standin::MakeFolders(folder, folderMode, [](const std::filesystem::path& made) { SyncFolder(made.parent_path()); }))
      throw NoKeys();
    KeyFolderPresent(file);  // also one another process made meanwhile
  }
  std::string temporary = (folder / ".key-XXXXXX").string();
  int fd = mkstemp(temporary.data());  // created 0600
  if (fd < 0) throw NoKeys();
  std::array<uint8_t, kKeyBytes> key{};
  randombytes_buf(key.data(), key.size());
  bool written = fchmod(fd, file.mode) == 0 && write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 fsync(fd) == 0;
  sodium_memzero(key.data(), key.size());
  written = close(fd) == 0 && written;
  bool linked = written && link(temporary.c_str(), file.path.c_str()) == 0;
  int linkError = errno;
  unlink(temporary.c_str());
  if (!written || (!linked && linkError != EEXIST)) throw NoKeys();
  if (linked) SyncFolder(folder);
  return linked;
}

std::array<uint8_t, kKeyBytes> KeyToProtect(const KeyFile& file) {
  for (;;) {
    if (auto key = ReadKey(file)) return *key;
    TryCreateKey(file);
  }
}

std::vector<uint8_t> BytesOf(const IBuffer& buffer) {
  if (!buffer) throw hresult_error(E_INVALIDARG);
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.Length());
}

IBuffer BufferOf(const std::vector<uint8_t>& bytes) { return standin::MakeBuffer(bytes.data(), bytes.size()); }

// The principal a descriptor names for the process's user, e.g. "user:S-1-5-21-...".
std::string PrincipalOf(const std::wstring& descriptor) {
  std::wstring text;
  for (wchar_t c : descriptor)
    if (!std::iswspace(c)) text += static_cast<wchar_t>(std::towupper(c));
  if (text == L"LOCAL=USER") return UserPrincipal(CurrentUserSid());
  if (text == L"LOCAL=MACHINE") return kMachinePrincipal;
  throw hresult_error(E_INVALIDARG);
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
  RequireSodium();
  auto key = KeyToProtect(KeyFileFor(principal));

  // Magic, the principal's length (16 bits, little-endian), the principal; written byte by byte,
  // since g++ 12 at -O3 takes inserts after the four magic bytes for overflows inside this
  // coroutine (-Wstringop-overflow, -Warray-bounds).
  std::vector<uint8_t> out(kMagic.size() + 2 + principal.size());
  size_t at = 0;
  for (uint8_t b : kMagic) out[at++] = b;
  out[at++] = static_cast<uint8_t>(principal.size() & 0xFF);
  out[at++] = static_cast<uint8_t>(principal.size() >> 8);
  for (char c : principal) out[at++] = static_cast<uint8_t>(c);
  const size_t headerEnd = out.size();
  out.resize(headerEnd + kNonceBytes + data.size() + kSealBytes);
  uint8_t* nonce = out.data() + headerEnd;
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long sealedLength = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &sealedLength, data.data(), data.size(), out.data(),
                                             headerEnd, nullptr, nonce, key.data());
  sodium_memzero(key.data(), key.size());
  sodium_memzero(data.data(), data.size());
  co_return BufferOf(out);
}

IAsyncOperation<IBuffer> Unprotect(std::vector<uint8_t> sealed) {
  co_await resume_background();
  RequireSodium();
  if (sealed.size() < kHeaderBytes + kNonceBytes + kSealBytes || !std::equal(kMagic.begin(), kMagic.end(), sealed.begin()))
    throw BadData();
  size_t principalLength = sealed[4] | (size_t{sealed[5]} << 8);
  const size_t headerEnd = kHeaderBytes + principalLength;
  if (sealed.size() < headerEnd + kNonceBytes + kSealBytes) throw BadData();
  std::string principal(sealed.begin() + kHeaderBytes, sealed.begin() + static_cast<std::ptrdiff_t>(headerEnd));

  // Another user's key is not ours to read: their data fails before any key is opened. Data
  // that names the SID every user had before is read with the key of that SID in this user's
  // own key folder, which only this user could have sealed with.
  const std::wstring sid = CurrentUserSid();
  KeyFile keyFile{};
  if (principal == kMachinePrincipal) {
    keyFile = KeyFileFor(principal);
  } else if (principal == UserPrincipal(sid)) {
    keyFile = {UserKeyPath(sid), 0600};
  } else if (principal == UserPrincipal(kEarlierSharedSid)) {
    keyFile = {UserKeyPath(kEarlierSharedSid), 0600};
  } else {
    throw NotOurKey();
  }
  // No key yet: nothing was ever protected for this principal here.
  auto key = ReadKey(keyFile);
  if (!key) throw NotOurKey();

  const uint8_t* nonce = sealed.data() + headerEnd;
  const size_t sealedLength = sealed.size() - headerEnd - kNonceBytes;
  std::vector<uint8_t> data(sealedLength - kSealBytes);
  unsigned long long dataLength = 0;
  int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(data.data(), &dataLength, nullptr, nonce + kNonceBytes,
                                                          sealedLength, sealed.data(), headerEnd, nonce, key->data());
  sodium_memzero(key->data(), key->size());
  if (opened != 0) throw BadData();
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

void SetMachineKeyFolder(std::filesystem::path folder) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (folder.empty()) {
    m.machineKeyFolder.reset();
  } else {
    m.machineKeyFolder = std::move(folder);
  }
}

std::wstring UserSidOf(uint32_t uid) { return SidOfUser(uid); }

std::filesystem::path UserKeyFile() { return UserKeyPath(CurrentUserSid()); }

std::vector<std::filesystem::path> KeyFoldersSynced() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.syncedFolders;
}

std::filesystem::path MachineKeyFile() { return MachineKeyPath(); }

void FailProtection(std::exception_ptr error) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.protectionFailure = std::move(error);
}

}  // namespace testing

}  // namespace plat
