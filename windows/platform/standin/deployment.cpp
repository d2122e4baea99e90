#include "platform/deployment.h"

#include <mutex>
#include <optional>

#include "platform/testing/deployment.h"

namespace plat {

namespace {

struct DeploymentModel {
  std::mutex mutex;
  std::optional<testing::DeploymentScript> nextStaging, nextRegistration;
  std::vector<testing::DeploymentCall> calls;
  std::vector<std::function<void()>> held;
};

DeploymentModel& Model() {
  static auto* model = new DeploymentModel();
  return *model;
}

void Run(const std::shared_ptr<DeploymentOperation::State>& state, const testing::DeploymentScript& script) {
  for (uint32_t percentage : script.progress)
    DeploymentOperation::Report(state, DeploymentProgress{DeploymentProgressState::Processing, percentage});
  if (script.error == S_OK)
    DeploymentOperation::Finish(state, AsyncStatus::Completed, S_OK, DeploymentResult{});
  else
    DeploymentOperation::Finish(state, AsyncStatus::Error, script.error, DeploymentResult{script.errorText, script.error});
}

DeploymentOperation Start(testing::DeploymentScript script) {
  auto state = std::make_shared<DeploymentOperation::State>();
  std::weak_ptr<DeploymentOperation::State> weak = state;
  state->onFirstWait = [weak, script] {
    auto work = [weak, script] {
      if (auto s = weak.lock()) Run(s, script);
    };
    if (script.hold) {
      std::lock_guard lock(Model().mutex);
      Model().held.push_back(std::move(work));
    } else {
      ThreadPool::RunAsync(std::move(work));
    }
  };
  return DeploymentOperation(state);
}

}  // namespace

DeploymentOperation PackageManager::StagePackageByUriAsync(const Uri& packageUri, const StagePackageOptions&) const {
  testing::DeploymentScript script;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.nextStaging) script = *std::exchange(m.nextStaging, std::nullopt);
    m.calls.push_back({testing::DeploymentCall::Kind::Stage, packageUri.RawUri(), 0, {}});
  }
  return Start(std::move(script));
}

DeploymentOperation PackageManager::RegisterPackageByFullNameAsync(const hstring& fullName,
                                                                   const std::vector<hstring>& dependencies,
                                                                   DeploymentOptions options) const {
  testing::DeploymentScript script;
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    if (m.nextRegistration) script = *std::exchange(m.nextRegistration, std::nullopt);
    m.calls.push_back(
        {testing::DeploymentCall::Kind::Register, fullName, static_cast<uint32_t>(options), dependencies});
  }
  return Start(std::move(script));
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

int HeldDeployments() {
  std::lock_guard lock(Model().mutex);
  return static_cast<int>(Model().held.size());
}

void ReleaseHeldDeployments() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(Model().mutex);
    held.swap(Model().held);
  }
  for (auto& work : held) ThreadPool::RunAsync(std::move(work));
}

}  // namespace testing
}  // namespace plat
