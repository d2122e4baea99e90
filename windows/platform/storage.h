#pragma once
// Storage: files and folders of the file system, whole-file reads and writes through buffers,
// in-memory streams, the app's local folder, and the Win32 file calls the host makes.
//
// Paths are wide texts in Windows form. Storage operations run on the thread pool; awaited from
// a thread with a dispatcher queue they resume there. Failures raise hresult_error with the
// system's code and text (a missing file: 0x80070002, a file open elsewhere: 0x80070020).
//
// The app's folders:
// - The local folder and the local cache folder are the user's alone: when a folder already on
//   the way to them could be changed by someone else, asking for them fails with access denied
//   (0x80070005).
//
// A whole-file write (FileIO::WriteBufferAsync):
// - replaces the file as one step: a reader, a second writer or a crash meets the old content or
//   the new, never a mix; a write that fails (a full disk: 0x80070070, "There is not enough space
//   on the disk.") leaves the old file whole and nothing beside it;
// - keeps the file's permissions, and its owner and group where the user may give them;
// - writes through a link in the file's place: the file it names is replaced, the link stays;
//   but a link (there or on the way) in a folder others may write that is neither the user's nor
//   the folder owner's is refused with access denied, and nothing is written;
// - is refused with access denied before anything is written for anything but a regular file (a
//   folder, a named pipe), a file the user may not write, a read-only file (for an
//   administrator too), and a file in a folder the user may not write; it stays as it was.
//
// Files in use and odd names:
// - A file with one of the app's streams open for writing is shared for reading only. Until the
//   stream is closed, another process (another copy of the app) may read it but not open it for
//   writing, replace it (CreateFileAsync with ReplaceExisting), write it whole or delete it, and
//   this process may not write it whole or delete it: 0x80070020 (last error 32 from
//   DeleteFileW). Streams of one process share the file for writing.
// - Only a regular file opens as a file, whatever opens it: a folder, named pipe, socket or
//   device in a file's place is refused with access denied at once, without waiting for a reader
//   or a writer.
// - DeleteAsync and DeleteFileW refuse to delete a read-only file (access denied, last error 5).
// - A path or a name with a NUL in it is refused (E_INVALIDARG), never cut.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/async.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace plat {

constexpr HRESULT HRESULT_ERROR_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002);
constexpr HRESULT HRESULT_ERROR_PATH_NOT_FOUND = static_cast<HRESULT>(0x80070003);
constexpr HRESULT HRESULT_ERROR_SHARING_VIOLATION = static_cast<HRESULT>(0x80070020);
constexpr HRESULT HRESULT_ERROR_DISK_FULL = static_cast<HRESULT>(0x80070070);
constexpr HRESULT HRESULT_ERROR_ALREADY_EXISTS = static_cast<HRESULT>(0x800700B7);
constexpr HRESULT HRESULT_ERROR_DIRECTORY = static_cast<HRESULT>(0x8007010B);
// A file opened as a stream, or created, is never reached through a link in its place.
constexpr HRESULT HRESULT_ERROR_STOPPED_ON_SYMLINK = static_cast<HRESULT>(0x800702A9);

// Declared in platform/storagefiles.h: streams on files, items of a folder, their options.
class IRandomAccessStream;
class IStorageItem;
enum class CreationCollisionOption;
enum class FileAccessMode;
enum class StorageDeleteOption;

namespace detail {
struct StandinAccess;
struct BufferState;
struct StreamState;
struct StorageAccess;
}  // namespace detail

// ---- buffers ----

// Bytes with a capacity and a length (at most 4 GiB - 1). Copies share the same bytes; a
// default-constructed buffer is null.
class IBuffer {
 public:
  IBuffer() = default;
  explicit operator bool() const { return state_ != nullptr; }

  uint32_t Capacity() const;
  uint32_t Length() const;
  // Raises E_INVALIDARG beyond the capacity.
  void Length(uint32_t value) const;
  // The first of Capacity() bytes.
  uint8_t* data() const;

 protected:
  std::shared_ptr<detail::BufferState> state_;
};

// A buffer of the given capacity and length 0.
class Buffer : public IBuffer {
 public:
  explicit Buffer(uint32_t capacity);
};

// ---- files and folders ----

class BasicProperties {
 public:
  // Bytes.
  uint64_t Size() const { return size_; }

 private:
  friend struct detail::StorageAccess;
  explicit BasicProperties(uint64_t size) : size_(size) {}
  uint64_t size_;
};

