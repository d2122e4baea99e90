#pragma once
// The machine's default audio devices and the audio effects a capture device applies for a given
// kind of capture (echo cancellation, noise suppression, ...). Read-only queries; they raise
// hresult_error when the system cannot answer.
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture.h"  // MediaCategory

namespace plat {

namespace detail {
struct StandinAccess;
}  // namespace detail

enum class AudioDeviceRole { Default = 0, Communications = 1 };

namespace MediaDevice {
// The id of the default capture device for the role; empty when the machine has none.
std::wstring GetDefaultAudioCaptureId(AudioDeviceRole role);
}  // namespace MediaDevice

enum class AudioEffectType {
  Other = 0,
  AcousticEchoCancellation = 1,
  NoiseSuppression = 2,
  AutomaticGainControl = 3,
  BeamForming = 4,
  ConstantToneRemoval = 5,
  Equalizer = 6,
  LoudnessEqualizer = 7,
  BassBoost = 8,
  VirtualSurround = 9,
  VirtualHeadphones = 10,
  SpeakerFill = 11,
  RoomCorrection = 12,
  BassManagement = 13,
  EnvironmentalEffects = 14,
  SpeakerProtection = 15,
  SpeakerCompensation = 16,
  DynamicRangeCompression = 17,
};

class AudioEffect {
 public:
  plat::AudioEffectType AudioEffectType() const { return type_; }

 private:
  friend struct detail::StandinAccess;
  explicit AudioEffect(plat::AudioEffectType type) : type_(type) {}
  plat::AudioEffectType type_;
};

// The effects of one capture device for one media category, as they were when it was made.
class AudioCaptureEffectsManager {
 public:
  std::vector<AudioEffect> GetAudioCaptureEffects() const;

 private:
  friend struct detail::StandinAccess;
  explicit AudioCaptureEffectsManager(std::vector<AudioEffect> effects) : effects_(std::move(effects)) {}
  std::vector<AudioEffect> effects_;
};

namespace AudioEffectsManager {
// Raises hresult_error(E_INVALIDARG) for an id that names no capture device, and the system's
// error when it cannot read the device's effects.
AudioCaptureEffectsManager CreateAudioCaptureEffectsManager(std::wstring_view deviceId, MediaCategory category);
}  // namespace AudioEffectsManager

}  // namespace plat
