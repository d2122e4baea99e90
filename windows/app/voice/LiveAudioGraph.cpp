// The live audio channel's audio graph: its construction and teardown, the two quantum handlers
// (capture into 16 kHz chunks and the detector; playback and speech mixed into the frame input
// node), the graph's error handling, and the capture and playback methods of the module.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/voice/LiveAudioDuplex.h"
#include "app/voice/LiveAudioState.h"
#include "app/voice/MicrophoneCheck.h"
#include "platform/audio.h"
#include "platform/crypto.h"
#include "platform/text.h"

using namespace plat;

namespace quorvel::Voice {

// Counter that FlushPlayback increments. EnqueuePlayback reads it before any work, and
// AppendPlayback and EnqueuePlaybackAsync refuse samples whose generation no longer matches. As a
// result, audio submitted before a flush is dropped instead of playing after it.
std::atomic<uint64_t> PlaybackGeneration{0};
// Ids start at 1 because each graph takes the incremented value. A state.graphId of 0, as
// StopGraph sets, matches no handler, so callbacks from a closed graph return at once.
std::atomic<uint64_t> GraphIdCounter{0};

// ---- frames ----

std::vector<float> ReadFrame(const AudioFrame& frame, uint32_t channels) {
  // A channel count of 0 is treated as 1. Otherwise the averaging would divide by zero and the
  // group step of 0 would never advance the loop.
  if (channels == 0) channels = 1;
  std::vector<float> mono;
  AudioBuffer buffer = frame.LockBuffer(AudioBufferAccessMode::Read);
  IMemoryBufferReference reference = buffer.CreateReference();
  uint8_t* bytes = nullptr;
  uint32_t capacity = 0;
  reference.GetBuffer(&bytes, &capacity);
  // The usable size is the smallest of the three byte counts, converted to floats. For example, a
  // length of 1920 bytes in stereo gives 480 floats and 240 mono samples. A trailing group with
  // fewer than channels floats is skipped by the loop condition.
  const size_t count = std::min({capacity, buffer.Capacity(), buffer.Length()}) / sizeof(float);
  mono.reserve(count / channels);
  for (size_t group = 0; group + channels <= count; group += channels) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      float sample;
      // The bytes are copied out with memcpy rather than cast to float, so no alignment of the
      // buffer pointer is assumed.
      std::memcpy(&sample, bytes + (group + c) * sizeof(float), sizeof sample);
      sum += sample;
    }
    mono.push_back(sum / static_cast<float>(channels));
  }
  // The reference is closed before the buffer it came from.
  reference.Close();
  buffer.Close();
  return mono;
}

// The frame is interleaved: each mono sample is written once per channel.
AudioFrame MakeFrame(const std::vector<float>& samples, uint32_t channels) {
  if (channels == 0) channels = 1;
  // The size is computed in 64 bits so the UINT32_MAX check catches overflow. For example, 480
  // samples in 2 channels need 3840 bytes.
  const uint64_t wanted = uint64_t{channels} * samples.size() * sizeof(float);
  if (wanted > UINT32_MAX) throw hresult_error(E_INVALIDARG, L"The frame is too large.");
  AudioFrame frame(static_cast<uint32_t>(wanted));
  AudioBuffer buffer = frame.LockBuffer(AudioBufferAccessMode::Write);
  IMemoryBufferReference reference = buffer.CreateReference();
  uint8_t* bytes = nullptr;
  uint32_t capacity = 0;
  reference.GetBuffer(&bytes, &capacity);
  // Writes are bounded by the capacity actually returned. If it is short, the frame's Length
  // reports only the bytes written.
  const size_t room = capacity / sizeof(float);
  size_t written = 0;
  for (float sample : samples) {
    for (uint32_t c = 0; c < channels && written < room; ++c, ++written)
      std::memcpy(bytes + written * sizeof(float), &sample, sizeof sample);
    if (written >= room) break;
  }
  buffer.Length(static_cast<uint32_t>(written * sizeof(float)));
  reference.Close();
  buffer.Close();
  return frame;
}

// ---- building and stopping the graph ----

