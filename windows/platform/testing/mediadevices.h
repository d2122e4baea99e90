#pragma once
// Test controls for the capture device: which one is the default, the effects it applies for each
// media category, and failures of the queries.
#include <string>
#include <vector>

#include "platform/mediadevices.h"

namespace plat::testing {

// The default capture device for every role; empty: the machine has none. "capture-0" at first,
// with no effects. This is the machine's one microphone for every area: while there is none,
// capture initialisation fails with 0xC00DABE0, audio-graph device input nodes are
// DeviceNotAvailable and recognition sessions fail to start with 0xC00DABE0. Unplugging it (an
// id, then none) ends what uses it, on the calling thread before this returns: device input
// nodes hear nothing more and their graphs raise UnrecoverableErrorOccurred (AudioDeviceLost),
// and running recognition sessions complete with MicrophoneUnavailable.
void SetDefaultCaptureDevice(std::wstring id);
// Later default-device queries raise hresult_error(E_FAIL).
void FailDefaultCaptureDeviceQuery(bool fail);
// The effects the default capture device applies for the category; none at first.
void SetCaptureEffects(MediaCategory category, std::vector<AudioEffectType> effects);
// Later effect reads for the category raise hresult_error(E_FAIL).
void FailCaptureEffects(MediaCategory category, bool fail);

}  // namespace plat::testing
