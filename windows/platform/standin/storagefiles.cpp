#include "platform/storagefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "platform/package.h"
#include "platform/standin/access.h"
#include "platform/standin/desktop.h"
#include "platform/standin/storage_model.h"
#include "platform/standin/storagefiles.h"
#include "platform/testing/storagefiles.h"

namespace plat {

namespace {

constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorPathNotFound = 3;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorSharingViolation = 32;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorStoppedOnSymlink = 681;

struct TemporaryFolderModel {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
  std::optional<uid_t> owner;  // a test's; else the process's effective user
  bool fail = false;
};

TemporaryFolderModel& TempModel() {
  static auto* model = new TemporaryFolderModel();
  return *model;
}

struct FileHandle {
  int fd;
};

// Handles CreateFileW made and CloseHandle has not closed yet.
struct FileHandleModel {
  std::mutex mutex;
  std::set<HANDLE> open;
};

FileHandleModel& Handles() {
  static auto* model = new FileHandleModel();
  return *model;
}

DWORD Win32ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    default: return kErrorAccessDenied;
  }
}

std::string RequireLinuxPath(const hstring& path) {
  auto onDisk = standin::LinuxPathOf(path);
  if (!onDisk) throw standin::StorageError(E_INVALIDARG);
  return *onDisk;
}

// A name of one element inside a folder.
void RequirePlainName(const hstring& name) {
  if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"\\/:") != hstring::npos)
    throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
}

hstring Child(const hstring& folder, const hstring& name) {
  hstring path = folder;
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path + name;
}

bool SameNameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The path of the item a folder holds under `name`. A Windows folder matches names without regard
// to case, so the name of the entry there is taken: the name itself when an entry (a link too) has
// exactly it, else the first in byte order that differs from it only in the case of ASCII letters
// (a Linux folder can hold both "a" and "A"; a Windows one never does). Other letters are compared
// as they are: NTFS folds them too, through its upcase table, but no name the app gives has one.
// The name itself when nothing matches, or the folder cannot be read (the caller's own call then
// fails as it would).
hstring ChildNamed(const hstring& folder, const hstring& name) {
  const hstring exact = Child(folder, name);
  auto onDisk = standin::LinuxPathOf(exact);
  struct stat info {};
  if (!onDisk || ::lstat(onDisk->c_str(), &info) == 0 || errno != ENOENT) return exact;
  const std::string wanted = to_string(name);
  std::optional<std::string> found;
  if (DIR* entries = ::opendir(std::filesystem::path(*onDisk).parent_path().c_str())) {
    while (const dirent* entry = ::readdir(entries)) {
      std::string_view entryName = entry->d_name;
      if (SameNameIgnoringAsciiCase(entryName, wanted) && (!found || entryName < *found)) found = std::string(entryName);
    }
    ::closedir(entries);
  }
  return found ? Child(folder, to_hstring(*found)) : exact;
}

FileHandle* FileOf(HANDLE handle) {
  auto& h = Handles();
  std::lock_guard lock(h.mutex);
  return h.open.count(handle) ? reinterpret_cast<FileHandle*>(handle) : nullptr;
}

}  // namespace

// ---- file streams ----

struct IRandomAccessStream::Impl {
  std::mutex mutex;
  int fd = -1;  // -1 once closed
  bool writable = false;
  std::string path;  // Linux path, for the sharing of a writable stream
  uint64_t position = 0;

  ~Impl() { CloseLocked(); }
  void CloseLocked() {
    if (fd >= 0) {
      ::close(fd);
      if (writable) standin::ClosedForWriting(path);
    }
    fd = -1;
  }
  int Open() const {
    if (fd < 0) throw hresult_error(RO_E_CLOSED, L"The object has been closed.");
    return fd;
  }
};

uint64_t IRandomAccessStream::Size() const {
  std::lock_guard lock(impl_->mutex);
  struct stat info {};
  if (::fstat(impl_->Open(), &info) != 0) throw standin::StorageErrorFromErrno(errno);
  return static_cast<uint64_t>(info.st_size);
}

void IRandomAccessStream::Size(uint64_t value) const {
  std::lock_guard lock(impl_->mutex);
  int fd = impl_->Open();
  if (!impl_->writable) throw standin::StorageError(E_ACCESSDENIED);
  if (::ftruncate(fd, static_cast<off_t>(value)) != 0) throw standin::StorageErrorFromErrno(errno);
}

uint64_t IRandomAccessStream::Position() const {
  std::lock_guard lock(impl_->mutex);
  impl_->Open();
  return impl_->position;
}

