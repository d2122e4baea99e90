#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/dataprotection.h"
#include "platform/settings.h"
#include "platform/storage.h"
#include "platform/storagefiles.h"
#include "platform/testing/async.h"
#include "platform/testing/dataprotection.h"
#include "platform/testing/package.h"
#include "platform/testing/process.h"
#include "platform/testing/settings.h"
#include "platform/testing/storage.h"
#include "platform/testing/storagefiles.h"

using namespace plat;
namespace pt = plat::testing;
namespace fs = std::filesystem;

namespace plat::testing {
void PrintTo(const DiskSync& sync, std::ostream* out) {
  const char* steps[] = {"content synced", "renamed", "folder synced"};
  *out << steps[static_cast<int>(sync.step)] << " " << sync.path;
}
}  // namespace plat::testing

namespace {

template <typename Async>
auto Finish(const Async& async) {
  pt::RunUntilIdle();
  EXPECT_NE(async.Status(), AsyncStatus::Started);
  return async.GetResults();
}

template <typename Async>
HRESULT FailureOf(const Async& async) {
  try {
    Finish(async);
  } catch (const hresult_error& e) {
    return e.code();
  }
  return S_OK;
}

IBuffer Bytes(std::string_view text) {
  return CryptographicBuffer::CreateFromByteArray(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The names in a folder, sorted.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  for (auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

fire_and_forget AwaitRead(StorageFile file, uint32_t& length, std::thread::id& resumedOn) {
  auto buffer = co_await FileIO::ReadBufferAsync(file);
  resumedOn = std::this_thread::get_id();
  length = buffer.Length();
}

struct StorageTest : ::testing::Test {
  pt::TemporaryAppData appData;
  fs::path Make(const std::string& name, std::string_view content) {
    auto path = appData.Root() / name;
    pt::WriteFileBytes(path, std::vector<uint8_t>(content.begin(), content.end()));
    return path;
  }
  StorageFile Open(const fs::path& path) { return Finish(StorageFile::GetFileFromPathAsync(pt::WindowsPath(path))); }
};

}  // namespace

TEST_F(StorageTest, AFileIsNamedByItsWindowsPathWithNameAndTypeAsWritten) {
  auto file = Open(Make("Foto Mesa 4.JPG", "x"));
  EXPECT_EQ(file.Path(), pt::WindowsPath(appData.Root() / "Foto Mesa 4.JPG"));
  EXPECT_EQ(file.Path().substr(0, 3), L"Z:\\");
  EXPECT_EQ(file.Name(), L"Foto Mesa 4.JPG");
  EXPECT_EQ(file.FileType(), L".JPG");
  EXPECT_EQ(Open(Make("LEEME", "x")).FileType(), L"");
  EXPECT_EQ(Open(Make("cierre.tar.gz", "x")).FileType(), L".gz");
}

TEST_F(StorageTest, LookingUpAPathThatIsNoFileFails) {
  fs::create_directory(appData.Root() / "carpeta");
  struct Case {
    std::wstring path;
    HRESULT code;
  } cases[] = {{pt::WindowsPath(appData.Root() / "no-existe.pdf"), HRESULT_ERROR_FILE_NOT_FOUND},
               {pt::WindowsPath(appData.Root() / "carpeta"), HRESULT_ERROR_DIRECTORY},
               {L"relativo\\archivo.pdf", E_INVALIDARG},
               {L"", E_INVALIDARG}};
  for (auto& c : cases) {
    SCOPED_TRACE(to_string(c.path));
    EXPECT_EQ(FailureOf(StorageFile::GetFileFromPathAsync(c.path)), c.code);
  }
}

TEST_F(StorageTest, WholeFileReadsAndWritesGoThroughBuffers) {
  auto path = Make("reporte.pdf", "un contenido anterior bastante mas largo");
  auto file = Open(path);
  EXPECT_EQ(Finish(file.GetBasicPropertiesAsync()).Size(), 40u);

  const std::string pdf("%PDF-1.7\n\0\xff", 11);
  Finish(FileIO::WriteBufferAsync(file, Bytes(pdf)));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), pdf);  // replaced, not overwritten
  EXPECT_EQ(Finish(file.GetBasicPropertiesAsync()).Size(), 11u);

  auto buffer = Finish(FileIO::ReadBufferAsync(file));
  EXPECT_EQ(buffer.Length(), 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.Length()), pdf);

  Finish(FileIO::WriteBufferAsync(file, Bytes("")));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(Finish(FileIO::ReadBufferAsync(file)).Length(), 0u);
}

TEST_F(StorageTest, TwoOverlappingWritesOfOneFileLeaveExactlyOneOfThem) {
  auto path = Make("a.pdf", "el de ayer");
  auto file = Open(path);
  const std::string longer(1000, 'L'), shorter(507, 's');
  auto held = pt::HoldNextFileWrite(500);
  auto first = FileIO::WriteBufferAsync(file, Bytes(longer));
  pt::RunUntilIdle();
  ASSERT_TRUE(held.Reached());
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "el de ayer") << "half-way through, a reader still meets the old content";

  Finish(FileIO::WriteBufferAsync(file, Bytes(shorter)));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), shorter);
  held.Release();
  Finish(first);
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), longer) << "the last to finish replaced the file whole";
  EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "a.pdf"}));
}

TEST_F(StorageTest, AWriteThatRunsOutOfSpaceLeavesTheOldFileWholeAndNothingBesideIt) {
  const std::string yesterday(8 * 1024, 'v');
  const std::string report(100 * 1024, 'n');
  struct Case {
    const char* name;
    uint64_t free;
  } cases[] = {{"the disk is full", 0}, {"it fills half-way", 50 * 1024}, {"one byte short", 100 * 1024 - 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = Make("reporte.pdf", yesterday);
    pt::DiskSpace disk(c.free);
    try {
      Finish(FileIO::WriteBufferAsync(Open(path), Bytes(report)));
      ADD_FAILURE() << "written without room";
    } catch (const hresult_error& e) {
      EXPECT_EQ(e.code(), HRESULT_ERROR_DISK_FULL);
      EXPECT_EQ(e.message(), L"There is not enough space on the disk.");
    }
    EXPECT_EQ(Text(pt::ReadFileBytes(path)), yesterday);
    EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "reporte.pdf"}));
  }
  auto path = appData.Root() / "reporte.pdf";
  pt::DiskSpace justEnough(100 * 1024);
  Finish(FileIO::WriteBufferAsync(Open(path), Bytes(report)));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), report);
}

TEST_F(StorageTest, AReplacedFileKeepsItsPermissionsAndOwnerAndALinkInItsPlaceIsWrittenThrough) {
  auto path = Make("cierre.pdf", "viejo");
  fs::permissions(path, static_cast<fs::perms>(0640));
  Finish(FileIO::WriteBufferAsync(Open(path), Bytes("nuevo")));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "nuevo");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (geteuid() == 0) {
    // Root may give a file any owner and group, so each is kept, whichever differs.
    struct Owners {
      const char* name;
      uid_t uid;
      gid_t gid;
    } owners[] = {{"both differ", 4242, 4243}, {"the group alone differs", 0, 4243}, {"the owner alone differs", 4242, 0}};
    for (auto& o : owners) {
      SCOPED_TRACE(o.name);
      ASSERT_EQ(chown(path.c_str(), o.uid, o.gid), 0);
      Finish(FileIO::WriteBufferAsync(Open(path), Bytes(o.name)));
      EXPECT_EQ(Text(pt::ReadFileBytes(path)), o.name);
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, o.uid);
      EXPECT_EQ(info.st_gid, o.gid);
      EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
  }

  auto named = Make("real.pdf", "viejo");
  auto link = appData.Root() / "enlace.pdf";
  fs::create_symlink(named, link);
  Finish(FileIO::WriteBufferAsync(Open(link), Bytes("por el enlace")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Text(pt::ReadFileBytes(named)), "por el enlace");
  EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "cierre.pdf", "enlace.pdf", "real.pdf"}));
}

