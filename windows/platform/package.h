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

class PackageId {
 public:
  std::wstring Name() const { return name_; }
  PackageVersion Version() const { return version_; }
  ProcessorArchitecture Architecture() const { return architecture_; }
  // Fields joined by "_": name, version, architecture, resource id (often empty), publisher id.
  std::wstring FullName() const { return fullName_; }

 private:
  friend struct detail::StandinAccess;
  friend class Package;
  PackageId() = default;
  PackageId(std::wstring name, PackageVersion version, ProcessorArchitecture architecture, std::wstring fullName)
      : name_(std::move(name)), version_(version), architecture_(architecture), fullName_(std::move(fullName)) {}
  std::wstring name_;
  PackageVersion version_;
  ProcessorArchitecture architecture_ = ProcessorArchitecture::X64;
  std::wstring fullName_;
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
