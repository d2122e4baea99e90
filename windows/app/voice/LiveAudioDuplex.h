#pragma once
// The conversation mode of the live audio channel: one duplex session at a time, in which the
// microphone feeds the speech-activity detector and one continuous recognizer while synthesized
// speech may play. The session's fields live in LiveAudioState; everything here reads and writes
// them under its mutex and posts events only after releasing it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "platform/async.h"
#include "platform/json.h"

namespace quorvel::Voice {

// ---- options ----

// The options of "startDuplex", read on the JavaScript thread and moved into the start job.
struct DuplexOptions {
  std::vector<std::wstring> locales;  // request order
  int32_t end_silence_ms = 700;       // handed to the session's detector as given
  bool interrupt_on_speech = false;
};

// Every element of the array under `key` that is a non-empty string, as UTF-16, in array order;
// empty when the key is missing or does not hold an array.
std::vector<std::wstring> ReadStringListOption(const plat::JSValueObject& options, std::string_view key);

// "end_silence_ms": a JSON integer or double truncated toward zero (int32 range saturated), 700
// for anything else; "interrupt_on_speech": only a JSON boolean, false otherwise.
DuplexOptions ReadDuplexOptions(const plat::JSValueObject& options);

// ---- the module's methods ----
// Each settles its promise exactly once on the paths described at its definition.

// Entirely on the calling thread; never rejects.
void IsDuplexAvailable(const plat::JSValueObject& options, const ReactPromise<plat::JSValue>& promise);
// Checks the React context and reads the options on the calling thread; the rest is one job.
void StartDuplex(const plat::JSValueObject& options, const ReactPromise<plat::JSValue>& promise);
// One job; resolves with null.
void StopDuplex(const ReactPromise<plat::JSValue>& promise);

// The jobs behind "startDuplex" and "stopDuplex"; they run only on the audio job queue.
plat::IAsyncAction StartDuplexAsync(DuplexOptions options, ReactPromise<plat::JSValue> promise);
plat::IAsyncAction StopDuplexAsync(ReactPromise<plat::JSValue> promise);

// ---- session end and events ----

// Ends the running session, if any, on any thread: settles its speech with "stopped", cancels its
// recognizer without waiting, and posts "LiveAudioDuplex" {active false, reason} when emit is set.
// Without a session: no effect, no event.
void StopDuplexWithReason(std::string_view reason, bool emit);
// Ends a running session with "live"; for operations that are about to take the audio.
void StopDuplexIfLive();

// Posts "LiveAudioDuplex"; an empty reason is sent as null.
void EmitDuplexState(bool active, bool duplex, std::string_view reason, std::wstring_view locale);

// The failed start result: started false, duplex false, recognizer and locale null; an empty
// message is sent as null.
plat::JSValue MakeDuplexResult(std::string_view reason, std::string_view message);

// Whether the default capture device exists, and whether it cancels acoustic echo for both speech
// and communications capture. Never throws.
struct CaptureProbe {
  bool device = false;
  bool echoCancellation = false;
};
CaptureProbe ProbeCaptureDevice();

// ---- the session's recognizer ----

// Ids of duplex recognizers; they start at 2^40 so that they never meet the ids of the
// WindowsSpeech listening sessions, which count from 1.
inline constexpr uint64_t kFirstRecognizerSessionId = uint64_t{1} << 40;
extern std::atomic<uint64_t> NextRecognizerSessionId;

// Silence after which a recognition run ends by itself, seconds.
inline constexpr double kRecognizerAutoStopSeconds = 60.0;
// Restart delays, ms: the short one while fewer than kFailuresBeforeBackoff failures in a row have
// been counted, the long one from then on; the error event fires when the count reaches it.
inline constexpr int32_t kRestartDelayMs = 250;
inline constexpr int32_t kRestartBackoffMs = 2000;
inline constexpr int32_t kFailuresBeforeBackoff = 3;

// Starts the recognizer of the session `generation` unless that session has ended or already has
// one. Runs only inside audio jobs. On return `error` is empty after a successful start and holds
// the recognizer's code otherwise; a failed restart (initial false) is handled as a completion.
plat::IAsyncAction StartRecognizerAsync(uint64_t generation, bool initial, std::shared_ptr<std::string> error);

// Recognizer callbacks, on the recognizer's threads; those of an ended or replaced session, or of a
// recognizer that is no longer current, change nothing.
void OnRecognizerText(uint64_t generation, const std::wstring& text, bool final);
void OnRecognizerCompleted(uint64_t generation, uint64_t sessionId, const std::string& code);

// Waits `delayMs` on a thread-pool timer, then queues a job that starts the recognizer again.
void RestartRecognizerLater(uint64_t generation, int32_t delayMs);

// Posts "LiveAudioTranscript"; "reason" goes out only with final text.
void EmitTranscript(int32_t utterance, std::wstring text, bool final, std::string reason);

}  // namespace quorvel::Voice
