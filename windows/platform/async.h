#pragma once
// Asynchronous actions and operations, coroutine support, the thread pool and the platform clock.
//
// Coroutines returning IAsyncAction / IAsyncOperation<T> start at once on the calling thread and
// run until their first suspension. Awaiting an action from a thread that owns a DispatcherQueue
// resumes on that thread; from any other thread it resumes on the thread that completed it.
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/error.h"

namespace plat {

// 100-ns ticks, the platform's unit of time spans.
using TimeSpan = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

// The one clock behind every "now" and every awaited delay.
struct clock {
  using rep = int64_t;
  using period = TimeSpan::period;
  using duration = TimeSpan;
  using time_point = std::chrono::time_point<clock, TimeSpan>;
  static constexpr bool is_steady = true;
  static time_point now();
};

enum class AsyncStatus { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

template <typename T>
class AsyncCompletion;

namespace detail {

struct StandinAccess;

// Where a suspended awaiter continues: on a thread's dispatcher queue, or inline.
class ResumeContext {
 public:
  static ResumeContext Current();
  void Resume(std::coroutine_handle<> h) const;

 private:
  std::shared_ptr<void> queue_;  // the awaiting thread's queue, empty for "inline"
};

class AsyncStateBase {
 public:
  virtual ~AsyncStateBase() = default;

  AsyncStatus Status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

  // Sets the one completion handler; set after completion it runs at once.
  void SetCompleted(std::function<void(AsyncStatus)> handler);

  void Cancel();
  bool CancelRequested() const {
    std::lock_guard lock(mutex_);
    return cancelRequested_;
  }
  // Called when Cancel arrives while the work runs (for example to close a dialog).
  void OnCancel(std::function<void()> handler);

  void Fail(std::exception_ptr error) { Finish(AsyncStatus::Error, std::move(error)); }
  // Ends the work; a cancel requested earlier turns a completion into Canceled.
  void Finish(AsyncStatus status, std::exception_ptr error = nullptr);

  void RethrowIfFailed() const;

 protected:
  mutable std::mutex mutex_;
  AsyncStatus status_ = AsyncStatus::Started;
  bool cancelRequested_ = false;
  std::exception_ptr error_;
  bool handlerSet_ = false;
  std::function<void(AsyncStatus)> completed_;
  std::function<void()> onCancel_;
};

template <typename T>
class AsyncState : public AsyncStateBase {
 public:
  void SetResult(T value) {
    std::lock_guard lock(mutex_);
    result_ = std::move(value);
  }
  T Result() const {
    RethrowIfFailed();
    std::lock_guard lock(mutex_);
    return *result_;
  }

 private:
  std::optional<T> result_;
};

template <>
class AsyncState<void> : public AsyncStateBase {
 public:
  void Result() const { RethrowIfFailed(); }
};

template <typename State>
struct AsyncAwaiter {
  std::shared_ptr<State> state;

  bool await_ready() const { return state->Status() != AsyncStatus::Started; }
  void await_suspend(std::coroutine_handle<> h) {
    auto context = ResumeContext::Current();
    state->SetCompleted([context, h](AsyncStatus) { context.Resume(h); });
  }
  auto await_resume() const { return state->Result(); }
};

template <typename Async, typename T>
struct AsyncPromise {
  std::shared_ptr<AsyncState<T>> state = std::make_shared<AsyncState<T>>();

  Async get_return_object() { return Async(state); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  // Completion is signalled only after the coroutine's locals are gone, so guards in its body
  // have run before any awaiter continues.
  auto final_suspend() noexcept {
    struct Signal {
      std::shared_ptr<AsyncState<T>> state;
      bool await_ready() noexcept { return false; }
      bool await_suspend(std::coroutine_handle<>) noexcept {
        if (!failed) state->Finish(AsyncStatus::Completed);
        return false;
      }
      void await_resume() noexcept {}
      bool failed;
    };
    return Signal{state, failed_};
  }
  void unhandled_exception() {
    failed_ = true;
    state->Fail(std::current_exception());
  }

  bool failed_ = false;
};

}  // namespace detail

class IAsyncAction {
 public:
  using State = detail::AsyncState<void>;
  IAsyncAction() = default;

