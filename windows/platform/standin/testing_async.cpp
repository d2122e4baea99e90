#include <condition_variable>
#include <mutex>

#include "platform/standin/scheduler.h"
#include "platform/testing/async.h"

namespace plat::testing {

ManualClock::ManualClock() { standin::Scheduler::Get().SetManualClock(true); }
ManualClock::~ManualClock() { standin::Scheduler::Get().SetManualClock(false); }
void ManualClock::Advance(TimeSpan delta) { standin::Scheduler::Get().Advance(delta); }

ThreadPoolNewestFirst::ThreadPoolNewestFirst() { standin::Scheduler::Get().SetNewestFirst(true); }
ThreadPoolNewestFirst::~ThreadPoolNewestFirst() { standin::Scheduler::Get().SetNewestFirst(false); }

struct ThreadPoolHold::State {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
};

// Posts one blocking item per pool thread, then waits until all of them have started. On return
// every pool thread is busy, so later work queues behind them. Each item holds its own shared_ptr
// copy of State, which stays valid after the hold object is gone.
ThreadPoolHold::ThreadPoolHold() : state_(std::make_shared<State>()) {
  auto& scheduler = standin::Scheduler::Get();
  constexpr int threads = standin::Scheduler::kPoolThreads;
  for (int i = 0; i < threads; ++i)
    scheduler.Post([state = state_] {
      std::unique_lock lock(state->mutex);
      ++state->held;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->held == threads; });
}

ThreadPoolHold::~ThreadPoolHold() { Release(); }

// Setting released lets every parked item return. Calling it again, as the destructor does after
// an explicit Release, only repeats the same wake-up.
void ThreadPoolHold::Release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

void RefuseThreadPoolWorkItems(int count, std::function<void()> whileRefusing) {
  standin::Scheduler::Get().RefuseWorkItems(count, std::move(whileRefusing));
}

void RunUntilIdle() { standin::Scheduler::Get().RunUntilIdle(); }

}  // namespace plat::testing
