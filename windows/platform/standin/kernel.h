#pragma once
// Waits on kernel objects: the exit of processes behind process handles, and the room where
// CoWaitForMultipleObjects blocks until a handle is signalled or its time is up.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "platform/win32.h"

namespace plat::standin {

// Whether a process has ended; shared by every handle open on it.
struct ProcessExit {
  std::atomic<bool> ended{false};
};

// The exit state of a process of the model. Called with the desktop mutex held.
std::shared_ptr<ProcessExit> ModelProcessExit(DWORD processId);

// A Linux process outside the model (another program of the session), watched until it exits
// for as long as `watch` is held; nothing when there is no such process.
struct RealProcess {
  std::shared_ptr<ProcessExit> exit;
  std::shared_ptr<void> watch;
};
std::optional<RealProcess> WatchRealProcess(DWORD processId);

// Ends a process of the model (its windows go with it) without waking the waits; the caller
// calls NotifyWaits once whatever ends with it has been done too.
void EndModelProcess(DWORD processId);

// Every change that can end a wait (an event set, a process ended, a time limit reached) calls
// this once the change is made.
void NotifyWaits();

// What a wait sees of a handle: a test that takes the signal (an auto-reset event's is consumed);
// empty for a handle that cannot be waited on.
std::function<bool()> SignalOf(HANDLE handle);

}  // namespace plat::standin