// A file named by its full path. Default-constructed it is null: "no file", as a cancelled
// picker answers.
class StorageFile {
 public:
  StorageFile() = default;
  explicit operator bool() const { return path_ != nullptr; }

  // Fails with 0x80070002 when there is no such file, 0x8007010B when the path is a folder and
  // E_INVALIDARG when the path is not a full path.
  static IAsyncOperation<StorageFile> GetFileFromPathAsync(hstring path);

  hstring Path() const { return *path_; }
  // The last element of the path, with its extension.
  hstring Name() const;
  // The extension with its full stop, in the case the name has it (".JPG"); empty without one.
  hstring FileType() const;
  IAsyncOperation<BasicProperties> GetBasicPropertiesAsync() const;
  IAsyncOperation<IRandomAccessStream> OpenAsync(FileAccessMode mode) const;
  IAsyncAction DeleteAsync(StorageDeleteOption option) const;

 private:
  friend struct detail::StorageAccess;
  std::shared_ptr<const hstring> path_;
};

class StorageFolder {
 public:
  StorageFolder() = default;
  explicit operator bool() const { return path_ != nullptr; }

  hstring Path() const { return *path_; }
  hstring Name() const;

  static IAsyncOperation<StorageFolder> GetFolderFromPathAsync(hstring path);
  IAsyncOperation<StorageFolder> CreateFolderAsync(hstring name, CreationCollisionOption option) const;
  IAsyncOperation<StorageFile> CreateFileAsync(hstring name, CreationCollisionOption option) const;
  // A null item when the folder holds nothing of that name.
  IAsyncOperation<IStorageItem> TryGetItemAsync(hstring name) const;

 private:
  friend struct detail::StorageAccess;
  std::shared_ptr<const hstring> path_;
};

class ApplicationDataContainer;

// The app's own data folders.
class ApplicationData {
 public:
  static ApplicationData Current();
  // Exists once asked for.
  StorageFolder LocalFolder() const;
  // Exists once asked for; raises an error when the process has no package identity.
  StorageFolder LocalCacheFolder() const;
  // The local settings container (platform/settings.h).
  ApplicationDataContainer LocalSettings() const;

 private:
  ApplicationData() = default;
};

namespace FileIO {
// The whole file. Fails for a missing file, or one larger than a buffer can hold.
IAsyncOperation<IBuffer> ReadBufferAsync(StorageFile file);
// Replaces the whole content of the file with the buffer's bytes. Fails for a missing file.
IAsyncAction WriteBufferAsync(StorageFile file, IBuffer buffer);
}  // namespace FileIO

// ---- streams ----

// A growable byte stream in memory with a read/write position.
class InMemoryRandomAccessStream {
 public:
  InMemoryRandomAccessStream();

  uint64_t Size() const;
  uint64_t Position() const;
  // A position past the end is allowed; the next write fills the gap with zeros.
  void Seek(uint64_t position) const;
  // Writes the buffer's Length bytes at the position and moves it past them; yields the count.
  IAsyncOperation<uint32_t> WriteAsync(const IBuffer& buffer) const;

 private:
  friend struct detail::StandinAccess;
  const std::shared_ptr<detail::StreamState>& Internal() const { return state_; }
  std::shared_ptr<detail::StreamState> state_;
};

// What a data package hands on: a stream that a reader opens when it needs the data.
class RandomAccessStreamReference {
 public:
  RandomAccessStreamReference() = default;
  static RandomAccessStreamReference CreateFromStream(const InMemoryRandomAccessStream& stream);
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  friend struct detail::StandinAccess;
  const std::shared_ptr<detail::StreamState>& Internal() const { return stream_; }
  std::shared_ptr<detail::StreamState> stream_;
};

// ---- Win32 file calls ----

// FALSE with the last error ERROR_ALREADY_EXISTS (183) when the folder exists and
// ERROR_PATH_NOT_FOUND (3) when its parent does not. `securityAttributes` must be null.
BOOL CreateDirectoryW(const wchar_t* path, void* securityAttributes);
// FALSE with the last error ERROR_FILE_NOT_FOUND (2), or ERROR_SHARING_VIOLATION (32) while the
// file is open elsewhere.
BOOL DeleteFileW(const wchar_t* path);
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// INVALID_FILE_ATTRIBUTES with the last error ERROR_FILE_NOT_FOUND (2), or ERROR_PATH_NOT_FOUND
// (3) when a folder on the way is missing.
DWORD GetFileAttributesW(const wchar_t* path);

// The path for the C++ library's file streams and std::filesystem.
std::filesystem::path FileSystemPath(const hstring& path);

}  // namespace plat
