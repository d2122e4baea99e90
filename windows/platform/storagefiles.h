#pragma once
// Files opened as streams, items of a folder, creating files and folders in a folder, the
// user's temporary folder, and the Win32 calls that read a small file whole.
//
// A stream's reads and writes complete before they return; the folder operations run on the
// thread pool like the rest of storage. A closed stream raises RO_E_CLOSED.
//
// Names and links:
// - A folder finds a name without regard to the case of its ASCII letters, as a Windows folder
//   does (TryGetItemAsync, CreateFileAsync, CreateFolderAsync: "setup.exe" finds "Setup.exe",
//   and the file keeps the name it was made with); other letters are compared as they are. Full
//   paths are taken as written.
// - A link is an item of its folder: a file (even one that names nothing), or a folder when it
//   names one.
// - Opening a file as a stream and creating a file refuse a link in the file's place
//   (HRESULT_ERROR_STOPPED_ON_SYMLINK) rather than reach what it names.
#include <cstdint>
#include <memory>

#include "platform/async.h"
#include "platform/storage.h"

namespace plat {

constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);

enum class CreationCollisionOption { GenerateUniqueName = 0, ReplaceExisting = 1, FailIfExists = 2, OpenIfExists = 3 };
enum class FileAccessMode { Read = 0, ReadWrite = 1 };
enum class StorageDeleteOption { Default = 0, PermanentDelete = 1 };
// Partial: a read returns as soon as some bytes are there; None: it waits for the count asked.
enum class InputStreamOptions { None = 0, Partial = 1, ReadAhead = 2 };
enum class StorageItemTypes { None = 0, File = 1, Folder = 2 };

namespace detail {
struct StandinAccess;
}  // namespace detail

// A file or a folder found in a folder. Default-constructed it is null.
class IStorageItem {
 public:
  IStorageItem() = default;
  explicit operator bool() const { return file_ || folder_; }
  bool IsOfType(StorageItemTypes type) const;
  // The item as that type, or null when it is not one.
  template <typename T>
  T try_as() const;

 private:
  friend struct detail::StorageAccess;
  friend class StorageFolder;
  StorageFile file_;
  StorageFolder folder_;
};
template <>
StorageFile IStorageItem::try_as<StorageFile>() const;
template <>
StorageFolder IStorageItem::try_as<StorageFolder>() const;

// Bytes read from somewhere (a network response's body). Copies share one stream. The result of
// a read is a buffer of the bytes read, length 0 at the end.
class IInputStream {
 public:
  struct Impl;
  IInputStream() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  IAsyncOperation<IBuffer> ReadAsync(IBuffer buffer, uint32_t count, InputStreamOptions options) const;
  void Close() const;

 private:
  friend struct detail::StandinAccess;
  explicit IInputStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// An open file with a position. Copies share one stream; the file is closed by Close() or when
// the last copy goes.
class IRandomAccessStream {
 public:
  struct Impl;
  IRandomAccessStream() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // Bytes in the file.
  uint64_t Size() const;
  // Cuts the file to `value` bytes, or extends it with zeros. Only for a stream opened for
  // writing (E_ACCESSDENIED otherwise).
  void Size(uint64_t value) const;
  uint64_t Position() const;
  void Seek(uint64_t position) const;
  // Reads up to `count` bytes from the position into `buffer` (count at most its capacity).
  IAsyncOperation<IBuffer> ReadAsync(IBuffer buffer, uint32_t count, InputStreamOptions options) const;
  // Writes the buffer's Length bytes at the position; yields the count written.
  IAsyncOperation<uint32_t> WriteAsync(IBuffer buffer) const;
  IAsyncOperation<bool> FlushAsync() const;
  void Close() const;

 private:
  friend struct detail::StandinAccess;
  explicit IRandomAccessStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// ---- Win32 ----

// The user's temporary folder with a closing "\", in `buffer` of `bufferLength` characters: a
// folder of the user's own, closed to everyone else (made when missing). Returns the length
// without the terminating null, the size needed (with it) when the buffer is too small, or 0 on
// failure (last error 5 when the folder is a link, another user's, or open to the group or others).
DWORD GetTempPathW(DWORD bufferLength, wchar_t* buffer);

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
// Opens a link itself rather than what it names.
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
struct LARGE_INTEGER {
  int64_t QuadPart;
};
// Three uses are modelled: reading an existing file (GENERIC_READ, OPEN_EXISTING), only asking
// about one (access 0, OPEN_EXISTING, which no other program's sharing stops), and writing a file
// made new (GENERIC_WRITE, CREATE_ALWAYS: a file in its place is replaced by an empty one, never
// written through another name of it). Only a regular file opens for reading or writing: a
// folder, a named pipe, a socket or a device gives last error 5 (access denied) at once, and a
// link in the file's place 681 (ERROR_STOPPED_ON_SYMLINK) when writing, never followed. With
// FILE_FLAG_OPEN_REPARSE_POINT a link in the path's place is opened itself (for access 0; reading
// through it is refused) rather than followed. INVALID_HANDLE_VALUE with the last error set when
// the file cannot be opened. The handle is closed with CloseHandle.
HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD shareMode, void* securityAttributes, DWORD creation,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;  // FILE_ATTRIBUTE_REPARSE_POINT for a link, FILE_ATTRIBUTE_DIRECTORY, ...
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;  // the names the file has: more than 1 for a file with hard links
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);
// Reads up to `count` bytes from the file's position; `read` gets the count read.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read, void* overlapped);
// Writes all `count` bytes at the file's position (a handle opened for writing); `written` gets
// the count written. FALSE with last error 112 (ERROR_DISK_FULL) when the disk is full.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* written, void* overlapped);

}  // namespace plat
