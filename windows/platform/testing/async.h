#pragma once
// Test controls for time and background work.
#include <condition_variable>
#include <functional>
#include <memory>

#include "platform/async.h"
#include "platform/dispatch.h"

namespace plat::testing {

// While alive, the platform clock stands still except when the test advances it.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves time forward, firing due timers in order and running the work they cause.
  void Advance(TimeSpan delta);
};

// While alive, thread-pool work items wait until the test runs until idle (or advances the
// clock) and then run one at a time, the newest first. Work posted as separate pool items in an
// order that matters shows here whether that order survives a pool free to reorder it.
class ThreadPoolNewestFirst {
 public:
  ThreadPoolNewestFirst();
  ~ThreadPoolNewestFirst();
  ThreadPoolNewestFirst(const ThreadPoolNewestFirst&) = delete;
  ThreadPoolNewestFirst& operator=(const ThreadPoolNewestFirst&) = delete;
};

// While alive, every thread-pool thread is kept busy, so work handed to the pool (resumed
// coroutines, work items, due timers) waits until the hold ends. The constructor returns once all
// of them are held. Running until idle meanwhile would never end: release the hold first.
class ThreadPoolHold {
 public:
  ThreadPoolHold();
  ~ThreadPoolHold();
  ThreadPoolHold(const ThreadPoolHold&) = delete;
  ThreadPoolHold& operator=(const ThreadPoolHold&) = delete;

  void Release();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The next `count` work items submitted with ThreadPool::RunAsync are refused: the call fails with
// E_OUTOFMEMORY, as when the system cannot queue one. `whileRefusing`, when given, runs on the
// submitting thread just before each refusal: what other threads do at that moment. 0 ends it.
void RefuseThreadPoolWorkItems(int count, std::function<void()> whileRefusing = {});

// Runs the calling thread's dispatcher queue and waits until the thread pool, the timers that
// are due and every dispatcher queue are quiet.
void RunUntilIdle();

// Called on the creating thread each time a thread creates its dispatcher queue, for example
// inside WinMain, so a test can queue what happens once the event loop runs.
void OnDispatcherQueueCreated(std::function<void(const DispatcherQueue&)> hook);

}  // namespace plat::testing
