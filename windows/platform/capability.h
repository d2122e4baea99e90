#pragma once
// The app's access to a capability (the microphone, ...): what the system allows now, and the
// request that lets the system ask the user.
#include <memory>
#include <string>

#include "platform/async.h"
#include "platform/text.h"

namespace plat {

enum class AppCapabilityAccessStatus {
  DeniedBySystem = 0,
  NotDeclaredByApp = 1,
  DeniedByUser = 2,
  UserPromptRequired = 3,
  Allowed = 4,
};

namespace detail {
struct CapabilityRecord;
}  // namespace detail

// One capability of the app by name ("microphone"). Copies refer to the same capability.
class AppCapability {
 public:
  AppCapability(std::nullptr_t = nullptr) noexcept {}
  static AppCapability Create(const hstring& capabilityName);
  explicit operator bool() const { return record_ != nullptr; }

  hstring CapabilityName() const;
  // The status now; never asks the user.
  AppCapabilityAccessStatus CheckAccess() const;
  // While the status is UserPromptRequired the system asks the user and completes with the
  // answer once given (on a thread-pool thread); otherwise it completes with the status at once.
  IAsyncOperation<AppCapabilityAccessStatus> RequestAccessAsync() const;

 private:
  std::shared_ptr<detail::CapabilityRecord> record_;
};

}  // namespace plat
