#include "platform/storage.h"

#include <fcntl.h>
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
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/standin/access.h"
#include "platform/standin/desktop.h"
#include "platform/standin/storage_model.h"
#include "platform/testing/storage.h"

namespace plat {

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

struct StorageModel {
  std::mutex mutex;
  std::optional<std::filesystem::path> localFolderOverride;  // a test's TemporaryAppData
  std::multiset<std::string> filesInUse;                     // lexically normal Linux paths
  std::multiset<std::string> openForWriting;                 // the same, for the app's streams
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

// The per-user folder of the app's data: $XDG_DATA_HOME/Quorvel/LocalState, by default under
// ~/.local/share.
std::filesystem::path DefaultLocalFolder() {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path() / ("quorvel-" + std::to_string(getuid()));
  }
  return base / "Quorvel" / "LocalState";
}

}  // namespace

namespace standin {

std::filesystem::path AppDataFolder() {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.localFolderOverride.value_or(DefaultLocalFolder()).parent_path();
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
  // Without O_NONBLOCK, opening a named pipe for reading waits for a writer, for good if none
  // comes.
  int fd = ::open(linuxPath.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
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

void OpenedForWriting(const std::string& linuxPath) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.openForWriting.insert(Normal(linuxPath));
}

void ClosedForWriting(const std::string& linuxPath) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (auto it = m.openForWriting.find(Normal(linuxPath)); it != m.openForWriting.end()) m.openForWriting.erase(it);
}

bool OpenForWriting(const std::string& linuxPath) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  return m.openForWriting.count(Normal(linuxPath)) != 0;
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
}

FileReplacement::FileReplacement(std::string linuxPath) : path_(std::move(linuxPath)) {
  auto folder = std::filesystem::path(path_).parent_path();
  // Unique in the folder: this process's id and a count of its own, so two writers of one file,
  // in one process or two, each write their own.
  for (;;) {
    temporary_ = (folder / (".quorvel-write-" + std::to_string(getpid()) + "-" + std::to_string(++gReplacementCount)))
                     .string();
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) break;
    if (errno != EEXIST) {
      int error = errno;
      temporary_.clear();
      throw StorageErrorFromErrno(error);
    }
  }
  struct stat old {};
  if (::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    bool kept = ::fchmod(fd_, old.st_mode & 07777) == 0;
    if (kept && (old.st_uid != geteuid() || old.st_gid != getegid()))
      kept = ::fchown(fd_, old.st_uid, old.st_gid) == 0 || errno == EPERM;  // only root may give a file away
    if (!kept) {
      int error = errno;
      Discard();
      throw StorageErrorFromErrno(error);
    }
  }
}

FileReplacement::~FileReplacement() { Discard(); }

void FileReplacement::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

void FileReplacement::Commit() {
  // On the disk before it takes the file's place: a crash after the rename finds the new
  // content, not an empty or partial file under the old name.
  if (::fsync(fd_) != 0 || ::close(std::exchange(fd_, -1)) != 0) {
    int error = errno;
    Discard();
    throw StorageErrorFromErrno(error);
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    int error = errno;
    Discard();
    throw StorageErrorFromErrno(error);
  }
  temporary_.clear();
  // The rename itself reaches the disk with the folder.
  int folder = ::open(std::filesystem::path(path_).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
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
  std::filesystem::path folder;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    folder = m.localFolderOverride.value_or(DefaultLocalFolder());
  }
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
  // link stays.
  char* resolved = ::realpath(onDisk.c_str(), nullptr);
  if (!resolved) throw standin::StorageErrorFromErrno(errno);
  std::string target(resolved);
  std::free(resolved);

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
  if (standin::FileHeldElsewhere(*onDisk)) {
    SetLastError(kErrorSharingViolation);
    return FALSE;
  }
  struct stat info {};
  if (::lstat(onDisk->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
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
