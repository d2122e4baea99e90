// Storage on the Linux file system, through the paths of drive Z:. What the platform refuses is
// refused before the kernel is asked to do it.
//
// The app's folders:
// - The folders made on the way to the local folder (LocalState in the app's data folder, see
//   DefaultLocalFolder) are made 0700 whatever the umask.
// - RequireAppDataFolder: a folder already on the way that is a link, another user's, or open to
//   writing by its group or others refuses the local folder, the app data folder (data
//   protection's keys) and the local cache folder with access denied. Above the home folder or
//   $XDG_DATA_HOME a folder must be the user's or root's, and closed to writing by others or
//   sticky (as /tmp is).
//
// Whole-file writes (FileReplacement):
// - The content goes to a file of its own in the same folder, ".quorvel-write-<pid>-<n>", is
//   flushed to the disk and renamed over the file, and the folder is flushed after the rename
//   (the local settings are replaced the same way).
// - The copy takes the old file's mode, and its owner and its group each where the user may give
//   it (only root gives a file away; a user gives a group they are in).
// - The copy is made new (O_EXCL) and its writer then holds an open file description lock on it
//   (F_OFD_SETLK, on the byte at offset 2^63-2) until the copy has been renamed over the file or
//   removed, and until then the copy's owner may write it; the kernel drops the lock with the
//   writer's process, however that ends.
// - Before making its copy, a write removes the leftovers in the folder: copies whose lock it can
//   take, so no live writer's, whatever process id a name carries (ids come back after a restart
//   and are 1 in every new process id namespace), and only regular files of this user under a
//   copy's name, never a link or anything else in their place. A copy a sweep locked before its
//   writer could is given up by the writer for another name.
// - A file without any write permission is this system's read-only attribute, refused to root
//   too, as Windows refuses an administrator a read-only file. In a folder the user may not write
//   the copy cannot be made, so the file is never written in place, never left half-written.
// - WriteBufferAsync writes through a link in the file's place, or on the way to it, except one
//   in a folder that others may write (group or everyone, sticky or not) that is neither this
//   user's nor the folder owner's (the kernel's protected-links rule, here for every such
//   folder): that write is refused with access denied and writes nothing.
//
// Sharing between processes:
// - The first of this process's streams that opens a file for writing takes an open file
//   description lock on it (F_OFD_SETLK, a write lock on every byte before offset 2^63-2; the
//   byte there marks a whole-file write's copy), held for the process's streams of that file
//   until the last closes and dropped by the kernel when the process ends.
//   Other processes test it (F_OFD_GETLK) before they write, replace or delete the file.
//
// Opening files:
// - Every open of a file by the stand-in goes through OpenRegularFile (reads, streams,
//   CreateFileAsync, CreateFileW, the local settings, data protection's keys, the PDF WebView2
//   writes, the bundle, a video, the file a save dialog makes; the single-instance lock keeps the
//   same rule): never blocking, so a named pipe is refused rather than waited on.
#include "platform/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/standin/access.h"
#include "platform/standin/desktop.h"
#include "platform/standin/fd.h"
#include "platform/standin/recorder.h"
#include "platform/standin/storage_model.h"
#include "platform/testing/storage.h"

