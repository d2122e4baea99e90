// The process heap is the C library's malloc:
// - one arena serves every thread, as one heap serves a Windows process: set before any thread
//   starts (when the program loads), as the C library gives each new thread an arena of its own
//   otherwise;
// - compacting it (malloc_trim) hands every whole free page back to the kernel, those of blocks
//   freed below live ones and those at the arena's top alike. Of the arenas of other threads the
//   C library trims only the blocks inside, never the top, so their freed memory could stay
//   resident after a compaction;
// - the result is the free space malloc still keeps (mallinfo2's fordblks).
#include <malloc.h>

#include "platform/standin/recorder.h"
#include "platform/testing/heap.h"
#include "platform/win32.h"

namespace plat {

namespace testing {
struct HeapRecords {
  int compactions = 0;
};
template class Recorder<HeapRecords>;
}  // namespace testing

namespace {

constexpr DWORD ERROR_INVALID_HANDLE = 6;

// A handle no kernel object has, as the heap's own.
HANDLE ProcessHeapHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x40000)); }

// Static: in place before main, so before the program's threads. (Under a sanitizer its own
// allocator serves the program, and this does nothing.)
[[maybe_unused]] const bool OneArena = mallopt(M_ARENA_MAX, 1) == 1;

standin::RecordKeeper<testing::HeapRecords>& Kept() { return standin::RecordKeeper<testing::HeapRecords>::Get(); }

}  // namespace

HANDLE GetProcessHeap() { return ProcessHeapHandle(); }

size_t HeapCompact(HANDLE heap, DWORD) {
  if (heap != ProcessHeapHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  malloc_trim(0);
  Kept().Keep([](testing::HeapRecords& kept) { ++kept.compactions; });
  return mallinfo2().fordblks;
}

namespace testing {

int HeapCompactions() {
  return Kept().Read([](const HeapRecords& kept) { return kept.compactions; });
}

}  // namespace testing

}  // namespace plat