// A link in a folder others may write is written through only when it is the user's or the
// folder owner's: anyone who may write the folder could have put it there, pointed at a file of
// the user's elsewhere.
TEST_F(StorageTest, ALinkInAFolderOthersMayWriteIsWrittenThroughOnlyWhenTheUserOrTheFolderOwnerMadeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes another user's link";
  constexpr uid_t kOther = 65534;
  const uid_t user = geteuid();
  const fs::path shared = appData.Root() / "compartida", own = appData.Root() / "propia";
  struct Case {
    const char* what;
    mode_t folderMode;
    uid_t folderOwner, linkOwner;
    bool onTheWay;  // the link names a folder on the way to the file, not the file
    bool followed;
  } cases[] = {
      {"another user's, in a folder everyone may write", 0777, user, kOther, false, false},
      {"another user's, in a sticky folder everyone may write, as /tmp", 01777, user, kOther, false, false},
      {"another user's, in a folder its group may write", 0770, user, kOther, false, false},
      {"another user's, naming a folder on the way", 01777, user, kOther, true, false},
      {"the user's own, in a folder everyone may write", 01777, user, user, false, true},
      {"the folder owner's, in their folder everyone may write", 01777, kOther, kOther, false, true},
      {"another user's, in a folder only its owner may write", 0755, user, kOther, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shared);
    fs::remove_all(own);
    fs::create_directory(shared);
    fs::create_directory(own);
    const fs::path usersFile = own / "cierre.pdf";
    pt::WriteFileBytes(usersFile, {'m', 'i', 'o'});
    const fs::path link = shared / (c.onTheWay ? "carpeta" : "reporte.pdf");
    fs::create_symlink(c.onTheWay ? own : usersFile, link);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
    const fs::path saved = c.onTheWay ? link / "cierre.pdf" : link;

    const HRESULT failure = FailureOf(FileIO::WriteBufferAsync(Open(saved), Bytes("reporte")));
    EXPECT_EQ(failure, c.followed ? S_OK : E_ACCESSDENIED);
    EXPECT_EQ(Text(pt::ReadFileBytes(usersFile)), c.followed ? "reporte" : "mio");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Entries(shared), std::set<std::string>{link.filename().string()}) << "nothing made beside it";
    EXPECT_EQ(Entries(own), std::set<std::string>{"cierre.pdf"});
  }
}

TEST_F(StorageTest, AFileTheUserMayNotWriteIsNeitherReplacedNorDeleted) {
  // A file without any write permission is read-only for root as well, as Windows refuses even
  // an administrator a file with the read-only attribute.
  struct Case {
    const char* name;
    mode_t mode;
    bool replaced;
  } cases[] = {{"read-only for everyone", 0444, false},
               {"read and run only", 0555, false},
               {"read by its owner only", 0400, false},
               {"written by its owner only", 0200, true},
               {"read by all, written by its owner", 0644, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = Make("informe.pdf", "el de ayer");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    try {
      Finish(FileIO::WriteBufferAsync(Open(path), Bytes("nuevo")));
      EXPECT_TRUE(c.replaced) << "a read-only file was replaced";
    } catch (const hresult_error& e) {
      EXPECT_FALSE(c.replaced) << to_string(e.message());
      EXPECT_EQ(e.code(), E_ACCESSDENIED);
      EXPECT_EQ(e.message(), L"Access is denied.");
    }
    EXPECT_EQ(Text(pt::ReadFileBytes(path)), c.replaced ? "nuevo" : "el de ayer");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "informe.pdf"}));
    if (!c.replaced) {
      // Nor is it deleted: Windows refuses to delete a read-only file.
      EXPECT_FALSE(DeleteFileW(pt::WindowsPath(path).c_str()));
      EXPECT_EQ(GetLastError(), 5u);
      EXPECT_EQ(FailureOf(Open(path).DeleteAsync(StorageDeleteOption::PermanentDelete)), E_ACCESSDENIED);
      EXPECT_EQ(Text(pt::ReadFileBytes(path)), "el de ayer");
    }
    chmod(path.c_str(), 0600);
  }
}

TEST_F(StorageTest, AReplacementReachesTheDiskBeforeItsRenameAndItsFolderAfter) {
  pt::DiskSyncRecorder recorder;
  using Step = pt::DiskSync::Step;
  auto path = Make("cierre.pdf", "viejo");
  Finish(FileIO::WriteBufferAsync(Open(path), Bytes("nuevo")));
  EXPECT_EQ(pt::DiskSyncs(), (std::vector<pt::DiskSync>{
                                 {Step::ContentSynced, path}, {Step::Renamed, path}, {Step::FolderSynced, appData.Root()}}));

  {
    pt::DiskSpace full(0);
    EXPECT_EQ(FailureOf(FileIO::WriteBufferAsync(Open(path), Bytes("otro"))), HRESULT_ERROR_DISK_FULL);
  }
  EXPECT_EQ(pt::DiskSyncs().size(), 3u) << "a write that failed put nothing in the file's place";
}

namespace {

// Begins a whole-file write of `size` bytes to `path` and stops it half-way, holding it; whether
// it got there.
bool WriteHalfWay(const fs::path& path, size_t size) {
  try {
    auto held = pt::HoldNextFileWrite(size / 2);
    auto file = Finish(StorageFile::GetFileFromPathAsync(pt::WindowsPath(path)));
    auto write = FileIO::WriteBufferAsync(file, Bytes(std::string(size, 'n')));
    pt::RunUntilIdle();
    return held.Reached();
  } catch (...) {
    return false;
  }
}

// A whole-file write of `text` to `path`, awaited; whether it succeeded.
bool Saved(const fs::path& path, const std::string& text) {
  try {
    Finish(FileIO::WriteBufferAsync(Finish(StorageFile::GetFileFromPathAsync(pt::WindowsPath(path))), Bytes(text)));
    return true;
  } catch (...) {
    return false;
  }
}

// In a child just forked: it is killed when this process ends, so a case that stops early leaves
// none of its children behind (still holding the runner's output open).
void EndsWithItsParent(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
}

// A copy of this program, forked before this one used its thread pool, that does `work`, says
// whether it did, and stays until it is killed; -1 when it did not.
pid_t StartInAChild(const std::function<bool()>& work) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    EndsWithItsParent(parent);
    char reached = work() ? 'y' : 'n';
    (void)!::write(ready[1], &reached, 1);
    for (;;) pause();
  }
  close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  char reached = 'n';
  if (pid < 0 || poll(&wait, 1, 20000) != 1 || read(ready[0], &reached, 1) != 1 || reached != 'y') {
    if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    pid = -1;
  }
  close(ready[0]);
  return pid;
}

// A copy of this program that writes `size` bytes to `path` and stops half-way through its
// write, holding it, until it is killed.
pid_t StartHalfWayWrite(const fs::path& path, size_t size) {
  return StartInAChild([&] { return WriteHalfWay(path, size); });
}

std::string LeftBy(const fs::path& folder, pid_t pid) {
  const std::string prefix = ".quorvel-write-" + std::to_string(pid) + "-";
  for (auto& name : Entries(folder))
    if (name.rfind(prefix, 0) == 0) return name;
  return {};
}