namespace plat {

namespace testing {
struct DiskSyncRecords {
  std::vector<DiskSync> steps;
};
template class Recorder<DiskSyncRecords>;
}  // namespace testing

struct testing::HeldFileRead::State {
  std::atomic<bool> reached{false};
  AsyncCompletion<void> release;
};

struct testing::HeldFileWrite::State {
  uint64_t after = 0;  // bytes of the content written before the write stops
  std::atomic<bool> reached{false};
  AsyncCompletion<void> release;
};

namespace {

constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorPathNotFound = 3;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorSharingViolation = 32;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorAlreadyExists = 183;
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);

// This process's hold on a file that its streams have open for writing: how many are open, and
// the descriptor that keeps the file's lock for them all (a duplicate of the first stream's, so
// the lock outlives that stream while others stay open).
struct WritingHold {
  int streams = 0;
  int lockFd = -1;
};

struct StorageModel {
  std::mutex mutex;
  std::optional<std::filesystem::path> localFolderOverride;  // a test's TemporaryAppData
  std::multiset<std::string> filesInUse;                     // lexically normal Linux paths
  std::map<std::string, WritingHold> openForWriting;         // the same, for the app's streams
  std::function<void()> afterPropertiesRead;
  std::shared_ptr<testing::HeldFileRead::State> nextReadHold;
  std::shared_ptr<testing::HeldFileWrite::State> nextWriteHold;
  std::optional<AsyncCompletion<void>> writesHeld;  // while set, writes wait for it
  std::optional<uint64_t> spaceLeft;                // a test's DiskSpace: bytes the disk still takes
};

StorageModel& Model() {
  static auto* model = new StorageModel();
  return *model;
}

standin::RecordKeeper<testing::DiskSyncRecords>& Kept() {
  return standin::RecordKeeper<testing::DiskSyncRecords>::Get();
}

std::string Normal(const std::string& linuxPath) { return std::filesystem::path(linuxPath).lexically_normal().string(); }

// The Linux path of a file the platform is asked about, or the error a bad path gets.
std::string RequireLinuxPath(const hstring& path) {
  auto onDisk = standin::LinuxPathOf(path);
  if (!onDisk) throw standin::StorageError(E_INVALIDARG);
  return *onDisk;
}

void ThrowIfHeldElsewhere(const std::string& linuxPath) {
  if (standin::FileHeldElsewhere(linuxPath)) throw standin::StorageError(HRESULT_ERROR_SHARING_VIOLATION);
}

// The path with every link on the way followed, as realpath(3) gives it, except that a link in a
// folder others may write (its group or everyone, sticky or not) is followed only when it is this
// user's or the folder owner's, as the kernel's protected-links rule has it for sticky folders open
// to all: anyone who may write the folder could have put it there to turn a write of this user's
// onto a file of the user's elsewhere. Such a link raises E_ACCESSDENIED; a path that names
// nothing raises what realpath(3) would.
std::string FollowedPath(const std::string& linuxPath) {
  constexpr int kMostLinks = 40;  // the kernel's limit on links followed in one lookup
  std::vector<std::string> ahead;  // the elements still to walk, the next one last
  auto walk = [&ahead](std::string_view path) {
    std::vector<std::string> elements;
    for (size_t at = 0; at < path.size();) {
      size_t end = std::min(path.find('/', at), path.size());
      if (end > at) elements.emplace_back(path.substr(at, end - at));
      at = end + 1;
    }
    ahead.insert(ahead.end(), elements.rbegin(), elements.rend());
  };
  std::string at = "/";  // a Linux path of drive Z: is a full one
  walk(linuxPath);
  int links = 0;
  while (!ahead.empty()) {
    std::string element = std::move(ahead.back());
    ahead.pop_back();
    if (element == ".") continue;
    if (element == "..") {
      at = std::filesystem::path(at).parent_path().string();
      continue;
    }
    std::string next = at == "/" ? "/" + element : at + "/" + element;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) throw standin::StorageErrorFromErrno(errno);
    if (!S_ISLNK(info.st_mode)) {
      if (!ahead.empty() && !S_ISDIR(info.st_mode)) throw standin::StorageErrorFromErrno(ENOTDIR);
      at = std::move(next);
      continue;
    }
    if (++links > kMostLinks) throw standin::StorageErrorFromErrno(ELOOP);
    struct stat folder {};
    if (::stat(at.c_str(), &folder) != 0) throw standin::StorageErrorFromErrno(errno);
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && info.st_uid != ::geteuid() && info.st_uid != folder.st_uid)
      throw standin::StorageError(E_ACCESSDENIED);
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
    ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
    if (length < 0) throw standin::StorageErrorFromErrno(errno);
    if (static_cast<size_t>(length) >= target.size()) throw standin::StorageErrorFromErrno(ENAMETOOLONG);
    target.resize(static_cast<size_t>(length));
    if (target.empty()) throw standin::StorageErrorFromErrno(ENOENT);
    if (target[0] == '/') at = "/";
    walk(target);
  }
  return at;
}

}  // namespace

namespace standin {

// The home folder: $HOME, else the user's entry in the user database (as a login shell would
// set $HOME). Never a folder shared with other users in its place.
std::optional<std::filesystem::path> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !found || !found->pw_dir || *found->pw_dir != '/') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

// Where the local folder is, and the top of the user's own part of the disk it sits in: every
// folder from `top` down to `folder` must be the user's own.
struct LocalFolderPlace {
  std::filesystem::path top;
  std::filesystem::path folder;
};

static std::filesystem::path WithoutClosingSeparator(std::filesystem::path path) {
  path = path.lexically_normal();
  return path.has_filename() || path == path.root_path() ? path : path.parent_path();
}

// The per-user folder of the app's data: $XDG_DATA_HOME/Quorvel/LocalState, by default under
// ~/.local/share. Raises ERROR_PATH_NOT_FOUND when the user has no home folder.
static LocalFolderPlace DefaultLocalFolder() {
  std::filesystem::path top, base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    top = base = WithoutClosingSeparator(data);
  } else if (auto home = HomeFolder()) {
    top = WithoutClosingSeparator(*home);
    base = top / ".local" / "share";
  } else {
    throw standin::StorageError(HRESULT_ERROR_PATH_NOT_FOUND);
  }
  return {top, base / "Quorvel" / "LocalState"};
}

static LocalFolderPlace CurrentLocalFolder() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (m.localFolderOverride) return {m.localFolderOverride->parent_path(), *m.localFolderOverride};
  return DefaultLocalFolder();
}

// A folder of the user's own that no one else may change: no link (which could be pointed
// anywhere), the user's, and closed to writing by its group and others.
static bool UsersOwnFolder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder above the user's own part: the user's or root's, and closed to writing by others
// unless sticky (as /tmp is, where no one may rename or remove what another made).
static bool SystemFolderClosedToOthers(const struct stat& info) {
  if (!S_ISDIR(info.st_mode) || (info.st_uid != ::geteuid() && info.st_uid != 0)) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
}

