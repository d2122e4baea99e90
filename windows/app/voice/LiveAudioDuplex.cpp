// Duplex sessions of the live audio channel: whether one is possible, its start with every early
// end and its reason, its end, and the "LiveAudioDuplex" event.
#include "app/voice/LiveAudioDuplex.h"

#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "app/voice/Dictation.h"
#include "app/voice/LiveAudioState.h"
#include "app/voice/MicrophoneCheck.h"
#include "app/voice/VoiceHelpers.h"
#include "platform/mediadevices.h"
#include "platform/text.h"

namespace quorvel::Voice {

namespace {

// The value used when "end_silence_ms" is present but yields no number. It is kept equal to the
// DuplexOptions default, so a missing key and an unusable key read the same.
constexpr int32_t kDefaultEndSilenceMs = 700;

// A JSON number truncated toward zero and saturated to the int32 range; NaN has no value.
std::optional<int32_t> TruncatedInt32(const plat::JSValue& value) {
  // The integer and double branches share one double, so truncation and saturation run once. A
  // very large int64 loses precision here, but it lands beyond the int32 limits and saturates
  // anyway.
  double number;
  if (const int64_t* i = value.TryGetInt64()) {
    number = static_cast<double>(*i);
  } else if (const double* d = value.TryGetDouble()) {
    number = *d;
  } else {
    return std::nullopt;
  }
  // NaN is rejected before trunc and the comparisons, because every comparison with NaN is false
  // and the cast would then be undefined.
  if (std::isnan(number)) return std::nullopt;
  number = std::trunc(number);
  // The comparisons also catch infinities. For example, 1e12 hits the upper branch and gives
  // INT32_MAX, and -5.7 truncates to -5 and passes both checks.
  if (number <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (number >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(number);
}

// Folds the access status string into the three values JavaScript sees. Any string not listed,
// including an empty one, becomes "undetermined".
std::string MicText(std::string_view access) {
  if (access == "allowed") return "granted";
  if (access == "denied_by_user" || access == "denied_by_system" || access == "not_declared") return "denied";
  return "undetermined";
}

// Whether the device applies acoustic echo cancellation to capture of this category; a category
// that cannot be read has none.
bool CancelsEcho(const std::wstring& deviceId, plat::MediaCategory category) {
  // Creating the effects manager or listing its effects may throw for a device or category that
  // cannot be read. The catch turns that into "no echo cancellation" rather than an error.
  try {
    auto manager = plat::AudioEffectsManager::CreateAudioCaptureEffectsManager(deviceId, category);
    for (const auto& effect : manager.GetAudioCaptureEffects())
      if (effect.AudioEffectType() == plat::AudioEffectType::AcousticEchoCancellation) return true;
  } catch (...) {
  }
  return false;
}

// The reason of a failed first recognizer start, from its code.
std::string ReasonOfRecognizerFailure(std::string_view code) {
  // Maps the recognizer's start codes to start reasons. Any code not listed, such as "error" or
  // "cancelled", is reported as "error".
  if (code == "privacy") return "speech_denied";
  if (code == "denied") return "mic_denied";
  if (code == "language") return "unsupported_locale";
  if (code == "network") return "recognizer_unavailable";
  return "error";
}

}  // namespace

// ---- options ----

std::vector<std::wstring> ReadStringListOption(const plat::JSValueObject& options, std::string_view key) {
  std::vector<std::wstring> list;
  // A missing key, a non-array value and an array with no usable strings all give an empty list.
  // An empty list leaves the language choice to PickRecognitionLanguage.
  auto it = options.find(key);
  if (it == options.end()) return list;
  const plat::JSValueArray* array = it->second.TryGetArray();
  if (!array) return list;
  for (const plat::JSValue& element : *array) {
    const std::string* text = element.TryGetString();
    // Empty strings are skipped along with numbers, nulls and nested arrays, so an array holding
    // only "" yields no locales.
    if (text && !text->empty()) list.push_back(plat::to_hstring(*text));
  }
  return list;
}

DuplexOptions ReadDuplexOptions(const plat::JSValueObject& options) {
  DuplexOptions result;
  result.locales = ReadStringListOption(options, "locales");
  if (auto it = options.find("end_silence_ms"); it != options.end())
    result.end_silence_ms = TruncatedInt32(it->second).value_or(kDefaultEndSilenceMs);
  if (auto it = options.find("interrupt_on_speech"); it != options.end())
    if (const bool* flag = it->second.TryGetBoolean()) result.interrupt_on_speech = *flag;
  return result;
}

// ---- results and events ----

plat::JSValue MakeDuplexResult(std::string_view reason, std::string_view message) {
  // Every failed start has the same shape: started and duplex false, with recognizer and locale
  // null.
  plat::JSValueObject result;
  result["started"] = false;
  result["duplex"] = false;
  result["reason"] = plat::JSValue(reason);
  result["recognizer"] = nullptr;
  result["locale"] = nullptr;
  // An empty message becomes JSON null, so callers pass "" when they have nothing to add.
  result["message"] = message.empty() ? plat::JSValue() : plat::JSValue(message);
  return plat::JSValue(std::move(result));
}

void EmitDuplexState(bool active, bool duplex, std::string_view reason, std::wstring_view locale) {
  // The reason and locale are copied into owned strings before posting, because the views passed
  // in may not outlive the posted work.
  Post([active, duplex, reason = std::string(reason), locale = std::wstring(locale)] {
    plat::JSValueObject payload;
    payload["active"] = active;
    payload["duplex"] = duplex;
    // An empty reason is sent as null. This is how a start with echo cancellation reports no
    // reason.
    payload["reason"] = reason.empty() ? plat::JSValue() : plat::JSValue(reason);
    payload["recognizer"] = "server";
    payload["locale"] = plat::JSValue(plat::to_string(locale));
    EmitLiveAudioEvent(L"LiveAudioDuplex", std::move(payload));
  });
}

// ---- the capture device ----

CaptureProbe ProbeCaptureDevice() {
  // An exception from the default-device query and an empty id both mean no device, and the probe
  // is returned with both flags false.
  std::wstring id;
  try {
    id = plat::MediaDevice::GetDefaultAudioCaptureId(plat::AudioDeviceRole::Default);
  } catch (...) {
    return {};
  }
  if (id.empty()) return {};
  CaptureProbe probe;
  probe.device = true;
  // Echo cancellation counts only when both speech and communications capture apply it; one
  // category alone gives false.
  probe.echoCancellation =
      CancelsEcho(id, plat::MediaCategory::Speech) && CancelsEcho(id, plat::MediaCategory::Communications);
  return probe;
}

// ---- "isDuplexAvailable" ----

void IsDuplexAvailable(const plat::JSValueObject& options, const ReactPromise<plat::JSValue>& promise) {
  plat::JSValueObject result;
  try {
    auto locales = ReadStringListOption(options, "locales");
    std::wstring locale = PickRecognitionLanguage(locales);
    plat::VoiceInformation voice = PickVoice(L"", locales);
    CaptureProbe probe = ProbeCaptureDevice();

    // Availability ignores echo cancellation. A device with a usable language is available, and
    // "duplex" adds the echo check on top.
    bool available = probe.device && !locale.empty();
    result["available"] = available;
    result["duplex"] = available && probe.echoCancellation;
    // The reason names the first missing thing in a fixed order: the microphone, then the
    // language, then echo cancellation. A missing device therefore hides an unsupported language.
    if (!probe.device) {
      result["reason"] = "no_microphone";
    } else if (locale.empty()) {
      result["reason"] = "unsupported_locale";
    } else if (!probe.echoCancellation) {
      result["reason"] = "no_echo_cancellation";
    } else {
      result["reason"] = nullptr;
    }
    result["on_device"] = false;
    // This is true when PickVoice found a voice for the requested locales. It does not affect
    // "available".
    result["synthesis"] = static_cast<bool>(voice);
    // This only reads the current access status; it never shows a permission prompt.
    result["mic"] = MicText(MicrophoneAccessStatus());
    result["speech"] = nullptr;
    result["locale"] = locale.empty() ? plat::JSValue() : plat::JSValue(plat::to_string(locale));
  } catch (...) {
    result["available"] = false;
    result["duplex"] = false;
    result["reason"] = "error";
  }
  promise.Resolve(plat::JSValue(std::move(result)));
}

// ---- "startDuplex" ----

void StartDuplex(const plat::JSValueObject& options, const ReactPromise<plat::JSValue>& promise) {
  // Without a React context, the promise resolves at once with a failed result, and no job is
  // queued.
  if (!CurrentLiveAudioContext()) {
    promise.Resolve(MakeDuplexResult("error", "sin contexto de React"));
    return;
  }
  // The options are parsed here on the calling thread. Only the parsed copy moves into the job.
  EnqueueAudioJob([options = ReadDuplexOptions(options), promise] { return StartDuplexAsync(options, promise); });
}

plat::IAsyncAction StartDuplexAsync(DuplexOptions options, ReactPromise<plat::JSValue> promise) {
  // Each early exit stops the graph if nothing else uses it, then resolves with a failed result,
  // so no failure leaves the graph running for this start alone.
  auto fail = [&promise](std::string_view reason, std::string_view message) {
    StopGraphIfIdle();
    promise.Resolve(MakeDuplexResult(reason, message));
  };

  // A running session is ended with "restarted" before anything is checked. A start that then
  // fails still leaves no session, and only the end event is posted.
  StopDuplexWithReason("restarted", true);

  std::wstring locale = PickRecognitionLanguage(options.locales);
  if (locale.empty()) {
    fail("unsupported_locale", "");
    co_return;
  }

  // The check runs on the UI thread, where a permission prompt can be shown. Its "denied" error
  // carries the access status as the message.
  auto check = std::make_shared<MicrophoneCheck>();
  co_await CheckMicrophoneOnUiAsync(check);
  if (check->error == "denied") {
    fail("mic_denied", check->access);
    co_return;
  }
  if (check->error == "no_device") {
    fail("no_microphone", "");
    co_return;
  }

  // From here the start takes the audio from plain capture and playback, whether or not the
  // session later starts.
  auto& state = LiveAudioState::Get();
  bool taken, large;
  std::deque<float> dropped;
  {
    std::lock_guard lock(state.mutex);
    // "taken" is computed before the fields are cleared, so the error event reports what was
    // actually interrupted.
    taken = state.capturing || state.playing || !state.playbackQueue.empty();
    state.capturing = false;
    state.captureBuffer.clear();
    // The queued samples are swapped out and released after the lock. This keeps freeing a large
    // queue off the locked section.
    dropped.swap(state.playbackQueue);
    large = std::exchange(state.playbackQueueMost, 0) >= kLargeAudioSamples;
    state.playbackResampler.Reset();
    // Bumping the playback generation marks any playback work already in flight as stale.
    PlaybackGeneration.fetch_add(1);
  }
  ReleaseAudioSamples(std::move(dropped), large);
  // The error event is posted after the mutex is released.
  if (taken) EmitError("taken", "La conversación del equipo tomó el audio.");

  auto error = std::make_shared<std::string>();
  co_await EnsureGraphAsync(true, error);
  if (!error->empty()) {
    // A graph that is refused the microphone maps to "mic_denied"; every other graph error maps to
    // "capture_failed".
    fail(*error == "denied" ? "mic_denied" : "capture_failed", "");
    co_return;
  }

  // Echo cancellation is probed again after the graph is up, and this value, not the availability
  // answer, decides "duplex".
  const bool echo = ProbeCaptureDevice().echoCancellation;

  uint64_t generation;
  std::shared_ptr<Dictation> released;  // destroyed after the lock
  {
    std::lock_guard lock(state.mutex);
    state.duplexActive = true;
    // A new generation makes callbacks and restarts of any earlier session find a different value
    // and do nothing.
    generation = ++state.recognizerGeneration;
    state.echoCancellation = echo;
    state.interruptOnSpeech = options.interrupt_on_speech;
    state.externalSpeech = false;
    state.echoGuardMs = 0;
    // The detector takes end_silence_ms exactly as read and applies its own limits.
    state.detector.emplace(options.end_silence_ms);
    state.detectorBuffer.clear();
    state.locale = locale;
    state.utterance = 1;
    state.pendingPartialText.clear();
    state.pendingPartial = false;
    state.failureCount = 0;
    // A dictation still held in the state is moved out and destroyed after the lock.
    released = std::move(state.dictation);
    state.dictation.reset();
  }
  released.reset();

  // From here a session exists: a start that fails, by a code or by an exception, leaves none.
  error->clear();
  // Only an exception passes this way: the session just set up is ended without an event, the
  // graph is stopped if idle, and the exception propagates out of the job.
  try {
    co_await StartRecognizerAsync(generation, true, error);
  } catch (...) {
    StopDuplexWithReason("error", false);
    StopGraphIfIdle();
    throw;
  }
  // A start code ends the session silently and is sent both as the mapped reason and as the
  // message. For example, "network" gives reason "recognizer_unavailable" with message "network".
  if (!error->empty()) {
    std::string reason = ReasonOfRecognizerFailure(*error);
    StopDuplexWithReason(reason, false);
    fail(reason, *error);
    co_return;
  }

  // A start without echo cancellation still succeeds. It reports duplex false with reason
  // "no_echo_cancellation" in both the event and the result.
  const std::string reason = echo ? "" : "no_echo_cancellation";
  EmitDuplexState(true, echo, reason, locale);
  plat::JSValueObject result;
  result["started"] = true;
  result["duplex"] = echo;
  result["reason"] = reason.empty() ? plat::JSValue() : plat::JSValue(reason);
  result["recognizer"] = "server";
  result["locale"] = plat::JSValue(plat::to_string(locale));
  result["message"] = nullptr;
  promise.Resolve(plat::JSValue(std::move(result)));
}

// ---- "stopDuplex" and the end of a session ----

void StopDuplex(const ReactPromise<plat::JSValue>& promise) {
  EnqueueAudioJob([promise] { return StopDuplexAsync(promise); });
}

// Ends the session with the "stopped" event, then stops the graph if nothing else uses it. It
// resolves with null whether or not a session existed.
plat::IAsyncAction StopDuplexAsync(ReactPromise<plat::JSValue> promise) {
  StopDuplexWithReason("stopped", true);
  StopGraphIfIdle();
  promise.Resolve(plat::JSValue());
  co_return;
}

void StopDuplexWithReason(std::string_view reason, bool emit) {
  auto& state = LiveAudioState::Get();
  std::shared_ptr<Dictation> dictation;
  std::shared_ptr<SpeechItem> item;
  std::optional<Voice::SpeechActivityDetector> detector;  // destroyed after the lock
  std::wstring locale;
  {
    std::lock_guard lock(state.mutex);
    // Without a session this returns before touching anything, so a second stop posts no event.
    if (!state.duplexActive) return;
    state.duplexActive = false;
    // Raising the generation is what makes the cancelled recognizer's late completion and any
    // pending restart timer find another session and change nothing.
    ++state.recognizerGeneration;
    dictation = std::move(state.dictation);
    state.dictation.reset();
    // The current speech is copied rather than moved. The speech stays in the state, and only its
    // promise is settled here.
    item = state.currentSpeech;
    detector = std::move(state.detector);
    state.detector.reset();
    state.detectorBuffer.clear();
    state.externalSpeech = false;
    locale = state.locale;
  }

  // The speech is settled before the end event is posted, so JavaScript gets the "speak" answer
  // first.
  SettleSpeech(item, "stopped");
  if (dictation) {
    ClearActiveDictation(dictation);
    // Not awaited: its completion finds another generation and changes nothing.
    Dictation::StopAsync(dictation, true);
  }
  // The locale copied under the lock lets the end event name the language of the session that
  // ended.
  if (emit) EmitDuplexState(false, false, reason, locale);
}

// Reads the flag under the lock and ends outside it. StopDuplexWithReason checks again, so a
// session that ends between the two steps posts no second event.
void StopDuplexIfLive() {
  auto& state = LiveAudioState::Get();
  bool active;
  {
    std::lock_guard lock(state.mutex);
    active = state.duplexActive;
  }
  // This ends the session but leaves the graph running for the capture that is taking the audio.
  if (active) StopDuplexWithReason("live", true);
}

}  // namespace quorvel::Voice
