/*
 * Checks data protection for the "LOCAL=user" and "LOCAL=machine" principals on Linux. Sealed
 * bytes open only for their principal, and any change to them is detected. Each principal's key
 * file is made once, with tight permissions, and is made durable. Keys, key folders or parents
 * that other users could change are refused. The fixture points the machine key folder into a
 * temporary app data folder and restores the current user afterwards. Testing hooks switch the
 * current SID, report where the key files are and list the folders synced. Results are awaited by
 * draining queued work and then reading the operation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/dataprotection.h"
#include "platform/storage.h"
#include "platform/testing/async.h"
#include "platform/testing/dataprotection.h"
#include "platform/testing/storage.h"

using namespace plat;
namespace fs = std::filesystem;
namespace pt = plat::testing;

namespace {

constexpr HRESULT kNoKeys = static_cast<HRESULT>(0x80090016);  // NTE_BAD_KEYSET

IBuffer Bytes(const std::string& text) {
  return CryptographicBuffer::CreateFromByteArray(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
IBuffer Bytes(const std::vector<uint8_t>& bytes) { return CryptographicBuffer::CreateFromByteArray(bytes); }

// Reads the buffer's bytes as chars, so protected output can be searched for plaintext or
// principal names.
std::string Text(const IBuffer& buffer) { return std::string(buffer.data(), buffer.data() + buffer.Length()); }
std::vector<uint8_t> Raw(const IBuffer& buffer) { return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.Length()); }

// The operations complete on the thread pool, so all queued work is drained first. GetResults then
// returns the value or rethrows the failure.
template <typename T>
T Await(IAsyncOperation<T> operation) {
  pt::RunUntilIdle();
  return operation.GetResults();
}

// Gives the failing HRESULT of an operation, or S_OK when it succeeded.
HRESULT FailureOf(IAsyncOperation<IBuffer> operation) {
  pt::RunUntilIdle();
  try {
    operation.GetResults();
  } catch (const hresult_error& error) {
    return error.code();
  }
  return S_OK;
}

// lstat reports a symlink's own mode rather than its target's. The mask 07777 keeps the
// permission, setuid, setgid and sticky bits.
unsigned ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Both keys live in a fresh folder of the test's own.
struct DataProtectionStandIn : ::testing::Test {
  pt::TemporaryAppData files;
  std::wstring originalUser = pt::CurrentUser();
  // A bool member makes this call run during member initialization, after files exists, so the
  // machine key folder lands under its root.
  bool keys = (pt::SetMachineKeyFolder(files.Root() / "machine-keys"), true);
  DataProtectionProvider reader;

  // Resets the machine key folder and the current user so that later tests start from the
  // defaults.
  ~DataProtectionStandIn() override {
    pt::SetMachineKeyFolder({});
    pt::SetCurrentUser(originalUser);
  }

  IBuffer Protect(const wchar_t* descriptor, const std::string& text) {
    return Await(DataProtectionProvider(descriptor).ProtectAsync(Bytes(text)));
  }
  // Unprotects with the descriptor-less reader, since sealed bytes name their own principal.
  HRESULT UnprotectFailure(const std::vector<uint8_t>& bytes) { return FailureOf(reader.UnprotectAsync(Bytes(bytes))); }
};

}  // namespace

TEST_F(DataProtectionStandIn, MachineProtectionReadsForEveryUserAndUserProtectionOnlyForItsUser) {
  std::string secret = "número de la caja fuerte";
  auto forUser = Protect(L"LOCAL=user", secret);
  // The descriptor is written in lowercase here and still protects for the machine.
  auto forMachine = Protect(L"local=machine", secret);
  for (auto* sealed : {&forUser, &forMachine}) {
    // Neither the whole secret nor any word of it may appear in the sealed bytes.
    std::string raw = Text(*sealed);
    EXPECT_EQ(raw.find(secret), std::string::npos);
    EXPECT_EQ(raw.find("caja"), std::string::npos);
    EXPECT_EQ(Text(Await(reader.UnprotectAsync(*sealed))), secret);
  }
  // The protected form names its principal in the clear.
  EXPECT_NE(Text(forUser).find("user:" + to_string(pt::CurrentUser())), std::string::npos);
  EXPECT_NE(Text(forMachine).find("machine"), std::string::npos);

  // After switching to another SID, user-sealed data fails with NTE_BAD_KEY_STATE, while
  // machine-sealed data still opens.
  pt::SetCurrentUser(L"S-1-5-21-1-2-3-1002");
  EXPECT_EQ(FailureOf(reader.UnprotectAsync(forUser)), NTE_BAD_KEY_STATE);
  EXPECT_EQ(Text(Await(reader.UnprotectAsync(forMachine))), secret);
}

// A bad descriptor may fail either when ProtectAsync is called or inside the operation, so both
// paths must give E_INVALIDARG.
TEST_F(DataProtectionStandIn, ProtectingNeedsADescriptorThatNamesAPrincipal) {
  for (const wchar_t* descriptor : {L"", L"LOCAL=nobody", L"SID=S-1-5-32-544 OR LOCAL=user"}) {
    SCOPED_TRACE(to_string(descriptor));
    try {
      auto operation = DataProtectionProvider(descriptor).ProtectAsync(Bytes("x"));
      EXPECT_EQ(FailureOf(operation), E_INVALIDARG);
    } catch (const hresult_error& error) {
      EXPECT_EQ(error.code(), E_INVALIDARG);
    }
  }
  // A null buffer throws at call time instead of inside the operation.
  EXPECT_THROW(DataProtectionProvider(L"LOCAL=user").ProtectAsync(IBuffer()), hresult_error);
}

// Each byte in turn gets its top bit flipped. A change in the part naming the principal can read
// as another principal, so either code is accepted.
TEST_F(DataProtectionStandIn, EveryChangedByteIsNoticed) {
  for (const wchar_t* descriptor : {L"LOCAL=user", L"LOCAL=machine"}) {
    SCOPED_TRACE(to_string(descriptor));
    auto bytes = Raw(Protect(descriptor, "1234"));
    for (size_t at = 0; at < bytes.size(); ++at) {
      SCOPED_TRACE(at);
      auto changed = bytes;
      changed[at] ^= 0x80;
      HRESULT failure = UnprotectFailure(changed);
      EXPECT_TRUE(failure == NTE_BAD_DATA || failure == NTE_BAD_KEY_STATE) << std::hex << failure;
    }
    // Truncating to 0 bytes, 5 bytes or one byte short always reads as bad data.
    for (size_t keep : {size_t{0}, size_t{5}, bytes.size() - 1}) {
      SCOPED_TRACE("cut to " + std::to_string(keep));
      EXPECT_EQ(UnprotectFailure(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep))),
                NTE_BAD_DATA);
    }
    // The unchanged bytes still open, so every failure above came from the change alone.
    EXPECT_EQ(Text(Await(reader.UnprotectAsync(Bytes(bytes)))), "1234");
  }
}

TEST_F(DataProtectionStandIn, EachPrincipalGetsOneKeyOnFirstUseThatOnlyItCanRead) {
  // The user's key lives in a Protect folder under the app data root, and the machine's key lives
  // in the folder the fixture set.
  EXPECT_EQ(pt::UserKeyFile().parent_path(), files.Root() / "Protect");
  EXPECT_EQ(pt::MachineKeyFile(), files.Root() / "machine-keys" / "machine.key");
  EXPECT_FALSE(fs::exists(pt::UserKeyFile()));
  EXPECT_FALSE(fs::exists(pt::MachineKeyFile()));

  auto first = Protect(L"LOCAL=user", "uno");
  Protect(L"LOCAL=machine", "dos");
  // The user's key and folder are open only to their owner. The machine key is readable by all, so
  // every user can open machine-sealed data, but only its owner can write it.
  EXPECT_EQ(ModeOf(pt::UserKeyFile()), 0600u);
  EXPECT_EQ(ModeOf(pt::UserKeyFile().parent_path()), 0700u);
  EXPECT_EQ(ModeOf(pt::MachineKeyFile()), 0644u);
  EXPECT_EQ(ModeOf(pt::MachineKeyFile().parent_path()), 0755u);
  // Both keys are 32 bytes, and the two principals never share one.
  auto userKey = pt::ReadFileBytes(pt::UserKeyFile()), machineKey = pt::ReadFileBytes(pt::MachineKeyFile());
  EXPECT_EQ(userKey.size(), 32u);
  EXPECT_EQ(machineKey.size(), 32u);
  EXPECT_NE(userKey, machineKey);
  // Nothing but the key is left in the key folders.
  EXPECT_EQ(std::distance(fs::directory_iterator(pt::UserKeyFile().parent_path()), fs::directory_iterator()), 1);

  // Later protections use the same key; another user of the app gets a key of their own.
  Protect(L"LOCAL=user", "tres");
  EXPECT_EQ(pt::ReadFileBytes(pt::UserKeyFile()), userKey);
  // For another SID, the key file UserKeyFile names holds a different key.
  pt::SetCurrentUser(L"S-1-5-21-1-2-3-1002");
  Protect(L"LOCAL=user", "cuatro");
  EXPECT_NE(pt::ReadFileBytes(pt::UserKeyFile()), userKey);
}

TEST_F(DataProtectionStandIn, ManyFirstProtectionsAtOnceAgreeOnOneKey) {
  std::vector<IAsyncOperation<IBuffer>> protections;
  // All 16 protections start before any has run, so each of them is a first use racing to make the
  // key.
  for (int i = 0; i < 16; ++i) protections.push_back(DataProtectionProvider(L"LOCAL=user").ProtectAsync(Bytes("mesa " + std::to_string(i))));
  pt::RunUntilIdle();
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(Await(reader.UnprotectAsync(protections[i].GetResults()))), "mesa " + std::to_string(i));
  }
  // Only one key file results, and every one of the 16 results opens with it.
  EXPECT_EQ(std::distance(fs::directory_iterator(pt::UserKeyFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtectionStandIn, AnotherKeyDoesNotOpenTheData) {
  auto forUser = Raw(Protect(L"LOCAL=user", "PIN del encargado"));
  Protect(L"LOCAL=machine", "x");

  // The same bytes said to be for the machine: the machine's key does not open them.
  std::string principal = "user:" + to_string(pt::CurrentUser());
  // Copies the first 4 bytes, then writes a 2-byte length of 7 and "machine", then appends what
  // followed the 2-byte length and the user principal. This relabels the user's data as machine
  // data.
  std::vector<uint8_t> asMachine(forUser.begin(), forUser.begin() + 4);
  asMachine.push_back(7);
  asMachine.push_back(0);
  for (char c : std::string("machine")) asMachine.push_back(static_cast<uint8_t>(c));
  asMachine.insert(asMachine.end(), forUser.begin() + 6 + static_cast<std::ptrdiff_t>(principal.size()), forUser.end());
  // The machine key exists but does not open the data, so the failure is bad data, not key state.
  EXPECT_EQ(UnprotectFailure(asMachine), NTE_BAD_DATA);

  // The same user with another key (the profile of another machine).
  auto key = pt::ReadFileBytes(pt::UserKeyFile());
  auto otherKey = key;
  // One flipped bit of the key makes the data fail as bad data; restoring the key opens it again.
  otherKey[0] ^= 1;
  pt::WriteFileBytes(pt::UserKeyFile(), otherKey);
  EXPECT_EQ(UnprotectFailure(forUser), NTE_BAD_DATA);
  pt::WriteFileBytes(pt::UserKeyFile(), key);
  EXPECT_EQ(Text(Await(reader.UnprotectAsync(Bytes(forUser)))), "PIN del encargado");

  // No key at all: nothing was ever protected for this user here, and reading makes none.
  fs::remove(pt::UserKeyFile());
  // With the key file gone, the data reads as sealed for someone else. Unprotecting must not
  // create a new key.
  EXPECT_EQ(UnprotectFailure(forUser), NTE_BAD_KEY_STATE);
  EXPECT_FALSE(fs::exists(pt::UserKeyFile()));
}

// The user key must not be readable by group or others. The machine key may be readable by all but
// must not be writable by group or others.
TEST_F(DataProtectionStandIn, AKeyFileOthersCouldReadOrChangeIsNotUsed) {
  auto forUser = Raw(Protect(L"LOCAL=user", "a"));
  auto forMachine = Raw(Protect(L"LOCAL=machine", "b"));
  struct Case {
    const char* name;
    fs::path file;
    unsigned mode;
    bool usable;
  } cases[] = {
      {"user key readable by the group", pt::UserKeyFile(), 0640, false},
      {"user key readable by everyone", pt::UserKeyFile(), 0644, false},
      {"user key read-only to its owner", pt::UserKeyFile(), 0400, true},
      {"machine key writable by the group", pt::MachineKeyFile(), 0664, false},
      {"machine key writable by everyone", pt::MachineKeyFile(), 0646, false},
      {"machine key readable only by its owner", pt::MachineKeyFile(), 0600, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool user = c.file == pt::UserKeyFile();
    // Each case records the file's mode and puts it back afterwards, so the next case starts from
    // the mode the key was made with.
    const unsigned made = ModeOf(c.file);
    fs::permissions(c.file, static_cast<fs::perms>(c.mode));
    HRESULT protect = FailureOf(DataProtectionProvider(user ? L"LOCAL=user" : L"LOCAL=machine").ProtectAsync(Bytes("c")));
    HRESULT unprotect = UnprotectFailure(user ? forUser : forMachine);
    EXPECT_EQ(protect, c.usable ? S_OK : kNoKeys);
    EXPECT_EQ(unprotect, c.usable ? S_OK : kNoKeys);
    fs::permissions(c.file, static_cast<fs::perms>(made));
  }

  // A link in place of the key is not followed.
  auto key = pt::UserKeyFile();
  fs::rename(key, files.Root() / "elsewhere.key");
  fs::create_symlink(files.Root() / "elsewhere.key", key);
  EXPECT_EQ(UnprotectFailure(forUser), kNoKeys);
  EXPECT_EQ(FailureOf(DataProtectionProvider(L"LOCAL=user").ProtectAsync(Bytes("c"))), kNoKeys);
}

TEST_F(DataProtectionStandIn, AKeyFolderOthersCouldChangeIsNotUsed) {
  const fs::path folder = pt::UserKeyFile().parent_path();
  const fs::path elsewhere = files.Root() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"written by everyone", [&] { fs::permissions(folder, static_cast<fs::perms>(0777)); }},
      {"written by everyone, sticky as /tmp", [&] { fs::permissions(folder, static_cast<fs::perms>(01777)); }},
      {"written by its group", [&] { fs::permissions(folder, static_cast<fs::perms>(0770)); }},
      {"a link to a folder closed to others, key and all",
       [&] {
         fs::rename(folder, elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       }},
  };
  // Only root can give the folder to another uid, so that case is added only when running as root.
  if (geteuid() == 0) cases.push_back({"another user's", [&] { ASSERT_EQ(chown(folder.c_str(), 4242, 4242), 0); }});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Found as it is before the first protection: no key is made in it.
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    c.make();
    EXPECT_EQ(FailureOf(DataProtectionProvider(L"LOCAL=user").ProtectAsync(Bytes("x"))), kNoKeys);
    EXPECT_FALSE(fs::exists(pt::UserKeyFile()));
    EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere));

    // Found so once a key is in it: the key is not used, for protecting or reading back.
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    auto sealed = Raw(Protect(L"LOCAL=user", "PIN del encargado"));
    c.make();
    EXPECT_EQ(FailureOf(DataProtectionProvider(L"LOCAL=user").ProtectAsync(Bytes("x"))), kNoKeys);
    EXPECT_EQ(UnprotectFailure(sealed), kNoKeys);
    // Undoes the link case by moving the real folder back into place.
    if (fs::is_symlink(folder)) {
      fs::remove(folder);
      fs::rename(elsewhere, folder);
    }
    // Restoring the owner and mode makes the data open again, so the refusal left the key
    // untouched.
    ASSERT_EQ(chown(folder.c_str(), geteuid(), getegid()), 0);
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(Text(Await(reader.UnprotectAsync(Bytes(sealed)))), "PIN del encargado");
  }
}

TEST_F(DataProtectionStandIn, AKeyFolderWhoseParentOthersCouldChangeIsNotUsed) {
  // The machine's key folder gets a parent of its own, apart from the user's (the app data folder).
  pt::SetMachineKeyFolder(files.Root() / "machine" / "keys");
  struct Case {
    const char* name;
    const wchar_t* descriptor;
    std::function<void(const fs::path&)> make;  // given the parent
  };
  std::vector<Case> cases;
  for (const wchar_t* descriptor : {L"LOCAL=user", L"LOCAL=machine"}) {
    cases.push_back({"written by everyone", descriptor, [](const fs::path& p) { fs::permissions(p, static_cast<fs::perms>(0777)); }});
    cases.push_back({"written by its group", descriptor, [](const fs::path& p) { fs::permissions(p, static_cast<fs::perms>(0775)); }});
    cases.push_back({"written by everyone, sticky as /tmp", descriptor,
                     [](const fs::path& p) { fs::permissions(p, static_cast<fs::perms>(01777)); }});
    if (geteuid() == 0)
      cases.push_back({"another user's", descriptor, [](const fs::path& p) { ASSERT_EQ(chown(p.c_str(), 4242, 4242), 0); }});
  }
  for (auto& c : cases) {
    const bool user = std::wstring_view(c.descriptor) == L"LOCAL=user";
    const fs::path key = user ? pt::UserKeyFile() : pt::MachineKeyFile();
    const fs::path folder = key.parent_path(), parent = folder.parent_path();
    // These are the modes the parents are made with; restore puts them back after each change.
    const unsigned parentMode = user ? 0700 : 0755;
    auto restore = [&] {
      ASSERT_EQ(chown(parent.c_str(), geteuid(), getegid()), 0);
      fs::permissions(parent, static_cast<fs::perms>(parentMode));
    };
    SCOPED_TRACE(to_string(c.descriptor) + ", parent " + c.name);
    // Found so before the first protection: no key is made under it.
    fs::remove_all(folder);
    fs::create_directories(parent);
    c.make(parent);
    EXPECT_EQ(FailureOf(DataProtectionProvider(c.descriptor).ProtectAsync(Bytes("x"))), kNoKeys);
    // The key folder itself must not be created under an unsafe parent.
    EXPECT_FALSE(fs::exists(folder));

    // Found so once a key is under it: the key is not used, for protecting or reading back.
    restore();
    auto sealed = Raw(Protect(c.descriptor, "PIN del encargado"));
    c.make(parent);
    EXPECT_EQ(FailureOf(DataProtectionProvider(c.descriptor).ProtectAsync(Bytes("x"))), kNoKeys);
    EXPECT_EQ(UnprotectFailure(sealed), kNoKeys);
    restore();
    EXPECT_EQ(Text(Await(reader.UnprotectAsync(Bytes(sealed)))), "PIN del encargado");
  }
}

TEST_F(DataProtectionStandIn, TheKeyIsMadeDurableWithItsFolderOnFirstUse) {
  const fs::path folder = pt::UserKeyFile().parent_path();
  Protect(L"LOCAL=user", "uno");
  // The new folder's name in the app data folder, then the key's name in it.
  EXPECT_EQ(pt::KeyFoldersSynced(), (std::vector<fs::path>{folder.parent_path(), folder}));
  Protect(L"LOCAL=user", "dos");
  // A later protection with the existing key syncs nothing more.
  EXPECT_EQ(pt::KeyFoldersSynced().size(), 2u);

  // A key made in a folder that was already there syncs that folder.
  fs::create_directories(files.Root() / "machine-keys");
  Protect(L"LOCAL=machine", "tres");
  EXPECT_EQ(pt::KeyFoldersSynced(), (std::vector<fs::path>{folder.parent_path(), folder, files.Root() / "machine-keys"}));
}

TEST_F(DataProtectionStandIn, EachLinuxUserHasASidOfItsOwn) {
  // Each uid maps to its own SID with the "S-1-5-21-" prefix, and the fixture's user is the SID of
  // the effective uid.
  EXPECT_EQ(originalUser, pt::UserSidOf(geteuid()));
  EXPECT_NE(pt::UserSidOf(1000), pt::UserSidOf(1001));
  EXPECT_NE(pt::UserSidOf(0), pt::UserSidOf(1000));
  EXPECT_EQ(pt::UserSidOf(1000).rfind(L"S-1-5-21-", 0), 0u);

  // What one Linux user protected names that user; any other finds no key of theirs for it.
  auto sealed = Protect(L"LOCAL=user", "caja");
  EXPECT_NE(Text(sealed).find("user:" + to_string(pt::UserSidOf(geteuid()))), std::string::npos);
  // The next uid stands for a different Linux user, who finds no key for the sealed data.
  pt::SetCurrentUser(pt::UserSidOf(geteuid() + 1));
  EXPECT_EQ(FailureOf(reader.UnprotectAsync(sealed)), NTE_BAD_KEY_STATE);
}

TEST_F(DataProtectionStandIn, DataSealedUnderTheSidEveryUserHadBeforeStillOpensForItsUser) {
  // Every Linux user was once given this one SID.
  const std::wstring earlier = L"S-1-5-21-3623811015-3361044348-30300820-1013";
  ASSERT_NE(originalUser, earlier);
  // Data is sealed under the earlier SID and then read back as the original user.
  pt::SetCurrentUser(earlier);
  auto sealed = Protect(L"LOCAL=user", "propina");
  pt::SetCurrentUser(originalUser);
  EXPECT_EQ(Text(Await(reader.UnprotectAsync(sealed))), "propina");
  // New data names the user's own SID, under a key of its own.
  auto now = Protect(L"LOCAL=user", "propina");
  EXPECT_EQ(Text(now).find(to_string(earlier)), std::string::npos);
  // Two keys are present, one for the earlier SID and one for the user's own.
  EXPECT_EQ(std::distance(fs::directory_iterator(pt::UserKeyFile().parent_path()), fs::directory_iterator()), 2);

  // Another user's folder holds no such key: the data is not theirs to read.
  pt::TemporaryAppData otherProfile;
  EXPECT_EQ(FailureOf(reader.UnprotectAsync(sealed)), NTE_BAD_KEY_STATE);
}

TEST(DataProtectionMachineKeys, TheFolderComesFromTheEnvironmentWhenNoTestSetsIt) {
  pt::TemporaryAppData files;
  // No test has set a machine key folder here, so the environment variable decides where the key
  // goes.
  setenv("QUORVEL_MACHINE_KEYS", (files.Root() / "keys").c_str(), 1);
  EXPECT_EQ(pt::MachineKeyFile(), files.Root() / "keys" / "machine.key");
  auto sealed = Await(DataProtectionProvider(L"LOCAL=machine").ProtectAsync(Bytes("caja")));
  EXPECT_TRUE(fs::exists(files.Root() / "keys" / "machine.key"));
  EXPECT_EQ(Text(Await(DataProtectionProvider().UnprotectAsync(sealed))), "caja");
  unsetenv("QUORVEL_MACHINE_KEYS");
  // With the variable unset, the key path falls back to a fixed default.
  EXPECT_EQ(pt::MachineKeyFile(), fs::path("/var/lib/quorvel/protect/machine.key"));
}

// The folders the stand-in makes on the way to a key, the app's data folder among them, are made
// as the key folder is whatever the umask, each synced into the folder above it: anyone who could
// write one of them could rename the keys away. The app's data folder is made so also when its
// local folder is asked for first.
TEST(DataProtectionFolders, TheFoldersMadeOnTheWayAreClosedAndDurable) {
  struct Case {
    mode_t umask;
    bool localFolderFirst;
  } cases[] = {{0, false}, {0, true}, {077, false}, {077, true}};
  for (auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask) + (c.localFolderFirst ? ", local folder first" : ""));
    char made[] = "/tmp/quorvel-keys-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const fs::path scratch = made, data = scratch / "share", machine = scratch / "lib" / "quorvel" / "protect";
    // The data home does not exist yet, so the whole chain of folders has to be made on the way to
    // the keys.
    setenv("XDG_DATA_HOME", data.c_str(), 1);  // not there yet
    pt::SetMachineKeyFolder(machine);
    // The synced list builds up over the whole run, so only entries added after this point are
    // compared.
    const size_t syncedBefore = pt::KeyFoldersSynced().size();

    const mode_t before = umask(c.umask);
    if (c.localFolderFirst) ApplicationData::Current().LocalFolder();
    auto forUser = Await(DataProtectionProvider(L"LOCAL=user").ProtectAsync(Bytes("caja")));
    auto forMachine = Await(DataProtectionProvider(L"LOCAL=machine").ProtectAsync(Bytes("barra")));
    umask(before);

    EXPECT_EQ(pt::UserKeyFile().parent_path(), data / "Quorvel" / "Protect");
    for (const fs::path& folder : {data, data / "Quorvel", data / "Quorvel" / "Protect"}) {
      SCOPED_TRACE(folder);
      EXPECT_EQ(ModeOf(folder), 0700u);
    }
    if (c.localFolderFirst) {
      EXPECT_EQ(ModeOf(data / "Quorvel" / "LocalState"), 0700u);
    }
    for (const fs::path& folder : {scratch / "lib", scratch / "lib" / "quorvel", machine}) {
      SCOPED_TRACE(folder);
      EXPECT_EQ(ModeOf(folder), 0755u);
    }
    EXPECT_EQ(ModeOf(pt::UserKeyFile()), 0600u);
    EXPECT_EQ(ModeOf(pt::MachineKeyFile()), 0644u);

    std::vector<fs::path> synced;
    // Each entry is the folder whose new entry was made durable. When the local folder is asked
    // for first, the share and app folders already exist by then, so protection does not sync
    // scratch or share.
    if (!c.localFolderFirst) synced = {scratch, data};
    for (const fs::path& folder : {data / "Quorvel", data / "Quorvel" / "Protect", scratch, scratch / "lib",
                                   scratch / "lib" / "quorvel", machine})
      synced.push_back(folder);
    auto all = pt::KeyFoldersSynced();
    EXPECT_EQ(std::vector<fs::path>(all.begin() + static_cast<std::ptrdiff_t>(syncedBefore), all.end()), synced);

    DataProtectionProvider reader;
    EXPECT_EQ(Text(Await(reader.UnprotectAsync(forUser))), "caja");
    EXPECT_EQ(Text(Await(reader.UnprotectAsync(forMachine))), "barra");
    // Resets the machine folder and the environment and removes the scratch tree, so the next case
    // starts clean.
    pt::SetMachineKeyFolder({});
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(scratch);
  }
}