// Raises E_ACCESSDENIED unless every folder already there on the way from `top` down to
// `folder` is the user's own (UsersOwnFolder) and every folder above `top` is closed to others
// (SystemFolderClosedToOthers). Anyone who could change one of them could put a folder of their
// own, or a link, in the app's way, and read or replace what the app writes there. Folders not
// there yet are made by the app, below a folder that is the user's.
void RequireUsersOwnFolders(const std::filesystem::path& top, const std::filesystem::path& folder) {
  auto refused = [] { return standin::StorageError(E_ACCESSDENIED); };
  struct stat info {};
  std::filesystem::path at = top;
  if (::lstat(at.c_str(), &info) == 0) {
    if (!UsersOwnFolder(info)) throw refused();
    for (const auto& element : folder.lexically_relative(top)) {
      if (element == ".") continue;
      if (element == "..") throw refused();
      at /= element;
      if (::lstat(at.c_str(), &info) != 0) {
        if (errno == ENOENT) break;
        throw standin::StorageErrorFromErrno(errno);
      }
      if (!UsersOwnFolder(info)) throw refused();
    }
  } else if (errno != ENOENT) {
    throw standin::StorageErrorFromErrno(errno);
  }
  for (at = top.parent_path();; at = at.parent_path()) {
    if (::stat(at.c_str(), &info) == 0) {
      if (!SystemFolderClosedToOthers(info)) throw refused();
    } else if (errno != ENOENT) {
      throw standin::StorageErrorFromErrno(errno);
    }
    if (at == at.root_path() || !at.has_relative_path()) break;
  }
}

void RequireAppDataFolder(const std::filesystem::path& folder) { RequireUsersOwnFolders(CurrentLocalFolder().top, folder); }

std::filesystem::path AppDataFolder() {
  auto place = CurrentLocalFolder();
  auto folder = place.folder.parent_path();
  RequireUsersOwnFolders(place.top, folder);
  return folder;
}

std::error_code MakeFolders(const std::filesystem::path& folder, mode_t mode,
                            const std::function<void(const std::filesystem::path&)>& made) {
  auto failed = [] { return std::error_code(errno, std::generic_category()); };
  std::vector<std::filesystem::path> missing;  // innermost first
  auto at = folder.has_filename() ? folder : folder.parent_path();
  for (; at.has_relative_path(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::error_code(ENOTDIR, std::generic_category());
      break;
    }
    if (errno != ENOENT) return failed();
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by another thread or process
      return failed();
    }
    if (::chmod(it->c_str(), mode) != 0) return failed();  // what the umask took away
    if (made) made(*it);
  }
  return {};
}

bool MakeFolderPrivate(const std::filesystem::path& folder, bool make) {
  if (make) {
    if (auto error = MakeFolders(folder, 0700)) throw StorageErrorFromErrno(error.value());
  }
  Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (opened.fd < 0) {
    if (errno == ENOENT && !make) return false;
    // A link in its place gives ELOOP or, asked for a folder, ENOTDIR.
    throw errno == ELOOP || errno == ENOTDIR ? StorageError(E_ACCESSDENIED) : StorageErrorFromErrno(errno);
  }
  struct stat info {};
  if (::fstat(opened.fd, &info) != 0) throw StorageErrorFromErrno(errno);
  if (info.st_uid != ::geteuid()) throw StorageError(E_ACCESSDENIED);
  if ((info.st_mode & 07777) != 0700 && ::fchmod(opened.fd, 0700) != 0) throw StorageErrorFromErrno(errno);
  return true;
}

hresult_error StorageError(HRESULT code) {
  switch (code) {
    case HRESULT_ERROR_FILE_NOT_FOUND: return hresult_error(code, L"The system cannot find the file specified.");
    case HRESULT_ERROR_PATH_NOT_FOUND: return hresult_error(code, L"The system cannot find the path specified.");
    case HRESULT_ERROR_SHARING_VIOLATION:
      return hresult_error(code, L"The process cannot access the file because it is being used by another process.");
    case HRESULT_ERROR_DISK_FULL: return hresult_error(code, L"There is not enough space on the disk.");
    case HRESULT_ERROR_ALREADY_EXISTS: return hresult_error(code, L"Cannot create a file when that file already exists.");
    case HRESULT_ERROR_DIRECTORY: return hresult_error(code, L"The directory name is invalid.");
    case HRESULT_ERROR_STOPPED_ON_SYMLINK:
      return hresult_error(code, L"The create operation stopped after reaching a symbolic link.");
    case kOutOfMemory: return hresult_error(code, L"Not enough memory resources are available to complete this operation.");
    default: return hresult_error(code);
  }
}

int OpenRegularFile(const std::string& linuxPath, int flags) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer (or a reader), for good if none
  // comes. With it, a pipe that no one reads, or a socket, fails to open for writing (ENXIO).
  int fd = ::open(linuxPath.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENXIO) throw StorageError(E_ACCESSDENIED);
  if (fd < 0) throw StorageErrorFromErrno(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    throw StorageErrorFromErrno(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw StorageError(E_ACCESSDENIED);
  }
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    int error = errno;
    ::close(fd);
    throw StorageErrorFromErrno(error);
  }
  return fd;
}

