#pragma once
// The application package the process runs from, and its startup tasks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/async.h"
#include "platform/storage.h"

namespace plat {

namespace detail {
struct StandinAccess;
}  // namespace detail

struct PackageVersion {
  uint16_t Major = 0, Minor = 0, Build = 0, Revision = 0;
};

enum class ProcessorArchitecture { X86 = 0, Arm = 5, X64 = 9, Neutral = 11, Arm64 = 12, X86OnArm64 = 14, Unknown = 65535 };

struct PackageId {
  std::wstring Name;
  PackageVersion Version;
  ProcessorArchitecture Architecture = ProcessorArchitecture::X64;
  // Fields joined by "_": name, version, architecture, resource id (often empty), publisher id.
  std::wstring FullName;
};

class Package {
 public:
  // Raises an error when the process has no package identity.
  static Package Current();
  PackageId Id() const { return id_; }
  // The folder the package's files are installed in.
  StorageFolder InstalledLocation() const { return installedLocation_; }

 private:
  PackageId id_;
  StorageFolder installedLocation_;
};

enum class StartupTaskState { Disabled = 0, DisabledByUser = 1, Enabled = 2, DisabledByPolicy = 3, EnabledByPolicy = 4 };

class StartupTask {
 public:
  struct Impl;
  StartupTask() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // Fails without package identity or when the manifest declares no task with this id.
  static IAsyncOperation<StartupTask> GetAsync(std::wstring taskId);

  StartupTaskState State() const;
  // Asks to start at sign-in; the user's or policy's refusal stands and is the result.
  IAsyncOperation<StartupTaskState> RequestEnableAsync() const;
  void Disable() const;

 private:
  friend struct detail::StandinAccess;
  explicit StartupTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace plat
