#pragma once
// The live audio channel's shared record, its serial job queue, the stored React context and the
// event emitters, plus the graph, capture, playback and speech operations that the module's
// methods and the duplex sessions call.
//
// Lock discipline: the state mutex, the job queue mutex and the context slot mutex are each taken
// alone, never one inside another, and never across an await, a promise settlement, a Post, a
// graph start or stop, or a call into an operation that locks again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/voice/Dictation.h"
#include "app/voice/Resampler.h"
#include "app/voice/SpeechActivityDetector.h"
#include "app/voice/SpeechAudio.h"
#include "app/voice/VoiceHelpers.h"
#include "platform/async.h"
#include "platform/audio.h"
#include "platform/json.h"
#include "platform/react.h"
#include "platform/speech.h"

namespace quorvel::Voice {

// Sample rates of the channel's JavaScript side, Hz.
inline constexpr uint32_t kCaptureRate = 16000;
inline constexpr uint32_t kPlaybackInputRate = 24000;
// 100 ms of capture at 16 kHz.
inline constexpr size_t kChunkSamples = 1600;
// Consecutive frame-input quanta without queued playback after which playback is reported ended.
inline constexpr int32_t kIdleQuantaBeforeStop = 3;
// Strict detection and the echo guard last this long after the device's speech, ms.
inline constexpr int64_t kSpeechTailMs = 300;
// Once this many samples (4 MiB, about 22 s at 48 kHz) held at once for a speech or the playback
// queue are freed, the freed memory is handed back to the system: freed in blocks of a few
// hundred bytes, it would stay resident.
inline constexpr std::size_t kLargeAudioSamples = std::size_t{1} << 20;

// One "speak" request. Shared by the state while current, the synthesis and posted callables.
// Every field after `promise` is read and written only under the LiveAudioState mutex.
struct SpeechItem {
  SpeechItem(std::string itemId, ReactPromise<plat::JSValue> itemPromise)
      : id(std::move(itemId)), promise(std::move(itemPromise)) {}

  std::string id;                       // echoed in the result and the events
  ReactPromise<plat::JSValue> promise;  // resolved once, by SettleSpeech or as "unavailable"
  std::deque<float> samples;            // mono, at the graph rate, consumed by the mixing
  std::size_t clipSamples = 0;          // how many the item was given; freed with the item
  bool synthesized = false;             // samples are complete
  bool started = false;                 // at least one sample was mixed into the playback
  bool settled = false;                 // ended; final
  // Cancelled when the item ends, so a stopped text is no longer synthesized.
  const std::shared_ptr<Voice::SpeechSynthesisSlot> synthesis = std::make_shared<Voice::SpeechSynthesisSlot>();
};

// The one record of the channel: created on first use, never destroyed. Every field is read and
// written only while `mutex` is held.
struct LiveAudioState {
  static LiveAudioState& Get();

  std::mutex mutex;

  // The graph and its nodes; the input pair exists only after capture was opened.
  plat::AudioGraph graph{nullptr};
  plat::AudioDeviceOutputNode deviceOutputNode{nullptr};
  plat::AudioFrameInputNode frameInputNode{nullptr};
  plat::AudioDeviceInputNode deviceInputNode{nullptr};
  plat::AudioFrameOutputNode frameOutputNode{nullptr};
  uint64_t graphId = 0;          // 0 without a graph; handlers of older graphs compare against it
  uint32_t graphRate = 0;        // Hz
  uint32_t outputChannels = 1;   // of the frames given to the frame input node, at least 1
  uint32_t inputChannels = 1;    // of the frames read from the frame output node, at least 1
  bool capturing = false;        // capture streams chunks to JavaScript

  std::deque<float> playbackQueue;  // mono samples at the graph rate waiting to be played
  std::size_t playbackQueueMost = 0;  // most samples queued since the queue was last dropped or ran dry
  bool playing = false;             // reported as playing ("LiveAudioPlayback")
  int32_t idleQuanta = 0;           // consecutive quanta without queued playback while playing

  Voice::Resampler playbackResampler{0.0, 0.0};  // 24000 Hz to the graph rate; passes through until built
  Voice::Resampler captureResampler{0.0, 0.0};   // graph rate to 16000 Hz; passes through until built
  std::vector<int16_t> captureBuffer;            // 16 kHz samples not yet sent; under 1600 between quanta

