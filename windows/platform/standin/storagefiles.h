#pragma once
// The stand-in's side of file streams and file handles.
#include <cstdint>

#include "platform/async.h"
#include "platform/storagefiles.h"

namespace plat {

// A source of bytes behind an IInputStream (a network body, ...).
struct IInputStream::Impl {
  virtual ~Impl() = default;
  virtual IAsyncOperation<IBuffer> ReadAsync(IBuffer buffer, uint32_t count, InputStreamOptions options) = 0;
  virtual void Close() = 0;
};

namespace standin {

// Closes a handle made by CreateFileW; false for any other handle. Called by CloseHandle.
bool CloseFileHandle(HANDLE handle);

}  // namespace standin
}  // namespace plat
