// "AppStartup": whether the app starts when the user signs in, through the package's startup
// task. No state, no events; every failure resolves "unavailable".
#include <functional>
#include <optional>
#include <string>

#include "app/host/ModuleRegistry.h"
#include "platform/package.h"

using namespace plat;

namespace quorvel {

namespace {

// The id that StartupTask::GetAsync looks up; the tests declare their fake task under this same
// name.
const wchar_t* const kStartupTaskId = L"QuorvelStartup";
const char* const kUnavailable = "unavailable";

// Anything outside the four named cases reads as "disabled", including values with no enumerator;
// the tests pass 7 and expect "disabled".
std::string StartupStateName(StartupTaskState state) {
  switch (state) {
    case StartupTaskState::DisabledByUser: return "disabled_by_user";
    case StartupTaskState::Enabled: return "enabled";
    case StartupTaskState::DisabledByPolicy: return "disabled_by_policy";
    case StartupTaskState::EnabledByPolicy: return "enabled_by_policy";
    default: return "disabled";
  }
}

// Calls `continuation` with the task, or with none when it cannot be had; on the thread that
// completes the lookup, or at once when the lookup cannot start.
void WithStartupTask(std::function<void(std::optional<StartupTask>)> continuation) {
  IAsyncOperation<StartupTask> lookup;
  try {
    lookup = StartupTask::GetAsync(kStartupTaskId);
    // The handler runs on whatever thread completes the lookup. A lookup that did not complete, or
    // a GetResults that throws, leaves `task` empty, so the continuation is still called, just
    // with no task.
    lookup.Completed([continuation](const IAsyncOperation<StartupTask>& op, AsyncStatus status) {
      std::optional<StartupTask> task;
      if (status == AsyncStatus::Completed) {
        try {
          task = op.GetResults();
        } catch (...) {
        }
      }
      continuation(task);
    });
  } catch (...) {
    // Reached when GetAsync or attaching the handler throws; the continuation then runs at once on
    // the caller's thread.
    continuation(std::nullopt);
  }
}

// Reading State can throw, so both callers go through here and get "unavailable" instead of an
// exception.
std::string StateNameOrUnavailable(const StartupTask& task) {
  try {
    return StartupStateName(task.State());
  } catch (...) {
    return kUnavailable;
  }
}

// Disabling is synchronous and reports the state read after Disable. If policy keeps the task on,
// that read gives "enabled_by_policy" rather than "disabled". Enabling is asynchronous and reports
// the state the request returns, such as "disabled_by_user" when the user turned the task off.
void ApplyStartupEnabled(bool enable, const ReactPromise<std::string>& promise, std::optional<StartupTask> task) {
  if (!task) return promise.Resolve(std::string(kUnavailable));
  if (!enable) {
    try {
      task->Disable();
    } catch (...) {
      return promise.Resolve(std::string(kUnavailable));
    }
    return promise.Resolve(StateNameOrUnavailable(*task));
  }
  try {
    auto request = task->RequestEnableAsync();
    request.Completed([promise, task](const IAsyncOperation<StartupTaskState>& op, AsyncStatus status) {
      // A request that did not complete falls back on reading the current state, which may itself
      // give "unavailable".
      if (status != AsyncStatus::Completed) return promise.Resolve(StateNameOrUnavailable(*task));
      try {
        promise.Resolve(StartupStateName(op.GetResults()));
      } catch (...) {
        promise.Resolve(std::string(kUnavailable));
      }
    });
  } catch (...) {
    promise.Resolve(std::string(kUnavailable));
  }
}

}  // namespace

class AppStartup {
 public:
  static void RegisterMembers(ModuleMembers<AppStartup>& members) {
    members.PromiseMethod(L"getState", &AppStartup::GetState);
    members.PromiseMethod(L"setEnabled", &AppStartup::SetEnabled);
  }

  void GetState(ReactPromise<std::string> promise) {
    WithStartupTask([promise](std::optional<StartupTask> task) {
      promise.Resolve(task ? StateNameOrUnavailable(*task) : std::string(kUnavailable));
    });
  }

  // `enable` is read with ReadArgument<bool>, so a call with no argument reads false and disables
  // the task.
  void SetEnabled(bool enable, ReactPromise<std::string> promise) {
    WithStartupTask([enable, promise](std::optional<StartupTask> task) { ApplyStartupEnabled(enable, promise, task); });
  }
};

static ModuleRegistrationOf<AppStartup> AppStartup_ModuleRegistration(L"AppStartup");

}  // namespace quorvel