std::string ReadRegularFile(const std::string& linuxPath, int flags) {
  int fd = OpenRegularFile(linuxPath, O_RDONLY | flags);
  std::string content;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      throw StorageErrorFromErrno(error);
    }
    if (got == 0) break;
    content.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}

hresult_error StorageErrorFromErrno(int error) {
  switch (error) {
    case ENOENT: return StorageError(HRESULT_ERROR_FILE_NOT_FOUND);
    case ENOTDIR: return StorageError(HRESULT_ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return StorageError(E_ACCESSDENIED);
    case ENOSPC:
    case EDQUOT: return StorageError(HRESULT_ERROR_DISK_FULL);
    case EEXIST: return StorageError(HRESULT_ERROR_ALREADY_EXISTS);
    case ELOOP: return StorageError(HRESULT_ERROR_STOPPED_ON_SYMLINK);  // an O_NOFOLLOW open met a link
    default: return StorageError(E_FAIL);
  }
}

std::optional<std::string> LinuxPathOf(std::wstring_view windowsPath) {
  if (windowsPath.size() < 3 || (windowsPath[0] != L'Z' && windowsPath[0] != L'z') || windowsPath[1] != L':' ||
      (windowsPath[2] != L'\\' && windowsPath[2] != L'/'))
    return std::nullopt;
  // The system calls take the path as C text: one with a NUL in it would name another file.
  if (windowsPath.find(L'\0') != std::wstring_view::npos) return std::nullopt;
  return ToLinuxPath(windowsPath);
}

bool FileHeldElsewhere(const std::string& linuxPath) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.filesInUse.count(Normal(linuxPath)) != 0;
}

namespace {

// The stand-in's locks on files are open file description locks (F_OFD_*): held by the
// description, not by the process, so released when the last descriptor of that description
// closes and by the kernel when the process ends, and in conflict with every other description,
// whichever process holds it. Two kinds, on ranges that never meet, so neither is taken for the
// other:
// - a file open for writing by the app's streams: a write lock on every byte before kCopyMark;
// - a replacement's copy being written: a write lock on the byte at kCopyMark, which stays on
//   the file for a moment after the copy has been renamed over it.
constexpr off_t kCopyMark = std::numeric_limits<off_t>::max() - 1;

struct flock StreamLock(short type) { return standin::LockRange(type, 0, kCopyMark); }

struct flock CopyLock() { return standin::LockRange(F_WRLCK, kCopyMark, 1); }

}  // namespace

void OpenedForWriting(const std::string& linuxPath, int fd) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto [at, first] = m.openForWriting.try_emplace(Normal(linuxPath));
  WritingHold& hold = at->second;
  if (first) {
    // Taken under the mutex, so two streams of this process opening together never refuse
    // each other: only another process's lock refuses.
    int error = 0;
    hold.lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (hold.lockFd < 0) error = errno;
    struct flock range = StreamLock(F_WRLCK);
    if (!error && ::fcntl(hold.lockFd, F_OFD_SETLK, &range) != 0) {
      error = errno;
      ::close(hold.lockFd);
    }
    if (error) {
      m.openForWriting.erase(at);
      if (error == EAGAIN || error == EACCES) throw StorageError(HRESULT_ERROR_SHARING_VIOLATION);
      throw StorageErrorFromErrno(error);
    }
  }
  ++hold.streams;
}

void ClosedForWriting(const std::string& linuxPath) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  auto at = m.openForWriting.find(Normal(linuxPath));
  if (at == m.openForWriting.end() || --at->second.streams > 0) return;
  ::close(at->second.lockFd);  // releases the lock
  m.openForWriting.erase(at);
}

bool OpenForWritingElsewhere(const std::string& linuxPath) {
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    // This process holds the file's lock itself, so no other process can.
    if (m.openForWriting.count(Normal(linuxPath))) return false;
  }
  // A descriptor of its own for the test: a descriptor with no lock of its own asks whether
  // any other description holds one. Not through a link (a deletion removes the link, not what
  // it names, and nothing planted may make this open a device), not blocking on a named pipe;
  // anything but a regular file is no file another copy of the app writes.
  int fd = ::open(linuxPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  struct flock range = StreamLock(F_WRLCK);
  bool held = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fcntl(fd, F_OFD_GETLK, &range) == 0 &&
              range.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

bool OpenForWriting(const std::string& linuxPath) {
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.openForWriting.count(Normal(linuxPath))) return true;
  }
  return OpenForWritingElsewhere(linuxPath);
}

void WriteAll(int fd, const uint8_t* bytes, size_t count) {
  size_t fits = count;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.spaceLeft) {
      fits = static_cast<size_t>(std::min<uint64_t>(count, *m.spaceLeft));
      *m.spaceLeft -= fits;
    }
  }
  size_t done = 0;
  while (done < fits) {
    ssize_t n = ::write(fd, bytes + done, fits - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StorageErrorFromErrno(errno);
    done += static_cast<size_t>(n);
  }
  if (fits < count) throw StorageErrorFromErrno(ENOSPC);
}

