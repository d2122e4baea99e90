#pragma once
// How the process was activated.
#include <memory>
#include <string>

namespace plat {

enum class ActivationKind { Launch = 0, ToastNotification = 1010 };

struct IActivatedEventArgs {
  virtual ~IActivatedEventArgs() = default;
  virtual ActivationKind Kind() const = 0;
};

struct ILaunchActivatedEventArgs : IActivatedEventArgs {
  virtual std::wstring Arguments() const = 0;
};

namespace AppInstance {
// The activation of the current process; empty when there is none to report.
std::shared_ptr<IActivatedEventArgs> GetActivatedEventArgs();
}  // namespace AppInstance

}  // namespace plat
