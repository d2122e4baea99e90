// The recognizer of a duplex session: its starts and restarts, its text and completion callbacks,
// and the "LiveAudioTranscript" event.
//
// A session is one recognizer generation. Every callback carries the generation it was made for,
// and the completion callback also its recognizer's session id, so that anything arriving for an
// ended session or for a recognizer that is no longer current changes nothing, without waiting.
#include <chrono>
#include <utility>

#include "app/voice/Dictation.h"
#include "app/voice/LiveAudioDuplex.h"
#include "app/voice/LiveAudioState.h"
#include "platform/text.h"

namespace quorvel::Voice {

std::atomic<uint64_t> NextRecognizerSessionId{kFirstRecognizerSessionId};

namespace {

bool IsCountedFailure(std::string_view code) {
  return code == "network" || code == "audio" || code == "error" || code == "no_device";
}

// Whether another dictation has taken the slot from `d`; an empty slot was taken by nobody.
bool AnotherDictationActive(const std::shared_ptr<Dictation>& d) {
  std::lock_guard lock(ActiveDictation.mutex);
  return ActiveDictation.holder && ActiveDictation.holder != d;
}

}  // namespace

// Runs only inside audio jobs, so two starts never overlap.
plat::IAsyncAction StartRecognizerAsync(uint64_t generation, bool initial, std::shared_ptr<std::string> error) {
  auto& state = LiveAudioState::Get();
  std::wstring locale;
  uint64_t sessionId;
  std::shared_ptr<Dictation> d;
  {
    // The session's end (StopDuplexWithReason, also from a recognizer's completion thread) and
    // this start decide under the same lock: either the end finds this recognizer current and
    // stops it, or this start finds the session ended and makes none.
    std::lock_guard lock(state.mutex);
    if (!state.duplexActive || state.recognizerGeneration != generation || state.dictation) co_return;
    locale = state.locale;
    sessionId = NextRecognizerSessionId.fetch_add(1);
    DictationCallbacks callbacks{
        [generation](const std::wstring& text) { OnRecognizerText(generation, text, false); },
        [generation](const std::wstring& text) { OnRecognizerText(generation, text, true); },
        [generation, sessionId](const std::string& code) { OnRecognizerCompleted(generation, sessionId, code); },
    };
    d = MakeDictation(sessionId, std::move(callbacks));
    state.dictation = d;
  }

  // Ends a running listening session of the speech module, or an earlier duplex recognizer.
  if (auto previous = TakeActiveDictation(d); previous && previous != d)
    co_await Dictation::StopAsync(previous, true);

  co_await Dictation::StartAsync(d, locale, kRecognizerAutoStopSeconds, error);
  if (error->empty()) co_return;

  ClearActiveDictation(d);
  bool retry = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.dictation == d) {
      // A failed restart stays current for its completion, which counts it and restarts again.
      retry = !initial && state.duplexActive && state.recognizerGeneration == generation;
      if (!retry) state.dictation.reset();
    }
  }
  if (retry) OnRecognizerCompleted(generation, sessionId, *error);
}

// On the recognizer's event threads.
void OnRecognizerText(uint64_t generation, const std::wstring& text, bool final) {
  auto& state = LiveAudioState::Get();
  int32_t utterance;
  {
    std::lock_guard lock(state.mutex);
    if (!state.duplexActive || state.recognizerGeneration != generation) return;
    if (!state.echoCancellation) {
      // The device may be hearing itself.
      if (state.currentSpeech && state.currentSpeech->started) return;
      if (state.externalSpeech) return;
      if (MonotonicMs() < state.echoGuardMs) return;
    }
    utterance = state.utterance;
    state.failureCount = 0;
    if (final) {
      state.utterance = utterance + 1;
      state.pendingPartial = false;
      state.pendingPartialText.clear();
    } else {
      state.pendingPartial = true;
      state.pendingPartialText = text;
    }
  }
  EmitTranscript(utterance, text, final, "ok");
}

// On the recognizer's completion thread, the thread that stops it, or the restart path above.
void OnRecognizerCompleted(uint64_t generation, uint64_t sessionId, const std::string& code) {
  auto& state = LiveAudioState::Get();
  std::shared_ptr<Dictation> taken;  // released when this call ends; the slot may keep it
  bool closedPartial = false;
  int32_t utterance = 0;
  std::wstring partialText;
  int32_t failures;
  {
    std::lock_guard lock(state.mutex);
    if (!state.duplexActive || state.recognizerGeneration != generation || !state.dictation ||
        state.dictation->SessionId() != sessionId)
      return;
    taken = std::move(state.dictation);
    state.dictation.reset();
    if (state.pendingPartial) {
      closedPartial = true;
      utterance = state.utterance++;
      partialText = std::move(state.pendingPartialText);
      state.pendingPartialText.clear();
      state.pendingPartial = false;
    }
    if (IsCountedFailure(code)) ++state.failureCount;
    failures = state.failureCount;
  }

  if (closedPartial)
    EmitTranscript(utterance, std::move(partialText), true, code.empty() || code == "timeout" ? "timeout" : "error");

  if (code == "privacy") {
    StopDuplexWithReason("speech_denied", true);
    return;
  }
  if (code == "denied") {
    StopDuplexWithReason("mic_denied", true);
    return;
  }
  if (code == "language") {
    StopDuplexWithReason("unsupported_locale", true);
    return;
  }
  if (code == "cancelled" && AnotherDictationActive(taken)) {
    StopDuplexWithReason("error", true);
    return;
  }
  if (failures == kFailuresBeforeBackoff)
    EmitError("recognition_failed", "El reconocimiento de voz de Windows falló tres veces seguidas.");
  RestartRecognizerLater(generation, failures < kFailuresBeforeBackoff ? kRestartDelayMs : kRestartBackoffMs);
}

namespace {

plat::fire_and_forget RestartAfter(uint64_t generation, int32_t delayMs) {
  try {
    if (delayMs > 0) co_await plat::resume_after(std::chrono::milliseconds(delayMs));
    // The job finds out by itself whether the session is still the one to restart.
    EnqueueAudioJob([generation] { return StartRecognizerAsync(generation, false, std::make_shared<std::string>()); });
  } catch (...) {
    // Without its timer or its job the session stays without a recognizer until it ends.
  }
}

}  // namespace

void RestartRecognizerLater(uint64_t generation, int32_t delayMs) { RestartAfter(generation, delayMs); }

void EmitTranscript(int32_t utterance, std::wstring text, bool final, std::string reason) {
  Post([utterance, text = std::move(text), final, reason = std::move(reason)] {
    plat::JSValueObject payload;
    payload["utterance"] = utterance;
    payload["text"] = plat::JSValue(plat::to_string(text));
    payload["final"] = final;
    if (final) payload["reason"] = plat::JSValue(reason);
    EmitLiveAudioEvent(L"LiveAudioTranscript", std::move(payload));
  });
}

}  // namespace quorvel::Voice
