// The process heap is the C library's: compacting it trims every malloc arena, handing whole free
// pages back to the kernel (blocks freed in the middle of an arena included).
#include <malloc.h>

#include "platform/win32.h"

namespace plat {

namespace {

constexpr DWORD ERROR_INVALID_HANDLE = 6;

// A handle no kernel object has, as the heap's own.
HANDLE ProcessHeapHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x40000)); }

}  // namespace

HANDLE GetProcessHeap() { return ProcessHeapHandle(); }

size_t HeapCompact(HANDLE heap, DWORD) {
  if (heap != ProcessHeapHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  malloc_trim(0);
  return mallinfo2().fordblks;
}

}  // namespace plat