IAsyncAction EnsureGraphAsync(bool withCapture, std::shared_ptr<std::string> error) {
  // Creates the graph if none is stored, then optionally adds capture to it. The result goes into
  // error: it is cleared only when every step succeeded, and otherwise holds a code such as
  // "playback_failed", "denied", "no_device" or "capture_failed".
  auto& state = LiveAudioState::Get();
  try {
    // The stored graph is copied under the lock. The awaits that build a new one then run without
    // the lock held.
    AudioGraph graph{nullptr};
    {
      std::lock_guard lock(state.mutex);
      graph = state.graph;
    }
    if (!graph) {
      AudioGraphSettings settings(AudioRenderCategory::Communications);
      settings.MaxPlaybackSpeedFactor(1.0);
      CreateAudioGraphResult created = co_await AudioGraph::CreateAsync(settings);
      if (created.Status() != AudioGraphCreationStatus::Success) {
        *error = "playback_failed";
        co_return;
      }
      graph = created.Graph();
      CreateAudioDeviceOutputNodeResult output = co_await graph.CreateDeviceOutputNodeAsync();
      if (output.Status() != AudioDeviceNodeCreationStatus::Success) {
        // The new graph is not in the state yet, so it is closed here; StopGraph would never see
        // it.
        graph.Close();
        *error = "playback_failed";
        co_return;
      }
      const uint32_t rate = graph.EncodingProperties().SampleRate();
      // The frame input node uses the graph's format with one channel. MakeFrame spreads each
      // sample over outputChannels.
      AudioEncodingProperties mono = graph.EncodingProperties();
      mono.ChannelCount(1);
      AudioFrameInputNode input = graph.CreateFrameInputNode(mono);
      input.AddOutgoingConnection(output.DeviceOutputNode());

      // Never removed: closing the graph ends them. Each compares its id with the current one.
      const uint64_t id = GraphIdCounter.fetch_add(1) + 1;
      input.QuantumStarted([id](const AudioFrameInputNode& node, const FrameInputNodeQuantumStartedEventArgs& args) {
        OnVoiceQuantum(id, node, args);
      });
      graph.QuantumStarted([id](const AudioGraph&) { OnGraphQuantum(id); });
      graph.UnrecoverableErrorOccurred(
          [id](const AudioGraph&, const AudioGraphUnrecoverableErrorOccurredEventArgs& args) {
            OnGraphError(id, args.Error());
          });

      {
        std::lock_guard lock(state.mutex);
        state.graph = graph;
        state.deviceOutputNode = output.DeviceOutputNode();
        state.frameInputNode = input;
        state.graphId = id;
        state.graphRate = rate;
        state.outputChannels = std::max<uint32_t>(input.EncodingProperties().ChannelCount(), 1);
        // Playback converts from kPlaybackInputRate to the graph's rate. Capture converts from the
        // graph's rate to kCaptureRate, the 16 kHz used for chunks and the detector.
        state.playbackResampler = Voice::Resampler(kPlaybackInputRate, rate);
        state.captureResampler = Voice::Resampler(rate, kCaptureRate);
        // A fresh graph starts with an empty queue and playing off, so the idle count in
        // OnVoiceQuantum starts from zero.
        state.playbackQueue.clear();
        state.playing = false;
        state.idleQuanta = 0;
      }
      // The graph is started only after its id is stored, so the first quantum handlers already
      // match.
      graph.Start();
    }

    // Capture is attached once per graph. A graph built for playback alone gains the device input
    // node on a later call that asks for capture.
    if (withCapture) {
      bool missing;
      {
        std::lock_guard lock(state.mutex);
        missing = !state.deviceInputNode;
      }
      if (missing) {
        CreateAudioDeviceInputNodeResult input = co_await graph.CreateDeviceInputNodeAsync(MediaCategory::Communications);
        // Each failed status maps to a code. StartCaptureAsync resolves false for "denied" and
        // rejects for the others.
        switch (input.Status()) {
          case AudioDeviceNodeCreationStatus::Success:
            break;
          case AudioDeviceNodeCreationStatus::AccessDenied:
            *error = "denied";
            co_return;
          case AudioDeviceNodeCreationStatus::DeviceNotAvailable:
            *error = "no_device";
            co_return;
          default:
            *error = "capture_failed";
            co_return;
        }
        AudioEncodingProperties mono = graph.EncodingProperties();
        mono.ChannelCount(1);
        AudioFrameOutputNode output = graph.CreateFrameOutputNode(mono);
        // Microphone audio flows into the frame output node, which OnGraphQuantum drains on every
        // quantum.
        input.DeviceInputNode().AddOutgoingConnection(output);

        std::lock_guard lock(state.mutex);
        state.deviceInputNode = input.DeviceInputNode();
        state.frameOutputNode = output;
        state.inputChannels = std::max<uint32_t>(output.EncodingProperties().ChannelCount(), 1);
        // The resampler and both buffers are reset, so samples from an earlier capture are not
        // mixed into the new one.
        state.captureResampler.Reset();
        state.captureBuffer.clear();
        state.detectorBuffer.clear();
      }
    }
    error->clear();
  } catch (...) {
    // What was stored stays until StopGraph, including a graph that failed to start.
    *error = withCapture ? "capture_failed" : "playback_failed";
  }
}

