#pragma once
// Test controls for the process heap: how often the system's code compacted it.
#include "platform/testing/recorder.h"

namespace plat::testing {

// While one lives, calls of HeapCompact on the process heap are counted.
struct HeapRecords;
using HeapRecorder = Recorder<HeapRecords>;
// HeapCompact calls on the process heap while a HeapRecorder lived.
int HeapCompactions();

}  // namespace plat::testing
