// The process heap is the C library's: compacting it trims every malloc arena, handing whole free
// pages back to the kernel (blocks freed in the middle of an arena included).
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