namespace {

std::atomic<uint64_t> gReplacementCount{0};
constexpr std::string_view kReplacementPrefix = ".quorvel-write-";

// Whether the name is a replacement's own file's: ".quorvel-write-<pid>-<n>", both decimal, the
// process id one a process could have. The id only makes the name unique among the writers
// running now; it says nothing of whether its writer still runs (an id comes back: after a
// restart, and in a process id namespace every first process is 1).
bool ReplacementName(std::string_view name) {
  if (name.substr(0, kReplacementPrefix.size()) != kReplacementPrefix) return false;
  name.remove_prefix(kReplacementPrefix.size());
  auto dash = name.find('-');
  auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash == std::string_view::npos || !digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return false;
  uint64_t pid = std::stoull(std::string(name.substr(0, dash)));
  return pid != 0 && pid <= static_cast<uint64_t>(std::numeric_limits<pid_t>::max());
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the lock that marks a replacement's copy as being written (CopyLock on the copy's own
// description, never waiting). A writer holds it from just after it makes the copy until the copy
// has been renamed or removed; the kernel drops it with the last descriptor of that description,
// so with the writer's process however it ends.
// EAGAIN: another description holds it. EINVAL or ENOLCK: the file system keeps no such locks.
bool TakeCopyLock(int fd) {
  struct flock mark = CopyLock();
  return ::fcntl(fd, F_OFD_SETLK, &mark) == 0;
}

bool LockRefused(int error) { return error == EAGAIN || error == EACCES; }

// Removes the copies that replacements no longer being written left in the folder (a writer
// killed half-way through its write): each entry under a replacement's own name that is a
// regular file of this user, and whose copy lock this process can take, which no live writer
// then holds whatever process id its name carries. A link, anything but a regular file, another
// user's file and a copy whose lock is held stay. The entry is opened to take the lock without
// following a link, without waiting on a named pipe and without becoming a terminal's, and is
// checked through that handle; it is removed only while it is the file locked, so one that went
// meanwhile and was made again under the name by a new writer stays. While the lock is held no
// writer can take it (one that just made the copy finds the lock taken and makes another), and no
// other sweep can, so each leftover is removed once.
void RemoveLeftoverReplacements(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return;
  }
  auto ownRegularFile = [](const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == geteuid(); };
  while (dirent* entry = ::readdir(listing)) {
    if (!ReplacementName(entry->d_name)) continue;
    struct stat seen {};
    if (::fstatat(fd, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !ownRegularFile(seen)) continue;
    int copy = ::openat(fd, entry->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (copy < 0) continue;
    struct stat opened {}, named {};
    if (::fstat(copy, &opened) == 0 && ownRegularFile(opened) && SameFile(opened, seen) && TakeCopyLock(copy) &&
        ::fstatat(fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, opened))
      ::unlinkat(fd, entry->d_name, 0);
    ::close(copy);  // releases the lock, after the name is gone
  }
  ::closedir(listing);
}

// Whether the copy just made under `name`, open as `fd`, is this writer's to write: its lock
// taken (where the file system keeps such locks) and the name still the copy's. Between the
// making and the lock, a sweep in another process may take the copy for a leftover; it then
// removes it, or already has, and another writer may since have made its own under the name.
bool Claimed(int fd, const std::string& name) {
  if (!TakeCopyLock(fd) && LockRefused(errno)) return false;
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 && SameFile(opened, named);
}

// Whether the user may write the regular file: not when it is read-only, whoever asks, root
// too; otherwise as the kernel decides for the process's effective user (its mode, owner, group
// and access lists, a read-only mount).
bool MayWrite(const std::string& linuxPath, const struct stat& info) {
  if (ReadOnlyAttribute(info.st_mode)) {
    errno = EACCES;
    return false;
  }
  return ::faccessat(AT_FDCWD, linuxPath.c_str(), W_OK, AT_EACCESS) == 0;
}

void Recorded(testing::DiskSync::Step step, const std::string& path) {
  Kept().Keep([&](testing::DiskSyncRecords& records) { records.steps.push_back({step, path}); });
}

// Flushes what the descriptor holds to the disk, and tells a test it did.
bool Synced(int fd, testing::DiskSync::Step step, const std::string& path) {
  if (::fsync(fd) != 0) return false;
  Recorded(step, path);
  return true;
}

}  // namespace

FileReplacement::FileReplacement(std::string linuxPath) : path_(std::move(linuxPath)) {
  auto folder = std::filesystem::path(path_).parent_path();
  struct stat old {};
  const bool replacing = ::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // Refused before anything is made: the file the user may not write stays as it is.
  if (replacing && !MayWrite(path_, old)) throw StorageErrorFromErrno(errno);
  RemoveLeftoverReplacements(folder);
  // Unique in the folder while it is written: this process's id and a count of its own, the
  // copy made new (O_EXCL) and kept only once its lock is this writer's, so two writers of one
  // file, in one process or two (two processes of one id in two namespaces too), each write
  // their own, and no sweep removes it.
  for (;;) {
    temporary_ = (folder / (std::string(kReplacementPrefix) + std::to_string(getpid()) + "-" +
                            std::to_string(++gReplacementCount)))
                     .string();
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == EEXIST) continue;
    if (fd_ < 0) {
      int error = errno;
      temporary_.clear();
      throw StorageErrorFromErrno(error);
    }
    if (Claimed(fd_, temporary_)) break;
    // A sweep took it for a leftover before its lock was taken: the name is the sweep's to remove.
    ::close(std::exchange(fd_, -1));
  }
  if (replacing) {
    // Owner and group each kept where this user may give them (only root gives a file away; a
    // user gives it a group they are in), then the permissions, which a change of owner may
    // have cleared bits of. Until Commit its owner may also write it, so a copy this user's
    // writer leaves is one its sweeps can open to take the lock, whoever may write the file.
    mode_ = old.st_mode & 07777;
    bool kept = (old.st_uid == geteuid() || ::fchown(fd_, old.st_uid, static_cast<gid_t>(-1)) == 0 || errno == EPERM) &&
                (old.st_gid == getegid() || ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) == 0 || errno == EPERM) &&
                ::fchmod(fd_, *mode_ | S_IWUSR) == 0;
    if (!kept) {
      int error = errno;
      Discard();
      throw StorageErrorFromErrno(error);
    }
  }
}

