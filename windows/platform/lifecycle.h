#pragma once
// Application lifecycle of the app SDK: instances of the program registered under keys, an
// activation handed from one instance to another, and the activation of the current instance.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/appmodel.h"
#include "platform/async.h"
#include "platform/event.h"
#include "platform/win32.h"

namespace plat::detail {
struct StandinAccess;
}  // namespace plat::detail

namespace plat::AppLifecycle {

enum class ExtendedActivationKind { Launch = 0, ToastNotification = 1010 };

// How an instance was activated: its kind and the activation's details (for a launch, an
// ILaunchActivatedEventArgs with the arguments).
class AppActivationArguments {
 public:
  AppActivationArguments() = default;
  explicit operator bool() const { return data_ != nullptr; }

  ExtendedActivationKind Kind() const { return kind_; }
  std::shared_ptr<IActivatedEventArgs> Data() const { return data_; }

 private:
  friend struct plat::detail::StandinAccess;
  AppActivationArguments(ExtendedActivationKind kind, std::shared_ptr<IActivatedEventArgs> data)
      : kind_(kind), data_(std::move(data)) {}
  ExtendedActivationKind kind_ = ExtendedActivationKind::Launch;
  std::shared_ptr<IActivatedEventArgs> data_;
};

namespace detail {
class AppInstanceImpl;
}

// One running instance of the program, this process's own or another's.
class AppInstance {
 public:
  AppInstance() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const AppInstance& other) const { return impl_ == other.impl_; }

  // This process's instance.
  static AppInstance GetCurrent();
  // The instance that holds `key`. When none does, the current instance registers the key (an
  // instance holds one key at a time) and is returned.
  static AppInstance FindOrRegisterForKey(std::wstring_view key);

  std::wstring Key() const;
  bool IsCurrent() const;
  DWORD ProcessId() const;
  // Gives up the key the current instance holds; an error on another process's instance.
  void UnregisterKey() const;
  // The activation of the current instance; empty when there is none to report. An error on
  // another process's instance.
  AppActivationArguments GetActivatedEventArgs() const;
  // Hands `args` to this instance's process, which raises Activated with them. Completes once
  // that process has taken them; fails when it cannot be reached or ends first.
  IAsyncAction RedirectActivationToAsync(const AppActivationArguments& args) const;

  // Raised on a background thread of this process for each activation handed to the current
  // instance; one handed to it before any handler was subscribed is raised once one is.
  event_token Activated(std::function<void(const AppInstance&, const AppActivationArguments&)> handler) const;
  void Activated(event_token token) const;

 private:
  friend struct plat::detail::StandinAccess;
  explicit AppInstance(std::shared_ptr<detail::AppInstanceImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::AppInstanceImpl> impl_;
};

}  // namespace plat::AppLifecycle
