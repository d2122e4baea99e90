// Test controls of storage that model nothing of the platform: the bound on a call that must
// not wait.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/testing/storage.h"

namespace plat::testing {

struct WaitBound::State {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread watchdog;
};

WaitBound::WaitBound(std::string what) : state_(std::make_unique<State>()) {
  state_->watchdog = std::thread([state = state_.get(), what = std::move(what)] {
    std::unique_lock lock(state->mutex);
    if (!state->ended.wait_for(lock, std::chrono::seconds(10), [&] { return state->done; })) {
      std::fprintf(stderr, "%s: still waiting after 10 s\n", what.c_str());
      std::_Exit(1);
    }
  });
}

WaitBound::~WaitBound() {
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
  state_->ended.notify_one();
  state_->watchdog.join();
}

}  // namespace plat::testing
