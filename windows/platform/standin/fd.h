#pragma once
// A file descriptor owned by one object: closed when the object goes, moved, never copied; and
// the byte range of a record lock on one.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace plat::standin {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// `length` bytes from `start` of the file, for a lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK); a
// length of 0 reaches to the end of any file.
inline struct flock LockRange(short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

}  // namespace plat::standin
