// File attributes of paths on drive Z: (the Linux file system).
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "platform/standin/desktop.h"
#include "platform/standin/storage_model.h"
#include "platform/storage.h"

namespace plat {

namespace {
// Maps a Windows path to its Linux path and stats it, reporting only directory or normal; every
// failure stores its Windows error code in the shared desktop state and returns
// INVALID_FILE_ATTRIBUTES.
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorPathNotFound = 3;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorInvalidName = 123;

// Writes the error under the desktop's mutex, then returns the failure sentinel so callers can
// return its result directly.
DWORD Fail(DWORD error) {
  auto& d = standin::Desktop::Get();
  std::lock_guard lock(d.mutex);
  d.lastError = error;
  return INVALID_FILE_ATTRIBUTES;
}
}  // namespace

DWORD GetFileAttributesW(const wchar_t* path) {
  auto onDisk = path ? standin::LinuxPathOf(path) : std::nullopt;
  // A null or empty path reports path-not-found; a non-empty path with no Linux counterpart
  // reports invalid name.
  if (!onDisk) return Fail(path && *path ? kErrorInvalidName : kErrorPathNotFound);
  struct stat info {};
  if (::stat(onDisk->c_str(), &info) != 0) {
    switch (errno) {
      case ENOENT: return Fail(kErrorFileNotFound);
      case ENOTDIR: return Fail(kErrorPathNotFound);
      // Any other errno, such as EACCES or ELOOP, is reported as access denied.
      default: return Fail(kErrorAccessDenied);
    }
  }
  return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace plat