FileReplacement::~FileReplacement() { Discard(); }

void FileReplacement::Discard() {
  // Removed while its lock is still held, so the name removed is this copy's.
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileReplacement::Commit() {
  auto failed = [this] {
    int error = errno;
    Discard();
    return StorageErrorFromErrno(error);
  };
  if (mode_ && (*mode_ & S_IWUSR) == 0 && ::fchmod(fd_, *mode_) != 0) throw failed();
  // On the disk before it takes the file's place: a crash after the rename finds the new
  // content, not an empty or partial file under the old name.
  if (!Synced(fd_, testing::DiskSync::Step::ContentSynced, path_)) throw failed();
  // The copy stays locked until it has been renamed, through a second descriptor of its
  // description; closing the one it was written through reports what the file system could not
  // write.
  int locked = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (locked < 0) throw failed();
  if (::close(std::exchange(fd_, locked)) != 0) throw failed();
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw failed();
  temporary_.clear();
  ::close(std::exchange(fd_, -1));  // the copy is the file now
  Recorded(testing::DiskSync::Step::Renamed, path_);
  // The rename itself reaches the disk with the folder.
  auto folderPath = std::filesystem::path(path_).parent_path();
  int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    Synced(folder, testing::DiskSync::Step::FolderSynced, folderPath.string());
    ::close(folder);
  }
}

IBuffer MakeBuffer(const uint8_t* bytes, size_t count) {
  if (count > std::numeric_limits<uint32_t>::max()) throw StorageError(kOutOfMemory);
  Buffer buffer(static_cast<uint32_t>(count));
  if (count) std::memcpy(buffer.data(), bytes, count);
  buffer.Length(static_cast<uint32_t>(count));
  return buffer;
}

std::vector<uint8_t> StreamBytes(const std::shared_ptr<detail::StreamState>& stream) {
  std::lock_guard lock(stream->mutex);
  return stream->bytes;
}

}  // namespace standin

// ---- buffers ----

Buffer::Buffer(uint32_t capacity) {
  state_ = std::make_shared<detail::BufferState>();
  state_->bytes.resize(capacity);
}

uint32_t IBuffer::Capacity() const { return static_cast<uint32_t>(state_->bytes.size()); }
uint32_t IBuffer::Length() const { return state_->length; }
void IBuffer::Length(uint32_t value) const {
  if (value > Capacity()) throw hresult_error(E_INVALIDARG);
  state_->length = value;
}
uint8_t* IBuffer::data() const { return state_->bytes.data(); }

// ---- files and folders ----

namespace {

hstring LastElement(const hstring& path) {
  auto cut = path.find_last_of(L"\\/");
  return cut == hstring::npos ? path : path.substr(cut + 1);
}

}  // namespace

hstring StorageFile::Name() const { return LastElement(*path_); }

hstring StorageFile::FileType() const {
  hstring name = Name();
  auto dot = name.rfind(L'.');
  return dot == hstring::npos ? hstring() : name.substr(dot);
}

hstring StorageFolder::Name() const { return LastElement(*path_); }

IAsyncOperation<StorageFile> StorageFile::GetFileFromPathAsync(hstring path) {
  auto onDisk = RequireLinuxPath(path);
  co_await resume_background();
  struct stat info {};
  if (::stat(onDisk.c_str(), &info) != 0) throw standin::StorageErrorFromErrno(errno);
  if (S_ISDIR(info.st_mode)) throw standin::StorageError(HRESULT_ERROR_DIRECTORY);
  co_return detail::StorageAccess::MakeFile(std::move(path));
}

IAsyncOperation<BasicProperties> StorageFile::GetBasicPropertiesAsync() const {
  auto onDisk = RequireLinuxPath(*path_);
  co_await resume_background();
  struct stat info {};
  if (::stat(onDisk.c_str(), &info) != 0) throw standin::StorageErrorFromErrno(errno);
  std::function<void()> hook;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    hook = std::exchange(m.afterPropertiesRead, nullptr);
  }
  if (hook) hook();
  co_return detail::StorageAccess::MakeProperties(static_cast<uint64_t>(info.st_size));
}

