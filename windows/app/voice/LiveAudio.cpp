// "LiveAudio": the live audio channel. This source holds the channel's shared record, the serial
// queue its start and stop operations run on, the stored React context, the event emitters and
// the module itself (registration, initializer, teardown, "stopAll"). Capture and playback live in
// LiveAudioGraph.cpp, speech output in LiveAudioSpeech.cpp, duplex sessions in LiveAudioDuplex.cpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/voice/LiveAudioDuplex.h"
#include "app/voice/LiveAudioState.h"
#include "platform/async.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/win32.h"

using namespace plat;

namespace quorvel::Voice {

// ---- process-wide state ----

LiveAudioState& LiveAudioState::Get() {
  // Never destroyed: graph threads and pool work may still reach it while the process ends.
  static LiveAudioState* state = new LiveAudioState;
  return *state;
}

// Never destroyed either, for the same reason: the references hold the only pointers to them.
LiveAudioContextSlot& LiveAudioContext = *new LiveAudioContextSlot;
AudioJobQueueState& AudioJobQueue = *new AudioJobQueueState;

namespace {

// Every event on its way to JavaScript, in the order it was posted. At most one drain runs, on a
// thread-pool work item, while `draining` is set; it emits until the queue is empty.
struct LiveAudioEventQueueState {
  std::mutex mutex;
  std::deque<std::function<void()>> events;  // under mutex
  bool draining = false;                     // under mutex
  std::condition_variable drained;           // notified each time `draining` falls
};
LiveAudioEventQueueState& LiveAudioEvents = *new LiveAudioEventQueueState;

}  // namespace

ReactContext CurrentLiveAudioContext() {
  std::lock_guard lock(LiveAudioContext.mutex);
  return LiveAudioContext.context;
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(plat::clock::now().time_since_epoch()).count();
}

// ---- the job queue ----

namespace {

// At most one runs, as the queue's running flag guarantees. Every job starts on a thread-pool
// thread: the first step leaves the enqueuing thread, and after a job that had to be waited for
// the runner moves to the pool again.
fire_and_forget RunAudioJobQueue() {
  co_await resume_background();
  for (;;) {
    AudioJob job;
    {
      std::lock_guard lock(AudioJobQueue.mutex);
      if (AudioJobQueue.jobs.empty()) {
        AudioJobQueue.running = false;
        break;
      }
      job = std::move(AudioJobQueue.jobs.front());
      AudioJobQueue.jobs.pop_front();
    }
    // A failing job is dropped; a promise it held unsettled is rejected as it is released.
    bool awaited = false;
    try {
      IAsyncAction action = job();
      if (action && action.Status() == AsyncStatus::Started) awaited = true;
      if (action) co_await action;
    } catch (...) {
    }
    // An action completed off the pool (on a caller's thread) must not take that thread over.
    if (awaited) co_await resume_background();
    AudioJobQueue.pending.fetch_sub(1);
    job = nullptr;
  }
}

}  // namespace

void EnqueueAudioJob(AudioJob job) {
  AudioJobQueue.pending.fetch_add(1);
  {
    std::lock_guard lock(AudioJobQueue.mutex);
    AudioJobQueue.jobs.push_back(std::move(job));
    if (AudioJobQueue.running) return;
    AudioJobQueue.running = true;
  }
  RunAudioJobQueue();
}

// ---- events ----

namespace {

// On a thread-pool work item; the only drain while it runs.
void DrainLiveAudioEvents() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(LiveAudioEvents.mutex);
      if (LiveAudioEvents.events.empty()) {
        LiveAudioEvents.draining = false;
        LiveAudioEvents.drained.notify_all();
        return;
      }
      work = std::move(LiveAudioEvents.events.front());
      LiveAudioEvents.events.pop_front();
    }
    try {
      work();
    } catch (...) {
    }
  }
}

}  // namespace

