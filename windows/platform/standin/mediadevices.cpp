/*
 * Simulates the default audio capture device and its per-category audio effects in one
 * process-wide model guarded by a single mutex. The platform calls read that model to get the
 * default id, build an effects manager or report microphone availability. The testing setters
 * change it. Changing the default id from non-empty to empty counts as an unplug. The registered
 * handlers then run after the mutex is released, so they can call back into these functions.
 */
#include "platform/mediadevices.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/standin/access.h"
#include "platform/standin/microphone.h"
#include "platform/testing/mediadevices.h"

namespace plat {

namespace {

// One capture device: the default one. Its effects per category; a category it does not list
// has none.
struct CaptureDeviceModel {
  std::mutex mutex;
  // A non-empty id means a microphone is present until a test clears it. An empty id means there
  // is no capture device.
  std::wstring defaultId = L"capture-0";
  bool failIdQuery = false;
  std::map<MediaCategory, std::vector<AudioEffectType>> effects;
  std::set<MediaCategory> failingCategories;
  std::vector<std::function<void()>> unplugHandlers;
};

CaptureDeviceModel& Model() {
  static CaptureDeviceModel model;
  return model;
}

}  // namespace

std::wstring MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (m.failIdQuery) throw hresult_error(E_FAIL);
  return m.defaultId;
}

std::vector<AudioEffect> AudioCaptureEffectsManager::GetAudioCaptureEffects() const { return effects_; }

AudioCaptureEffectsManager AudioEffectsManager::CreateAudioCaptureEffectsManager(std::wstring_view deviceId,
                                                                               MediaCategory category) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  // Only the current default id is accepted. The empty-default check keeps an empty request from
  // matching an empty default, so with no device every id is rejected.
  if (m.defaultId.empty() || deviceId != m.defaultId) throw hresult_error(E_INVALIDARG);
  if (m.failingCategories.contains(category)) throw hresult_error(E_FAIL);
  std::vector<AudioEffect> effects;
  // A category with no entry gives a manager with an empty effects list, not an error.
  if (auto it = m.effects.find(category); it != m.effects.end())
    for (AudioEffectType type : it->second) effects.push_back(detail::StandinAccess::Make<AudioEffect>(type));
  return detail::StandinAccess::Make<AudioCaptureEffectsManager>(std::move(effects));
}

standin::MicrophoneAvailability standin::MicrophoneNow() {
  {
    auto& m = Model();
    std::lock_guard lock(m.mutex);
    // The scope releases the model mutex before the access check runs. Missing is decided first,
    // so it wins over Denied.
    if (m.defaultId.empty()) return MicrophoneAvailability::Missing;
  }
  return MicrophoneAccessDenied() ? MicrophoneAvailability::Denied : MicrophoneAvailability::Usable;
}

void standin::OnMicrophoneUnplugged(std::function<void()> handler) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.unplugHandlers.push_back(std::move(handler));
}

void testing::SetDefaultCaptureDevice(std::wstring id) {
  auto& m = Model();
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(m.mutex);
    // Only a change from some device to none is an unplug. "capture-0" to "" fires the handlers,
    // while "" to "" or "capture-0" to "capture-1" fires none.
    const bool unplugged = !m.defaultId.empty() && id.empty();
    m.defaultId = std::move(id);
    // The handlers are copied under the lock and called after it is released. A handler may
    // therefore call MicrophoneNow or register another handler without deadlock, and one
    // registered during the run is not called this time.
    if (unplugged) handlers = m.unplugHandlers;
  }
  for (auto& handler : handlers) handler();
}

void testing::FailDefaultCaptureDeviceQuery(bool fail) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.failIdQuery = fail;
}

void testing::SetCaptureEffects(MediaCategory category, std::vector<AudioEffectType> effects) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  m.effects[category] = std::move(effects);
}

void testing::FailCaptureEffects(MediaCategory category, bool fail) {
  auto& m = Model();
  std::lock_guard lock(m.mutex);
  if (fail)
    m.failingCategories.insert(category);
  else
    m.failingCategories.erase(category);
}

}  // namespace plat
