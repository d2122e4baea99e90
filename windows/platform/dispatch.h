#pragma once
// Dispatcher queues: each UI thread owns one queue, which is also that thread's message queue.
#include <coroutine>
#include <functional>
#include <memory>

#include "platform/event.h"

namespace plat {

enum class DispatcherQueuePriority { Low = -10, Normal = 0, High = 10 };

namespace detail {
struct StandinAccess;
class ThreadQueue;
}

class DispatcherQueueShutdownStartingEventArgs {
 private:
  friend struct detail::StandinAccess;
  DispatcherQueueShutdownStartingEventArgs() = default;
};

class DispatcherQueue {
 public:
  DispatcherQueue() = default;

  // The queue of the calling thread; empty when the thread has none.
  static DispatcherQueue GetForCurrentThread();

  explicit operator bool() const { return queue_ != nullptr; }
  bool operator==(const DispatcherQueue& other) const { return queue_ == other.queue_; }

  // False once the queue has been shut down.
  bool TryEnqueue(std::function<void()> callback) const;
  bool TryEnqueue(DispatcherQueuePriority priority, std::function<void()> callback) const;
  bool HasThreadAccess() const;

  // Runs queued work on the owning thread until the thread's quit message arrives.
  void RunEventLoop() const;

  // Raised on the queue's thread when its shutdown begins, while it still takes work, and once
  // the last queued work has run and it takes no more.
  event_token ShutdownStarting(
      std::function<void(const DispatcherQueue&, const DispatcherQueueShutdownStartingEventArgs&)> handler) const;
  void ShutdownStarting(event_token token) const;
  event_token ShutdownCompleted(std::function<void(const DispatcherQueue&)> handler) const;
  void ShutdownCompleted(event_token token) const;

 private:
  friend struct detail::StandinAccess;
  explicit DispatcherQueue(std::shared_ptr<detail::ThreadQueue> queue) : queue_(std::move(queue)) {}
  const std::shared_ptr<detail::ThreadQueue>& Internal() const { return queue_; }
  std::shared_ptr<detail::ThreadQueue> queue_;
};

class DispatcherQueueController {
 public:
  // Creates the calling thread's queue; raises an error when the thread already has one.
  static DispatcherQueueController CreateOnCurrentThread();

  plat::DispatcherQueue DispatcherQueue() const { return queue_; }
  // On the queue's thread (another raises RPC_E_WRONG_THREAD): raises ShutdownStarting, runs
  // the work still queued (and what that work queues in turn), then refuses further work and
  // raises ShutdownCompleted.
  void ShutdownQueue() const;

 private:
  plat::DispatcherQueue queue_;
};

// Continues on the queue's thread; resumes with false when the queue no longer accepts work.
struct resume_foreground {
  explicit resume_foreground(DispatcherQueue queue,
                             DispatcherQueuePriority priority = DispatcherQueuePriority::Normal)
      : queue_(std::move(queue)), priority_(priority) {}
  bool await_ready() const noexcept { return false; }
  // Once the item is queued the coroutine may resume on the queue's thread, and even end and
  // free this awaiter, before TryEnqueue returns: nothing here touches the awaiter after that.
  bool await_suspend(std::coroutine_handle<> h) {
    DispatcherQueue queue = queue_;
    queued_ = true;
    if (queue.TryEnqueue(priority_, [h] { h.resume(); })) return true;
    queued_ = false;
    return false;
  }
  bool await_resume() const noexcept { return queued_; }

 private:
  DispatcherQueue queue_;
  DispatcherQueuePriority priority_;
  bool queued_ = false;
};

}  // namespace plat