void StopGraph() {
  // Everything is taken out of the state under the lock. Releasing the samples, stopping the graph
  // and emitting the event happen after the lock is released.
  auto& state = LiveAudioState::Get();
  AudioGraph graph{nullptr};
  bool wasPlaying, large;
  std::deque<float> dropped;
  {
    std::lock_guard lock(state.mutex);
    graph = std::move(state.graph);
    state.graph = nullptr;
    state.deviceOutputNode = nullptr;
    state.frameInputNode = nullptr;
    state.deviceInputNode = nullptr;
    state.frameOutputNode = nullptr;
    // With graphId at 0, quantum and error handlers already queued for this graph return without
    // touching the state.
    state.graphId = 0;
    state.capturing = false;
    dropped.swap(state.playbackQueue);
    // The flag is true when the queue at any time held kLargeAudioSamples or more since the last
    // reset. It is passed to ReleaseAudioSamples along with the dropped samples.
    large = std::exchange(state.playbackQueueMost, 0) >= kLargeAudioSamples;
    wasPlaying = state.playing;
    state.playing = false;
    state.idleQuanta = 0;
    state.captureBuffer.clear();
    state.detectorBuffer.clear();
  }
  ReleaseAudioSamples(std::move(dropped), large);
  if (graph) {
    // Each may fail; the graph is out of the state either way, and Close is tried after a failed Stop.
    try {
      graph.Stop();
    } catch (...) {
    }
    try {
      graph.Close();
    } catch (...) {
    }
  }
  // The stop event is sent only if playback had been reported as started.
  if (wasPlaying) EmitPlayback(false);
}

void StopGraphIfIdle() {
  auto& state = LiveAudioState::Get();
  bool idle;
  {
    std::lock_guard lock(state.mutex);
    // The graph is kept while anything still uses it: capture, duplex, reported playback, or
    // samples waiting in the queue.
    idle = !state.capturing && !state.duplexActive && !state.playing && state.playbackQueue.empty();
  }
  if (idle) StopGraph();
}

// ---- quantum handlers, on the graph's thread ----

void OnGraphQuantum(uint64_t id) {
  // Runs on every graph quantum. It reads captured audio outside the lock, then resamples, chunks
  // and feeds the detector under the lock, and emits events after releasing it.
  auto& state = LiveAudioState::Get();
  AudioFrameOutputNode node{nullptr};
  uint32_t channels;
  {
    std::lock_guard lock(state.mutex);
    // The first check avoids reading from a node of a graph that is no longer current.
    if (state.graphId != id) return;
    node = state.frameOutputNode;
    channels = state.inputChannels;
  }
  if (!node) return;

  // Read on every quantum, so the node never piles up audio that nobody uses.
  std::vector<float> mono;
  try {
    mono = ReadFrame(node.GetFrame(), channels);
  } catch (...) {
    return;
  }

  std::vector<std::vector<int16_t>> chunks;
  std::vector<Voice::Activity> activities;
  std::shared_ptr<SpeechItem> interrupted;
  {
    std::lock_guard lock(state.mutex);
    // The id is checked again because StopGraph may have run during the read. When neither capture
    // nor duplex is on, the frame just read is dropped.
    if (state.graphId != id || !(state.capturing || state.duplexActive)) return;
    std::vector<float> captured;  // 16 kHz
    state.captureResampler.Process(mono.data(), mono.size(), captured);
    if (state.capturing) {
      auto& buffer = state.captureBuffer;
      for (float sample : captured) buffer.push_back(Voice::FloatToPcm16(sample));
      size_t cut = 0;
      // Only whole chunks of kChunkSamples are cut. For example, with two and a half chunks
      // buffered, two are emitted and the half stays for the next quantum.
      while (buffer.size() - cut >= kChunkSamples) {
        chunks.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(cut),
                            buffer.begin() + static_cast<std::ptrdiff_t>(cut + kChunkSamples));
        cut += kChunkSamples;
      }
      // The cut samples are erased in a single step after slicing, rather than once per chunk.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    if (state.duplexActive && state.detector) {
      Voice::FeedSpeechActivity(*state.detector, captured.data(), captured.size(), state.detectorBuffer, activities);
      // Barge-in: the user's voice starting while the detector was strict; the last one counts.
      for (const auto& activity : activities)
        if (activity.type == 1 && activity.whileSpeaking && state.interruptOnSpeech && state.currentSpeech)
          interrupted = state.currentSpeech;
    }
  }
  // Chunks and activities are emitted in order after the lock is released.
  for (auto& chunk : chunks) EmitChunk(std::move(chunk));
  for (const auto& activity : activities) EmitSpeechActivity(activity);
  if (interrupted) Post([interrupted] { SettleSpeech(interrupted, "interrupted"); });
}

