#pragma once
// Platform events: handlers run in subscription order; a token removes one handler.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace plat {

struct event_token {
  int64_t value = 0;
  explicit operator bool() const { return value != 0; }
};

template <typename... Args>
class event {
 public:
  using handler = std::function<void(Args...)>;

  event_token add(handler h) {
    std::lock_guard lock(mutex_);
    event_token token{++lastToken_};
    handlers_.emplace_back(token.value, std::move(h));
    return token;
  }

  void remove(event_token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token.value; });
  }

  // Calls a snapshot of the handlers, so a handler may subscribe or unsubscribe while it runs.
  void operator()(Args... args) const {
    std::vector<std::pair<int64_t, handler>> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot = handlers_;
    }
    for (auto& entry : snapshot) entry.second(args...);
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return handlers_.empty();
  }

 private:
  mutable std::mutex mutex_;
  int64_t lastToken_ = 0;
  std::vector<std::pair<int64_t, handler>> handlers_;
};

}  // namespace plat