  explicit operator bool() const { return state_ != nullptr; }
  AsyncStatus Status() const { return state_->Status(); }
  void Completed(std::function<void(const IAsyncAction&, AsyncStatus)> handler) {
    state_->SetCompleted([self = *this, h = std::move(handler)](AsyncStatus s) { h(self, s); });
  }
  void Cancel() { state_->Cancel(); }
  void GetResults() const { state_->Result(); }

  auto operator co_await() const { return detail::AsyncAwaiter<State>{state_}; }

  struct promise_type : detail::AsyncPromise<IAsyncAction, void> {
    void return_void() {}
  };

 private:
  // Made by its coroutine, by an AsyncCompletion or by the platform.
  friend struct detail::AsyncPromise<IAsyncAction, void>;
  friend class AsyncCompletion<void>;
  friend struct detail::StandinAccess;
  explicit IAsyncAction(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

template <typename T>
class IAsyncOperation {
 public:
  using State = detail::AsyncState<T>;
  IAsyncOperation() = default;

  explicit operator bool() const { return state_ != nullptr; }
  AsyncStatus Status() const { return state_->Status(); }
  void Completed(std::function<void(const IAsyncOperation&, AsyncStatus)> handler) {
    state_->SetCompleted([self = *this, h = std::move(handler)](AsyncStatus s) { h(self, s); });
  }
  void Cancel() { state_->Cancel(); }
  T GetResults() const { return state_->Result(); }

  auto operator co_await() const { return detail::AsyncAwaiter<State>{state_}; }

  struct promise_type : detail::AsyncPromise<IAsyncOperation, T> {
    void return_value(T value) { this->state->SetResult(std::move(value)); }
  };

 private:
  // Made by its coroutine, by an AsyncCompletion or by the platform.
  friend struct detail::AsyncPromise<IAsyncOperation, T>;
  friend class AsyncCompletion<T>;
  friend struct detail::StandinAccess;
  explicit IAsyncOperation(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A producer's side of an action or operation that the platform completes itself.
template <typename T>
class AsyncCompletion {
 public:
  AsyncCompletion() : state_(std::make_shared<detail::AsyncState<T>>()) {}

  auto Async() const {
    if constexpr (std::is_void_v<T>) {
      return IAsyncAction(state_);
    } else {
      return IAsyncOperation<T>(state_);
    }
  }
  template <typename U = T>
    requires(!std::is_void_v<U>)
  void Complete(U value) const {
    state_->SetResult(std::move(value));
    state_->Finish(AsyncStatus::Completed);
  }
  void Complete() const
    requires std::is_void_v<T>
  {
    state_->Finish(AsyncStatus::Completed);
  }
  void Fail(std::exception_ptr error) const { state_->Fail(std::move(error)); }
  void Fail(const hresult_error& error) const { state_->Fail(std::make_exception_ptr(error)); }
  bool CancelRequested() const { return state_->CancelRequested(); }
  void OnCancel(std::function<void()> handler) const { state_->OnCancel(std::move(handler)); }

 private:
  std::shared_ptr<detail::AsyncState<T>> state_;
};

// A coroutine nobody awaits. An error escaping it ends the process, as on the platform.
struct fire_and_forget {
  struct promise_type {
    fire_and_forget get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// Continues on a thread-pool thread.
struct resume_background {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const;
  void await_resume() const noexcept {}
};

// Continues on a thread-pool thread once the platform clock has advanced by `delay`.
struct resume_after {
  explicit resume_after(TimeSpan delay) : delay_(delay) {}
  bool await_ready() const noexcept { return delay_.count() <= 0; }
  void await_suspend(std::coroutine_handle<> h) const;
  void await_resume() const noexcept {}

 private:
  TimeSpan delay_;
};

namespace ThreadPool {
// Runs `work` on a thread-pool thread; the action completes when it returns.
IAsyncAction RunAsync(std::function<void()> work);
}  // namespace ThreadPool

}  // namespace plat
