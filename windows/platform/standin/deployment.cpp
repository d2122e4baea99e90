// Package deployment: what the system stages and registers.
// - Staging records the package the address names.
// - A registration knows its outcome before it touches the running app: a full name never staged
//   fails with 0x80073CF1, a scripted error fails with its code, and neither shuts anything down.
// - Only a registration that goes on to complete, with ForceTargetApplicationShutdown (0x40) and
//   of the running package's family, shuts the app down: each of the app's windows gets the
//   system's close, on its thread (it reaches AppWindow.Closing), before the operation reports
//   its progress and completes.
// - A held operation waits until the test lets it go, or until its caller is gone: once the
//   process's last React instance has unloaded, the process ends next, and the system ends every
//   operation of the process that waits in its hold, and every one that comes to wait there
//   while no instance is loaded, cancelled (as Cancel ends one), on the thread pool.
#include "platform/deployment.h"

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/package.h"
#include "platform/standin/access.h"
#include "platform/standin/desktop.h"
#include "platform/testing/deployment.h"

namespace plat {

namespace {

constexpr HRESULT ERROR_INSTALL_PACKAGE_NOT_FOUND = static_cast<HRESULT>(0x80073CF1);

using OperationState = detail::StandinAccess::OperationState<DeploymentOperation>;

struct DeploymentModel {
  std::mutex mutex;
  std::optional<testing::DeploymentScript> nextStaging, nextRegistration;
  std::vector<testing::DeploymentCall> calls;
  // Operations waiting for ReleaseHeldDeployments, with the work that goes on then.
  std::vector<std::pair<std::weak_ptr<OperationState>, std::function<void()>>> held;
  int callers = 0;  // the process's loaded React instances; while none is, nothing is held
  std::set<std::wstring> staged;  // full names
};

DeploymentModel& Model() {
  static auto* model = new DeploymentModel();
  return *model;
}

// The producer's side of an operation: ends it once; later calls do nothing.
void Finish(const std::shared_ptr<OperationState>& state, AsyncStatus status, HRESULT code,
            std::optional<DeploymentResult> result) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(state->mutex);
    if (state->status != AsyncStatus::Started) return;
    state->status = status;
    state->errorCode = code;
    state->result = std::move(result);
    state->onFirstWait = nullptr;
    waiters.swap(state->waiters);
  }
  for (auto& wake : waiters) wake();
}

void Report(const std::shared_ptr<OperationState>& state, const DeploymentProgress& progress) {
  std::function<void(const DeploymentOperation&, const DeploymentProgress&)> handler;
  {
    std::lock_guard lock(state->mutex);
    if (state->status != AsyncStatus::Started) return;
    handler = state->progress;
  }
  if (handler) handler(detail::StandinAccess::Make<DeploymentOperation>(state), progress);
}

std::vector<std::wstring> Fields(const std::wstring& fullName) {
  std::vector<std::wstring> fields;
  size_t start = 0;
  for (;;) {
    size_t end = fullName.find(L'_', start);
    fields.push_back(fullName.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) return fields;
    start = end + 1;
  }
}

std::optional<PackageId> RunningPackage() {
  try {
    return Package::Current().Id();
  } catch (...) {
    return std::nullopt;
  }
}

// The package an address names: "<name>_<version>_<architecture>.msix" at its end, published
// by the running package's publisher.
std::wstring PackageNamedBy(const Uri& address) {
  std::wstring path = address.RawUri().substr(0, address.RawUri().find_first_of(L"?#"));
  std::wstring file = path.substr(path.rfind(L'/') + 1);
  if (auto dot = file.rfind(L'.'); dot != std::wstring::npos) file.resize(dot);
  std::wstring publisher;
  if (auto running = RunningPackage()) publisher = Fields(running->FullName()).back();
  auto fields = Fields(file);
  while (fields.size() < 3) fields.push_back(L"");
  return fields[0] + L"_" + fields[1] + L"_" + fields[2] + L"__" + publisher;
}

// Same package name and publisher as the running package.
bool OfRunningFamily(const std::wstring& fullName) {
  auto running = RunningPackage();
  if (!running) return false;
  auto mine = Fields(running->FullName()), theirs = Fields(fullName);
  return mine.size() > 1 && theirs.size() > 1 && mine.front() == theirs.front() && mine.back() == theirs.back();
}

struct Outcome {
  testing::DeploymentScript script;
  std::optional<std::wstring> stages;  // full name staged on success
  bool shutsDownTheApp = false;
};

