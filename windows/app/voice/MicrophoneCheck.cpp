#include "app/voice/MicrophoneCheck.h"

#include <atomic>
#include <exception>
#include <utility>

#include "app/voice/LiveAudioState.h"
#include "app/voice/VoiceHelpers.h"
#include "platform/capability.h"
#include "platform/capture.h"
#include "platform/metadata.h"
#include "platform/react.h"
#include "platform/win32.h"

namespace quorvel::Voice {

namespace {

std::string AccessText(plat::AppCapabilityAccessStatus status) {
  switch (status) {
    case plat::AppCapabilityAccessStatus::DeniedBySystem: return "denied_by_system";
    case plat::AppCapabilityAccessStatus::NotDeclaredByApp: return "not_declared";
    case plat::AppCapabilityAccessStatus::DeniedByUser: return "denied_by_user";
    case plat::AppCapabilityAccessStatus::UserPromptRequired: return "prompt";
    case plat::AppCapabilityAccessStatus::Allowed: return "allowed";
  }
  return "unknown";
}

// Opens a capture device for speech and closes it again; the empty code when that worked, else
// "denied", "no_device" or "error".
plat::IAsyncAction ProbeCaptureAsync(std::shared_ptr<std::string> code) {
  try {
    plat::MediaCaptureInitializationSettings settings;
    settings.StreamingCaptureMode(plat::StreamingCaptureMode::Audio);
    settings.MediaCategory(plat::MediaCategory::Speech);
    plat::MediaCapture capture;
    co_await capture.InitializeAsync(settings);
    capture.Close();
  } catch (...) {
    // The capture object goes without Close here: it never opened.
    std::string mapped = CodeFromHResult(HResultFromCurrentException());
    *code = mapped == "denied" || mapped == "no_device" ? mapped : "error";
  }
}

// The end of a check that runs on the UI thread for a waiter elsewhere. Signals the waiter's
// event exactly once: when the check has finished, or, should the UI dispatcher drop the posted
// callback without running it (while the app shuts down), when the last reference goes; a check
// that failed or never ran leaves "error".
class UiCheckDone {
 public:
  UiCheckDone(std::shared_ptr<MicrophoneCheck> check, plat::HANDLE event) : check_(std::move(check)), event_(event) {}
  UiCheckDone(const UiCheckDone&) = delete;
  UiCheckDone& operator=(const UiCheckDone&) = delete;
  ~UiCheckDone() { Signal(false); }

  const std::shared_ptr<MicrophoneCheck>& Check() const { return check_; }
  void Signal(bool succeeded) {
    if (signalled_.exchange(true)) return;
    if (!succeeded) check_->error = "error";
    plat::SetEvent(event_);
  }
  // The waiter no longer waits (the post failed): nothing is written or signalled.
  void Disarm() { signalled_ = true; }

 private:
  std::shared_ptr<MicrophoneCheck> check_;
  plat::HANDLE event_;
  std::atomic<bool> signalled_{false};
};

// On the UI thread.
plat::fire_and_forget RunCheckOnUi(std::shared_ptr<UiCheckDone> done) {
  bool succeeded = true;
  try {
    co_await CheckMicrophoneAsync(done->Check());
  } catch (...) {
    succeeded = false;
  }
  done->Signal(succeeded);
}

}  // namespace

bool IsAppCapabilityAvailable() noexcept {
  try {
    return plat::ApiInformation::IsTypePresent(L"Windows.Security.Authorization.AppCapabilityAccess.AppCapability");
  } catch (...) {
    return false;
  }
}

std::string MicrophoneAccessStatus() noexcept {
  try {
    if (!IsAppCapabilityAvailable()) return "unknown";
    return AccessText(plat::AppCapability::Create(L"microphone").CheckAccess());
  } catch (...) {
    return "unknown";
  }
}

plat::IAsyncAction CheckMicrophoneAsync(std::shared_ptr<MicrophoneCheck> check) {
  // Without the API the caller's access text stands.
  if (IsAppCapabilityAvailable()) {
    try {
      auto capability = plat::AppCapability::Create(L"microphone");
      auto status = capability.CheckAccess();
      if (status == plat::AppCapabilityAccessStatus::UserPromptRequired) {
        check->prompted = true;
        // Resumes on this (the UI) thread once the user has answered.
        status = co_await capability.RequestAccessAsync();
      }
      check->access = AccessText(status);
    } catch (...) {
      check->access = "unknown";
    }
  }
  auto code = std::make_shared<std::string>();
  co_await ProbeCaptureAsync(code);
  check->error = *code;
}

plat::IAsyncAction CheckMicrophoneOnUiAsync(std::shared_ptr<MicrophoneCheck> check) {
  plat::ReactContext context = CurrentLiveAudioContext();
  plat::ReactDispatcher dispatcher = context ? context.UIDispatcher() : nullptr;
  if (!dispatcher) {
    co_await CheckMicrophoneAsync(std::move(check));
    co_return;
  }
  plat::HANDLE event = plat::CreateEventW(nullptr, plat::TRUE, plat::FALSE, nullptr);
  if (!event) throw plat::hresult_error(plat::E_FAIL, L"The event for the microphone check could not be created.");
  auto done = std::make_shared<UiCheckDone>(check, event);
  try {
    dispatcher->Post([done] { RunCheckOnUi(done); });
  } catch (...) {
    done->Disarm();
    plat::CloseHandle(event);
    throw;
  }
  done.reset();
  // No time limit: the check always signals, also when its callback is dropped unrun.
  co_await plat::resume_on_signal(event, plat::TimeSpan::max());
  plat::CloseHandle(event);
}

}  // namespace quorvel::Voice