void Post(std::function<void()> work) noexcept {
  try {
    size_t position;
    {
      std::lock_guard lock(LiveAudioEvents.mutex);
      position = LiveAudioEvents.events.size();
      LiveAudioEvents.events.push_back(std::move(work));
      if (LiveAudioEvents.draining) return;
      LiveAudioEvents.draining = true;
    }
    try {
      ThreadPool::RunAsync(DrainLiveAudioEvents);
    } catch (...) {
      // The pool refused the drain this event needed: this event is lost. Nothing leaves the
      // queue while no drain runs, so it is still at `position`; the events before it (left by an
      // earlier refusal) and those other threads added meanwhile wait for the next drain.
      std::function<void()> lost;  // destroyed after the lock
      std::lock_guard lock(LiveAudioEvents.mutex);
      lost = std::move(LiveAudioEvents.events[position]);
      LiveAudioEvents.events.erase(LiveAudioEvents.events.begin() + static_cast<std::ptrdiff_t>(position));
      LiveAudioEvents.draining = false;
      LiveAudioEvents.drained.notify_all();
    }
  } catch (...) {
  }
}

namespace {

// Returns once no drain runs, that is once the events posted before the call have been emitted
// (or dropped), or after `bound`. Never on a drain's own thread.
void AwaitPostedEvents(std::chrono::milliseconds bound) {
  std::unique_lock lock(LiveAudioEvents.mutex);
  LiveAudioEvents.drained.wait_for(lock, bound, [] { return !LiveAudioEvents.draining; });
}

}  // namespace

void EmitLiveAudioEvent(std::wstring_view name, JSValueObject payload) {
  ReactContext context = CurrentLiveAudioContext();
  if (!context) return;
  JSValue value(std::move(payload));
  context.EmitJSEvent(kEventEmitter, to_string(name), [&](IJSValueWriter& writer) { WriteValue(writer, value); });
}

void EmitError(std::string code, std::string message) {
  Post([code = std::move(code), message = std::move(message)] {
    EmitLiveAudioEvent(L"LiveAudioError", {{"code", JSValue(code)}, {"message", JSValue(message)}});
  });
}

std::string EncodeChunk(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t sample : samples) {
    auto bits = static_cast<uint16_t>(sample);
    bytes.push_back(static_cast<uint8_t>(bits & 0xFF));
    bytes.push_back(static_cast<uint8_t>(bits >> 8));
  }
  return to_string(CryptographicBuffer::EncodeToBase64String(CryptographicBuffer::CreateFromByteArray(bytes)));
}

void EmitChunk(std::vector<int16_t> samples) {
  Post([samples = std::move(samples)] { EmitLiveAudioEvent(L"LiveAudioChunk", {{"data", JSValue(EncodeChunk(samples))}}); });
}

void EmitPlayback(bool playing) {
  Post([playing] { EmitLiveAudioEvent(L"LiveAudioPlayback", {{"playing", JSValue(playing)}}); });
}

namespace {

// Milliseconds since 1970-01-01 UTC of the precise system time.
int64_t UnixTimeMs() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return (ticks - 116'444'736'000'000'000LL) / 10'000;
}

}  // namespace

void EmitSpeechActivity(const Voice::Activity& activity) {
  const int64_t at = UnixTimeMs();
  Post([activity, at] {
    JSValueObject payload{
        {"type", JSValue(activity.type == 1 ? "start" : "end")},
        {"at", JSValue(static_cast<double>(at))},
        {"level_db", JSValue(activity.levelDb)},
        {"noise_db", JSValue(activity.noiseDb)},
        {"while_speaking", JSValue(activity.whileSpeaking)},
        {"source", JSValue("vad")},
    };
    if (activity.type == 2) {
      payload["duration_ms"] = JSValue(static_cast<double>(activity.durationMs));
      payload["peak_db"] = JSValue(activity.peakDb);
      payload["forced"] = JSValue(activity.forced);
    }
    EmitLiveAudioEvent(L"LiveAudioSpeech", std::move(payload));
  });
}

// ---- "stopAll" ----

void StopAll(const ReactPromise<JSValue>& promise) {
  PlaybackGeneration.fetch_add(1);
  EnqueueAudioJob([promise] { return StopAllAsync(promise); });
}

IAsyncAction StopAllAsync(ReactPromise<JSValue> promise) {
  auto& state = LiveAudioState::Get();
  bool duplex, large;
  std::deque<float> dropped;
  {
    std::lock_guard lock(state.mutex);
    duplex = state.duplexActive;
    state.capturing = false;
    state.captureBuffer.clear();
    dropped.swap(state.playbackQueue);
    large = std::exchange(state.playbackQueueMost, 0) >= kLargeAudioSamples;
    state.playbackResampler.Reset();
  }
  ReleaseAudioSamples(std::move(dropped), large);
  if (!duplex) StopGraph();
  promise.Resolve(JSValue());
  co_return;
}