// Makes the children of this process start a process id namespace of their own: the next child
// is its process 1. Where this user may not, through a user namespace of its own in which the
// user is itself.
bool ChildrenInANewPidNamespace() {
  if (unshare(CLONE_NEWPID) == 0) return true;
  // Read before: in a user namespace without a map the user is nobody.
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
  auto put = [](const char* file, const std::string& text) {
    int fd = open(file, O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    return written;
  };
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", uid + " " + uid + " 1") &&
         put("/proc/self/gid_map", gid + " " + gid + " 1");
}

// A copy of this program, forked before this one used its thread pool, that is process 1 of a
// process id namespace of its own, as a till started in a container is every time: it does
// `work`, says whether it did, and stays until killed. A process between the two, in this
// namespace, starts it, reaps it and ends with its status.
class FirstOfItsOwnNamespace {
 public:
  explicit FirstOfItsOwnNamespace(const std::function<bool()>& work) {
    int ids[2], said[2];
    if (pipe2(ids, O_CLOEXEC) != 0) return;
    if (pipe2(said, O_CLOEXEC) != 0) {
      close(ids[0]), close(ids[1]);
      return;
    }
    const pid_t parent = getpid();
    between_ = fork();
    if (between_ == 0) {
      EndsWithItsParent(parent);
      pid_t first = ChildrenInANewPidNamespace() ? fork() : -1;
      if (first == 0) {
        EndsWithItsParent(0);  // its parent is in the namespace above: seen from here, id 0
        char done = getpid() == 1 && work() ? 'y' : 'n';
        (void)!::write(said[1], &done, 1);
        for (;;) pause();
      }
      (void)!::write(ids[1], &first, sizeof first);
      int status = 0;
      while (first > 0 && waitpid(first, &status, 0) < 0 && errno == EINTR) {
      }
      _exit(first < 0 ? 1 : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    }
    close(ids[1]);
    close(said[1]);
    said_ = said[0];
    pollfd wait{ids[0], POLLIN, 0};
    if (between_ < 0 || poll(&wait, 1, 20000) != 1 || read(ids[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
    close(ids[0]);
  }
  ~FirstOfItsOwnNamespace() {
    Kill();
    close(said_);
  }
  // Whether its namespace was made: the kernel may refuse this user one.
  bool Made() const { return pid_ > 0; }
  // Whether it did its work, once it says so (within 20 s).
  bool Done() {
    pollfd wait{said_, POLLIN, 0};
    char done = 'n';
    return poll(&wait, 1, 20000) == 1 && read(said_, &done, 1) == 1 && done == 'y';
  }
  // Kills it (only SIGKILL reaches a namespace's first process from outside) and gives the exit
  // code the process between ended with.
  int Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    pid_ = -1;
    int status = -1;
    if (between_ > 0) {
      while (waitpid(between_, &status, 0) < 0 && errno == EINTR) {
      }
      status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    between_ = -1;
    return status;
  }

 private:
  pid_t between_ = -1;
  pid_t pid_ = -1;  // its id in this namespace
  int said_ = -1;
};

}  // namespace

TEST_F(StorageTest, AWriteRemovesWhatWritesOfProcessesThatEndedHalfWayLeftInItsFolder) {
  auto path = Make("reporte.pdf", "el de ayer");
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGKILL};
  std::vector<pid_t> killed;
  for (size_t i = 0; i < std::size(signals); ++i) killed.push_back(StartHalfWayWrite(path, 64 * 1024));
  pid_t running = StartHalfWayWrite(path, 64 * 1024);
  ASSERT_NE(running, -1);
  std::set<std::string> leftovers;
  for (size_t i = 0; i < std::size(signals); ++i) {
    SCOPED_TRACE(strsignal(signals[i]));
    ASSERT_NE(killed[i], -1);
    kill(killed[i], signals[i]);
    int status = 0;
    ASSERT_EQ(waitpid(killed[i], &status, 0), killed[i]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signals[i]);
    auto left = LeftBy(appData.Root(), killed[i]);
    EXPECT_NE(left, "") << "the write it was killed in left its copy";
    leftovers.insert(left);
  }
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "el de ayer");
  const std::string runningCopy = LeftBy(appData.Root(), running);
  ASSERT_NE(runningCopy, "");

  // Names like a leftover's that are not one, and what is no copy under a leftover's name: a
  // link, a named pipe, a folder.
  const std::string dead = std::to_string(killed[0]);
  const std::set<std::string> others = {".quorvel-write-" + dead + "-x", ".quorvel-write-" + dead,
                                        "quorvel-write-" + dead + "-1", ".quorvel-write--1", ".quorvel-write-0-1"};
  for (auto& name : others) Make(name, "ajeno");
  fs::create_symlink(path, appData.Root() / (".quorvel-write-" + dead + "-99"));
  ASSERT_EQ(mkfifo((appData.Root() / (".quorvel-write-" + dead + "-97")).c_str(), 0600), 0);
  fs::create_directory(appData.Root() / (".quorvel-write-" + dead + "-96"));
  std::set<std::string> kept = others;
  for (auto n : {"-99", "-97", "-96"}) kept.insert(".quorvel-write-" + dead + n);
  if (geteuid() == 0) {
    auto foreign = Make(".quorvel-write-" + dead + "-98", "de otro usuario");
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    kept.insert(foreign.filename().string());
  }

  Finish(FileIO::WriteBufferAsync(Open(path), Bytes("nuevo")));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "nuevo");
  auto expected = kept;
  expected.insert({"LocalState", "reporte.pdf", runningCopy});
  EXPECT_EQ(Entries(appData.Root()), expected) << "only the copies of the processes killed went";
  EXPECT_TRUE(fs::is_symlink(appData.Root() / (".quorvel-write-" + dead + "-99")));

  kill(running, SIGTERM);
  waitpid(running, nullptr, 0);
  Finish(FileIO::WriteBufferAsync(Open(path), Bytes("otra vez")));
  expected.erase(runningCopy);
  EXPECT_EQ(Entries(appData.Root()), expected);
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "otra vez");
}

TEST_F(StorageTest, ALeftoverGoesWhateverProcessIdItsNameCarriesAndALiveWritersCopyStays) {
  auto path = Make("reporte.pdf", "el de ayer");
  pid_t live = StartHalfWayWrite(path, 64 * 1024);
  ASSERT_NE(live, -1);
  const std::string liveCopy = LeftBy(appData.Root(), live);
  ASSERT_NE(liveCopy, "");
  // Copies of writers killed half-way under the names a writer with an id that came back gives:
  // this process's own, a live writer's, the first process's (a till started in a process id
  // namespace of its own is process 1 each time).
  struct Case {
    const char* name;
    pid_t pid;
  } reused[] = {{"this process's id", getpid()}, {"a live writer's id", live}, {"the first process's id", 1}};
  std::set<std::string> renamed;
  pid_t gone = -1;
  for (auto& c : reused) {
    SCOPED_TRACE(c.name);
    gone = StartHalfWayWrite(path, 64 * 1024);
    ASSERT_NE(gone, -1);
    kill(gone, SIGKILL);
    waitpid(gone, nullptr, 0);
    auto left = LeftBy(appData.Root(), gone);
    ASSERT_NE(left, "");
    auto name = ".quorvel-write-" + std::to_string(c.pid) + "-" + std::to_string(1000 + renamed.size());
    fs::rename(appData.Root() / left, appData.Root() / name);
    renamed.insert(name);
  }
  // And the live writer's copy under the name of a process that is gone, as a writer's in a
  // namespace of its own reads here.
  const std::string liveRenamed = ".quorvel-write-" + std::to_string(gone) + "-7";
  fs::rename(appData.Root() / liveCopy, appData.Root() / liveRenamed);

  Finish(FileIO::WriteBufferAsync(Open(path), Bytes("nuevo")));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "nuevo");
  EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "reporte.pdf", liveRenamed}));
  EXPECT_EQ(pt::ReadFileBytes(appData.Root() / liveRenamed).size(), 32 * 1024u)
      << "the live writer's copy is as it wrote it";

  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
  Finish(FileIO::WriteBufferAsync(Open(path), Bytes("otra vez")));
  EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "reporte.pdf"}));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "otra vez");
}

