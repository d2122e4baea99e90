// App capability access: a status per capability name, and a user who answers a prompt with
// what the test scripted; the answer becomes the capability's status.
#include "platform/capability.h"

#include <map>
#include <mutex>
#include <thread>

#include "platform/standin/microphone.h"
#include "platform/testing/capability.h"

namespace plat {

namespace detail {
struct CapabilityRecord {
  hstring name;
};
}  // namespace detail

namespace {

struct CapabilityModel {
  std::mutex mutex;
  // A capability with no entry in `statuses` counts as Allowed.
  std::map<std::wstring, AppCapabilityAccessStatus> statuses;  // missing: Allowed
  // The same answer is given to every prompt until the test changes it.
  AppCapabilityAccessStatus answer = AppCapabilityAccessStatus::Allowed;
  HRESULT checkFailure = S_OK;
  HRESULT requestFailure = S_OK;
  int prompts = 0;
  // The thread that made the latest request that prompted, recorded during the synchronous part of
  // RequestAccessAsync.
  std::thread::id promptThread;

  AppCapabilityAccessStatus StatusLocked(const std::wstring& name) const {
    auto it = statuses.find(name);
    return it == statuses.end() ? AppCapabilityAccessStatus::Allowed : it->second;
  }
};

CapabilityModel& Model() {
  // Created on first use and never deleted.
  static auto* model = new CapabilityModel();
  return *model;
}

// The user's answer arrives later, on a thread-pool thread.
IAsyncOperation<AppCapabilityAccessStatus> AnswerLater(AppCapabilityAccessStatus answer) {
  co_await resume_background();
  co_return answer;
}

// Thrown after the suspension, so the failure reaches whoever awaits the operation.
IAsyncOperation<AppCapabilityAccessStatus> FailLater(HRESULT failure) {
  co_await resume_background();
  throw hresult_error(failure, L"The access request failed.");
}

}  // namespace

AppCapability AppCapability::Create(const hstring& capabilityName) {
  if (capabilityName.empty()) throw hresult_error(E_INVALIDARG);
  AppCapability capability;
  capability.record_ = std::make_shared<detail::CapabilityRecord>(detail::CapabilityRecord{capabilityName});
  return capability;
}

hstring AppCapability::CapabilityName() const {
  if (!record_) throw hresult_error(static_cast<HRESULT>(0x80004003), L"Invalid pointer");
  return record_->name;
}

AppCapabilityAccessStatus AppCapability::CheckAccess() const {
  if (!record_) throw hresult_error(static_cast<HRESULT>(0x80004003), L"Invalid pointer");
  std::lock_guard lock(Model().mutex);
  // Unlike the audio failures, this one stays set and fails every check until the test sets S_OK
  // again.
  if (FAILED(Model().checkFailure)) throw hresult_error(Model().checkFailure, L"The access status cannot be read.");
  return Model().StatusLocked(record_->name);
}

IAsyncOperation<AppCapabilityAccessStatus> AppCapability::RequestAccessAsync() const {
  if (!record_) throw hresult_error(static_cast<HRESULT>(0x80004003), L"Invalid pointer");
  AppCapabilityAccessStatus result;
  {
    std::lock_guard lock(Model().mutex);
    auto& m = Model();
    // A failing request counts no prompt and leaves the status unchanged.
    if (FAILED(m.requestFailure)) return FailLater(m.requestFailure);
    result = m.StatusLocked(record_->name);
    // Only UserPromptRequired prompts. The answer is stored, so later checks and requests return
    // it without prompting again. For example, an answer of DeniedByUser gives DeniedByUser to
    // this request and to every later CheckAccess, with one prompt counted.
    if (result == AppCapabilityAccessStatus::UserPromptRequired) {
      ++m.prompts;
      m.promptThread = std::this_thread::get_id();
      result = m.answer;
      m.statuses[record_->name] = result;
    }
  }
  return AnswerLater(result);
}

bool standin::MicrophoneAccessDenied() {
  std::lock_guard lock(Model().mutex);
  // Takes the model's own lock, so it never reads a status while a request is storing an answer.
  switch (Model().StatusLocked(L"microphone")) {
    case AppCapabilityAccessStatus::DeniedBySystem:
    case AppCapabilityAccessStatus::NotDeclaredByApp:
    case AppCapabilityAccessStatus::DeniedByUser:
      return true;
    default:
      // Allowed, or not asked yet: opening the device is not refused.
      return false;
  }
}

namespace testing {

void SetCapabilityAccess(const std::wstring& capabilityName, AppCapabilityAccessStatus status) {
  std::lock_guard lock(Model().mutex);
  Model().statuses[capabilityName] = status;
}

void SetPromptAnswer(AppCapabilityAccessStatus answer) {
  std::lock_guard lock(Model().mutex);
  Model().answer = answer;
}

void FailAccessChecks(HRESULT failure) {
  std::lock_guard lock(Model().mutex);
  Model().checkFailure = failure;
}

void FailAccessRequests(HRESULT failure) {
  std::lock_guard lock(Model().mutex);
  Model().requestFailure = failure;
}

int AccessPromptsShown() {
  std::lock_guard lock(Model().mutex);
  return Model().prompts;
}

std::thread::id LastAccessPromptThread() {
  std::lock_guard lock(Model().mutex);
  return Model().promptThread;
}

}  // namespace testing
}  // namespace plat
