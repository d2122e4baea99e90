#include "platform/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/async.h"
#include "platform/testing/desktop.h"
#include "platform/testing/lifecycle.h"
#include "platform/testing/process.h"
#include "platform/text.h"

using namespace plat;
using Instance = plat::AppLifecycle::AppInstance;
using Activation = plat::AppLifecycle::AppActivationArguments;
namespace pt = plat::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
const std::wstring kKey = L"Quorvel.Test";
}

TEST(InstanceKeys, TheFirstLookUpRegistersTheCurrentInstanceUntilItGivesTheKeyUp) {
  auto instance = Instance::FindOrRegisterForKey(kKey);
  EXPECT_TRUE(instance.IsCurrent());
  EXPECT_EQ(instance, Instance::GetCurrent());
  EXPECT_EQ(instance.Key(), kKey);
  EXPECT_EQ(instance.ProcessId(), GetCurrentProcessId());
  EXPECT_EQ(Instance::FindOrRegisterForKey(kKey), instance);

  Instance::FindOrRegisterForKey(L"Quorvel.Other");
  EXPECT_FALSE(pt::HoldsInstanceKey(kKey)) << "an instance holds one key at a time";
  instance.UnregisterKey();
  EXPECT_EQ(instance.Key(), L"");
  EXPECT_THROW(Instance::FindOrRegisterForKey(L""), hresult_error);
}

TEST(InstanceKeys, ACopyWaitingInLineTakesTheKeyWhenTheHolderEnds) {
  DWORD first = pt::AddProcess(L"Z:\\q\\Quorvel"), second = pt::AddProcess(L"Z:\\q\\Quorvel");
  pt::HoldInstanceKey(kKey, first, pt::HandOver::Accept);
  pt::HoldInstanceKey(kKey, second, pt::HandOver::Accept);
  auto holder = Instance::FindOrRegisterForKey(kKey);
  EXPECT_FALSE(holder.IsCurrent());
  EXPECT_EQ(holder.ProcessId(), first);
  EXPECT_THROW(holder.UnregisterKey(), hresult_error);
  EXPECT_THROW(holder.GetActivatedEventArgs(), hresult_error);
  pt::EndProcess(first);
  EXPECT_EQ(Instance::FindOrRegisterForKey(kKey).ProcessId(), second);
  pt::EndProcess(second);
  EXPECT_TRUE(Instance::FindOrRegisterForKey(kKey).IsCurrent());
}

TEST(InstanceKeys, TheCurrentActivationIsALaunchWithTheCommandLineUnlessThePlatformSaysOtherwise) {
  pt::SetCommandLine(L"Quorvel.exe --demo");
  auto args = Instance::GetCurrent().GetActivatedEventArgs();
  ASSERT_TRUE(args);
  EXPECT_EQ(args.Kind(), AppLifecycle::ExtendedActivationKind::Launch);
  auto launch = std::dynamic_pointer_cast<ILaunchActivatedEventArgs>(args.Data());
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->Arguments(), L"Quorvel.exe --demo");
  pt::SetActivation(pt::ToastActivation());
  EXPECT_EQ(Instance::GetCurrent().GetActivatedEventArgs().Kind(), AppLifecycle::ExtendedActivationKind::ToastNotification);
}

TEST(InstanceKeys, AHandOverEndsTheWayTheHoldingCopyAnswers) {
  pt::ManualClock clock;
  auto args = Instance::GetCurrent().GetActivatedEventArgs();
  struct Case {
    pt::HandOver answer;
    AsyncStatus right;        // at once, once the pool is quiet
    AsyncStatus after100ms;
    bool processEnded;
  } cases[] = {
      {pt::HandOver::Accept, AsyncStatus::Completed, AsyncStatus::Completed, false},
      {pt::HandOver::Fail, AsyncStatus::Error, AsyncStatus::Error, false},
      {pt::HandOver::NeverAnswer, AsyncStatus::Started, AsyncStatus::Started, false},
      // The end is seen before the broken hand-over fails.
      {pt::HandOver::EndProcess, AsyncStatus::Started, AsyncStatus::Error, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "answer " << static_cast<int>(c.answer));
    DWORD copy = pt::AddProcess(L"Z:\\q\\Quorvel");
    pt::HoldInstanceKey(kKey, copy, c.answer);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, copy);
    auto handOver = Instance::FindOrRegisterForKey(kKey).RedirectActivationToAsync(args);
    pt::RunUntilIdle();
    EXPECT_EQ(handOver.Status(), c.right);
    DWORD index = 0;
    EXPECT_EQ(CoWaitForMultipleObjects(CWMO_DEFAULT, 0, 1, &process, &index) == S_OK, c.processEnded);
    clock.Advance(100ms);
    EXPECT_EQ(handOver.Status(), c.after100ms);
    EXPECT_EQ(pt::AcceptedActivations(copy), c.answer == pt::HandOver::Accept ? 1 : 0);
    CloseHandle(process);
    pt::EndProcess(copy);
  }
}