TEST_F(StorageTest, AFileWhoseWriterHasRenamedItsCopyButNotYetGoneOnIsNotInUse) {
  auto path = Make("cierre.pdf", "el de ayer");
  pid_t writer = StartHalfWayWrite(path, 64 * 1024);
  ASSERT_NE(writer, -1);
  // Its copy in the file's place, as after its rename, while it still has the copy open (a till
  // that stalls right there).
  const std::string copy = LeftBy(appData.Root(), writer);
  ASSERT_NE(copy, "");
  fs::rename(appData.Root() / copy, path);
  auto file = Open(path);
  auto stream = Finish(file.OpenAsync(FileAccessMode::ReadWrite));
  stream.Close();
  Finish(FileIO::WriteBufferAsync(file, Bytes("nuevo")));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "nuevo");
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

TEST_F(StorageTest, ACopyOfAFileOnlyItsGroupMayWriteIsALeftoverOfItsWriterToo) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes another user's file";
  // The till's user is in the group of another user's file that only the group may write: the
  // copy of a save over it is the till user's own, and gets the file's permissions.
  constexpr uid_t kTill = 4242, kOwner = 4243;
  constexpr gid_t kGroup = 4244;
  ASSERT_EQ(chown(appData.Root().c_str(), kTill, kTill), 0);
  auto path = Make("compartido.pdf", "el de ayer");
  ASSERT_EQ(chown(path.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(chmod(path.c_str(), 0060), 0);
  auto becomeTill = [] {
    const gid_t groups[] = {kGroup};
    // A change of user clears the signal asked for at the parent's end: asked again.
    return setgroups(1, groups) == 0 && setgid(kTill) == 0 && setuid(kTill) == 0 &&
           prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
  };
  pid_t killed = StartInAChild([&] { return becomeTill() && WriteHalfWay(path, 64 * 1024); });
  ASSERT_NE(killed, -1);
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);
  const std::string left = LeftBy(appData.Root(), killed);
  ASSERT_NE(left, "");
  struct stat info {};
  ASSERT_EQ(lstat((appData.Root() / left).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kTill);

  pid_t saver = StartInAChild([&] { return becomeTill() && Saved(path, "nuevo"); });
  EXPECT_NE(saver, -1) << "the save failed";
  if (saver > 0) kill(saver, SIGKILL), waitpid(saver, nullptr, 0);
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "nuevo");
  EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "compartido.pdf"}));
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0060u) << "the file keeps its permissions";
  EXPECT_EQ(info.st_gid, kGroup);
}

TEST_F(StorageTest, TillsThatAreProcessOneOfTheirNamespacesKeepTheLiveCopyAndRemoveTheKilledOne) {
  auto path = Make("cierre.pdf", "el de ayer");
  const size_t size = 8 * 1024 * 1024;
  auto halfWay = [&] { return WriteHalfWay(path, size); };
  auto save = [&](const char* text) {
    return [&path, text] { return Saved(path, text); };
  };
  FirstOfItsOwnNamespace live(halfWay);
  if (!live.Made()) GTEST_SKIP() << "the kernel makes no process id namespace for this user";
  ASSERT_TRUE(live.Done());
  FirstOfItsOwnNamespace killed(halfWay);
  ASSERT_TRUE(killed.Made());
  ASSERT_TRUE(killed.Done());
  EXPECT_EQ(killed.Kill(), 128 + SIGKILL);
  const std::string liveCopy = ".quorvel-write-1-1", killedCopy = ".quorvel-write-1-2";
  ASSERT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "cierre.pdf", liveCopy, killedCopy}));
  EXPECT_EQ(pt::ReadFileBytes(appData.Root() / killedCopy).size(), size / 2)
      << "the write it was killed in left its copy";

  FirstOfItsOwnNamespace saver(save("nuevo"));
  ASSERT_TRUE(saver.Made());
  EXPECT_TRUE(saver.Done());
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "nuevo");
  EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "cierre.pdf", liveCopy}));
  EXPECT_EQ(pt::ReadFileBytes(appData.Root() / liveCopy).size(), size / 2)
      << "the live writer's copy is as it wrote it";

  EXPECT_EQ(live.Kill(), 128 + SIGKILL);
  for (const char* text : {"otra vez", "y otra"}) {
    SCOPED_TRACE(text);
    FirstOfItsOwnNamespace next(save(text));
    ASSERT_TRUE(next.Made());
    EXPECT_TRUE(next.Done());
    EXPECT_EQ(Text(pt::ReadFileBytes(path)), text);
    EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "cierre.pdf"}));
  }
}

TEST_F(StorageTest, TillsSavingIntoOneFolderAtOnceNeverTakeEachOthersCopiesForLeftovers) {
  // Each save's sweep meets the others' copies at every step of theirs: just made, being
  // written, being renamed.
  constexpr int kTills = 4, kSaves = 300;
  const pid_t parent = getpid();
  struct Till {
    fs::path file;
    pid_t pid = -1;
    int said = -1;
  } tills[kTills];
  for (int t = 0; t < kTills; ++t) {
    tills[t].file = Make("cierre-" + std::to_string(t) + ".pdf", "el de ayer");
    int said[2];
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    tills[t].pid = fork();
    if (tills[t].pid == 0) {
      EndsWithItsParent(parent);
      int failed = 0;
      try {
        auto file = Open(tills[t].file);
        for (int i = 0; i < kSaves; ++i) {
          try {
            Finish(FileIO::WriteBufferAsync(file, Bytes("venta " + std::to_string(i))));
          } catch (const hresult_error&) {
            ++failed;
          }
        }
      } catch (...) {
        failed = -1;
      }
      (void)!::write(said[1], &failed, sizeof failed);
      _exit(0);
    }
    close(said[1]);
    tills[t].said = said[0];
  }
  std::set<std::string> expected{"LocalState"};
  for (auto& till : tills) {
    SCOPED_TRACE(till.file.filename().string());
    pollfd wait{till.said, POLLIN, 0};
    int failed = -2;
    EXPECT_EQ(poll(&wait, 1, 60000), 1);
    EXPECT_EQ(read(till.said, &failed, sizeof failed), static_cast<ssize_t>(sizeof failed));
    EXPECT_EQ(failed, 0) << "saves that failed";
    close(till.said);
    kill(till.pid, SIGKILL);
    waitpid(till.pid, nullptr, 0);
    EXPECT_EQ(Text(pt::ReadFileBytes(till.file)), "venta " + std::to_string(kSaves - 1));
    expected.insert(till.file.filename().string());
  }
  EXPECT_EQ(Entries(appData.Root()), expected);
}

TEST_F(StorageTest, OnlyARegularFileThatNoStreamOfTheAppWritesIsReplaced) {
  auto folder = appData.Root() / "carpeta";
  auto pipe = appData.Root() / "tuberia";
  auto streamed = Make("descarga.msix", "a medias");
  // Looked up as files, then another program put something else in their place.
  auto folderFile = Open(Make("carpeta", "x"));
  fs::remove(folder);
  fs::create_directory(folder);
  auto pipeFile = Open(Make("tuberia", "x"));
  fs::remove(pipe);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  auto stream = Finish(Open(streamed).OpenAsync(FileAccessMode::ReadWrite));
  struct Case {
    const char* name;
    StorageFile file;
    HRESULT code;
  } cases[] = {{"a folder", folderFile, E_ACCESSDENIED},
               {"a named pipe", pipeFile, E_ACCESSDENIED},
               {"a file the app's stream writes", Open(streamed), HRESULT_ERROR_SHARING_VIOLATION}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureOf(FileIO::WriteBufferAsync(c.file, Bytes("nuevo"))), c.code);
  }
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
  EXPECT_EQ(Text(pt::ReadFileBytes(streamed)), "a medias");
  EXPECT_EQ(Entries(appData.Root()), (std::set<std::string>{"LocalState", "carpeta", "descarga.msix", "tuberia"}));
  stream.Close();
  Finish(FileIO::WriteBufferAsync(Open(streamed), Bytes("entera")));
  EXPECT_EQ(Text(pt::ReadFileBytes(streamed)), "entera");
}

