#pragma once
// The stand-in's side of storage: making files and buffers the way the platform hands them out,
// mapping paths, and the system's failure texts for file errors.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/storage.h"

namespace plat::detail {

struct BufferState {
  std::vector<uint8_t> bytes;  // Capacity() of them
  uint32_t length = 0;
};

struct StreamState {
  std::mutex mutex;
  std::vector<uint8_t> bytes;
  uint64_t position = 0;
};

struct StorageAccess {
  static StorageFile MakeFile(hstring path) {
    StorageFile file;
    file.path_ = std::make_shared<const hstring>(std::move(path));
    return file;
  }
  static StorageFolder MakeFolder(hstring path) {
    StorageFolder folder;
    folder.path_ = std::make_shared<const hstring>(std::move(path));
    return folder;
  }
  static BasicProperties MakeProperties(uint64_t size) { return BasicProperties(size); }
};

}  // namespace plat::detail

namespace plat::standin {

// The error the platform raises for a failed file operation, with the system's text.
hresult_error StorageError(HRESULT code);
// The error for a failed system call, from its errno.
hresult_error StorageErrorFromErrno(int error);

// Opens a file on disk (open(2) flags without O_NONBLOCK or O_CLOEXEC, which it adds) and gives
// its descriptor. Only a regular file is a file here: a folder, a named pipe, a socket or a
// device is refused as access denied, without waiting for a writer or reading anything, as
// Windows refuses to open such items as files.
int OpenRegularFile(const std::string& linuxPath, int flags);

// The Linux path of a full Windows path on drive Z: ("Z:\a\b" or "Z:/a/b"); nothing for any
// other text, one with a NUL in it included.
std::optional<std::string> LinuxPathOf(std::wstring_view windowsPath);

// Whether another program holds the file open without sharing (a test's FileInUse).
bool FileHeldElsewhere(const std::string& linuxPath);
// The app's own streams opened for writing: while one is open the file cannot be deleted (it
// is shared for reading and writing, not for deletion).
void OpenedForWriting(const std::string& linuxPath);
void ClosedForWriting(const std::string& linuxPath);
bool OpenForWriting(const std::string& linuxPath);

// Writes every byte at the descriptor's position, as the disk takes them: with a test's DiskSpace
// in force, only what still fits is written, and the rest fails as on a full disk (ENOSPC).
// Raises the platform's error for a failed write.
void WriteAll(int fd, const uint8_t* bytes, size_t count);

// New content for a file, written to a file of its own beside it (same folder, so one rename puts
// it in place) and put in the file's place whole by Commit: until then the file keeps its old
// content, and a replacement not committed, failed or dropped, leaves nothing behind. The new
// file keeps the permissions (and, where it may, the owner) of the regular file it replaces;
// where there is none it is made as a new file is (0666 less the umask). A link in the file's
// place is replaced, not followed: resolve it first to write through it.
class FileReplacement {
 public:
  explicit FileReplacement(std::string linuxPath);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  void Write(const uint8_t* bytes, size_t count) { WriteAll(fd_, bytes, count); }
  // Flushes the new content to the disk and renames it over the file.
  void Commit();

 private:
  void Discard();
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

// The app's per-user data folder, which holds the local folder: $XDG_DATA_HOME/Quorvel (by
// default under ~/.local/share), or the root of a test's TemporaryAppData. Not created here.
std::filesystem::path AppDataFolder();

// Makes the folder and each folder missing above it with `mode`, whatever the umask (the app's
// data folders 0700: the user's own, as a Windows profile's are); `made` is given each folder
// this call made, outermost first. The errno of the step that failed, else none.
std::error_code MakeFolders(const std::filesystem::path& folder, mode_t mode,
                            const std::function<void(const std::filesystem::path&)>& made = {});

// A buffer holding a copy of the bytes.
IBuffer MakeBuffer(const uint8_t* bytes, size_t count);

// Every byte of the stream, whatever its position.
std::vector<uint8_t> StreamBytes(const std::shared_ptr<detail::StreamState>& stream);

}  // namespace plat::standin