ApplicationData ApplicationData::Current() { return ApplicationData(); }

StorageFolder ApplicationData::LocalFolder() const {
  auto [top, folder] = standin::CurrentLocalFolder();
  standin::RequireUsersOwnFolders(top, folder);
  if (auto error = standin::MakeFolders(folder, 0700)) throw standin::StorageErrorFromErrno(error.value());
  return detail::StorageAccess::MakeFolder(standin::ToWindowsPath(folder.string()));
}

namespace FileIO {

IAsyncOperation<IBuffer> ReadBufferAsync(StorageFile file) {
  if (!file) throw hresult_error(E_INVALIDARG);
  auto onDisk = RequireLinuxPath(file.Path());
  co_await resume_background();
  std::shared_ptr<testing::HeldFileRead::State> hold;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    hold = std::exchange(m.nextReadHold, nullptr);
  }
  if (hold) {
    hold->reached = true;
    co_await hold->release.Async();
    co_await resume_background();
  }
  ThrowIfHeldElsewhere(onDisk);
  int fd = standin::OpenRegularFile(onDisk, O_RDONLY);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw standin::StorageErrorFromErrno(errno);
  if (static_cast<uint64_t>(info.st_size) > std::numeric_limits<uint32_t>::max())
    throw standin::StorageError(kOutOfMemory);
  // As many bytes as the file had when opened; fewer when it shrank meanwhile.
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t read = 0;
  while (read < bytes.size()) {
    ssize_t got = ::read(fd, bytes.data() + read, bytes.size() - read);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw standin::StorageError(E_FAIL);
    if (got == 0) break;
    read += static_cast<size_t>(got);
  }
  bytes.resize(read);
  co_return standin::MakeBuffer(bytes.data(), bytes.size());
}

IAsyncAction WriteBufferAsync(StorageFile file, IBuffer buffer) {
  if (!file || !buffer) throw hresult_error(E_INVALIDARG);
  auto onDisk = RequireLinuxPath(file.Path());
  co_await resume_background();
  std::optional<AsyncCompletion<void>> held;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    held = m.writesHeld;
  }
  if (held) {
    co_await held->Async();
    co_await resume_background();
  }
  ThrowIfHeldElsewhere(onDisk);
  struct stat info {};
  if (::stat(onDisk.c_str(), &info) != 0) throw standin::StorageErrorFromErrno(errno);
  // Only a regular file is replaced; one of the app's streams open for writing shares the file
  // for reading and writing, not for the deletion that a replacement is.
  if (!S_ISREG(info.st_mode)) throw standin::StorageError(E_ACCESSDENIED);
  if (standin::OpenForWriting(onDisk)) throw standin::StorageError(HRESULT_ERROR_SHARING_VIOLATION);
  // A link in the file's place is written through: the file it names gets the content, and the
  // link stays. Not one that another user may have put there (FollowedPath).
  std::string target = FollowedPath(onDisk);
  if (standin::OpenForWritingElsewhere(target)) throw standin::StorageError(HRESULT_ERROR_SHARING_VIOLATION);

  // The content replaces the file whole: a reader, another writer or a crash meets the old
  // content or the new, never part of each, and a write that fails leaves the old one.
  standin::FileReplacement replacement(target);
  std::shared_ptr<testing::HeldFileWrite::State> hold;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    hold = std::exchange(m.nextWriteHold, nullptr);
  }
  const uint8_t* bytes = buffer.data();
  const size_t length = buffer.Length();
  size_t first = hold ? static_cast<size_t>(std::min<uint64_t>(hold->after, length)) : length;
  replacement.Write(bytes, first);
  if (hold) {
    hold->reached = true;
    co_await hold->release.Async();
    co_await resume_background();
  }
  replacement.Write(bytes + first, length - first);
  replacement.Commit();
}

}  // namespace FileIO

// ---- streams ----

InMemoryRandomAccessStream::InMemoryRandomAccessStream() : state_(std::make_shared<detail::StreamState>()) {}

uint64_t InMemoryRandomAccessStream::Size() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes.size();
}

uint64_t InMemoryRandomAccessStream::Position() const {
  std::lock_guard lock(state_->mutex);
  return state_->position;
}

void InMemoryRandomAccessStream::Seek(uint64_t position) const {
  std::lock_guard lock(state_->mutex);
  state_->position = position;
}

IAsyncOperation<uint32_t> InMemoryRandomAccessStream::WriteAsync(const IBuffer& buffer) const {
  if (!buffer) throw hresult_error(E_INVALIDARG);
  uint32_t count = buffer.Length();
  {
    std::lock_guard lock(state_->mutex);
    auto end = state_->position + count;
    if (end > state_->bytes.size()) state_->bytes.resize(end);
    if (count) std::memcpy(state_->bytes.data() + state_->position, buffer.data(), count);
    state_->position = end;
  }
  AsyncCompletion<uint32_t> written;
  written.Complete(count);
  return written.Async();
}