TEST_F(StorageTest, AFileGoneOrHeldOpenElsewhereFailsWithTheSystemsCode) {
  auto path = Make("ventas.xlsx", "hoja");
  auto file = Open(path);
  {
    pt::FileInUse excel(path);
    EXPECT_EQ(FailureOf(FileIO::WriteBufferAsync(file, Bytes("nuevo"))), HRESULT_ERROR_SHARING_VIOLATION);
    EXPECT_EQ(FailureOf(FileIO::ReadBufferAsync(file)), HRESULT_ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileW(pt::WindowsPath(path).c_str()));
    EXPECT_EQ(GetLastError(), 32u);
    EXPECT_EQ(Text(pt::ReadFileBytes(path)), "hoja");
  }
  fs::remove(path);
  EXPECT_EQ(FailureOf(file.GetBasicPropertiesAsync()), HRESULT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FailureOf(FileIO::ReadBufferAsync(file)), HRESULT_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FailureOf(FileIO::WriteBufferAsync(file, Bytes("x"))), HRESULT_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(path));

  try {
    Finish(FileIO::ReadBufferAsync(file));
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.message(), L"The system cannot find the file specified.");
  }
}

TEST_F(StorageTest, AwaitedFromAUiThreadTheReadResumesThereAndItRanOnThePool) {
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  auto file = Open(Make("a.bin", "abc"));
  auto ui = std::this_thread::get_id();
  std::thread::id resumedOn;
  uint32_t length = 0;
  AwaitRead(file, length, resumedOn);
  pt::RunUntilIdle();
  EXPECT_EQ(resumedOn, ui);
  EXPECT_EQ(length, 3u);
  controller.ShutdownQueue();
}

TEST_F(StorageTest, TheLocalFolderIsTheTestsOwnAndWin32CallsReportTheirLastError) {
  auto local = ApplicationData::Current().LocalFolder();
  EXPECT_EQ(local.Path(), pt::WindowsPath(appData.LocalFolder()));
  EXPECT_EQ(local.Name(), L"LocalState");

  std::wstring work = local.Path() + L"\\HtmlToPdf";
  EXPECT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
  EXPECT_TRUE(fs::is_directory(appData.LocalFolder() / "HtmlToPdf"));
  EXPECT_FALSE(CreateDirectoryW(work.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), 183u);
  EXPECT_FALSE(CreateDirectoryW((work + L"\\a\\b").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), 3u);

  std::wstring html = work + L"\\factura.html";
  {
    std::ofstream out(FileSystemPath(html), std::ios::binary | std::ios::trunc);
    out << "<p>hola</p>";
  }
  EXPECT_EQ(Text(pt::ReadFileBytes(appData.LocalFolder() / "HtmlToPdf" / "factura.html")), "<p>hola</p>");
  EXPECT_TRUE(DeleteFileW(html.c_str()));
  EXPECT_FALSE(fs::exists(FileSystemPath(html)));
  EXPECT_FALSE(DeleteFileW(html.c_str()));
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_FALSE(DeleteFileW(work.c_str()));  // a folder is no file
  EXPECT_TRUE(fs::is_directory(FileSystemPath(work)));
}

// The folder GetTempPathW names, as a Linux path, or nothing with the last error when it fails.
std::optional<fs::path> TemporaryFolder(DWORD& lastError) {
  wchar_t buffer[260];
  SetLastError(0);
  DWORD length = GetTempPathW(260, buffer);
  lastError = GetLastError();
  if (length == 0 || length > 260) return std::nullopt;
  std::wstring text(buffer, length);
  EXPECT_EQ(text.back(), L'\\');
  text.pop_back();
  return pt::LinuxPath(text);
}