TEST(InstanceKeys, AnActivationFromAnotherCopyRaisesActivatedOnABackgroundThread) {
  auto instance = Instance::FindOrRegisterForKey(kKey);
  std::mutex mutex;
  std::vector<std::wstring> seen;
  instance.Activated([&](const Instance& sender, const Activation& args) {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(sender.IsCurrent());
    auto launch = std::dynamic_pointer_cast<ILaunchActivatedEventArgs>(args.Data());
    seen.push_back(launch ? launch->Arguments() : L"?");
  });
  EXPECT_TRUE(pt::ActivateFromAnotherCopy(kKey));
  EXPECT_FALSE(pt::ActivateFromAnotherCopy(L"Quorvel.Unknown"));
  pt::RunUntilIdle();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::wstring>{L""}));
}

// ---- keys shared with the session ----

namespace {

// Keys looked up in a session folder of the test's own.
struct SessionKeys : ::testing::Test {
  fs::path folder;
  void SetUp() override {
    char name[] = "/tmp/quorvel-keys-XXXXXX";
    folder = mkdtemp(name);
    setenv("QUORVEL_SESSION_DIR", folder.c_str(), 1);
    pt::ShareInstanceKeysWithSession();
  }
  void TearDown() override { fs::remove_all(folder); }

  // Connects to the key's socket as another copy would.
  int Connect(const std::string& file) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder / file).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static std::string ReadAnswer(int fd) {
    std::string answer;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }
};

}  // namespace

TEST_F(SessionKeys, AKeyIsASocketInTheSessionFolderWhileItIsHeld) {
  auto instance = Instance::FindOrRegisterForKey(L"Quorvel.Main Window/1");
  EXPECT_TRUE(instance.IsCurrent());
  fs::path socketFile = folder / "Quorvel.Main%20Window%2F1.sock";
  EXPECT_TRUE(fs::is_socket(socketFile));
  instance.UnregisterKey();
  EXPECT_FALSE(fs::exists(socketFile));
}

TEST_F(SessionKeys, AHandOverArrivingOnTheSocketRaisesActivatedAndIsAnswered) {
  auto instance = Instance::FindOrRegisterForKey(kKey);
  std::mutex mutex;
  std::vector<std::wstring> seen;
  instance.Activated([&](const Instance&, const Activation& args) {
    std::lock_guard lock(mutex);
    seen.push_back(std::dynamic_pointer_cast<ILaunchActivatedEventArgs>(args.Data())->Arguments());
  });
  int fd = Connect("Quorvel.Test.sock");
  ASSERT_GE(fd, 0);
  std::string line = R"({"arguments":"Quorvel --again","kind":0})" "\n";
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(ReadAnswer(fd), "ok");
  close(fd);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"Quorvel --again"}));
  }

  int bad = Connect("Quorvel.Test.sock");
  ASSERT_GE(bad, 0);
  ASSERT_EQ(write(bad, "not a hand-over\n", 16), 16);
  EXPECT_EQ(ReadAnswer(bad), "") << "a peer that sends something else is cut off unanswered";
  close(bad);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SessionKeys, ASocketLeftByACopyThatDiedIsTakenOver) {
  int dead = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / "Quorvel.Test.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(dead);  // the file stays, nobody listens
  EXPECT_TRUE(Instance::FindOrRegisterForKey(kKey).IsCurrent());
  int fd = Connect("Quorvel.Test.sock");
  EXPECT_GE(fd, 0) << "this process listens on it now";
  close(fd);
}

// The session folder is the user's own and private. One of the user's that is open to others is
// made private and used; one of another user's is passed over for the user's own folder in the
// home folder, as is every candidate when none is named; and when even that one could be
// changed by someone else, no key is looked up at all.
TEST_F(SessionKeys, TheFolderIsTheUsersOwnAndPrivate) {
  char homeName[] = "/tmp/quorvel-home-XXXXXX";
  const fs::path home = mkdtemp(homeName);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  const fs::path inHome = home / ".local" / "state" / "quorvel-session";
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    fs::path used;  // empty: the look-up is refused
  } cases[] = {
      {"the user's, open to all", [&] { chmod(folder.c_str(), 01777); }, folder},
      {"the user's, open to read", [&] { chmod(folder.c_str(), 0755); }, folder},
      {"another user's", [&] { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); }, inHome},
      {"none named", [&] { unsetenv("QUORVEL_SESSION_DIR"); }, inHome},
      {"none named, in a home open to others", [&] {
         unsetenv("QUORVEL_SESSION_DIR");
         chmod(home.c_str(), 0777);
       }, {}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && !root) continue;
    setenv("QUORVEL_SESSION_DIR", folder.c_str(), 1);
    c.prepare();
    const std::wstring key = L"Quorvel.Folder" + std::to_wstring(++n);
    const fs::path socketFile = c.used / (to_string(key) + ".sock");
    try {
      auto instance = Instance::FindOrRegisterForKey(key);
      EXPECT_FALSE(c.used.empty()) << "a key was registered";
      EXPECT_TRUE(instance.IsCurrent());
      EXPECT_TRUE(fs::is_socket(socketFile)) << socketFile;
      EXPECT_EQ(fs::status(c.used).permissions() & fs::perms::mask, fs::perms::owner_all);
      instance.UnregisterKey();
    } catch (const hresult_error& e) {
      EXPECT_TRUE(c.used.empty()) << to_string(e.message());
      EXPECT_EQ(e.code(), E_ACCESSDENIED);
    }
    ASSERT_EQ(chown(folder.c_str(), geteuid(), getegid()), 0);
    chmod(folder.c_str(), 0700);
    chmod(home.c_str(), 0700);
  }
  fs::remove_all(home);
}

