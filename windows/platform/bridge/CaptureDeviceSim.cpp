// "sim" actions on the till's microphone: plugged in or not, whether it cancels the echo of the
// till's own speaker, and what the user lets the app do with it. The bridge's machine starts
// with a microphone without echo cancellation that the app may use.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bridge/Bridge.h"
#include "platform/bridge/SimArgs.h"
#include "platform/testing/capability.h"
#include "platform/testing/mediadevices.h"

namespace plat::bridge {
namespace {

// Another microphone becomes the default one, or the last one is unplugged ("present" false).
SimActionRegistrar captureDevice("capture-device", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  bool present = args.Flag("present").value_or(true);
  bool echoCancellation = args.Flag("echo_cancellation").value_or(false);
  if (auto error = args.Error()) return error;
  std::vector<AudioEffectType> effects{AudioEffectType::NoiseSuppression};
  if (echoCancellation) effects.push_back(AudioEffectType::AcousticEchoCancellation);
  testing::SetCaptureEffects(MediaCategory::Speech, effects);
  testing::SetCaptureEffects(MediaCategory::Communications, effects);
  // Every part of the system that looks for a microphone sees this one, or none; unplugging it
  // ends the capture and the recognition that listened to it.
  testing::SetDefaultCaptureDevice(present ? L"capture-0" : L"");
  return std::nullopt;
}, SimTiming::WhileSpeaking);

// {"status": S, "answer": A}: the app's access to the microphone becomes S (the user or the
// system changed it in the settings), and the user answers the next permission prompts with A;
// either may be left out. Texts: "allowed", "prompt", "denied_by_user", "denied_by_system",
// "not_declared".
SimActionRegistrar microphoneAccess("microphone-access", [](const JSValue& request, HWND) -> std::optional<std::string> {
  SimArgs args(request);
  auto access = [&](const char* name) {
    return args.Choice<AppCapabilityAccessStatus>(name, {{"allowed", AppCapabilityAccessStatus::Allowed},
                                                         {"prompt", AppCapabilityAccessStatus::UserPromptRequired},
                                                         {"denied_by_user", AppCapabilityAccessStatus::DeniedByUser},
                                                         {"denied_by_system", AppCapabilityAccessStatus::DeniedBySystem},
                                                         {"not_declared", AppCapabilityAccessStatus::NotDeclaredByApp}});
  };
  auto status = access("status");
  auto answer = access("answer");
  if (auto error = args.Error()) return error;
  if (status) testing::SetCapabilityAccess(L"microphone", *status);
  if (answer) testing::SetPromptAnswer(*answer);
  return std::nullopt;
}, SimTiming::WhileSpeaking);

}  // namespace
}  // namespace plat::bridge