TEST_F(StorageTest, TheTemporaryFolderIsTheUsersOwnAndNoOtherIsNamed) {
  // $TMPDIR as shared as /tmp: anyone may add files, only their owner remove them.
  const fs::path shared = appData.Root() / "tmp";
  fs::create_directory(shared);
  fs::permissions(shared, static_cast<fs::perms>(01777));
  setenv("TMPDIR", shared.c_str(), 1);
  const fs::path own = shared / ("quorvel-temp-" + std::to_string(geteuid()));
  // When that one is not fit, the user's own in the home folder, which no other user can claim.
  const fs::path home = appData.Root() / "home";
  fs::create_directory(home);
  fs::permissions(home, fs::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  const fs::path inHome = home / ".cache" / "quorvel-temp";

  DWORD lastError = 0;
  EXPECT_EQ(TemporaryFolder(lastError), own);
  struct stat info {};
  ASSERT_EQ(lstat(own.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());

  const fs::path elsewhere = appData.Root() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"written by everyone", [&] { fs::permissions(own, static_cast<fs::perms>(0777)); }},
      {"written by everyone, sticky as /tmp", [&] { fs::permissions(own, static_cast<fs::perms>(01777)); }},
      {"written by its group", [&] { fs::permissions(own, static_cast<fs::perms>(0770)); }},
      {"read by others", [&] { fs::permissions(own, static_cast<fs::perms>(0705)); }},
      {"another user's", [&] { pt::SetTemporaryFolderOwner(geteuid() + 1); }},
      {"a link to a folder of the user's own",
       [&] {
         fs::remove(own);
         fs::create_directory_symlink(elsewhere, own);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(own);
    ASSERT_EQ(TemporaryFolder(lastError), own);
    c.make();
    fs::remove_all(inHome);
    EXPECT_EQ(TemporaryFolder(lastError), std::string(c.name) == "another user's" ? std::nullopt : std::optional(inHome));
    fs::permissions(home, static_cast<fs::perms>(0777));
    EXPECT_EQ(TemporaryFolder(lastError), std::nullopt) << "a home folder others may change holds none";
    EXPECT_EQ(lastError, 5u);
    fs::permissions(home, fs::perms::owner_all);
    pt::SetTemporaryFolderOwner(std::nullopt);
  }
  if (geteuid() == 0) {
    SCOPED_TRACE("owned by another uid");
    fs::remove_all(own);
    ASSERT_EQ(TemporaryFolder(lastError), own);
    ASSERT_EQ(chown(own.c_str(), 4242, 4242), 0);
    EXPECT_EQ(TemporaryFolder(lastError), inHome) << "the one another user made first is passed over";
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  unsetenv("TMPDIR");
}

TEST_F(StorageTest, OpeningOrCreatingAFileNeverGoesThroughALinkInItsPlace) {
  const fs::path victim = Make("victim.txt", "del otro usuario");
  const fs::path ghost = appData.Root() / "ghost.txt";
  const fs::path folderPath = appData.Root() / "updates";
  fs::create_directory(folderPath);
  fs::create_symlink(victim, folderPath / "Setup.exe");
  fs::create_symlink(ghost, folderPath / "ghost.exe");  // names nothing yet
  StorageFolder folder = Finish(StorageFolder::GetFolderFromPathAsync(pt::WindowsPath(folderPath)));

  for (const wchar_t* name : {L"Setup.exe", L"ghost.exe"}) {
    SCOPED_TRACE(to_string(name));
    for (auto option : {CreationCollisionOption::OpenIfExists, CreationCollisionOption::ReplaceExisting})
      EXPECT_EQ(FailureOf(folder.CreateFileAsync(name, option)), HRESULT_ERROR_STOPPED_ON_SYMLINK);
    EXPECT_EQ(FailureOf(folder.CreateFileAsync(name, CreationCollisionOption::FailIfExists)), HRESULT_ERROR_ALREADY_EXISTS);
  }
  StorageFile link = Open(folderPath / "Setup.exe");
  for (auto mode : {FileAccessMode::Read, FileAccessMode::ReadWrite}) {
    SCOPED_TRACE(mode == FileAccessMode::Read ? "read" : "read and write");
    try {
      Finish(link.OpenAsync(mode));
      ADD_FAILURE() << "opened through the link";
    } catch (const hresult_error& error) {
      EXPECT_EQ(error.code(), HRESULT_ERROR_STOPPED_ON_SYMLINK);
      EXPECT_EQ(error.message(), L"The create operation stopped after reaching a symbolic link.");
    }
  }
  EXPECT_EQ(Text(pt::ReadFileBytes(victim)), "del otro usuario");
  EXPECT_FALSE(fs::exists(ghost));

  // A file of the folder's own is made and opened as before.
  StorageFile own = Finish(folder.CreateFileAsync(L"own.exe", CreationCollisionOption::OpenIfExists));
  auto stream = Finish(own.OpenAsync(FileAccessMode::ReadWrite));
  Finish(stream.WriteAsync(Bytes("mío")));
  stream.Close();
  EXPECT_EQ(Text(pt::ReadFileBytes(folderPath / "own.exe")), "mío");
}

namespace {

// Another process holding a file open for writing through the stand-in's streams, as another
// copy of the app does.
struct OtherWriter {
  explicit OtherWriter(const fs::path& file) : process("platform_file_writer", {file.string()}) {}
  std::optional<std::string> Said() { return process.ReadLine(); }
  pt::ChildProcess process;
};

}  // namespace

TEST_F(StorageTest, AFileAnotherProcessWritesIsSharedForReadingOnly) {
  const fs::path folderPath = appData.Root() / "updates";
  fs::create_directory(folderPath);
  const fs::path path = folderPath / "setup.exe";
  pt::WriteFileBytes(path, {'a', ' ', 'm', 'e', 'd', 'i', 'a', 's'});
  StorageFolder folder = Finish(StorageFolder::GetFolderFromPathAsync(pt::WindowsPath(folderPath)));
  StorageFile file = Open(path);
  fs::create_symlink(path, folderPath / "enlace.exe");
  StorageFile throughLink = Open(folderPath / "enlace.exe");

  auto writer = std::make_unique<OtherWriter>(path);
  ASSERT_EQ(writer->Said(), "open");
  struct Case {
    const char* name;
    std::function<HRESULT()> attempt;
  } refused[] = {
      {"a stream for writing", [&] { return FailureOf(file.OpenAsync(FileAccessMode::ReadWrite)); }},
      {"a deletion", [&] { return FailureOf(file.DeleteAsync(StorageDeleteOption::PermanentDelete)); }},
      {"a whole-file write", [&] { return FailureOf(FileIO::WriteBufferAsync(file, Bytes("nuevo"))); }},
      {"a whole-file write through a link", [&] { return FailureOf(FileIO::WriteBufferAsync(throughLink, Bytes("nuevo"))); }},
      {"a replacing create", [&] { return FailureOf(folder.CreateFileAsync(L"setup.exe", CreationCollisionOption::ReplaceExisting)); }},
      {"DeleteFileW",
       [&] { return DeleteFileW(pt::WindowsPath(path).c_str()) ? S_OK : GetLastError() == 32 ? HRESULT_ERROR_SHARING_VIOLATION : E_FAIL; }},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.attempt(), HRESULT_ERROR_SHARING_VIOLATION);
  }
  // Reading is shared, and so is looking the file up.
  EXPECT_EQ(Finish(FileIO::ReadBufferAsync(file)).Length(), 8u);
  auto reader = Finish(file.OpenAsync(FileAccessMode::Read));
  reader.Close();
  Finish(folder.CreateFileAsync(L"setup.exe", CreationCollisionOption::OpenIfExists));
  EXPECT_EQ(Text(pt::ReadFileBytes(path)), "a medias");
  // A third process is refused too.
  EXPECT_EQ(OtherWriter(path).Said(), "refused 0x80070020");

  // Once the other process closes its stream, this one may write; and while two streams of
  // this process write the file, the other process is refused, until the last has closed.
  writer->process.CloseInput();
  EXPECT_EQ(writer->Said(), "closed");
  EXPECT_EQ(writer->process.Wait(), 0);
  auto first = Finish(file.OpenAsync(FileAccessMode::ReadWrite));
  auto second = Finish(file.OpenAsync(FileAccessMode::ReadWrite));
  first.Close();
  EXPECT_EQ(OtherWriter(path).Said(), "refused 0x80070020");
  second.Close();

  // A process that dies holding the file leaves it free.
  writer = std::make_unique<OtherWriter>(path);
  ASSERT_EQ(writer->Said(), "open");
  kill(writer->process.Pid(), SIGKILL);
  EXPECT_EQ(writer->process.Wait(), 128 + SIGKILL);
  Finish(file.DeleteAsync(StorageDeleteOption::PermanentDelete));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StorageTest, AFolderFindsANameWithoutRegardToTheCaseOfItsAsciiLetters) {
  const fs::path folderPath = appData.Root() / "updates";
  fs::create_directories(folderPath / "Sub");
  Make("updates/Report.PDF", "uno");
  StorageFolder folder = Finish(StorageFolder::GetFolderFromPathAsync(pt::WindowsPath(folderPath)));
  const std::wstring report = pt::WindowsPath(folderPath / "Report.PDF");

  for (const wchar_t* name : {L"report.pdf", L"REPORT.PDF", L"Report.PDF"}) {
    SCOPED_TRACE(to_string(name));
    IStorageItem item = Finish(folder.TryGetItemAsync(name));
    ASSERT_TRUE(item.IsOfType(StorageItemTypes::File));
    EXPECT_EQ(item.try_as<StorageFile>().Path(), report);  // the name it was made with
    EXPECT_EQ(Finish(folder.CreateFileAsync(name, CreationCollisionOption::OpenIfExists)).Path(), report);
    EXPECT_EQ(FailureOf(folder.CreateFileAsync(name, CreationCollisionOption::FailIfExists)), HRESULT_ERROR_ALREADY_EXISTS);
  }
  EXPECT_EQ(Text(pt::ReadFileBytes(folderPath / "Report.PDF")), "uno");
  EXPECT_EQ(Finish(folder.CreateFileAsync(L"rEPORT.pdf", CreationCollisionOption::ReplaceExisting)).Path(), report);
  EXPECT_EQ(Text(pt::ReadFileBytes(folderPath / "Report.PDF")), "");
  EXPECT_EQ(Finish(folder.TryGetItemAsync(L"SUB")).try_as<StorageFolder>().Path(), pt::WindowsPath(folderPath / "Sub"));
  EXPECT_EQ(Finish(folder.CreateFolderAsync(L"sub", CreationCollisionOption::OpenIfExists)).Path(),
            pt::WindowsPath(folderPath / "Sub"));
  EXPECT_EQ(FailureOf(folder.CreateFolderAsync(L"SUB", CreationCollisionOption::FailIfExists)), HRESULT_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Entries(folderPath), (std::set<std::string>{"Report.PDF", "Sub"}));

  // A new name is made as given; a name held twice (as only Linux allows) is found exactly, else
  // by the first in byte order.
  EXPECT_EQ(Finish(folder.CreateFileAsync(L"report.pdf.txt", CreationCollisionOption::OpenIfExists)).Path(),
            pt::WindowsPath(folderPath / "report.pdf.txt"));
  Make("updates/report.pdf", "dos");
  EXPECT_EQ(Finish(folder.TryGetItemAsync(L"report.pdf")).try_as<StorageFile>().Path(),
            pt::WindowsPath(folderPath / "report.pdf"));
  EXPECT_EQ(Finish(folder.TryGetItemAsync(L"REPORT.pdf")).try_as<StorageFile>().Path(), report);
  EXPECT_FALSE(Finish(folder.TryGetItemAsync(L"report.pd")));

  // A NUL ends a name for the system's calls: a name or path with one is refused, never cut.
  const std::wstring cut = std::wstring(L"report.pdf") + L'\0' + L".exe";
  EXPECT_EQ(FailureOf(folder.CreateFileAsync(cut, CreationCollisionOption::ReplaceExisting)), E_INVALIDARG);
  EXPECT_EQ(FailureOf(folder.TryGetItemAsync(cut)), E_INVALIDARG);
  EXPECT_EQ(FailureOf(StorageFile::GetFileFromPathAsync(report + L'\0' + L".exe")), E_INVALIDARG);
  EXPECT_EQ(Text(pt::ReadFileBytes(folderPath / "report.pdf")), "dos");
}

TEST_F(StorageTest, AHandleThatOnlyAsksSeesALinkItselfAndEveryNameOfAFile) {
  const fs::path file = Make("file.exe", "contenido");
  const fs::path second = appData.Root() / "second.exe";
  const fs::path link = appData.Root() / "link.exe";
  const fs::path dangling = appData.Root() / "dangling.exe";
  fs::create_symlink(file, link);
  fs::create_symlink(appData.Root() / "nothing", dangling);
  auto handleTo = [](const fs::path& path, DWORD access, DWORD flags) {
    return CreateFileW(pt::WindowsPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
  };
  struct Seen {
    DWORD attributes = 0, links = 0;
    bool operator==(const Seen&) const = default;
  };
  auto look = [&](const fs::path& path, DWORD access, DWORD flags) -> std::optional<Seen> {
    HANDLE handle = handleTo(path, access, flags);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    EXPECT_TRUE(GetFileInformationByHandle(handle, &information));
    CloseHandle(handle);
    return Seen{information.dwFileAttributes, information.nNumberOfLinks};
  };
  const Seen kOneName{FILE_ATTRIBUTE_NORMAL, 1}, kTwoNames{FILE_ATTRIBUTE_NORMAL, 2}, kLink{FILE_ATTRIBUTE_REPARSE_POINT, 1};
  EXPECT_EQ(look(file, 0, FILE_FLAG_OPEN_REPARSE_POINT), kOneName);
  EXPECT_EQ(look(link, 0, FILE_FLAG_OPEN_REPARSE_POINT), kLink);
  EXPECT_EQ(look(dangling, 0, FILE_FLAG_OPEN_REPARSE_POINT), kLink);
  EXPECT_EQ(look(link, GENERIC_READ, 0), kOneName);  // followed, without the flag
  fs::create_hard_link(file, second);
  EXPECT_EQ(look(file, 0, FILE_FLAG_OPEN_REPARSE_POINT), kTwoNames);
  EXPECT_EQ(look(second, GENERIC_READ, FILE_FLAG_OPEN_REPARSE_POINT), kTwoNames);
  HANDLE handle = handleTo(file, 0, 0);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION information{};
  ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
  EXPECT_EQ(information.nFileSizeLow, 9u);
  EXPECT_EQ(information.nFileSizeHigh, 0u);
  // Such a handle reads nothing.
  char byte = 0;
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(handle, &byte, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), 5u);
  CloseHandle(handle);

  // Reading through a link opened itself is refused; what names nothing is not found; a folder is
  // no file; only a reader meets another program's sharing.
  EXPECT_EQ(handleTo(link, GENERIC_READ, FILE_FLAG_OPEN_REPARSE_POINT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(handleTo(dangling, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_EQ(handleTo(appData.Root(), 0, FILE_FLAG_OPEN_REPARSE_POINT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 5u);
  pt::FileInUse held(file);
  EXPECT_EQ(handleTo(file, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 32u);
  EXPECT_EQ(look(file, 0, FILE_FLAG_OPEN_REPARSE_POINT), kTwoNames);
}

TEST(Storage, EachTemporaryAppDataIsFreshAndGoesAwayWithItsFiles) {
  fs::path first;
  {
    pt::TemporaryAppData appData;
    first = appData.Root();
    pt::WriteFileBytes(appData.LocalFolder() / "x", {1, 2, 3});
  }
  EXPECT_FALSE(fs::exists(first));
  pt::TemporaryAppData again;
  EXPECT_NE(again.Root(), first);
  EXPECT_TRUE(fs::is_empty(again.LocalFolder()));
}

TEST(Streams, WritesLandAtThePositionAndAReferenceSeesEveryByte) {
  InMemoryRandomAccessStream stream;
  EXPECT_EQ(stream.WriteAsync(Bytes("abcdef")).GetResults(), 6u);
  EXPECT_EQ(stream.Position(), 6u);
  stream.Seek(2);
  stream.WriteAsync(Bytes("XY")).GetResults();
  EXPECT_EQ(stream.Size(), 6u);
  EXPECT_EQ(stream.Position(), 4u);
  stream.Seek(8);
  stream.WriteAsync(Bytes("Z")).GetResults();
  auto reference = RandomAccessStreamReference::CreateFromStream(stream);
  EXPECT_EQ(Text(pt::StreamContent(reference)), std::string("abXYef\0\0Z", 9));
}

namespace {

// Runs `open` and gives its outcome; an open that waits fails the test program after 10 s.
template <typename Open>
HRESULT WithinBound(const char* what, Open open) {
  pt::WaitBound bound(what);
  try {
    open();
  } catch (const hresult_error& e) {
    return e.code();
  }
  return S_OK;
}

HRESULT FromLastError(DWORD error) { return static_cast<HRESULT>(0x80070000u | error); }

}  // namespace

// Only a regular file opens as a file, whichever call opens it: a named pipe, a socket or a
// folder in its place, or a device reached through a link where the call follows links, is
// refused at once, as access denied (a call that refuses links refuses the link itself first).
TEST_F(StorageTest, EveryOpenOfAFileRefusesAPipeASocketAFolderOrADeviceAtOnce) {
  constexpr HRESULT kNoKeys = static_cast<HRESULT>(0x80090016);  // NTE_BAD_KEYSET
  const fs::path pipe = appData.Root() / "pipe";
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool link = false;
    bool folder = false;
  } kinds[] = {
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"a socket",
       [](const fs::path& at) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, false, true},
      {"a device through a link", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }, true},
      {"a named pipe through a link",
       [&](const fs::path& at) {
         ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
         fs::create_symlink(pipe, at);
       },
       true},
  };
  const fs::path update = appData.Root() / "setup.exe";
  StorageFolder folder = Finish(StorageFolder::GetFolderFromPathAsync(pt::WindowsPath(appData.Root())));
  auto win32 = [&](DWORD access, DWORD creation) {
    SetLastError(0);
    HANDLE file = CreateFileW(pt::WindowsPath(update).c_str(), access, 0, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw hresult_error(FromLastError(GetLastError()));
    CloseHandle(file);
  };
  const fs::path key = pt::UserKeyFile();
  fs::create_directory(key.parent_path());
  fs::permissions(key.parent_path(), fs::perms::owner_all);
  // What each open gives for a folder (what a new file's name already names, or not even looked
  // up as a file); `always`, when set, for every kind (the key store's own "no keys").
  struct Opener {
    const char* name;
    fs::path place;
    std::function<void()> open;
    bool followsLinks;
    HRESULT onFolder;
    HRESULT always = S_OK;
  } opens[] = {
      {"CreateFileAsync, open if it exists", update,
       [&] { Finish(folder.CreateFileAsync(L"setup.exe", CreationCollisionOption::OpenIfExists)); }, false,
       HRESULT_ERROR_ALREADY_EXISTS},
      {"CreateFileAsync, replace it", update,
       [&] { Finish(folder.CreateFileAsync(L"setup.exe", CreationCollisionOption::ReplaceExisting)); }, false,
       HRESULT_ERROR_ALREADY_EXISTS},
      {"OpenAsync to read", update, [&] { Finish(Open(update).OpenAsync(FileAccessMode::Read)); }, false,
       HRESULT_ERROR_DIRECTORY},
      {"OpenAsync to read and write", update, [&] { Finish(Open(update).OpenAsync(FileAccessMode::ReadWrite)); },
       false, HRESULT_ERROR_DIRECTORY},
      {"ReadBufferAsync", update, [&] { Finish(FileIO::ReadBufferAsync(Open(update))); }, true,
       HRESULT_ERROR_DIRECTORY},
      {"CreateFileW to read", update, [&] { win32(GENERIC_READ, OPEN_EXISTING); }, true, E_ACCESSDENIED},
      {"CreateFileW to write a new file", update, [&] { win32(GENERIC_WRITE, CREATE_ALWAYS); }, false, E_ACCESSDENIED},
      {"the local settings", pt::LocalSettingsFile(),
       [] { ApplicationData::Current().LocalSettings().Values().HasKey(L"UiScaleFactor"); }, false, E_ACCESSDENIED,
       E_ACCESSDENIED},
      {"the user's protection key", key,
       [] { Finish(DataProtectionProvider(L"LOCAL=user").ProtectAsync(Bytes("1234"))); }, false, kNoKeys, kNoKeys},
  };
  for (auto& kind : kinds) {
    for (auto& opener : opens) {
      SCOPED_TRACE(std::string(opener.name) + ", " + kind.name);
      fs::remove_all(opener.place);
      fs::remove(pipe);
      fs::create_directories(opener.place.parent_path());
      kind.plant(opener.place);
      HRESULT expected = opener.always != S_OK                  ? opener.always
                         : kind.folder                         ? opener.onFolder
                         : kind.link && !opener.followsLinks ? HRESULT_ERROR_STOPPED_ON_SYMLINK
                                                             : E_ACCESSDENIED;
      EXPECT_EQ(WithinBound(opener.name, opener.open), expected);
      EXPECT_NE(fs::symlink_status(opener.place).type(), fs::file_type::regular);  // nothing made in its place
      fs::remove_all(opener.place);
    }
  }
}

namespace {

// A folder of the test's own in /tmp, for the user's folders ($HOME, $XDG_DATA_HOME) to sit in;
// the environment is put back when it ends.
struct UserFolders : ::testing::Test {
  fs::path scratch;
  std::optional<std::string> savedHome, savedData;
  void SetUp() override {
    char made[] = "/tmp/quorvel-user-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    scratch = made;
    if (const char* h = std::getenv("HOME")) savedHome = h;
    if (const char* d = std::getenv("XDG_DATA_HOME")) savedData = d;
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    savedHome ? setenv("HOME", savedHome->c_str(), 1) : unsetenv("HOME");
    savedData ? setenv("XDG_DATA_HOME", savedData->c_str(), 1) : unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }
  static fs::path LocalFolder() { return pt::LinuxPath(ApplicationData::Current().LocalFolder().Path()); }
};

unsigned ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string HomeOfTheUserDatabase() {
  passwd* entry = getpwuid(geteuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

}  // namespace

TEST_F(UserFolders, TheLocalFolderIsInTheHomeFolderWhichTheUserDatabaseGivesWithoutHome) {
  const fs::path homeFolder = scratch / "home";
  fs::create_directory(homeFolder);
  setenv("HOME", homeFolder.c_str(), 1);
  EXPECT_EQ(LocalFolder(), homeFolder / ".local" / "share" / "Quorvel" / "LocalState");
  for (const fs::path& made : {homeFolder / ".local", homeFolder / ".local" / "share", homeFolder / ".local" / "share" / "Quorvel",
                               LocalFolder()}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(ModeOf(made), 0700u);
  }

  // Without a usable $HOME the home folder is the user's entry's, never a shared folder such as
  // /tmp. Asked through the key store, which names the app's data folder without making it.
  const std::string database = HomeOfTheUserDatabase();
  ASSERT_FALSE(database.empty());
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    SCOPED_TRACE(value ? std::string("HOME=\"") + value + "\"" : "no HOME");
    value ? setenv("HOME", value, 1) : unsetenv("HOME");
    EXPECT_EQ(pt::UserKeyFile().parent_path(), fs::path(database) / ".local" / "share" / "Quorvel" / "Protect");
  }
}

// A folder on the way to the local folder that the app did not make is used only when it is the
// user's own, closed to writing by others and no link; one above the user's folders only when
// it is the user's or root's and closed to writing by others (or sticky, as /tmp is). Otherwise
// the local folder is refused, and nothing is made in it.
TEST_F(UserFolders, AFolderOnTheWayThatOthersCouldChangeIsRefused) {
  const fs::path above = scratch / "above", data = above / "share", app = data / "Quorvel", local = app / "LocalState";
  const fs::path elsewhere = scratch / "elsewhere";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto mode = [](const fs::path& folder, unsigned bits) {
    return [=] { fs::permissions(folder, static_cast<fs::perms>(bits)); };
  };
  auto owner = [](const fs::path& folder) {
    return [=] { ASSERT_EQ(chown(folder.c_str(), 4242, 4242), 0); };
  };
  auto link = [&](const fs::path& folder) {
    return [=] {
      fs::rename(folder, elsewhere);
      fs::create_directory_symlink(elsewhere, folder);
    };
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    bool refused;
  };
  std::vector<Case> cases = {
      {"the local folder written by everyone", mode(local, 0777), true},
      {"the local folder written by its group", mode(local, 0770), true},
      {"the local folder a link to a folder of the user's own", link(local), true},
      {"the app's folder written by everyone", mode(app, 01777), true},
      {"the app's folder a link", link(app), true},
      {"$XDG_DATA_HOME written by everyone", mode(data, 0777), true},
      {"$XDG_DATA_HOME a link", link(data), true},
      {"the folder above written by everyone", mode(above, 0777), true},
      {"the folder above written by everyone, sticky as /tmp", mode(above, 01777), false},
      {"the local folder read by others", mode(local, 0755), false},
  };
  if (geteuid() == 0) {
    cases.push_back({"the local folder another user's", owner(local), true});
    cases.push_back({"$XDG_DATA_HOME another user's", owner(data), true});
    cases.push_back({"the folder above another user's", owner(above), true});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(above);
    fs::remove_all(elsewhere);
    fs::create_directories(local);
    fs::permissions(above, static_cast<fs::perms>(0755));
    c.make();
    if (c.refused) {
      try {
        ApplicationData::Current().LocalFolder();
        ADD_FAILURE() << "the local folder was handed out";
      } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), E_ACCESSDENIED);
        EXPECT_EQ(e.message(), L"Access is denied.");
      }
      EXPECT_THROW(ApplicationData::Current().LocalSettings(), hresult_error);
      EXPECT_TRUE(fs::is_empty(local));
    } else {
      EXPECT_EQ(LocalFolder(), local);
    }
  }

  // The package's local cache folder, beside the local folder, is held to the same rule.
  fs::remove_all(above);
  fs::create_directories(local);
  fs::permissions(above, static_cast<fs::perms>(0755));
  pt::SetPackageIdentity(L"Quorvel.Pos");
  const fs::path cache = app / "LocalCache";
  fs::create_directory(cache);
  fs::permissions(cache, static_cast<fs::perms>(0777));
  try {
    ApplicationData::Current().LocalCacheFolder();
    ADD_FAILURE() << "the local cache folder was handed out";
  } catch (const hresult_error& e) {
    EXPECT_EQ(e.code(), E_ACCESSDENIED);
  }
  fs::permissions(cache, static_cast<fs::perms>(0700));
  EXPECT_EQ(pt::LinuxPath(ApplicationData::Current().LocalCacheFolder().Path()), cache);
  pt::SetPackageIdentity(std::nullopt);
}
