// "sim" actions on the till's microphone: plugged in or not, and whether it cancels the echo of
// the till's own speaker. The bridge's machine starts with a microphone without echo
// cancellation.
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge/Bridge.h"
#include "platform/speech.h"
#include "platform/testing/audio.h"
#include "platform/testing/capture.h"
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
  // Every part of the system that looks for a microphone sees the same one, or none.
  testing::SetDefaultCaptureDevice(present ? L"capture-0" : L"");
  testing::FailCaptureInitialization(present ? S_OK : HRESULT_NO_CAPTURE_DEVICE);
  testing::SetDeviceInputNodeStatus(present ? AudioDeviceNodeCreationStatus::Success
                                            : AudioDeviceNodeCreationStatus::DeviceNotAvailable);
  testing::SetCaptureEffects(MediaCategory::Speech, effects);
  testing::SetCaptureEffects(MediaCategory::Communications, effects);
  return std::nullopt;
}, SimTiming::WhileSpeaking);

}  // namespace
}  // namespace plat::bridge
