/*
 * Tests app settings kept in a JSON file under the app's data. Values keep their type, missing
 * keys and failed writes behave as the header describes, and each change is synced, renamed into
 * place and its folder synced. A lock file makes changes across processes take turns and gives up
 * on a stopped holder. Damaged entries and damaged containers are each handled, and the folder,
 * file and lock are checked for owner and kind before use. SettingsTest gives each test its own
 * app data, while SharedSettings points XDG_DATA_HOME at one folder shared with the writer
 * processes it starts.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/testing/errors.h"
#include "platform/testing/process.h"
#include "platform/testing/settings.h"
#include "platform/testing/storage.h"

using namespace plat;
namespace pt = plat::testing;
using pt::CodeOf;
namespace fs = std::filesystem;

namespace {

// ERROR_BADDB as an HRESULT, raised for a damaged value or container.
constexpr HRESULT kBadDb = static_cast<HRESULT>(0x800703F1);
// The code a change raises when it stops waiting for another process's change to finish.
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4);

// Each call goes through ApplicationData::Current(), as app code would, so tests never hold one
// container across steps unless they mean to.
ApplicationDataContainerSettings Values() { return ApplicationData::Current().LocalSettings().Values(); }

struct SettingsTest : ::testing::Test {
  // The test's own app data, whose Root the settings file lies under.
  pt::TemporaryAppData appData;

  // Writes raw text as the stored settings file, making its folder first, so tests can plant
  // contents the API itself would never write.
  void WriteStored(const std::string& text) {
    fs::create_directories(pt::LocalSettingsFile().parent_path());
    pt::WriteFileBytes(pt::LocalSettingsFile(), std::vector<uint8_t>(text.begin(), text.end()));
  }
  // Parses the stored file as JSON, so tests can check what is on disk around a change.
  JSValue StoredJson() {
    auto bytes = pt::ReadFileBytes(pt::LocalSettingsFile());
    return ParseJson(std::string(bytes.begin(), bytes.end()));
  }
};

// App data that this test process and the other processes it starts share, as two copies of
// the app started by one user share theirs: the folder is the XDG_DATA_HOME of all of them.
struct SharedSettings : ::testing::Test {
  // mkdtemp fills in the XXXXXX in place and makes the folder. setenv makes this process use the
  // folder too, and environment, declared after folder, copies it for the children.
  std::string folder = [] {
    std::string made = (fs::temp_directory_path() / "quorvel-shared-XXXXXX").string();
    if (!mkdtemp(made.data())) throw std::runtime_error("cannot make the shared folder");
    setenv("XDG_DATA_HOME", made.c_str(), 1);
    return made;
  }();
  std::vector<std::string> environment{"XDG_DATA_HOME=" + folder};
  // Errors are ignored so that the destructor never throws.
  ~SharedSettings() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  // Starts the writer program with the shared folder as its data home; it talks in lines on its
  // input and output.
  std::unique_ptr<pt::ChildProcess> Writer(std::vector<std::string> args) {
    return std::make_unique<pt::ChildProcess>("platform_settings_writer", std::move(args), environment);
  }
  // A process that has stopped in the middle of storing VALUE under KEY.
  std::unique_ptr<pt::ChildProcess> Holder(const std::string& key, int value) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    auto holder = Writer({"hold", key, std::to_string(value)});
    EXPECT_EQ(holder->ReadLine(), "holding");
    return holder;
  }
};

// Raises E_BOUNDS for a missing key and E_NOINTERFACE when the value is not an Int32.
int32_t StoredInt(const wchar_t* key) { return unbox_value<int32_t>(Values().Lookup(key)); }

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// Each supported type, including NaN and negative infinity, is stored, read back through another
// container, and keeps its PropertyType.
TEST_F(SettingsTest, ValuesKeepTheirTypeAndUnboxOnlyAsIt) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const wchar_t* key;
    std::shared_ptr<IInspectable> value;
    PropertyType type;
  } cases[] = {
      {L"int32", box_value(int32_t{-7}), PropertyType::Int32},
      {L"int64", box_value(int64_t{1} << 40), PropertyType::Int64},
      {L"double", box_value(1.875), PropertyType::Double},
      {L"nan", box_value(nan), PropertyType::Double},
      {L"infinite", box_value(-inf), PropertyType::Double},
      {L"boolean", box_value(true), PropertyType::Boolean},
      {L"string", box_value(L"tamaño"), PropertyType::String},
  };
  for (auto& c : cases) Values().Insert(c.key, c.value);
  // A fresh container reads what the first one stored.
  auto values = Values();
  EXPECT_EQ(values.Size(), std::size(cases));
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << plat::to_string(c.key));
    auto stored = values.TryLookup(c.key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(dynamic_cast<const IPropertyValue&>(*stored).Type(), c.type);
    // unbox_value_or<double> returns the fallback -1.0 exactly when the value is not a Double: for
    // the int32 -7 it gives -1.0, and for 1.875 it gives 1.875. No stored double is -1.0, so the
    // comparison cannot be fooled.
    EXPECT_EQ(unbox_value_or<double>(stored, -1.0) == -1.0, c.type != PropertyType::Double)
        << "only a double unboxes as a double";
  }
  EXPECT_EQ(unbox_value<int32_t>(values.Lookup(L"int32")), -7);
  EXPECT_EQ(unbox_value<int64_t>(values.Lookup(L"int64")), int64_t{1} << 40);
  EXPECT_EQ(unbox_value<double>(values.Lookup(L"double")), 1.875);
  EXPECT_TRUE(std::isnan(unbox_value<double>(values.Lookup(L"nan"))));
  EXPECT_EQ(unbox_value<double>(values.Lookup(L"infinite")), -inf);
  EXPECT_TRUE(unbox_value<bool>(values.Lookup(L"boolean")));
  EXPECT_EQ(unbox_value<std::wstring>(values.Lookup(L"string")), L"tamaño");
  // An Int32 is not widened to a double: unboxing it as one raises E_NOINTERFACE, as does unboxing
  // null.
  EXPECT_EQ(CodeOf([&] { unbox_value<double>(values.Lookup(L"int32")); }), E_NOINTERFACE);
  EXPECT_EQ(CodeOf([&] { unbox_value<bool>(nullptr); }), E_NOINTERFACE);
}

TEST_F(SettingsTest, InsertReplacesRemoveDeletesAndMissingKeysAreOutOfBounds) {
  auto values = Values();
  // Insert returns false for a new key and true when it replaces one, even when the replacement
  // changes the key's type from string to bool.
  EXPECT_FALSE(values.Insert(L"WindowFullScreen", box_value(L"yes")));
  EXPECT_TRUE(values.Insert(L"WindowFullScreen", box_value(true))) << "replaces the string";
  EXPECT_TRUE(unbox_value<bool>(values.Lookup(L"WindowFullScreen")));
  EXPECT_EQ(values.Size(), 1u);

  EXPECT_EQ(values.TryLookup(L"UiScaleFactor"), nullptr);
  EXPECT_FALSE(values.HasKey(L"UiScaleFactor"));
  // A missing key gives E_BOUNDS for Lookup and Remove but null for TryLookup; a null value is
  // refused with E_INVALIDARG.
  EXPECT_EQ(CodeOf([&] { values.Lookup(L"UiScaleFactor"); }), E_BOUNDS);
  EXPECT_EQ(CodeOf([&] { values.Remove(L"UiScaleFactor"); }), E_BOUNDS);
  EXPECT_EQ(CodeOf([&] { values.Insert(L"UiScaleFactor", nullptr); }), E_INVALIDARG);

  values.Remove(L"WindowFullScreen");
  EXPECT_EQ(values.Size(), 0u);
}

TEST_F(SettingsTest, TheValuesLiveInAFileBesideTheLocalFolder) {
  Values().Insert(L"UiScaleFactor", box_value(1.0));
  // The recorder is made after the first insert, so it sees only the second insert's steps: the
  // content synced, then renamed over the settings file, then its folder synced.
  pt::DiskSyncRecorder recorder;
  Values().Insert(L"UiScaleFactor", box_value(1.5));
  EXPECT_EQ(pt::LocalSettingsFile(), appData.Root() / "Settings" / "settings.dat");
  EXPECT_TRUE(fs::is_regular_file(pt::LocalSettingsFile()));
  using Step = pt::DiskSync::Step;
  EXPECT_TRUE(pt::DiskSyncs() == (std::vector<pt::DiskSync>{{Step::ContentSynced, pt::LocalSettingsFile()},
                                                              {Step::Renamed, pt::LocalSettingsFile()},
                                                              {Step::FolderSynced, appData.Root() / "Settings"}}))
      << "a power cut leaves the old values or the new, whole";
  // Another process of the app changed them: this one sees the change.
  pt::WriteFileBytes(pt::LocalSettingsFile(), [] {
    std::string text = R"({"UiScaleFactor":["Double","0.75"]})";
    return std::vector<uint8_t>(text.begin(), text.end());
  }());
  EXPECT_EQ(unbox_value<double>(Values().Lookup(L"UiScaleFactor")), 0.75);
}

TEST_F(SettingsTest, FailuresLeaveTheStoredValuesAsTheyWere) {
  Values().Insert(L"UiScaleFactor", box_value(1.5));

  // FailSettingsWrites makes writes fail as a full disk would; both Insert and Remove raise the
  // error, and the stored 1.5 stays.
  pt::FailSettingsWrites(true);
  EXPECT_EQ(CodeOf([&] { Values().Insert(L"UiScaleFactor", box_value(2.0)); }), HRESULT_ERROR_DISK_FULL);
  EXPECT_EQ(CodeOf([&] { Values().Remove(L"UiScaleFactor"); }), HRESULT_ERROR_DISK_FULL);
  pt::FailSettingsWrites(false);
  EXPECT_EQ(unbox_value<double>(Values().Lookup(L"UiScaleFactor")), 1.5);

  pt::SetLocalSettingsUnavailable(true);
  // With local settings unavailable, the LocalSettings call itself raises, before any value is
  // touched.
  EXPECT_EQ(CodeOf([] { ApplicationData::Current().LocalSettings(); }), static_cast<HRESULT>(0x80073D54));
  pt::SetLocalSettingsUnavailable(false);

  // Two bytes that are not JSON damage the whole container, so TryLookup raises rather than
  // returning null.
  pt::WriteFileBytes(pt::LocalSettingsFile(), {'{', 'x'});
  EXPECT_EQ(CodeOf([&] { Values().TryLookup(L"UiScaleFactor"); }), static_cast<HRESULT>(0x800703F1))
      << "a damaged store reads as an error, not as empty";
}

TEST_F(SettingsTest, AChangeThatRunsOutOfSpaceLeavesTheFileAsItWasAndNothingBesideIt) {
  Values().Insert(L"UiScaleFactor", box_value(1.5));
  const auto stored = pt::ReadFileBytes(pt::LocalSettingsFile());
  // Two space budgets: none at all, and half the current file's size, so a write that starts and
  // then runs out partway is covered too.
  for (uint64_t free : {uint64_t{0}, uint64_t{stored.size() / 2}}) {
    SCOPED_TRACE(::testing::Message() << free << " bytes free");
    pt::DiskSpace disk(free);
    EXPECT_EQ(CodeOf([&] { Values().Insert(L"WindowFullScreen", box_value(true)); }), HRESULT_ERROR_DISK_FULL);
    EXPECT_EQ(CodeOf([&] { Values().Remove(L"UiScaleFactor"); }), HRESULT_ERROR_DISK_FULL);
    // The file is byte for byte as before, and the folder holds only it and the lock, so nothing
    // written for the failed change was left behind.
    EXPECT_EQ(pt::ReadFileBytes(pt::LocalSettingsFile()), stored);
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(pt::LocalSettingsFile().parent_path()))
      names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"settings.dat", "settings.dat.lock"}))
        << "the file and the lock every change takes, nothing of the failed change";
  }
  EXPECT_EQ(unbox_value<double>(Values().Lookup(L"UiScaleFactor")), 1.5);
  EXPECT_FALSE(Values().HasKey(L"WindowFullScreen"));
}

TEST_F(SharedSettings, TwoProcessesChangingDifferentValuesAtOnceEachKeepEveryValueTheyStored) {
  // Each writer changes only its own key kRounds times and reports how many of its values it found
  // undone; both must report 0, and both keys end at kRounds.
  constexpr int kRounds = 150;
  auto first = Writer({"change", "UiScaleFactor", std::to_string(kRounds)});
  auto second = Writer({"change", "WindowFullScreen", std::to_string(kRounds)});
  // Both children report ready before either is told to go, so their changes overlap.
  ASSERT_EQ(first->ReadLine(), "ready");
  ASSERT_EQ(second->ReadLine(), "ready");
  first->WriteLine("go");
  second->WriteLine("go");
  const std::string done = "done " + std::to_string(kRounds) + " lost 0";
  EXPECT_EQ(first->ReadLine(std::chrono::seconds(90)), done) << "a change of the other process undid one of these";
  EXPECT_EQ(second->ReadLine(std::chrono::seconds(90)), done) << "a change of the other process undid one of these";
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(StoredInt(L"UiScaleFactor"), kRounds);
  EXPECT_EQ(StoredInt(L"WindowFullScreen"), kRounds);
}

TEST_F(SharedSettings, AProcessKilledInTheMiddleOfAChangeDoesNotHoldUpTheNext) {
  Values().Insert(L"UiScaleFactor", box_value(int32_t{1}));
  auto holder = Holder("WindowFullScreen", 7);
  // SIGKILL while the child is in the middle of its change. Wait reports a death by signal as 128
  // plus the signal number, 137 for SIGKILL.
  ASSERT_EQ(kill(holder->Pid(), SIGKILL), 0);
  EXPECT_EQ(holder->Wait(), 128 + SIGKILL);
  // The killed process's hold on the lock does not block this change.
  EXPECT_EQ(pt::CodeOf([] { Values().Insert(L"UiScaleFactor", box_value(int32_t{2})); }), S_OK);
  EXPECT_EQ(StoredInt(L"UiScaleFactor"), 2);
  EXPECT_FALSE(Values().HasKey(L"WindowFullScreen")) << "the killed change never landed";
  // Another process's next change goes through as well.
  auto next = Writer({"change", "WindowFullScreen", "1"});
  ASSERT_EQ(next->ReadLine(), "ready");
  next->WriteLine("go");
  EXPECT_EQ(next->ReadLine(), "done 1 lost 0");
  EXPECT_EQ(StoredInt(L"WindowFullScreen"), 1);
}

TEST_F(SharedSettings, AChangeWaitsForAStoppedProcessOnlySoLongAndUndoesNothing) {
  Values().Insert(L"UiScaleFactor", box_value(int32_t{1}));
  auto holder = Holder("WindowFullScreen", 7);
  // SIGSTOP keeps the child alive in the middle of its change, unlike the kill above.
  ASSERT_EQ(kill(holder->Pid(), SIGSTOP), 0);
  EXPECT_EQ(StoredInt(L"UiScaleFactor"), 1) << "a read does not wait for the stopped change";
  const auto start = std::chrono::steady_clock::now();
  // The insert waits for the stopped holder and then raises the timeout code. The bounds require
  // the wait to last at least 5 seconds and under 20.
  EXPECT_EQ(pt::CodeOf([] { Values().Insert(L"UiScaleFactor", box_value(int32_t{2})); }), kTimeout)
      << "a change went through while another process was in the middle of its own";
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(StoredInt(L"UiScaleFactor"), 1) << "the change that timed out changed nothing";

  ASSERT_EQ(kill(holder->Pid(), SIGCONT), 0);
  // Once resumed and with its input closed, the holder completes its change and reports "changed";
  // its 7 then sits alongside later changes.
  holder->CloseInput();
  EXPECT_EQ(holder->ReadLine(), "changed");
  EXPECT_EQ(holder->Wait(), 0);
  Values().Insert(L"UiScaleFactor", box_value(int32_t{3}));
  EXPECT_EQ(StoredInt(L"UiScaleFactor"), 3);
  EXPECT_EQ(StoredInt(L"WindowFullScreen"), 7);
}

// The lock's path is taken by a link to a file, a link to nothing, a named pipe or a folder. Each
// time the insert is refused with E_ACCESSDENIED, no settings file appears, and nothing is written
// through a link.
TEST_F(SettingsTest, TheLockThatChangesTakeIsNeverFollowedOrWaitedOn) {
  const auto lock = fs::path(pt::LocalSettingsFile().string() + ".lock");
  const auto elsewhere = appData.Root() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a file", [&] { fs::create_symlink(elsewhere, lock); pt::WriteFileBytes(elsewhere, {'x'}); }},
      {"a link to nothing", [&] { fs::create_symlink(elsewhere, lock); }},
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(lock); }},
  };
  fs::create_directories(lock.parent_path());
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    {
      // Scoped to just the insert, the one step that could wait on what was planted.
      pt::WaitBound bound(c.what);
      EXPECT_EQ(pt::CodeOf([] { Values().Insert(L"UiScaleFactor", box_value(1.5)); }), E_ACCESSDENIED);
    }
    EXPECT_FALSE(fs::exists(pt::LocalSettingsFile()));
    // A link's target keeps its "x" if it was planted, and is never created if it was not.
    if (fs::exists(elsewhere)) EXPECT_EQ(pt::ReadFileBytes(elsewhere), std::vector<uint8_t>{'x'});
    else EXPECT_FALSE(fs::exists(elsewhere)) << "nothing made through the link";
    // Cleared so the next case can plant its own kind.
    fs::remove_all(lock);
    fs::remove(elsewhere);
  }
  // One that others may open is closed to them: whoever may open it may lock it and keep every
  // change waiting.
  pt::WriteFileBytes(lock, {});
  fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // With the lock a plain file at 0644, the insert succeeds and leaves it a regular file at 0600.
  Values().Insert(L"UiScaleFactor", box_value(1.5));
  EXPECT_EQ(fs::status(lock).type(), fs::file_type::regular);
  EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// The settings folder is checked and made private before each read and change, as the local
// folder is: one an older copy left open to others is made 0700, and a link or another user's
// folder is refused.
TEST_F(SettingsTest, TheSettingsFolderIsTheUsersOwnAndMadePrivateBeforeUse) {
  const fs::path folder = pt::LocalSettingsFile().parent_path(), elsewhere = appData.Root() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool refused;
  };
  // Each case says whether the folder is refused: loose permissions are tightened, while a link or
  // another owner is refused.
  std::vector<Case> cases = {
      {"open to everyone", [&] { fs::permissions(folder, static_cast<fs::perms>(0777)); }, false},
      {"open to everyone, sticky", [&] { fs::permissions(folder, static_cast<fs::perms>(01777)); }, false},
      {"open to its group", [&] { fs::permissions(folder, static_cast<fs::perms>(0770)); }, false},
      {"read by others", [&] { fs::permissions(folder, static_cast<fs::perms>(0755)); }, false},
      {"a link to a folder of the user's own", [&] {
         fs::rename(folder, elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       }, true},
  };
  // Only root can give the folder to another uid, so that case runs only as root.
  if (geteuid() == 0)
    cases.push_back({"another user's", [&] { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); }, true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh folder holding one stored Double of 1.5.
    fs::remove_all(elsewhere);
    fs::remove_all(folder);
    const std::string stored = R"({"UiScaleFactor":["Double","1.5"]})";
    WriteStored(stored);
    c.make();
    // A refused folder raises E_ACCESSDENIED for both read and change, keeps its stored text, and
    // gets no lock file.
    if (c.refused) {
      EXPECT_EQ(CodeOf([] { Values().TryLookup(L"UiScaleFactor"); }), E_ACCESSDENIED);
      EXPECT_EQ(CodeOf([] { Values().Insert(L"UiScaleFactor", box_value(2.0)); }), E_ACCESSDENIED);
      EXPECT_EQ(Text(pt::ReadFileBytes(folder / "settings.dat")), stored) << "nothing changed in it";
      EXPECT_FALSE(fs::exists(folder / "settings.dat.lock"));
    } else {
      EXPECT_EQ(unbox_value<double>(Values().Lookup(L"UiScaleFactor")), 1.5);
      // owner_all is 0700: the read alone tightened the folder, removing the sticky bit as well.
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << "made private by the read";
      // Loosened again to show that the change tightens it too.
      fs::permissions(folder, static_cast<fs::perms>(0777));
      Values().Insert(L"UiScaleFactor", box_value(2.0));
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << "made private by the change";
      EXPECT_EQ(unbox_value<double>(Values().Lookup(L"UiScaleFactor")), 2.0);
    }
  }
}

// With the folder open to others (an older copy left it so), another user put their own file or
// lock in it. Their settings are not this user's: the till starts with its defaults rather than
// their interface scale and full screen, and their lock neither refuses nor holds up a change.
TEST_F(SettingsTest, WhatAnotherUserPutInTheSettingsFolderIsNeitherReadNorObeyed) {
  // Giving a file to another uid needs root.
  if (geteuid() != 0) GTEST_SKIP() << "only root makes another user's file";
  const fs::path folder = pt::LocalSettingsFile().parent_path();
  const fs::path file = pt::LocalSettingsFile(), lock = file.string() + ".lock";
  const fs::path usersElsewhere = appData.Root() / "usuario.dat";
  const std::string theirs = R"({"UiScaleFactor":["Double","0.5"],"WindowFullScreen":["Boolean",true]})";
  // Plants a world-writable file owned by another uid, as that user could in a folder left at
  // 0777.
  auto plant = [](const fs::path& path, const std::string& content) {
    pt::WriteFileBytes(path, std::vector<uint8_t>(content.begin(), content.end()));
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  };
  // lchown changes the link's own owner, not its target's.
  auto plantLink = [](const fs::path& path, const fs::path& to) {
    fs::create_symlink(to, path);
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
  };
  // Stays -1 except in the held-lock case, and is closed at the end of each case.
  int theirLock = -1;  // their hold on their lock, as a process of theirs would keep it
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"their settings file", [&] { plant(file, theirs); }},
      {"their link to settings of the user's elsewhere", [&] {
         pt::WriteFileBytes(usersElsewhere, std::vector<uint8_t>(theirs.begin(), theirs.end()));
         plantLink(file, usersElsewhere);
       }},
      {"their lock, held by them", [&] {
         plant(lock, "");
         // An open-file-description write lock over the whole file, since l_len is 0. If that lock
         // were obeyed, the insert below would wait on it.
         theirLock = open(lock.c_str(), O_RDWR | O_CLOEXEC);
         struct flock whole {};
         whole.l_type = F_WRLCK;
         whole.l_whence = SEEK_SET;
         ASSERT_EQ(fcntl(theirLock, F_OFD_SETLK, &whole), 0);
       }},
      {"their link in the lock's place", [&] { plantLink(lock, usersElsewhere); }},
      {"their named pipe in the lock's place", [&] {
         ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
         ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
       }},
      {"their settings file and their lock", [&] {
         plant(file, theirs);
         plant(lock, "");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty folder open to everyone, the state an older copy left.
    fs::remove_all(folder);
    fs::remove(usersElsewhere);
    fs::create_directory(folder);
    fs::permissions(folder, static_cast<fs::perms>(0777));
    c.make();
    pt::WaitBound bound(c.what);
    // Nothing of theirs is read: both keys look missing.
    EXPECT_EQ(Values().TryLookup(L"UiScaleFactor"), nullptr) << "their interface scale was read";
    EXPECT_EQ(Values().TryLookup(L"WindowFullScreen"), nullptr) << "their full-screen preference was read";
    // The change succeeds and stores only the user's value, with none of their values merged in.
    EXPECT_EQ(CodeOf([] { Values().Insert(L"UiScaleFactor", box_value(1.25)); }), S_OK) << "the user's change was refused";
    EXPECT_EQ(unbox_value<double>(Values().Lookup(L"UiScaleFactor")), 1.25);
    EXPECT_FALSE(Values().HasKey(L"WindowFullScreen"));
    // Afterwards both the settings file and the lock are regular files owned by the effective uid,
    // so anything of theirs in those places has been replaced.
    for (const fs::path& own : {file, lock}) {
      struct stat info {};
      ASSERT_EQ(lstat(own.c_str(), &info), 0) << own;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << own;
      EXPECT_EQ(info.st_uid, geteuid()) << own << " is the user's own";
    }
    // If the link's target exists, its text is unchanged.
    if (fs::exists(usersElsewhere)) {
      EXPECT_EQ(Text(pt::ReadFileBytes(usersElsewhere)), theirs) << "nothing written through their link";
    }
    // Closing their descriptor releases their lock before the next case.
    if (theirLock >= 0) close(std::exchange(theirLock, -1));
  }
}

TEST_F(SettingsTest, ValuesOfTypesTheStandInDoesNotBoxHideNothingAndStayAsTheyWere) {
  // Values of the platform's other basic types, as a container on Windows may hold them.
  WriteStored(R"({"UiScaleFactor":["Double","1.5"],"WindowFullScreen":["Boolean",true],)"
              R"("Volumen":["Single","7"],"Caja":["Guid","{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"],)"
              R"("Cierre":["DateTime",133500000000000000],"Punto":["Point",[1.5,2.5]]})");
  const JSValue before = StoredJson();
  struct Case {
    const wchar_t* key;
    PropertyType type;
  } others[] = {{L"Volumen", PropertyType::Single},
                {L"Caja", PropertyType::Guid},
                {L"Cierre", static_cast<PropertyType>(14)},  // DateTime
                {L"Punto", PropertyType::Point}};
  auto values = Values();
  EXPECT_EQ(unbox_value<double>(values.Lookup(L"UiScaleFactor")), 1.5);
  EXPECT_TRUE(unbox_value<bool>(values.Lookup(L"WindowFullScreen")));
  // Size counts all six entries, including the four of other types.
  EXPECT_EQ(values.Size(), 6u);
  for (auto& c : others) {
    SCOPED_TRACE(plat::to_string(c.key));
    auto stored = values.Lookup(c.key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(dynamic_cast<const IPropertyValue&>(*stored).Type(), c.type);
    // They look up as IPropertyValue of their type, yet unbox as neither a double nor a string.
    EXPECT_EQ(pt::CodeOf([&] { unbox_value<double>(stored); }), E_NOINTERFACE);
    EXPECT_EQ(pt::CodeOf([&] { unbox_value<std::wstring>(stored); }), E_NOINTERFACE);
  }

  // Changes to other keys, including adding one and removing it again, rewrite the file.
  EXPECT_TRUE(values.Insert(L"UiScaleFactor", box_value(2.0)));
  EXPECT_TRUE(values.Insert(L"WindowFullScreen", box_value(false)));
  values.Insert(L"Mesas", box_value(int32_t{12}));
  values.Remove(L"Mesas");
  EXPECT_EQ(unbox_value<double>(values.Lookup(L"UiScaleFactor")), 2.0);
  EXPECT_FALSE(unbox_value<bool>(values.Lookup(L"WindowFullScreen")));
  const JSValue after = StoredJson();
  for (auto& c : others) {
    SCOPED_TRACE(plat::to_string(c.key));
    // Each entry of another type is compared as serialised JSON before and after the changes.
    EXPECT_EQ(ToJson(after[plat::to_string(c.key)]), ToJson(before[plat::to_string(c.key)]));
  }
  // Mesas was removed, so six entries remain.
  EXPECT_EQ(after.AsObject().size(), 6u);
}

TEST_F(SettingsTest, AnEntryThatIsNotWhollyWhatItsTypeSaysIsDamagedAloneAndKeptThroughChanges) {
  // Each string is one UiScaleFactor entry that is not wholly its type. A Double must be a string
  // holding only a decimal number, with no spaces or hex form; Int32 and Int64 must be JSON
  // integers in range; a Boolean must be a JSON bool and a String a JSON string. The type must be
  // known, and the entry must be a two-element array.
  const char* damaged[] = {
      R"(["Double","1.5garbage"])", R"(["Double"," 1.5"])",  R"(["Double","1.5 "])",   R"(["Double",""])",
      R"(["Double",1.5])",          R"(["Double","0x1p0"])", R"(["Int32",5000000000])", R"(["Int32",-2147483649])",
      R"(["Int32",1.0])",           R"(["Int32","7"])",      R"(["Int64",1e3])",       R"(["Int64","7"])",
      R"(["Boolean","true"])",      R"(["Boolean",1])",      R"(["String",7])",        R"(["Frobnicate","x"])",
      R"(["Double"])",              R"(["Double","1.5",1])", R"([])",                  R"("1.5")",
      R"({"Double":"1.5"})",        R"(null)",
  };
  for (const char* entry : damaged) {
    SCOPED_TRACE(entry);
    // A healthy Boolean sits beside it, to show that the damage stays with one key.
    WriteStored(std::string(R"({"WindowFullScreen":["Boolean",true],"UiScaleFactor":)") + entry + "}");
    // The damaged entry's JSON, kept for comparison after another key changes.
    const std::string kept = ToJson(StoredJson()["UiScaleFactor"]);
    auto values = Values();
    // The damaged key raises ERROR_BADDB from TryLookup and Lookup, yet HasKey finds it and Size
    // counts it.
    EXPECT_EQ(pt::CodeOf([&] { values.TryLookup(L"UiScaleFactor"); }), kBadDb) << "read as a value";
    EXPECT_EQ(pt::CodeOf([&] { values.Lookup(L"UiScaleFactor"); }), kBadDb);
    EXPECT_TRUE(values.HasKey(L"UiScaleFactor"));
    EXPECT_EQ(values.Size(), 2u);
    EXPECT_TRUE(unbox_value<bool>(values.Lookup(L"WindowFullScreen")));
    EXPECT_TRUE(values.Insert(L"WindowFullScreen", box_value(false)));
    EXPECT_EQ(ToJson(StoredJson()["UiScaleFactor"]), kept) << "another change keeps it as it was";
    // Inserting under the damaged key replaces it and returns true, as for any existing key.
    EXPECT_TRUE(values.Insert(L"UiScaleFactor", box_value(1.25))) << "a change of its own replaces it";
    EXPECT_EQ(unbox_value<double>(values.Lookup(L"UiScaleFactor")), 1.25);
  }
  // A value that is wholly its type reads as it is, to the ends of the type's range.
  using Stored = std::shared_ptr<IInspectable>;
  struct Case {
    const char* stored;
    std::function<bool(const Stored&)> holds;
  } whole[] = {
      {R"(["Int32",-2147483648])", [](const Stored& v) { return unbox_value<int32_t>(v) == INT32_MIN; }},
      {R"(["Int32",2147483647])", [](const Stored& v) { return unbox_value<int32_t>(v) == INT32_MAX; }},
      {R"(["Int64",-9223372036854775808])", [](const Stored& v) { return unbox_value<int64_t>(v) == INT64_MIN; }},
      {R"(["Double","-0.5"])", [](const Stored& v) { return unbox_value<double>(v) == -0.5; }},
      {R"(["Double","1e-300"])", [](const Stored& v) { return unbox_value<double>(v) == 1e-300; }},
  };
  for (auto& c : whole) {
    SCOPED_TRACE(c.stored);
    WriteStored(std::string(R"({"Valor":)") + c.stored + "}");
    EXPECT_TRUE(c.holds(Values().Lookup(L"Valor")));
  }
}

TEST_F(SettingsTest, ADamagedContainerReadsAsAnErrorAndTheNextInsertStartsItAnewKeepingTheDamagedBytes) {
  // Damage to the whole container: text that is not JSON, an empty file, JSON that is not an
  // object, a 0xff byte inside an object, zero bytes, and an object followed by more text.
  const std::string damaged[] = {"{x", "", "[]", "null", "\"UiScaleFactor\"", std::string("{\"a\":\xff}"),
                                 std::string("\0\0\0\0", 4), R"({"UiScaleFactor":["Double","1.5"]} {})"};
  const auto aside = fs::path(pt::LocalSettingsFile().string() + ".damaged");
  for (const auto& text : damaged) {
    SCOPED_TRACE(::testing::Message() << "stored " << ::testing::PrintToString(text));
    WriteStored(text);
    auto values = Values();
    // Every read and Remove raises ERROR_BADDB, HasKey and Size included, unlike the single
    // damaged entry above.
    EXPECT_EQ(pt::CodeOf([&] { values.TryLookup(L"UiScaleFactor"); }), kBadDb);
    EXPECT_EQ(pt::CodeOf([&] { values.HasKey(L"UiScaleFactor"); }), kBadDb);
    EXPECT_EQ(pt::CodeOf([&] { values.Size(); }), kBadDb);
    EXPECT_EQ(pt::CodeOf([&] { values.Remove(L"UiScaleFactor"); }), kBadDb);
    // An Insert that fails on the damaged container leaves its bytes as they were.
    pt::FailSettingsWrites(true);
    EXPECT_EQ(pt::CodeOf([&] { values.Insert(L"UiScaleFactor", box_value(2.0)); }), HRESULT_ERROR_DISK_FULL);
    pt::FailSettingsWrites(false);
    EXPECT_EQ(pt::ReadFileBytes(pt::LocalSettingsFile()), std::vector<uint8_t>(text.begin(), text.end()))
        << "a change that failed left the file as it was";

    // The next Insert starts an empty container and returns false, because nothing was replaced.
    EXPECT_FALSE(values.Insert(L"UiScaleFactor", box_value(2.0)));
    EXPECT_EQ(unbox_value<double>(values.Lookup(L"UiScaleFactor")), 2.0);
    EXPECT_EQ(values.Size(), 1u);
    // The damaged bytes are kept beside the file in settings.dat.damaged.
    EXPECT_EQ(pt::ReadFileBytes(aside), std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_FALSE(values.Insert(L"WindowFullScreen", box_value(true))) << "later saves work";
    EXPECT_EQ(values.Size(), 2u);
    fs::remove(pt::LocalSettingsFile());
  }
}