void IRandomAccessStream::Seek(uint64_t position) const {
  std::lock_guard lock(impl_->mutex);
  impl_->Open();
  impl_->position = position;
}

IAsyncOperation<IBuffer> IRandomAccessStream::ReadAsync(IBuffer buffer, uint32_t count, InputStreamOptions) const {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    int fd = impl->Open();
    if (!buffer || count > buffer.Capacity()) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
    uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd, buffer.data() + done, count - done, static_cast<off_t>(impl->position + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw standin::StorageErrorFromErrno(errno);
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
    }
    impl->position += done;
    buffer.Length(done);
  }
  co_return buffer;
}

IAsyncOperation<uint32_t> IRandomAccessStream::WriteAsync(IBuffer buffer) const {
  auto impl = impl_;
  uint32_t length = 0;
  {
    std::lock_guard lock(impl->mutex);
    int fd = impl->Open();
    if (!buffer) throw hresult_error(E_INVALIDARG, L"The parameter is incorrect.");
    if (!impl->writable) throw standin::StorageError(E_ACCESSDENIED);
    length = buffer.Length();
    uint32_t done = 0;
    while (done < length) {
      ssize_t n = ::pwrite(fd, buffer.data() + done, length - done, static_cast<off_t>(impl->position + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw standin::StorageErrorFromErrno(errno);
      done += static_cast<uint32_t>(n);
    }
    impl->position += done;
  }
  co_return length;
}

IAsyncOperation<bool> IRandomAccessStream::FlushAsync() const {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    impl->Open();  // written bytes are visible to every reader of the file at once
  }
  co_return true;
}

void IRandomAccessStream::Close() const {
  std::lock_guard lock(impl_->mutex);
  impl_->CloseLocked();
}

// ---- input streams ----

IAsyncOperation<IBuffer> IInputStream::ReadAsync(IBuffer buffer, uint32_t count, InputStreamOptions options) const {
  return impl_->ReadAsync(std::move(buffer), count, options);
}

void IInputStream::Close() const { impl_->Close(); }

// ---- items, files and folders ----

bool IStorageItem::IsOfType(StorageItemTypes type) const {
  return (type == StorageItemTypes::File && file_) || (type == StorageItemTypes::Folder && folder_);
}

template <>
StorageFile IStorageItem::try_as<StorageFile>() const {
  return file_;
}

template <>
StorageFolder IStorageItem::try_as<StorageFolder>() const {
  return folder_;
}

IAsyncOperation<IRandomAccessStream> StorageFile::OpenAsync(FileAccessMode mode) const {
  hstring path = Path();
  co_await resume_background();
  std::string onDisk = RequireLinuxPath(path);
  if (standin::FileHeldElsewhere(onDisk)) throw standin::StorageError(HRESULT_ERROR_SHARING_VIOLATION);
  bool writable = mode == FileAccessMode::ReadWrite;
  // A link in the file's place is refused, not followed (as an open that refuses reparse
  // points): whoever could plant it must not choose what is read or written.
  int fd = standin::OpenRegularFile(onDisk, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW);
  if (writable) {
    try {
      standin::OpenedForWriting(onDisk, fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  auto impl = std::make_shared<IRandomAccessStream::Impl>();
  impl->fd = fd;
  impl->writable = writable;
  impl->path = onDisk;
  co_return detail::StandinAccess::Make<IRandomAccessStream>(std::move(impl));
}

IAsyncAction StorageFile::DeleteAsync(StorageDeleteOption) const {
  hstring path = Path();
  co_await resume_background();
  std::string onDisk = RequireLinuxPath(path);
  if (standin::FileHeldElsewhere(onDisk) || standin::OpenForWriting(onDisk))
    throw standin::StorageError(HRESULT_ERROR_SHARING_VIOLATION);
  struct stat info {};
  if (::stat(onDisk.c_str(), &info) != 0) throw standin::StorageErrorFromErrno(errno);
  if (S_ISDIR(info.st_mode) || standin::ReadOnlyAttribute(info.st_mode)) throw standin::StorageError(E_ACCESSDENIED);
  if (::unlink(onDisk.c_str()) != 0) throw standin::StorageErrorFromErrno(errno);
}

IAsyncOperation<StorageFolder> StorageFolder::GetFolderFromPathAsync(hstring path) {
  co_await resume_background();
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  std::string onDisk = RequireLinuxPath(path);
  struct stat info {};
  if (::stat(onDisk.c_str(), &info) != 0) throw standin::StorageErrorFromErrno(errno);
  if (!S_ISDIR(info.st_mode)) throw standin::StorageError(HRESULT_ERROR_DIRECTORY);
  co_return detail::StorageAccess::MakeFolder(std::move(path));
}

IAsyncOperation<StorageFolder> StorageFolder::CreateFolderAsync(hstring name, CreationCollisionOption option) const {
  hstring folder = Path();
  co_await resume_background();
  RequirePlainName(name);
  hstring path = ChildNamed(folder, name);
  if (option != CreationCollisionOption::OpenIfExists && option != CreationCollisionOption::FailIfExists)
    throw hresult_error(E_NOTIMPL, L"Not implemented");
  std::string onDisk = RequireLinuxPath(path);
  if (::mkdir(onDisk.c_str(), 0777) != 0) {
    int error = errno;
    struct stat info {};
    bool isFolder = error == EEXIST && ::stat(onDisk.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!isFolder || option == CreationCollisionOption::FailIfExists) throw standin::StorageErrorFromErrno(error);
  }
  co_return detail::StorageAccess::MakeFolder(std::move(path));
}

IAsyncOperation<StorageFile> StorageFolder::CreateFileAsync(hstring name, CreationCollisionOption option) const {
  hstring folder = Path();
  co_await resume_background();
  RequirePlainName(name);
  hstring path = ChildNamed(folder, name);
  int flags = O_WRONLY | O_CREAT;
  switch (option) {
    case CreationCollisionOption::OpenIfExists: break;
    case CreationCollisionOption::ReplaceExisting: flags |= O_TRUNC; break;
    case CreationCollisionOption::FailIfExists: flags |= O_EXCL; break;
    default: throw hresult_error(E_NOTIMPL, L"Not implemented");
  }
  std::string onDisk = RequireLinuxPath(path);
  if (standin::FileHeldElsewhere(onDisk)) throw standin::StorageError(HRESULT_ERROR_SHARING_VIOLATION);
  // Replacing cuts the file: not under another process's stream writing it.
  if (option == CreationCollisionOption::ReplaceExisting && standin::OpenForWritingElsewhere(onDisk))
    throw standin::StorageError(HRESULT_ERROR_SHARING_VIOLATION);
  struct stat info {};
  if (::lstat(onDisk.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) throw standin::StorageError(HRESULT_ERROR_ALREADY_EXISTS);
  // Nothing is created or cut through a link in the file's place (it could name a file anywhere),
  // and a named pipe there is refused at once rather than waited on for a reader.
  ::close(standin::OpenRegularFile(onDisk, flags | O_NOFOLLOW));
  co_return detail::StorageAccess::MakeFile(std::move(path));
}

IAsyncOperation<IStorageItem> StorageFolder::TryGetItemAsync(hstring name) const {
  hstring folder = Path();
  co_await resume_background();
  RequirePlainName(name);
  hstring path = ChildNamed(folder, name);
  std::string onDisk = RequireLinuxPath(path);
  IStorageItem item;
  // A link is an item of the folder, as on Windows: a folder when it names one, else a file (one
  // that names nothing too), for the caller to look at before it goes through.
  struct stat info {};
  if (::lstat(onDisk.c_str(), &info) != 0) {
    if (errno != ENOENT) throw standin::StorageErrorFromErrno(errno);
  } else if (S_ISDIR(info.st_mode) || (S_ISLNK(info.st_mode) && ::stat(onDisk.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    item.folder_ = detail::StorageAccess::MakeFolder(std::move(path));
  } else {
    item.file_ = detail::StorageAccess::MakeFile(std::move(path));
  }
  co_return item;
}

StorageFolder ApplicationData::LocalCacheFolder() const {
  Package::Current();  // without package identity there is no app data
  auto folder = FileSystemPath(LocalFolder().Path()).parent_path() / "LocalCache";
  standin::RequireAppDataFolder(folder);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw standin::StorageErrorFromErrno(error.value());
  return detail::StorageAccess::MakeFolder(standin::ToWindowsPath(folder.string()));
}

// ---- Win32 ----

namespace {

// The user's own temporary folder, as Windows keeps one in each user's profile:
// "quorvel-temp-<uid>" in $TMPDIR (else /tmp), made 0700 when missing. /tmp is shared by every
// user of the machine, so an "updates" folder right in it would let another user plant a link or
// swap a downloaded installer there.
std::filesystem::path SharedTemporaryFolder() {
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path folder = base && *base == '/' ? base : "/tmp";
  folder /= "quorvel-temp-" + std::to_string(geteuid());
  ::mkdir(folder.c_str(), 0700);  // an existing one is checked like any other
  return folder;
}

// When that one is not fit (another user made it first, say), ~/.cache/quorvel-temp, which no
// other user can claim: made 0700 below a home folder that no one else may change.
std::optional<std::filesystem::path> HomeTemporaryFolder() {
  auto home = standin::HomeFolder();
  if (!home) return std::nullopt;
  auto folder = *home / ".cache" / "quorvel-temp";
  try {
    standin::RequireUsersOwnFolders(*home, folder);
  } catch (const hresult_error&) {
    return std::nullopt;
  }
  if (standin::MakeFolders(folder, 0700)) return std::nullopt;
  return folder;
}

// Only a folder of the user's own, closed to everyone else, is the user's temporary folder: not a
// link (which could be pointed anywhere), not another user's, not open to the group or others
// (who could add, remove or replace files in it, or read what was downloaded).
bool PrivateToUser(const std::filesystem::path& folder, uid_t owner) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == owner && (info.st_mode & 077) == 0;
}

}  // namespace

DWORD GetTempPathW(DWORD bufferLength, wchar_t* buffer) {
  std::optional<std::filesystem::path> chosen;
  uid_t owner;
  {
    auto& m = TempModel();
    std::lock_guard lock(m.mutex);
    if (m.fail) {
      SetLastError(kErrorPathNotFound);
      return 0;
    }
    chosen = m.folder;
    owner = m.owner.value_or(geteuid());
  }
  std::filesystem::path folder = chosen ? *chosen : SharedTemporaryFolder();
  if (!chosen && !PrivateToUser(folder, owner))
    if (auto inHome = HomeTemporaryFolder()) folder = *inHome;
  if (!PrivateToUser(folder, owner)) {
    SetLastError(kErrorAccessDenied);
    return 0;
  }
  std::wstring text = standin::ToWindowsPath(folder.string());
  if (text.empty() || text.back() != L'\\') text += L'\\';
  const auto length = static_cast<DWORD>(text.size());
  if (!buffer || bufferLength < length + 1) return length + 1;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return length;
}

namespace {

// A descriptor that reads and writes nothing (O_PATH), on the file or on the link in its place;
// it waits for nothing, a named pipe's writer included. A folder is refused as access denied, as
// Windows refuses to open one without backup semantics.
int OpenForQuestions(const std::string& linuxPath, bool linkItself) {
  int fd = ::open(linuxPath.c_str(), O_PATH | O_CLOEXEC | (linkItself ? O_NOFOLLOW : 0));
  if (fd < 0) throw standin::StorageErrorFromErrno(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw standin::StorageError(E_ACCESSDENIED);
  }
  return fd;
}

FILETIME FileTimeOf(const timespec& time) {
  // 100-ns ticks since 1601-01-01, the start of Windows' time line, 11 644 473 600 s before 1970.
  const auto ticks = static_cast<uint64_t>((static_cast<int64_t>(time.tv_sec) + 11'644'473'600) * 10'000'000 + time.tv_nsec / 100);
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD, void* securityAttributes, DWORD creation,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  auto onDisk = path ? standin::LinuxPathOf(path) : std::nullopt;
  const bool reading = (access == GENERIC_READ || access == 0) && creation == OPEN_EXISTING;
  const bool writing = access == GENERIC_WRITE && creation == CREATE_ALWAYS;
  if (!onDisk || !(reading || writing) || securityAttributes || templateFile) {
    SetLastError(onDisk ? kErrorInvalidParameter : kErrorPathNotFound);
    return INVALID_HANDLE_VALUE;
  }
  const bool linkItself = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  // A handle that only asks about the file reads nothing: no other program's sharing stops it.
  if (access != 0 && standin::FileHeldElsewhere(*onDisk)) {
    SetLastError(kErrorSharingViolation);
    return INVALID_HANDLE_VALUE;
  }
  if (writing) {
    // Made new: a regular file in the place goes first, so a second name of another file (a hard
    // link) is never written through; anything else there is refused, not replaced.
    struct stat info {};
    if (::lstat(onDisk->c_str(), &info) == 0) {
      if (!S_ISREG(info.st_mode)) {
        SetLastError(S_ISLNK(info.st_mode) ? kErrorStoppedOnSymlink : kErrorAccessDenied);
        return INVALID_HANDLE_VALUE;
      }
      if (::unlink(onDisk->c_str()) != 0 && errno != ENOENT) {
        SetLastError(Win32ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
      }
    }
  }
  int fd = -1;
  try {
    fd = writing       ? standin::OpenRegularFile(*onDisk, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW)
         : access == 0 ? OpenForQuestions(*onDisk, linkItself)
                       : standin::OpenRegularFile(*onDisk, O_RDONLY | (linkItself ? O_NOFOLLOW : 0));
  } catch (const hresult_error& e) {
    // The Win32 code inside the error's HRESULT (FACILITY_WIN32); anything else is a refusal.
    const auto code = static_cast<uint32_t>(e.code());
    SetLastError((code & 0xFFFF0000u) == 0x80070000u ? static_cast<DWORD>(code & 0xFFFFu) : kErrorAccessDenied);
    return INVALID_HANDLE_VALUE;
  }
  auto handle = reinterpret_cast<HANDLE>(new FileHandle{fd});
  auto& h = Handles();
  std::lock_guard lock(h.mutex);
  h.open.insert(handle);
  return handle;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  FileHandle* record = FileOf(file);
  struct stat info {};
  if (!record || !size) {
    SetLastError(record ? kErrorInvalidParameter : kErrorInvalidHandle);
    return FALSE;
  }
  if (::fstat(record->fd, &info) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  size->QuadPart = static_cast<int64_t>(info.st_size);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  FileHandle* record = FileOf(file);
  struct stat info {};
  if (!record || !information) {
    SetLastError(record ? kErrorInvalidParameter : kErrorInvalidHandle);
    return FALSE;
  }
  if (::fstat(record->fd, &info) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  *information = {};
  information->dwFileAttributes = S_ISLNK(info.st_mode)   ? FILE_ATTRIBUTE_REPARSE_POINT
                                  : S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                                                          : FILE_ATTRIBUTE_NORMAL;
  information->ftCreationTime = FileTimeOf(info.st_ctim);
  information->ftLastAccessTime = FileTimeOf(info.st_atim);
  information->ftLastWriteTime = FileTimeOf(info.st_mtim);
  information->dwVolumeSerialNumber = static_cast<DWORD>(info.st_dev);
  information->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(info.st_size) >> 32);
  information->nFileSizeLow = static_cast<DWORD>(static_cast<uint64_t>(info.st_size) & 0xFFFFFFFFu);
  information->nNumberOfLinks = static_cast<DWORD>(info.st_nlink);
  information->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(info.st_ino) >> 32);
  information->nFileIndexLow = static_cast<DWORD>(static_cast<uint64_t>(info.st_ino) & 0xFFFFFFFFu);
  return TRUE;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read, void* overlapped) {
  FileHandle* record = FileOf(file);
  if (!record || (!buffer && count) || overlapped) {
    SetLastError(record ? kErrorInvalidParameter : kErrorInvalidHandle);
    return FALSE;
  }
  DWORD done = 0;
  while (done < count) {
    ssize_t n = ::read(record->fd, static_cast<uint8_t*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* written, void* overlapped) {
  FileHandle* record = FileOf(file);
  if (written) *written = 0;
  if (!record || (!buffer && count) || overlapped) {
    SetLastError(record ? kErrorInvalidParameter : kErrorInvalidHandle);
    return FALSE;
  }
  try {
    standin::WriteAll(record->fd, static_cast<const uint8_t*>(buffer), count);
  } catch (const hresult_error& e) {
    const auto code = static_cast<uint32_t>(e.code());
    SetLastError((code & 0xFFFF0000u) == 0x80070000u ? static_cast<DWORD>(code & 0xFFFFu) : kErrorAccessDenied);
    return FALSE;
  }
  if (written) *written = count;
  return TRUE;
}

bool standin::CloseFileHandle(HANDLE handle) {
  {
    auto& h = Handles();
    std::lock_guard lock(h.mutex);
    if (!h.open.erase(handle)) return false;
  }
  auto* record = reinterpret_cast<FileHandle*>(handle);
  ::close(record->fd);
  delete record;
  return true;
}

// ---- test controls ----

namespace testing {

void SetTemporaryFolder(std::optional<std::filesystem::path> linuxFolder) {
  std::lock_guard lock(TempModel().mutex);
  TempModel().folder = std::move(linuxFolder);
}

void SetTemporaryFolderOwner(std::optional<uid_t> owner) {
  std::lock_guard lock(TempModel().mutex);
  TempModel().owner = owner;
}

void FailTemporaryFolder(bool fail) {
  std::lock_guard lock(TempModel().mutex);
  TempModel().fail = fail;
}

}  // namespace testing
}  // namespace plat