RandomAccessStreamReference RandomAccessStreamReference::CreateFromStream(const InMemoryRandomAccessStream& stream) {
  RandomAccessStreamReference reference;
  reference.stream_ = detail::StandinAccess::Internal(stream);
  return reference;
}

// ---- Win32 file calls ----

BOOL CreateDirectoryW(const wchar_t* path, void* securityAttributes) {
  auto onDisk = path ? standin::LinuxPathOf(path) : std::nullopt;
  if (!onDisk || securityAttributes) {
    SetLastError(onDisk ? kErrorInvalidParameter : kErrorPathNotFound);
    return FALSE;
  }
  if (::mkdir(onDisk->c_str(), 0777) == 0) return TRUE;
  switch (errno) {
    case EEXIST: SetLastError(kErrorAlreadyExists); break;
    case ENOENT:
    case ENOTDIR: SetLastError(kErrorPathNotFound); break;
    default: SetLastError(kErrorAccessDenied); break;
  }
  return FALSE;
}

BOOL DeleteFileW(const wchar_t* path) {
  auto onDisk = path ? standin::LinuxPathOf(path) : std::nullopt;
  if (!onDisk) {
    SetLastError(kErrorPathNotFound);
    return FALSE;
  }
  // A file that a stream has open for writing is not shared for deletion.
  if (standin::FileHeldElsewhere(*onDisk) || standin::OpenForWriting(*onDisk)) {
    SetLastError(kErrorSharingViolation);
    return FALSE;
  }
  struct stat info {};
  if (::lstat(onDisk->c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || standin::ReadOnlyAttribute(info.st_mode))) {
    SetLastError(kErrorAccessDenied);
    return FALSE;
  }
  if (::unlink(onDisk->c_str()) == 0) return TRUE;
  switch (errno) {
    case ENOENT: SetLastError(kErrorFileNotFound); break;
    case ENOTDIR: SetLastError(kErrorPathNotFound); break;
    default: SetLastError(kErrorAccessDenied); break;
  }
  return FALSE;
}

std::filesystem::path FileSystemPath(const hstring& path) {
  auto onDisk = standin::LinuxPathOf(path);
  // Not a path on drive Z: names nothing on this system; a relative path stays relative.
  return onDisk ? std::filesystem::path(*onDisk) : std::filesystem::path(to_string(path));
}

// ---- test controls ----

namespace testing {

namespace {
std::atomic<int> gTemporaryAppDataCount{0};
}

TemporaryAppData::TemporaryAppData() {
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    root_ = base / ("quorvel-appdata-" + std::to_string(getpid()) + "-" + std::to_string(gTemporaryAppDataCount++));
    if (std::filesystem::create_directory(root_)) break;
  }
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all);  // as the user's own data folder is
  std::filesystem::create_directories(LocalFolder());
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.localFolderOverride = LocalFolder();
}

TemporaryAppData::~TemporaryAppData() {
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    m.localFolderOverride.reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::wstring WindowsPath(const std::filesystem::path& linuxPath) { return standin::ToWindowsPath(linuxPath.string()); }

std::filesystem::path LinuxPath(std::wstring_view windowsPath) { return standin::ToLinuxPath(windowsPath); }

FileInUse::FileInUse(std::filesystem::path linuxPath) : path_(std::move(linuxPath)) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.filesInUse.insert(Normal(path_.string()));
}

FileInUse::~FileInUse() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (auto it = m.filesInUse.find(Normal(path_.string())); it != m.filesInUse.end()) m.filesInUse.erase(it);
}

WritesHeld::WritesHeld() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.writesHeld.emplace();
}

WritesHeld::~WritesHeld() {
  std::optional<AsyncCompletion<void>> held;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    held = std::exchange(m.writesHeld, std::nullopt);
  }
  if (held) held->Complete();
}

void AfterNextPropertiesRead(std::function<void()> hook) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.afterPropertiesRead = std::move(hook);
}

bool HeldFileRead::Reached() const { return state_->reached; }
void HeldFileRead::Release() const { state_->release.Complete(); }

HeldFileRead HoldNextFileRead() {
  auto state = std::make_shared<HeldFileRead::State>();
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.nextReadHold = state;
  return HeldFileRead(state);
}

bool HeldFileWrite::Reached() const { return state_->reached; }
void HeldFileWrite::Release() const { state_->release.Complete(); }

HeldFileWrite HoldNextFileWrite(uint64_t bytes) {
  auto state = std::make_shared<HeldFileWrite::State>();
  state->after = bytes;
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.nextWriteHold = state;
  return HeldFileWrite(state);
}

DiskSpace::DiskSpace(uint64_t bytesFree) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.spaceLeft = bytesFree;
}

DiskSpace::~DiskSpace() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.spaceLeft.reset();
}

std::vector<DiskSync> DiskSyncs() {
  return Kept().Read([](const DiskSyncRecords& records) { return records.steps; });
}

std::vector<uint8_t> StreamContent(const RandomAccessStreamReference& reference) {
  if (!reference) return {};
  return standin::StreamBytes(detail::StandinAccess::Internal(reference));
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace testing
}  // namespace plat
