#pragma once
// Audio graphs: a graph with the default render device as its output, the default capture device
// as an input, frame nodes through which the application hands in and reads out float frames, a
// quantum started event per processing quantum and an unrecoverable error event.
//
// Every handler of a graph, of its frame input nodes and its error event runs on the graph's own
// thread. A closed graph raises nothing more.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/async.h"
#include "platform/capture.h"  // MediaCategory
#include "platform/event.h"

namespace plat {

enum class AudioRenderCategory {
  Other = 0,
  ForegroundOnlyMedia = 1,
  BackgroundCapableMedia = 2,
  Communications = 3,
  Alerts = 4,
  SoundEffects = 5,
  GameEffects = 6,
  GameMedia = 7,
  GameChat = 8,
  Speech = 9,
  Movie = 10,
  Media = 11,
};

enum class AudioGraphCreationStatus { Success = 0, DeviceNotAvailable = 1, FormatNotSupported = 2, UnknownFailure = 3 };

enum class AudioDeviceNodeCreationStatus {
  Success = 0,
  DeviceNotAvailable = 1,
  FormatNotSupported = 2,
  UnknownFailure = 3,
  AccessDenied = 4,
};

enum class AudioGraphUnrecoverableError { None = 0, AudioDeviceLost = 1, AudioSessionDisconnected = 2, UnknownFailure = 3 };

enum class AudioBufferAccessMode { Read = 0, ReadWrite = 1, Write = 2 };

namespace detail {
struct StandinAccess;
struct AudioGraphState;
struct AudioFrameData;
struct AudioNodeState;
}  // namespace detail

// Float PCM format of a graph or a node.
class AudioEncodingProperties {
 public:
  uint32_t SampleRate() const { return sampleRate_; }
  void SampleRate(uint32_t value) { sampleRate_ = value; }
  uint32_t ChannelCount() const { return channelCount_; }
  void ChannelCount(uint32_t value) { channelCount_ = value; }
  uint32_t BitsPerSample() const { return 32; }

 private:
  uint32_t sampleRate_ = 0;
  uint32_t channelCount_ = 0;
};

class AudioGraphSettings {
 public:
  explicit AudioGraphSettings(plat::AudioRenderCategory category) : category_(category) {}
  plat::AudioRenderCategory AudioRenderCategory() const { return category_; }
  double MaxPlaybackSpeedFactor() const { return maxPlaybackSpeedFactor_; }
  void MaxPlaybackSpeedFactor(double value) { maxPlaybackSpeedFactor_ = value; }

 private:
  plat::AudioRenderCategory category_;
  double maxPlaybackSpeedFactor_ = 1.0;
};

// Direct access to the bytes of a locked buffer (IMemoryBufferByteAccess). Valid until closed.
class IMemoryBufferReference {
 public:
  IMemoryBufferReference(std::nullptr_t = nullptr) noexcept {}
  explicit operator bool() const { return data_ != nullptr; }
  uint32_t Capacity() const;
  // The first byte and the capacity in bytes; a closed reference raises RO_E_CLOSED.
  void GetBuffer(uint8_t** value, uint32_t* capacity) const;
  void Close() noexcept;

 private:
  friend class AudioBuffer;
  std::shared_ptr<detail::AudioFrameData> data_;
  std::shared_ptr<bool> closed_;
};

// A frame's sample memory, locked for the mode it was taken with; Length is in bytes.
class AudioBuffer {
 public:
  AudioBuffer(std::nullptr_t = nullptr) noexcept {}
  explicit operator bool() const { return data_ != nullptr; }
  uint32_t Capacity() const;
  uint32_t Length() const;
  void Length(uint32_t value) const;
  IMemoryBufferReference CreateReference() const;
  void Close() noexcept;

 private:
  friend class AudioFrame;
  std::shared_ptr<detail::AudioFrameData> data_;
};

// Interleaved 32-bit float samples, `capacity` bytes.
class AudioFrame {
 public:
  AudioFrame(std::nullptr_t) noexcept {}
  explicit AudioFrame(uint32_t capacity);
  explicit operator bool() const { return data_ != nullptr; }
  AudioBuffer LockBuffer(AudioBufferAccessMode mode) const;

 private:
  friend struct detail::AudioNodeState;
  std::shared_ptr<detail::AudioFrameData> data_;
};

class AudioDeviceOutputNode {
 public:
  AudioDeviceOutputNode(std::nullptr_t = nullptr) noexcept {}
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class AudioGraph;
  friend class AudioFrameInputNode;
  std::shared_ptr<detail::AudioNodeState> state_;
};

class AudioFrameOutputNode {
 public:
  AudioFrameOutputNode(std::nullptr_t = nullptr) noexcept {}
  explicit operator bool() const { return state_ != nullptr; }
  AudioEncodingProperties EncodingProperties() const;
  // Everything the node received since the last call, possibly nothing (a frame of 0 bytes).
  AudioFrame GetFrame() const;

