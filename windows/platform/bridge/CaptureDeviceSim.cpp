// "sim" actions on the till's microphone: plugged in or not, whether it cancels the echo of the
// till's own speaker, and what the user lets the app do with it. The bridge's machine starts
// with a microphone without echo cancellation that the app may use.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bridge/Bridge.h"
#include "platform/testing/capability.h"
#include "platform/testing/mediadevices.h"

namespace plat::bridge {
namespace {

std::optional<std::string> FlagField(const JSValue& request, const char* name, bool fallback, bool& out) {
  const JSValue& value = request[name];
  if (value.IsNull()) {
    out = fallback;
    return std::nullopt;
  }
  if (!value.TryGetBoolean()) return std::string("\"") + name + "\" must be a boolean";
  out = *value.TryGetBoolean();
  return std::nullopt;
}

// Another microphone becomes the default one, or the last one is unplugged ("present" false).
SimActionRegistrar captureDevice("capture-device", [](const JSValue& request, HWND) -> std::optional<std::string> {
  bool present, echoCancellation;
  if (auto error = FlagField(request, "present", true, present)) return error;
  if (auto error = FlagField(request, "echo_cancellation", false, echoCancellation)) return error;
  std::vector<AudioEffectType> effects{AudioEffectType::NoiseSuppression};
  if (echoCancellation) effects.push_back(AudioEffectType::AcousticEchoCancellation);
  testing::SetCaptureEffects(MediaCategory::Speech, effects);
  testing::SetCaptureEffects(MediaCategory::Communications, effects);
  // Every part of the system that looks for a microphone sees this one, or none; unplugging it
  // ends the capture and the recognition that listened to it.
  testing::SetDefaultCaptureDevice(present ? L"capture-0" : L"");
  return std::nullopt;
}, SimTiming::WhileSpeaking);

std::optional<AppCapabilityAccessStatus> AccessStatus(const std::string& text) {
  if (text == "allowed") return AppCapabilityAccessStatus::Allowed;
  if (text == "prompt") return AppCapabilityAccessStatus::UserPromptRequired;
  if (text == "denied_by_user") return AppCapabilityAccessStatus::DeniedByUser;
  if (text == "denied_by_system") return AppCapabilityAccessStatus::DeniedBySystem;
  if (text == "not_declared") return AppCapabilityAccessStatus::NotDeclaredByApp;
  return std::nullopt;
}

// {"status": S, "answer": A}: the app's access to the microphone becomes S (the user or the
// system changed it in the settings), and the user answers the next permission prompts with A;
// either may be left out. Texts: "allowed", "prompt", "denied_by_user", "denied_by_system",
// "not_declared".
SimActionRegistrar microphoneAccess("microphone-access", [](const JSValue& request, HWND) -> std::optional<std::string> {
  std::optional<AppCapabilityAccessStatus> status, answer;
  for (auto [name, out] : {std::pair{"status", &status}, std::pair{"answer", &answer}}) {
    if (request[name].IsNull()) continue;
    const std::string* text = request[name].TryGetString();
    if (text) *out = AccessStatus(*text);
    if (!*out)
      return std::string("\"") + name +
             "\" must be allowed, prompt, denied_by_user, denied_by_system or not_declared";
  }
  if (status) testing::SetCapabilityAccess(L"microphone", *status);
  if (answer) testing::SetPromptAnswer(*answer);
  return std::nullopt;
}, SimTiming::WhileSpeaking);

}  // namespace
}  // namespace plat::bridge