void Run(const std::shared_ptr<OperationState>& state, const Outcome& outcome) {
  for (uint32_t percentage : outcome.script.progress)
    Report(state, DeploymentProgress{DeploymentProgressState::Processing, percentage});
  if (outcome.script.error == S_OK) {
    if (outcome.stages) {
      std::lock_guard lock(Model().mutex);
      Model().staged.insert(*outcome.stages);
    }
    Finish(state, AsyncStatus::Completed, S_OK, detail::StandinAccess::Make<DeploymentResult>(hstring(), S_OK));
  } else {
    Finish(state, AsyncStatus::Error, outcome.script.error,
           detail::StandinAccess::Make<DeploymentResult>(outcome.script.errorText, outcome.script.error));
  }
}

// The system ends the operation as its caller's Cancel would, on the thread pool.
void EndCancelled(std::weak_ptr<OperationState> weak) {
  ThreadPool::RunAsync([weak = std::move(weak)] {
    if (auto state = weak.lock()) Finish(state, AsyncStatus::Canceled, HRESULT_ERROR_CANCELLED, std::nullopt);
  });
}

DeploymentOperation Start(Outcome outcome) {
  auto state = std::make_shared<OperationState>();
  std::weak_ptr<OperationState> weak = state;
  state->onFirstWait = [weak, outcome] {
    auto work = [weak, outcome] {
      auto finish = [weak, outcome] {
        if (auto s = weak.lock()) Run(s, outcome);
      };
      if (outcome.shutsDownTheApp)
        standin::CloseAppWindowsThen(finish);
      else
        finish();
    };
    if (!outcome.script.hold) {
      ThreadPool::RunAsync(std::move(work));
      return;
    }
    {
      std::lock_guard lock(Model().mutex);
      if (Model().callers > 0) {
        Model().held.emplace_back(weak, std::move(work));
        return;
      }
    }
    EndCancelled(weak);  // asked for by a caller that is gone already
  };
  return detail::StandinAccess::Make<DeploymentOperation>(state);
}

}  // namespace

void standin::DeploymentCallerLoaded() {
  std::lock_guard lock(Model().mutex);
  ++Model().callers;
}

void standin::DeploymentCallerUnloaded() {
  decltype(DeploymentModel::held) held;
  {
    std::lock_guard lock(Model().mutex);
    if (--Model().callers > 0) return;
    held.swap(Model().held);
  }
  for (auto& entry : held) EndCancelled(entry.first);
}

DeploymentOperation PackageManager::StagePackageByUriAsync(const Uri& packageUri, const StagePackageOptions&) const {
  Outcome outcome;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.nextStaging) outcome.script = *std::exchange(m.nextStaging, std::nullopt);
    m.calls.push_back({testing::DeploymentCall::Kind::Stage, packageUri.RawUri(), 0, {}});
  }
  outcome.stages = PackageNamedBy(packageUri);
  return Start(std::move(outcome));
}

DeploymentOperation PackageManager::RegisterPackageByFullNameAsync(const hstring& fullName,
                                                                   const std::vector<hstring>& dependencies,
                                                                   DeploymentOptions options) const {
  Outcome outcome;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.nextRegistration) outcome.script = *std::exchange(m.nextRegistration, std::nullopt);
    m.calls.push_back(
        {testing::DeploymentCall::Kind::Register, fullName, static_cast<uint32_t>(options), dependencies});
    if (outcome.script.error == S_OK && !m.staged.count(fullName)) {
      outcome.script.error = ERROR_INSTALL_PACKAGE_NOT_FOUND;
      outcome.script.errorText = L"The package " + fullName + L" could not be registered because it was not found.";
    }
  }
  const bool shutDown =
      (static_cast<uint32_t>(options) & static_cast<uint32_t>(DeploymentOptions::ForceTargetApplicationShutdown)) != 0;
  const bool completes = outcome.script.error == S_OK;
  outcome.shutsDownTheApp = shutDown && completes && OfRunningFamily(fullName);
  return Start(std::move(outcome));
}

namespace testing {

void ScriptNextStaging(DeploymentScript script) {
  std::lock_guard lock(Model().mutex);
  Model().nextStaging = std::move(script);
}

void ScriptNextRegistration(DeploymentScript script) {
  std::lock_guard lock(Model().mutex);
  Model().nextRegistration = std::move(script);
}

std::vector<DeploymentCall> DeploymentCalls() {
  std::lock_guard lock(Model().mutex);
  return Model().calls;
}

std::vector<std::wstring> StagedPackages() {
  std::lock_guard lock(Model().mutex);
  return {Model().staged.begin(), Model().staged.end()};
}

int HeldDeployments() {
  std::lock_guard lock(Model().mutex);
  return static_cast<int>(Model().held.size());
}

void ReleaseHeldDeployments() {
  decltype(DeploymentModel::held) held;
  {
    std::lock_guard lock(Model().mutex);
    held.swap(Model().held);
  }
  for (auto& entry : held) ThreadPool::RunAsync(std::move(entry.second));
}

}  // namespace testing
}  // namespace plat
