#pragma once
// Test controls for package deployment: how the next operations go, and what was asked. A
// completed staging stages the package its address names ("<name>_<version>_<arch>.msix", of
// the running package's publisher); registering a full name not staged fails with 0x80073CF1.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/deployment.h"

namespace plat::testing {

struct DeploymentScript {
  std::vector<uint32_t> progress{30, 60, 90};  // percentages reported, in order
  HRESULT error = S_OK;                        // S_OK: the operation completes
  std::wstring errorText;
  // Once waited on, the operation waits for ReleaseHeldDeployments, or until the process's last
  // React instance unloads, which ends it cancelled.
  bool hold = false;
  // A registration's error wins over the not-staged failure; progress is reported either way.
  // A registration that fails shuts nothing down, even with ForceTargetApplicationShutdown.
};
// How the next staging and the next registration go (once each); by default as above.
void ScriptNextStaging(DeploymentScript script);
void ScriptNextRegistration(DeploymentScript script);

struct DeploymentCall {
  enum class Kind { Stage, Register } kind;
  std::wstring target;  // the address, or the full name
  uint32_t options = 0;
  std::vector<std::wstring> dependencies;
};
std::vector<DeploymentCall> DeploymentCalls();
// Full names staged so far.
std::vector<std::wstring> StagedPackages();
int HeldDeployments();
// Lets every held operation go on, on the thread pool.
void ReleaseHeldDeployments();

}  // namespace plat::testing