void OnVoiceQuantum(uint64_t id, const AudioFrameInputNode& node, const FrameInputNodeQuantumStartedEventArgs& args) {
  // A quantum that asks for no samples gets no frame.
  const int32_t required = args.RequiredSamples();
  if (required <= 0) return;
  auto& state = LiveAudioState::Get();
  std::vector<float> mixed;
  uint32_t channels;
  bool playbackEnded = false, playbackWasLarge = false;
  std::shared_ptr<SpeechItem> startedItem, doneItem;
  {
    std::lock_guard lock(state.mutex);
    if (state.graphId != id) return;
    std::shared_ptr<SpeechItem> item = state.currentSpeech;
    const auto wanted = static_cast<size_t>(required);
    // The queue and the current speech item each contribute up to the required count. Speech
    // counts only once it is synthesized.
    const size_t queued = std::min(state.playbackQueue.size(), wanted);
    const size_t speech = item && item->synthesized ? std::min(item->samples.size(), wanted) : 0;
    if (std::max(queued, speech) > 0) {
      // The mix is as long as the longer source. For example, with 480 required, 100 queued and
      // 480 of speech, the frame has 480 samples, and only the first 100 carry both sources.
      mixed.assign(std::max(queued, speech), 0.0f);
      auto queueEnd = state.playbackQueue.begin() + static_cast<std::ptrdiff_t>(queued);
      std::copy(state.playbackQueue.begin(), queueEnd, mixed.begin());
      // Consumed samples are removed from both sources, so the next quantum continues where this
      // one stopped.
      state.playbackQueue.erase(state.playbackQueue.begin(), queueEnd);
      if (speech > 0) {
        // Summed, not clamped.
        for (size_t i = 0; i < speech; ++i) mixed[i] += item->samples[i];
        item->samples.erase(item->samples.begin(), item->samples.begin() + static_cast<std::ptrdiff_t>(speech));
      }
    }
    // The first quantum that plays part of an item marks it started and sets the detector to its
    // stricter while-speaking mode.
    if (speech > 0 && !item->started) {
      item->started = true;
      startedItem = item;
      if (state.detector) state.detector->whileSpeaking = true;
    }
    // An item whose samples are used up counts as done.
    if (item && item->synthesized && item->samples.empty()) doneItem = item;
    // Only queued playback keeps "playing" up; speech does not.
    if (queued > 0 || !state.playing) {
      state.idleQuanta = 0;
    } else if (++state.idleQuanta >= kIdleQuantaBeforeStop) {
      state.playing = false;
      state.idleQuanta = 0;
      playbackEnded = true;
      playbackWasLarge = std::exchange(state.playbackQueueMost, 0) >= kLargeAudioSamples;
    }
    channels = state.outputChannels;
  }
  // A frame shorter than required is an underrun; none at all when nothing was there.
  if (!mixed.empty()) {
    try {
      node.AddFrame(MakeFrame(mixed, channels));
    } catch (...) {
    }
  }
  // Events are sent after the lock is released.
  if (playbackEnded) EmitPlayback(false);
  // The queue ran dry after holding minutes of audio: its freed blocks go back to the system.
  if (playbackWasLarge) ReleaseAudioSamples({}, true);
  if (startedItem) EmitSpeakStart(startedItem->id);
  // May be posted again by later quanta before it runs; only the first settles.
  if (doneItem) Post([doneItem] { SettleSpeech(doneItem, "done"); });
}

