#pragma once
// Test controls for the capture device: which one is the default, the effects it applies for each
// media category, and failures of the queries.
#include <string>
#include <vector>

#include "platform/mediadevices.h"

namespace plat::testing {

// The default capture device for every role; empty: the machine has none. "capture-0" at first,
// with no effects.
void SetDefaultCaptureDevice(std::wstring id);
// Later default-device queries raise hresult_error(E_FAIL).
void FailDefaultCaptureDeviceQuery(bool fail);
// The effects the default capture device applies for the category; none at first.
void SetCaptureEffects(MediaCategory category, std::vector<AudioEffectType> effects);
// Later effect reads for the category raise hresult_error(E_FAIL).
void FailCaptureEffects(MediaCategory category, bool fail);

}  // namespace plat::testing
