#pragma once
// The application package the process runs from, and its startup tasks.
#include <memory>
#include <optional>
#include <string>

#include "platform/async.h"

namespace plat {

struct PackageId {
  std::wstring Name;
};

class Package {
 public:
  // Raises an error when the process has no package identity.
  static Package Current();
  PackageId Id() const { return id_; }

 private:
  PackageId id_;
};

enum class StartupTaskState { Disabled = 0, DisabledByUser = 1, Enabled = 2, DisabledByPolicy = 3, EnabledByPolicy = 4 };

class StartupTask {
 public:
  struct Impl;
  StartupTask() = default;
  explicit StartupTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }

  // Fails without package identity or when the manifest declares no task with this id.
  static IAsyncOperation<StartupTask> GetAsync(std::wstring taskId);

  StartupTaskState State() const;
  // Asks to start at sign-in; the user's or policy's refusal stands and is the result.
  IAsyncOperation<StartupTaskState> RequestEnableAsync() const;
  void Disable() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace plat