// ---- graph failure ----

namespace {

IAsyncAction HandleGraphErrorAsync(uint64_t id, AudioGraphUnrecoverableError error) {
  // Only an error from the current graph is handled. One from an older graph returns at once.
  auto& state = LiveAudioState::Get();
  uint64_t current;
  bool capture;
  {
    std::lock_guard lock(state.mutex);
    current = state.graphId;
    capture = state.capturing || state.duplexActive;
  }
  if (current != id) co_return;
  std::string code;
  // A lost device and a disconnected session get their own codes. Any other error is reported by
  // whether capture or duplex was in use.
  switch (error) {
    case AudioGraphUnrecoverableError::AudioDeviceLost:
      code = "route_change_failed";
      break;
    case AudioGraphUnrecoverableError::AudioSessionDisconnected:
      code = "interrupted";
      break;
    default:
      code = capture ? "capture_failed" : "playback_failed";
      break;
  }
  // Duplex is stopped with the reason first, then the graph is torn down, then the error is sent.
  StopDuplexWithReason(code, true);
  StopGraph();
  EmitError(code, "El audio de Windows se corto.");
}

}  // namespace

// A failure to enqueue goes back to the graph as the handler's error.
void OnGraphError(uint64_t id, AudioGraphUnrecoverableError error) {
  EnqueueAudioJob([id, error] { return HandleGraphErrorAsync(id, error); });
}

// ---- capture ----

void StartCapture(const ReactPromise<bool>& promise) {
  // Without a React context the promise is rejected at once and no job is queued.
  if (!CurrentLiveAudioContext()) {
    promise.Reject("El audio de Windows no esta listo (sin contexto de React).");
    return;
  }
  EnqueueAudioJob([promise] { return StartCaptureAsync(promise); });
}

IAsyncAction StartCaptureAsync(ReactPromise<bool> promise) {
  // Any live duplex session is stopped before the microphone is checked.
  StopDuplexIfLive();
  auto check = std::make_shared<MicrophoneCheck>();
  co_await CheckMicrophoneOnUiAsync(check);
  auto code = std::make_shared<std::string>(check->error);
  // The graph is built only if the microphone check reported no error.
  if (code->empty()) co_await EnsureGraphAsync(true, code);
  if (*code == "denied") {
    // On failure, the graph is torn down only if nothing else, such as playback, still uses it.
    StopGraphIfIdle();
    promise.Resolve(false);
    co_return;
  }
  if (!code->empty()) {
    StopGraphIfIdle();
    promise.Reject("No se pudo abrir el micrófono: " + *code);
    co_return;
  }
  auto& state = LiveAudioState::Get();
  {
    std::lock_guard lock(state.mutex);
    // Capturing is set only after the graph and capture nodes exist, so OnGraphQuantum starts
    // producing chunks from here on.
    state.capturing = true;
    state.captureBuffer.clear();
  }
  promise.Resolve(true);
}

void StopCapture(const ReactPromise<JSValue>& promise) {
  EnqueueAudioJob([promise] { return StopCaptureAsync(promise); });
}

IAsyncAction StopCaptureAsync(ReactPromise<JSValue> promise) {
  auto& state = LiveAudioState::Get();
  std::vector<int16_t> rest;
  {
    std::lock_guard lock(state.mutex);
    // A partial chunk left in the buffer is sent as a final, shorter chunk, but only if capture
    // was actually on.
    if (state.capturing) rest.swap(state.captureBuffer);
    state.capturing = false;
  }
  if (!rest.empty()) EmitChunk(std::move(rest));
  StopGraphIfIdle();
  promise.Resolve(JSValue());
  co_return;
}

// ---- playback ----

std::vector<float> DecodePlayback(std::string_view base64) {
  // Decodes base64 into little-endian signed 16-bit samples scaled by 1/32768. For example, -32768
  // becomes -1.0 and 16384 becomes 0.5. A trailing odd byte is ignored, and any decoding failure
  // yields an empty result.
  std::vector<float> samples;
  try {
    std::vector<uint8_t> bytes;
    CryptographicBuffer::CopyToByteArray(CryptographicBuffer::DecodeFromBase64String(to_hstring(base64)), bytes);
    samples.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      auto sample = static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
      samples.push_back(static_cast<float>(sample) * (1.0f / 32768.0f));
    }
  } catch (...) {
    samples.clear();
  }
  return samples;
}

