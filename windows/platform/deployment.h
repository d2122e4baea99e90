#pragma once
// Package deployment: staging a package version from an address and registering a staged
// version by its full name. Both give an operation that reports progress and ends completed,
// cancelled or in error; a failed operation still gives its result, with the system's text.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/async.h"
#include "platform/foundation.h"
#include "platform/text.h"

namespace plat {

namespace detail {
struct StandinAccess;
}

// An operation with progress. Copies share one state. Awaiting it raises its error (or
// ERROR_CANCELLED) when it did not complete; Status, ErrorCode and GetResults tell the outcome.
template <typename TResult, typename TProgress>
class IAsyncOperationWithProgress {
  friend struct detail::StandinAccess;
  // The system's side of the operation, which it completes.
  struct State {
    std::mutex mutex;
    AsyncStatus status = AsyncStatus::Started;
    HRESULT errorCode = S_OK;
    std::optional<TResult> result;
    std::function<void(const IAsyncOperationWithProgress&, const TProgress&)> progress;
    std::vector<std::function<void()>> waiters;
    std::function<void()> onFirstWait;  // the system starts the work once it is waited on
  };
  explicit IAsyncOperationWithProgress(std::shared_ptr<State> state) : state_(std::move(state)) {}

 public:
  IAsyncOperationWithProgress() = default;
  explicit operator bool() const { return state_ != nullptr; }

  AsyncStatus Status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }
  HRESULT ErrorCode() const {
    std::lock_guard lock(state_->mutex);
    return state_->errorCode;
  }
  // The result of a completed or failed operation; E_ILLEGAL_METHOD_CALL before it ends.
  TResult GetResults() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->result) throw hresult_error(E_ILLEGAL_METHOD_CALL, L"A method was called at an unexpected time.");
    return *state_->result;
  }
  void Progress(std::function<void(const IAsyncOperationWithProgress&, const TProgress&)> handler) const {
    std::lock_guard lock(state_->mutex);
    state_->progress = std::move(handler);
  }
  // Ends a running operation as cancelled; nothing once it has ended.
  void Cancel() const {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->status != AsyncStatus::Started) return;
      state_->status = AsyncStatus::Canceled;
      state_->errorCode = HRESULT_ERROR_CANCELLED;
      state_->onFirstWait = nullptr;
      waiters.swap(state_->waiters);
    }
    for (auto& wake : waiters) wake();
  }

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const {
        std::lock_guard lock(state->mutex);
        return state->status != AsyncStatus::Started;
      }
      bool await_suspend(std::coroutine_handle<> h) {
        auto context = detail::ResumeContext::Current();
        std::function<void()> start;
        {
          std::lock_guard lock(state->mutex);
          if (state->status != AsyncStatus::Started) return false;
          state->waiters.push_back([context, h] { context.Resume(h); });
          start = std::exchange(state->onFirstWait, nullptr);
        }
        if (start) start();
        return true;
      }
      void await_resume() const {
        std::lock_guard lock(state->mutex);
        if (state->status == AsyncStatus::Error) throw hresult_error(state->errorCode);
        if (state->status == AsyncStatus::Canceled) throw hresult_error(HRESULT_ERROR_CANCELLED);
      }
    };
    return Awaiter{state_};
  }

 private:
  std::shared_ptr<State> state_;
};

enum class DeploymentProgressState { Queued = 0, Processing = 1 };
struct DeploymentProgress {
  DeploymentProgressState state = DeploymentProgressState::Processing;
  uint32_t percentage = 0;  // 0 to 100
};

class DeploymentResult {
 public:
  hstring ErrorText() const { return errorText_; }
  HRESULT ExtendedErrorCode() const { return extendedErrorCode_; }

 private:
  friend struct detail::StandinAccess;
  DeploymentResult(hstring errorText, HRESULT extendedErrorCode)
      : errorText_(std::move(errorText)), extendedErrorCode_(extendedErrorCode) {}
  hstring errorText_;
  HRESULT extendedErrorCode_ = S_OK;
};

// Flags. 0x40 shuts down the running application of the package being registered, once the
// registration is sure to complete: one that fails (a full name never staged, among others)
// fails before anything is shut down, and the app goes on running.
enum class DeploymentOptions : uint32_t { None = 0, ForceApplicationShutdown = 0x1, ForceTargetApplicationShutdown = 0x40 };

class StagePackageOptions {};

using DeploymentOperation = IAsyncOperationWithProgress<DeploymentResult, DeploymentProgress>;

class PackageManager {
 public:
  DeploymentOperation StagePackageByUriAsync(const Uri& packageUri, const StagePackageOptions& options) const;
  DeploymentOperation RegisterPackageByFullNameAsync(const hstring& fullName,
                                                     const std::vector<hstring>& dependencyPackageFullNames,
                                                     DeploymentOptions options) const;
};

}  // namespace plat