// ---- the module ----

// How long the teardown waits for its own events to leave: emitting one takes microseconds, so
// only a pool whose threads are all busy elsewhere comes near it.
constexpr std::chrono::milliseconds kTeardownEventsBound{2000};

class LiveAudio {
 public:
  static void RegisterMembers(ModuleMembers<LiveAudio>& members) {
    members.Initializer(&LiveAudio::Initialize);
    members.VoidMethod(L"addListener", &LiveAudio::AddListener);
    members.VoidMethod(L"removeListeners", &LiveAudio::RemoveListeners);
    members.PromiseMethod(L"startCapture", &LiveAudio::StartCapture);
    members.PromiseMethod(L"stopCapture", &LiveAudio::StopCapture);
    members.PromiseMethod(L"enqueuePlayback", &LiveAudio::EnqueuePlayback);
    members.PromiseMethod(L"flushPlayback", &LiveAudio::FlushPlayback);
    members.PromiseMethod(L"stopAll", &LiveAudio::StopAll);
    members.PromiseMethod(L"isDuplexAvailable", &LiveAudio::IsDuplexAvailable);
    members.PromiseMethod(L"startDuplex", &LiveAudio::StartDuplex);
    members.PromiseMethod(L"stopDuplex", &LiveAudio::StopDuplex);
    members.PromiseMethod(L"speak", &LiveAudio::Speak);
    members.PromiseMethod(L"stopSpeaking", &LiveAudio::StopSpeaking);
    members.PromiseMethod(L"setExternalSpeech", &LiveAudio::SetExternalSpeech);
  }

  LiveAudio() = default;
  LiveAudio(const LiveAudio&) = delete;
  LiveAudio& operator=(const LiveAudio&) = delete;

  // When React Native releases the module, on the JavaScript thread. The events the teardown
  // raises (the session's end, a stopped speech's end, the end of playback) have left before it
  // returns, so the instance's unload still hands them to JavaScript with the speech's answer; at
  // most kTeardownEventsBound, for a pool that does not get to them. The stored context stays:
  // later events still reach it.
  ~LiveAudio() {
    try {
      StopDuplexWithReason("stopped", true);
      StopGraph();
    } catch (...) {
    }
    AwaitPostedEvents(kTeardownEventsBound);
  }

  void Initialize(const ReactContext& context) {
    std::lock_guard lock(LiveAudioContext.mutex);
    LiveAudioContext.context = context;
  }

  // The event emitter's bookkeeping calls; events go out whether or not anyone listens.
  void AddListener(std::string) {}
  void RemoveListeners(double) {}

  void StartCapture(ReactPromise<bool> promise) { Voice::StartCapture(promise); }
  void StopCapture(ReactPromise<JSValue> promise) { Voice::StopCapture(promise); }
  void EnqueuePlayback(std::string base64, ReactPromise<bool> promise) { Voice::EnqueuePlayback(base64, promise); }
  void FlushPlayback(ReactPromise<JSValue> promise) { Voice::FlushPlayback(promise); }
  void StopAll(ReactPromise<JSValue> promise) { Voice::StopAll(promise); }
  void IsDuplexAvailable(JSValueObject options, ReactPromise<JSValue> promise) {
    Voice::IsDuplexAvailable(options, promise);
  }
  void StartDuplex(JSValueObject options, ReactPromise<JSValue> promise) { Voice::StartDuplex(options, promise); }
  void StopDuplex(ReactPromise<JSValue> promise) { Voice::StopDuplex(promise); }
  void Speak(std::string text, JSValueObject options, ReactPromise<JSValue> promise) {
    Voice::Speak(text, options, promise);
  }
  void StopSpeaking(ReactPromise<JSValue> promise) { Voice::StopSpeaking(promise); }
  void SetExternalSpeech(bool flag, ReactPromise<JSValue> promise) { Voice::SetExternalSpeech(flag, promise); }
};

static ModuleRegistrationOf<LiveAudio> LiveAudio_ModuleRegistration(L"LiveAudio");

}  // namespace quorvel::Voice
