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

// Opens a file on disk (open(2) flags without O_NONBLOCK or O_CLOEXEC, which it adds; a file
// O_CREAT makes is 0666 less the umask) and gives its descriptor. Only a regular file is a file
// here: a folder, a named pipe, a socket or a device is refused as access denied, without
// waiting for a writer or reading anything, as Windows refuses to open such items as files.
// Every open of a file by the stand-in goes through it.
int OpenRegularFile(const std::string& linuxPath, int flags);
// The whole content of a regular file, opened by OpenRegularFile for reading (with `flags` added,
// e.g. O_NOFOLLOW); raises what the open or a read raises.
std::string ReadRegularFile(const std::string& linuxPath, int flags = 0);

// Whether a file has this system's read-only attribute: no write permission for anyone. Windows
// refuses to write or delete a read-only file whoever asks, an administrator too.
inline bool ReadOnlyAttribute(mode_t mode) { return (mode & 0222) == 0; }

// The Linux path of a full Windows path on drive Z: ("Z:\a\b" or "Z:/a/b"); nothing for any
// other text, one with a NUL in it included.
std::optional<std::string> LinuxPathOf(std::wstring_view windowsPath);

// Whether another program holds the file open without sharing (a test's FileInUse).
bool FileHeldElsewhere(const std::string& linuxPath);
// The app's own streams opened for writing. While one is open the file is shared for reading
// and, within this process, for writing, never for deletion; another process (another copy of
// the app) can neither open it for writing nor delete it, as Windows' sharing spans processes.
// Across processes the hold is an open file description lock, a write lock on every byte but
// the last few offsets a file may have (those mark a replacement's copy), released when this
// process's last stream of the file closes, and by the kernel when the process ends.
// Registers the stream that `fd` opened; raises the sharing violation when another process
// holds the file.
void OpenedForWriting(const std::string& linuxPath, int fd);
void ClosedForWriting(const std::string& linuxPath);
// Whether a stream of this process or of another has the file open for writing.
bool OpenForWriting(const std::string& linuxPath);
// Whether another process has the file open for writing.
bool OpenForWritingElsewhere(const std::string& linuxPath);

// Writes every byte at the descriptor's position, as the disk takes them: with a test's DiskSpace
// in force, only what still fits is written, and the rest fails as on a full disk (ENOSPC).
// Raises the platform's error for a failed write.
void WriteAll(int fd, const uint8_t* bytes, size_t count);

// New content for a file, written to a file of its own beside it (same folder, so one rename puts
// it in place) and put in the file's place whole by Commit: until then the file keeps its old
// content, and a replacement not committed, failed or dropped, leaves nothing behind. A regular
// file the user may not write (one with no write permission at all, Windows' read-only
// attribute, refuses root too) is refused as access denied before anything is made, as is any
// file in a folder the user may not write. The new file keeps the permissions, and the owner and
// the group each where the user may give it, of the regular file it replaces; where there is
// none it is made as a new file is (0666 less the umask). A link in the file's place is
// replaced, not followed: resolve it first to write through it. The copies in the folder that no
// live replacement writes (one killed half-way) are removed first: a replacement holds a lock on
// its copy while it writes it, which the kernel drops when its process ends, and a copy whose lock
// can be taken is a leftover, whatever process id its name carries.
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
  std::optional<mode_t> mode_;  // the replaced file's permissions, the copy's once committed
};

// The app's per-user data folder, which holds the local folder: $XDG_DATA_HOME/Quorvel (by
// default under ~/.local/share, the home folder coming from the user database when $HOME is
// not set), or the root of a test's TemporaryAppData. Not created here. Raises E_ACCESSDENIED
// when a folder on the way to it is not fit to hold the user's data (RequireAppDataFolder).
std::filesystem::path AppDataFolder();

// Raises E_ACCESSDENIED unless each folder already there on the way to `folder` (inside the app's
// data folder) is the user's own, closed to writing by others and no link, from the top of the
// user's part of the disk (the home folder, $XDG_DATA_HOME, a test's root) down; and each one
// above that top is the user's or root's and closed to writing by others (or sticky, as /tmp).
void RequireAppDataFolder(const std::filesystem::path& folder);

// The user's home folder: $HOME, else the user's entry in the user database; nothing when the
// user has none.
std::optional<std::filesystem::path> HomeFolder();

// Raises E_ACCESSDENIED unless each folder already there from `top` down to `folder` is the
// user's own, closed to writing by others and no link, and each folder above `top` is the user's
// or root's and closed to writing by others (or sticky, as /tmp).
void RequireUsersOwnFolders(const std::filesystem::path& top, const std::filesystem::path& folder);

// Makes a folder private to the user: opened without following a link, it must be a folder of
// the user's own (a link or another user's raises E_ACCESSDENIED), and one open to others (an
// older copy may have left it so) is made 0700 before anything in it is used. With `make`, one
// not there is made 0700 first, with the folders missing above it; without, false when it is not
// there.
bool MakeFolderPrivate(const std::filesystem::path& folder, bool make);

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