bool AppendPlayback(const std::vector<float>& samples, uint64_t generation) {
  auto& state = LiveAudioState::Get();
  {
    std::lock_guard lock(state.mutex);
    // Samples are refused when no graph exists or a flush happened after the caller read the
    // generation.
    if (!state.graph || PlaybackGeneration.load() != generation) return false;
    std::vector<float> converted;
    state.playbackResampler.Process(samples.data(), samples.size(), converted);
    state.playbackQueue.insert(state.playbackQueue.end(), converted.begin(), converted.end());
    // The peak queue size is tracked so StopGraph, FlushPlayback and OnVoiceQuantum can tell
    // whether it reached kLargeAudioSamples.
    state.playbackQueueMost = std::max(state.playbackQueueMost, state.playbackQueue.size());
    // The start event is sent only when playing goes from false to true.
    if (state.playing) return true;
    state.playing = true;
    state.idleQuanta = 0;
  }
  EmitPlayback(true);
  return true;
}

void EnqueuePlayback(const std::string& base64, const ReactPromise<bool>& promise) {
  std::vector<float> samples = DecodePlayback(base64);
  // Undecodable or empty input resolves false without touching the graph.
  if (samples.empty()) {
    promise.Resolve(false);
    return;
  }
  // The generation is read before any queuing, so a flush that happens while the job waits still
  // causes the samples to be refused.
  const uint64_t generation = PlaybackGeneration.load();
  auto& state = LiveAudioState::Get();
  bool direct;
  {
    std::lock_guard lock(state.mutex);
    // With no job pending or running, a direct append cannot overtake queued playback.
    direct = state.graph && !state.duplexActive && AudioJobQueue.pending.load() == 0;
  }
  if (direct) {
    promise.Resolve(AppendPlayback(samples, generation));
    return;
  }
  EnqueueAudioJob([samples = std::move(samples), generation, promise]() mutable {
    return EnqueuePlaybackAsync(std::move(samples), generation, promise);
  });
}

IAsyncAction EnqueuePlaybackAsync(std::vector<float> samples, uint64_t generation, ReactPromise<bool> promise) {
  // Duplex is stopped first, then the generation is checked again, because a flush may have
  // happened while this job waited.
  StopDuplexIfLive();
  if (PlaybackGeneration.load() != generation) {
    promise.Resolve(false);
    co_return;
  }
  auto error = std::make_shared<std::string>();
  co_await EnsureGraphAsync(false, error);
  // If the speaker cannot be opened, an error is emitted and the promise resolves false rather
  // than rejecting.
  if (!error->empty()) {
    EmitError("playback_failed", "No se pudo abrir el parlante.");
    StopGraphIfIdle();
    promise.Resolve(false);
    co_return;
  }
  promise.Resolve(AppendPlayback(samples, generation));
}

void FlushPlayback(const ReactPromise<JSValue>& promise) {
  // The generation is bumped before the queue is cleared, so appends already in flight are refused
  // instead of refilling the queue.
  PlaybackGeneration.fetch_add(1);
  auto& state = LiveAudioState::Get();
  AudioFrameInputNode node{nullptr};
  bool wasPlaying, large;
  std::deque<float> dropped;
  {
    std::lock_guard lock(state.mutex);
    dropped.swap(state.playbackQueue);
    large = std::exchange(state.playbackQueueMost, 0) >= kLargeAudioSamples;
    // The resampler is reset so samples held over from flushed audio do not lead into the next
    // playback.
    state.playbackResampler.Reset();
    wasPlaying = state.playing;
    state.playing = false;
    state.idleQuanta = 0;
    node = state.frameInputNode;
  }
  ReleaseAudioSamples(std::move(dropped), large);
  if (node) {
    try {
      // Frames already handed to the node are discarded too, not just the samples still in the
      // queue.
      node.DiscardQueuedFrames();
    } catch (...) {
    }
  }
  if (wasPlaying) EmitPlayback(false);
  promise.Resolve(JSValue());
}

}  // namespace quorvel::Voice