// The key's lock is a regular file of the session folder's own: a named pipe, a folder or a link
// (to a device every process may lock) in its place is refused at once, and no key is taken.
TEST_F(SessionKeys, ALockThatIsNoFileOfItsOwnIsRefused) {
  const fs::path lock = folder / "Quorvel.Test.lock";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(lock); }},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", lock); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lock);
    c.plant();
    try {
      Instance::FindOrRegisterForKey(kKey);
      ADD_FAILURE() << "the key was registered";
    } catch (const hresult_error& e) {
      EXPECT_EQ(e.code(), E_ACCESSDENIED);
    }
    EXPECT_FALSE(pt::HoldsInstanceKey(kKey));
  }
  fs::remove_all(lock);
  EXPECT_TRUE(Instance::FindOrRegisterForKey(kKey).IsCurrent());
}

// A key's lock file of another user's (left there while the folder was open to others) is
// replaced, not obeyed: that user's process, holding a lock on it, holds no key of this user's.
TEST_F(SessionKeys, ALockOfAnotherUsersIsReplacedNotObeyed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives a file to another user";
  const fs::path lock = folder / "Quorvel.Test.lock";
  chmod(folder.c_str(), 0777);  // open to others, as an older copy may have left it
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  if (other == 0) {
    // Another user's process: only calls that are safe after a fork.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 2;
    if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  close(ready[1]);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  auto instance = Instance::FindOrRegisterForKey(kKey);
  EXPECT_TRUE(instance.IsCurrent());
  struct stat info {};
  ASSERT_EQ(lstat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid()) << "the lock is the user's own now";
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// The holder is whoever took the key's record first, whatever it is doing: a copy stopped just
// as it registers is found at once and a hand-over to it waits until it takes hand-overs; a copy
// that gave the key up as it ends is still found, until its process has ended.
TEST_F(SessionKeys, TheHolderIsFoundWithoutItsHelpUntilItsProcessEnds) {
  pt::ChildProcess registering("platform_key_holder", {to_string(kKey), "--stop-while-registering"},
                               {"QUORVEL_SESSION_DIR=" + folder.string()});
  ASSERT_TRUE(pt::WaitUntilStopped(registering.Pid()));
  auto started = std::chrono::steady_clock::now();
  auto found = Instance::FindOrRegisterForKey(kKey);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(found.IsCurrent());
  EXPECT_EQ(found.ProcessId(), static_cast<DWORD>(registering.Pid()));
  auto handOver = found.RedirectActivationToAsync(Instance::GetCurrent().GetActivatedEventArgs());
  EXPECT_EQ(registering.ReadLine(500ms), std::nullopt);
  EXPECT_EQ(handOver.Status(), AsyncStatus::Started) << "it waits while the holder is stopped";
  kill(registering.Pid(), SIGCONT);
  EXPECT_EQ(registering.ReadLine(), "holding");
  EXPECT_EQ(registering.ReadLine(), "activated");
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (handOver.Status() == AsyncStatus::Started && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(handOver.Status(), AsyncStatus::Completed);

  registering.WriteLine("give-up");
  EXPECT_EQ(registering.ReadLine(), "given-up");
  EXPECT_FALSE(fs::exists(folder / "Quorvel.Test.sock"));
  EXPECT_EQ(Instance::FindOrRegisterForKey(kKey).ProcessId(), static_cast<DWORD>(registering.Pid()))
      << "a copy that gave the key up is still found while its process lives";
  registering.CloseInput();
  EXPECT_EQ(registering.Wait(), 0);
  EXPECT_TRUE(Instance::FindOrRegisterForKey(kKey).IsCurrent());
}

// A copy waiting on a registration hands over the moment the key takes hand-overs, which may be
// before the registered copy has subscribed: that activation is raised once a handler is there.
TEST(InstanceKeys, AnActivationThatCameBeforeAnyHandlerIsRaisedForTheFirst) {
  auto instance = Instance::FindOrRegisterForKey(kKey);
  ASSERT_TRUE(pt::ActivateFromAnotherCopy(kKey));
  pt::RunUntilIdle();
  std::atomic<int> seen{0};
  instance.Activated([&](const Instance&, const Activation&) { ++seen; });
  pt::RunUntilIdle();
  EXPECT_EQ(seen.load(), 1);
}