  // Duplex session.
  bool duplexActive = false;
  uint64_t recognizerGeneration = 0;  // identifies the current session
  bool echoCancellation = false;      // the session's capture device cancels echo
  bool interruptOnSpeech = false;     // speech onset interrupts synthesized speech
  bool externalSpeech = false;        // JavaScript plays speech itself
  int64_t echoGuardMs = 0;            // monotonic ms; recognizer text before it is echo

  std::shared_ptr<SpeechItem> currentSpeech;  // being synthesized or played

  std::optional<Voice::SpeechActivityDetector> detector;  // of the duplex session
  std::vector<int16_t> detectorBuffer;                    // 16 kHz samples short of a 20 ms window
  std::shared_ptr<Dictation> dictation;                   // recognizer of the duplex session
  std::wstring locale;                                    // language tag of the duplex session
  int32_t utterance = 1;                                  // number of the utterance being recognised
  std::wstring pendingPartialText;                        // last partial text not followed by a final
  bool pendingPartial = false;
  int32_t failureCount = 0;  // consecutive recognizer failures
};

// ---- the stored React context ----

// Set by the module's initializer; replaced by a later one, never cleared. Never destroyed.
struct LiveAudioContextSlot {
  std::mutex mutex;
  plat::ReactContext context;
};
extern LiveAudioContextSlot& LiveAudioContext;

// A copy of the stored context, taken under the slot's mutex; empty when none was stored.
plat::ReactContext CurrentLiveAudioContext();

// ---- the job queue ----

// Starts one start or stop operation and returns it; carries its own arguments and promise.
using AudioJob = std::function<plat::IAsyncAction()>;

struct AudioJobQueueState {
  std::mutex mutex;
  std::deque<AudioJob> jobs;  // under mutex
  bool running = false;       // a runner is active; under mutex
  std::atomic<int32_t> pending{0};  // enqueued and not yet finished; lock-free
};
extern AudioJobQueueState& AudioJobQueue;  // never destroyed

// Appends a job and returns without waiting. Jobs run one at a time, in arrival order, on the
// thread pool; never on the enqueuing thread. A failing job is ignored and the next one runs.
void EnqueueAudioJob(AudioJob job);

// ---- events ----

// Queues `work` behind every event posted before it; one thread-pool work item at a time runs
// the queue in order, so JavaScript receives the events in the order they were posted. Never
// throws or blocks; what `work` throws is dropped. When the pool refuses the work item this event
// needed, this event is dropped and the others queued wait for the next work item.
void Post(std::function<void()> work) noexcept;

// Emits now, on the calling thread, through "RCTDeviceEventEmitter" when a context is stored;
// otherwise nothing. An emission failure is thrown to the caller.
void EmitLiveAudioEvent(std::wstring_view name, plat::JSValueObject payload);

// Each posts a callable that builds the payload on the pool, not on the calling thread, and emits it.
void EmitError(std::string code, std::string message);
void EmitChunk(std::vector<int16_t> samples);
void EmitPlayback(bool playing);
void EmitSpeechActivity(const Voice::Activity& activity);

// Base64 of the samples as 16-bit little-endian bytes, low byte first.
std::string EncodeChunk(const std::vector<int16_t>& samples);

// ---- graph, capture and playback ----

// Bumped by "flushPlayback", "stopAll" and a duplex take-over: playback data tagged with an older
// value is dropped.
extern std::atomic<uint64_t> PlaybackGeneration;
// Ids of built graphs; the first graph has id 1.
extern std::atomic<uint64_t> GraphIdCounter;

// Builds the graph (playback nodes) when there is none and, with capture, its microphone nodes
// when missing. Never fails: `error` ends empty on success, else "playback_failed",
// "capture_failed", "denied" or "no_device".
plat::IAsyncAction EnsureGraphAsync(bool withCapture, std::shared_ptr<std::string> error);
// Stops and releases the graph and its nodes; reports the end of playback when it was playing.
void StopGraph();
// StopGraph when neither capture, a duplex session nor playback uses the graph.
void StopGraphIfIdle();
// Frees samples that an item or the playback queue held, away from the calling thread when there
// are many (a long speech is millions of blocks), and then hands the freed memory back to the
// system; `large`: do that even if few are left (they were many once). Never under the mutex.
void ReleaseAudioSamples(std::deque<float> samples, bool large) noexcept;
// Resamples 24 kHz samples to the graph rate and queues them; false without a graph or when the
// generation has moved on.
bool AppendPlayback(const std::vector<float>& samples, uint64_t generation);

// Frame to mono (channel groups averaged) and back (each sample written `channels` times).
std::vector<float> ReadFrame(const plat::AudioFrame& frame, uint32_t channels);
plat::AudioFrame MakeFrame(const std::vector<float>& samples, uint32_t channels);

// Graph handlers, on the graph's thread; those of an older graph (id) change nothing.
void OnGraphQuantum(uint64_t id);
void OnVoiceQuantum(uint64_t id, const plat::AudioFrameInputNode& node,
                    const plat::FrameInputNodeQuantumStartedEventArgs& args);
void OnGraphError(uint64_t id, plat::AudioGraphUnrecoverableError error);

// Base64 of 16-bit little-endian PCM to floats (sample / 32768); a trailing odd byte is ignored,
// text that is not base64 gives no samples.
std::vector<float> DecodePlayback(std::string_view base64);

// The capture and playback methods of the module, on the JavaScript thread.
void StartCapture(const ReactPromise<bool>& promise);
void StopCapture(const ReactPromise<plat::JSValue>& promise);
void EnqueuePlayback(const std::string& base64, const ReactPromise<bool>& promise);
void FlushPlayback(const ReactPromise<plat::JSValue>& promise);
void StopAll(const ReactPromise<plat::JSValue>& promise);

// The jobs of the module's capture and playback methods.
plat::IAsyncAction StartCaptureAsync(ReactPromise<bool> promise);
plat::IAsyncAction StopCaptureAsync(ReactPromise<plat::JSValue> promise);
plat::IAsyncAction EnqueuePlaybackAsync(std::vector<float> samples, uint64_t generation, ReactPromise<bool> promise);
plat::IAsyncAction StopAllAsync(ReactPromise<plat::JSValue> promise);

// ---- speech output ----

// Ends an item once, with "done", "stopped", "interrupted", "unavailable" or "error": resolves its
// promise and posts the end event. Harmless on none and on an item already settled.
void SettleSpeech(std::shared_ptr<SpeechItem> item, std::string_view result);
// Posts "LiveAudioSpeak" {"id", "state": "start", "started": true}.
void EmitSpeakStart(std::string id);
// A synthesized speech on its way to an item, converted from its WAV file piece by piece.
struct SpeechClip {
  std::deque<float> samples;    // mono, at `rate` (none kept when `rate` is 0)
  uint32_t rate = 0;            // Hz the samples are converted to; 0: only read, no graph to play them
  std::size_t fileSamples = 0;  // frames the WAV file held, at its own rate
  bool refused = false;         // no 16-bit PCM WAV, or the stream could not be read
  bool itemEnded = false;       // the item ended meanwhile: the conversion stopped part-way
};

// Synthesizes `text` through `synthesis` (a cancel of it ends the synthesis) into a WAV stream,
// left open for the conversion; the synthesizer's or the synthesis's error is thrown.
plat::IAsyncOperation<plat::SpeechSynthesisStream> SynthesizeToStreamAsync(
    std::wstring text, plat::VoiceInformation voice, double rate, std::shared_ptr<Voice::SpeechSynthesisSlot> synthesis);
// Reads the stream's WAV file from its start into `clip`, converted to `clip->rate` as each piece
// arrives; stops early once `item` has ended. Never fails: a failure sets `clip->refused`.
plat::IAsyncAction ConvertSpeechAsync(plat::SpeechSynthesisStream stream, std::shared_ptr<SpeechItem> item,
                                      std::shared_ptr<SpeechClip> clip);
// Picks the voice, synthesizes and hands the resampled samples to the item unless it ended meanwhile.
plat::fire_and_forget SpeakItemAsync(std::shared_ptr<SpeechItem> item, std::wstring text, std::wstring voiceId,
                                     std::vector<std::wstring> locales, double rate);

// The speech methods of the module, on the JavaScript thread; none goes through the job queue.
void Speak(const std::string& text, const plat::JSValueObject& options, const ReactPromise<plat::JSValue>& promise);
void StopSpeaking(const ReactPromise<plat::JSValue>& promise);
void SetExternalSpeech(bool flag, const ReactPromise<plat::JSValue>& promise);

// Monotonic clock in whole ms, the unit of the echo guard.
int64_t MonotonicMs();

}  // namespace quorvel::Voice