 private:
  friend class AudioGraph;
  friend class AudioDeviceInputNode;
  std::shared_ptr<detail::AudioNodeState> state_;
};

class AudioDeviceInputNode {
 public:
  AudioDeviceInputNode(std::nullptr_t = nullptr) noexcept {}
  explicit operator bool() const { return state_ != nullptr; }
  void AddOutgoingConnection(const AudioFrameOutputNode& destination) const;

 private:
  friend class AudioGraph;
  std::shared_ptr<detail::AudioNodeState> state_;
};

class FrameInputNodeQuantumStartedEventArgs {
 public:
  // Samples per channel the node lacks to fill this quantum.
  int32_t RequiredSamples() const { return requiredSamples_; }

 private:
  friend struct detail::StandinAccess;
  explicit FrameInputNodeQuantumStartedEventArgs(int32_t requiredSamples) : requiredSamples_(requiredSamples) {}
  int32_t requiredSamples_;
};

class AudioFrameInputNode {
 public:
  AudioFrameInputNode(std::nullptr_t = nullptr) noexcept {}
  explicit operator bool() const { return state_ != nullptr; }
  AudioEncodingProperties EncodingProperties() const;
  void AddOutgoingConnection(const AudioDeviceOutputNode& destination) const;
  // Queues the frame behind those not yet played.
  void AddFrame(const AudioFrame& frame) const;
  void DiscardQueuedFrames() const;
  event_token QuantumStarted(
      std::function<void(const AudioFrameInputNode&, const FrameInputNodeQuantumStartedEventArgs&)> handler) const;

 private:
  friend class AudioGraph;
  friend struct detail::AudioGraphState;
  std::shared_ptr<detail::AudioNodeState> state_;
};

class AudioGraphUnrecoverableErrorOccurredEventArgs {
 public:
  AudioGraphUnrecoverableError Error() const { return error_; }

 private:
  friend struct detail::StandinAccess;
  explicit AudioGraphUnrecoverableErrorOccurredEventArgs(AudioGraphUnrecoverableError error) : error_(error) {}
  AudioGraphUnrecoverableError error_;
};

class AudioGraph;

class CreateAudioGraphResult {
 public:
  AudioGraphCreationStatus Status() const { return status_; }
  // None unless the graph was made.
  AudioGraph Graph() const;

 private:
  friend struct detail::StandinAccess;
  CreateAudioGraphResult(AudioGraphCreationStatus status, std::shared_ptr<detail::AudioGraphState> graph)
      : status_(status), graph_(std::move(graph)) {}
  AudioGraphCreationStatus status_;
  std::shared_ptr<detail::AudioGraphState> graph_;
};

class CreateAudioDeviceOutputNodeResult {
 public:
  AudioDeviceNodeCreationStatus Status() const { return status_; }
  AudioDeviceOutputNode DeviceOutputNode() const { return node_; }

 private:
  friend struct detail::StandinAccess;
  CreateAudioDeviceOutputNodeResult(AudioDeviceNodeCreationStatus status, AudioDeviceOutputNode node)
      : status_(status), node_(std::move(node)) {}
  AudioDeviceNodeCreationStatus status_;
  AudioDeviceOutputNode node_;
};

class CreateAudioDeviceInputNodeResult {
 public:
  AudioDeviceNodeCreationStatus Status() const { return status_; }
  AudioDeviceInputNode DeviceInputNode() const { return node_; }

 private:
  friend struct detail::StandinAccess;
  CreateAudioDeviceInputNodeResult(AudioDeviceNodeCreationStatus status, AudioDeviceInputNode node)
      : status_(status), node_(std::move(node)) {}
  AudioDeviceNodeCreationStatus status_;
  AudioDeviceInputNode node_;
};

class AudioGraph {
 public:
  AudioGraph(std::nullptr_t = nullptr) noexcept {}
  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const AudioGraph& other) const { return state_ == other.state_; }

  static IAsyncOperation<CreateAudioGraphResult> CreateAsync(const AudioGraphSettings& settings);

  IAsyncOperation<CreateAudioDeviceOutputNodeResult> CreateDeviceOutputNodeAsync() const;
  IAsyncOperation<CreateAudioDeviceInputNodeResult> CreateDeviceInputNodeAsync(MediaCategory category) const;
  AudioFrameInputNode CreateFrameInputNode(const AudioEncodingProperties& properties) const;
  AudioFrameOutputNode CreateFrameOutputNode(const AudioEncodingProperties& properties) const;

  // A copy: changing it changes nothing in the graph.
  AudioEncodingProperties EncodingProperties() const;
  int32_t SamplesPerQuantum() const;

  event_token QuantumStarted(std::function<void(const AudioGraph&)> handler) const;
  event_token UnrecoverableErrorOccurred(
      std::function<void(const AudioGraph&, const AudioGraphUnrecoverableErrorOccurredEventArgs&)> handler) const;

  void Start() const;
  void Stop() const;
  // Ends the graph: no handler runs afterwards; its thread is gone once Close returns (unless
  // called on that thread). A Close that fails leaves the graph as it was.
  void Close() const;

 private:
  friend struct detail::StandinAccess;
  explicit AudioGraph(std::shared_ptr<detail::AudioGraphState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::AudioGraphState> state_;
};

}  // namespace plat
