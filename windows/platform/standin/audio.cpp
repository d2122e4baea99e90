// Audio graphs modelled as a world with one default microphone and one default speaker. Each
// graph owns a thread that runs what the test asks of it (quanta, error reports); nothing happens
// in a graph on its own, so a test decides exactly how much audio passes. The microphone is the
// machine's one (standin/microphone.h): a device input node is refused while it is missing or
// denied, and hears nothing more once it is unplugged, which its graph reports as AudioDeviceLost.
#include "platform/audio.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/standin/access.h"
#include "platform/standin/microphone.h"
#include "platform/standin/recorder.h"
#include "platform/testing/audio.h"

namespace plat {

namespace {

constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);

hresult_error Closed() { return hresult_error(RO_E_CLOSED, L"The object has been closed."); }

}  // namespace

namespace detail {

// Shared by a frame, every buffer locked from it and every reference made from those buffers, so
// bytes written through any of them are seen by all. The size of `bytes` is the capacity.
struct AudioFrameData {
  std::vector<uint8_t> bytes;  // capacity
  uint32_t length = 0;         // bytes in use
};

struct AudioGraphState;

// One state for every kind of node. Each kind touches only its own fields, and every handle to the
// node shares this object through `state_`.
struct AudioNodeState {
  enum class Kind { DeviceOutput, DeviceInput, FrameInput, FrameOutput };
  explicit AudioNodeState(Kind k, AudioEncodingProperties properties) : kind(k), encoding(properties) {}

  // Treats a channel count of 0 as mono, so the divisions by Channels() in RunQuantum never divide
  // by zero.
  uint32_t Channels() const { return std::max<uint32_t>(encoding.ChannelCount(), 1); }

  // Capacity and length both become samples.size() * sizeof(float) bytes; for example, 960 floats
  // give 3840 bytes. An empty vector gives an empty frame and nothing is copied.
  static AudioFrame MakeFrame(std::vector<float> samples) {
    AudioFrame frame(static_cast<uint32_t>(samples.size() * sizeof(float)));
    if (!samples.empty()) std::memcpy(frame.data_->bytes.data(), samples.data(), samples.size() * sizeof(float));
    return frame;
  }
  // The frame must hold data. AddFrame checks the frame before it calls this.
  static const AudioFrameData& Data(const AudioFrame& frame) { return *frame.data_; }

  const Kind kind;
  const AudioEncodingProperties encoding;
  event<const AudioFrameInputNode&, const FrameInputNodeQuantumStartedEventArgs&> quantumStarted;

  std::mutex mutex;               // guards the four below
  std::deque<float> queued;       // frame input: interleaved samples not yet played
  bool toSpeaker = false;         // frame input: connected to a device output node
  std::vector<float> received;    // frame output: interleaved samples not yet taken by GetFrame
  bool lost = false;              // device input: its microphone was unplugged; hears nothing
  // Held weakly, so a node that outlives its graph finds it gone, and AddOutgoingConnection then
  // raises Closed.
  std::weak_ptr<AudioGraphState> graph;  // device input: the graph whose quanta it feeds
};

// A queue of tasks run one at a time, in order. Once `stop` is set, no new task is accepted, but
// tasks already queued still run before the thread returns.
struct GraphThread {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stop = false;
  std::thread thread;
};

struct AudioGraphState : std::enable_shared_from_this<AudioGraphState> {
  AudioGraphState(AudioRenderCategory c, uint32_t rate, uint32_t channels, int32_t quantum)
      : category(c), sampleRate(rate), channelCount(channels), samplesPerQuantum(quantum) {
    // The thread captures only the worker's address, never a shared_ptr to the graph, so it holds
    // no reference that would keep the graph alive.
    worker.thread = std::thread([w = &worker] {
      std::unique_lock lock(w->mutex);
      for (;;) {
        w->cv.wait(lock, [&] { return w->stop || !w->tasks.empty(); });
        // The queue can be empty here only when `stop` is set, so every queued task has already
        // run.
        if (w->tasks.empty()) return;
        auto task = std::move(w->tasks.front());
        w->tasks.pop_front();
        // The lock is released while the task runs, so other threads can queue work and EndThread
        // can set `stop` without waiting for the task.
        lock.unlock();
        task();
        lock.lock();
      }
    });
  }
  ~AudioGraphState() { EndThread(); }

  void EndThread() noexcept {
    {
      std::lock_guard lock(worker.mutex);
      worker.stop = true;
    }
    worker.cv.notify_all();
    if (!worker.thread.joinable()) return;
    // The last reference to the graph can be dropped inside one of its own tasks. Joining a thread
    // from itself throws, so the thread is detached in that case.
    if (worker.thread.get_id() == std::this_thread::get_id()) {
      worker.thread.detach();
    } else {
      worker.thread.join();
    }
  }

  // Runs `task` on the graph's thread and waits for it; false when the thread has ended.
  bool RunOnGraphThread(std::function<void()> task) {
    // std::function needs a copyable callable and a promise cannot be copied, so the promise is
    // shared through a shared_ptr.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      std::lock_guard lock(worker.mutex);
      // `stop` is tested under the same lock that guards the push, so no task is queued after the
      // thread has decided to exit.
      if (worker.stop) return false;
      worker.tasks.push_back([task = std::move(task), done] {
        task();
        done->set_value();
      });
    }
    worker.cv.notify_all();
    // The caller blocks until the task has run. It must therefore not call this from a task on the
    // same graph thread.
    finished.wait();
    return true;
  }

  // Close also clears `started`, but `closed` is tested here as well.
  bool Running() {
    std::lock_guard lock(mutex);
    return started && !closed;
  }
  bool IsClosed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  void RunQuantum();

  const AudioRenderCategory category;
  const uint32_t sampleRate;
  const uint32_t channelCount;
  const int32_t samplesPerQuantum;
  event<const AudioGraph&> quantumStarted;
  event<const AudioGraph&, const AudioGraphUnrecoverableErrorOccurredEventArgs&> errorOccurred;

  std::mutex mutex;  // guards the five below
  bool started = false;
  bool closed = false;
  // Frame input nodes whose QuantumStarted is raised in every quantum, and device input nodes,
  // which an unplug marks as lost.
  std::vector<std::shared_ptr<AudioNodeState>> frameInputs;
  std::vector<std::shared_ptr<AudioNodeState>> deviceInputs;
  // Frame output nodes fed by a device input node of this graph: {device input, frame output}.
  std::vector<std::pair<std::shared_ptr<AudioNodeState>, std::shared_ptr<AudioNodeState>>> microphoneOutputs;

  GraphThread worker;
};

}  // namespace detail

namespace testing {
// Kept by the recorder apart from any graph, so results remain after graphs are gone.
// `inputCategories` gains one entry for every CreateDeviceInputNodeAsync call that passes its
// closed check, including calls that then fail.
struct AudioRecords {
  std::vector<float> played;  // mono at the graph rate, not yet taken
  std::vector<MediaCategory> inputCategories;
};
// Explicitly instantiated here, so Recorder's members for this record type are compiled in this
// file.
template class Recorder<AudioRecords>;
}  // namespace testing

namespace {

// The simulated machine. Leaked on purpose: graph threads may still run while the process ends.
struct AudioWorld {
  std::mutex mutex;
  // A graph copies these three values when it is created, so SetAudioGraphFormat affects only
  // graphs created afterwards.
  uint32_t sampleRate = 48000;
  uint32_t channelCount = 2;
  int32_t samplesPerQuantum = 480;
  AudioGraphCreationStatus graphStatus = AudioGraphCreationStatus::Success;
  AudioDeviceNodeCreationStatus outputStatus = AudioDeviceNodeCreationStatus::Success;
  AudioDeviceNodeCreationStatus inputStatus = AudioDeviceNodeCreationStatus::Success;
  // A value of 0 means no failure. A nonzero value is raised once, by the next call of its kind,
  // and then cleared.
  HRESULT startFailure = 0;
  HRESULT stopFailure = 0;
  HRESULT closeFailure = 0;
  // One stream shared by all graphs. A quantum of any graph with a live microphone connection
  // consumes it, so two such graphs split the samples between them.
  std::deque<float> microphone;  // mono at the graph rate
  // Graphs are numbered from 0 in creation order. The latest is held; the others only while the
  // app holds them and has not closed them (a closed graph never runs again).
  int graphsCreated = 0;
  std::shared_ptr<detail::AudioGraphState> latest;
  std::vector<std::pair<int, std::weak_ptr<detail::AudioGraphState>>> unclosed;
};

void MicrophoneUnplugged();

AudioWorld& World() {
  // A function-local static is initialised once, even across threads, so the unplug handler is
  // registered exactly once. The world is never deleted.
  static AudioWorld* world = [] {
    standin::OnMicrophoneUnplugged(MicrophoneUnplugged);
    return new AudioWorld;
  }();
  return *world;
}

standin::RecordKeeper<testing::AudioRecords>& Kept() { return standin::RecordKeeper<testing::AudioRecords>::Get(); }

// The graph numbered `index` (-1: the latest) while it is held; null once it is gone.
std::shared_ptr<detail::AudioGraphState> GraphAt(int index) {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  // Any negative index, or the latest number, gives the latest graph. For example, after 3 graphs
  // both -1 and 2 give graph 2, while 0 is looked up in `unclosed` and is null once it has been
  // released or pruned.
  if (index < 0 || index == w.graphsCreated - 1) return w.latest;
  for (auto& [number, graph] : w.unclosed)
    if (number == index) return graph.lock();
  return nullptr;
}

// The graphs that may still run.
std::vector<std::shared_ptr<detail::AudioGraphState>> UnclosedGraphs() {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  std::vector<std::shared_ptr<detail::AudioGraphState>> graphs;
  for (auto& [number, weak] : w.unclosed)
    if (auto graph = weak.lock()) graphs.push_back(std::move(graph));
  return graphs;
}

// Raises the failure a test set for the next call of its kind, once.
void TakeFailure(HRESULT& failure, const wchar_t* message) {
  HRESULT taken;
  {
    std::lock_guard lock(World().mutex);
    // The value is swapped out under the world's lock, so exactly one caller raises a failure that
    // was set once. The throw happens after the lock is released.
    taken = std::exchange(failure, 0);
  }
  if (taken) throw hresult_error(taken, message);
}

void ThrowIfClosed(const std::shared_ptr<detail::AudioGraphState>& state) {
  // A handle with no state, such as one from a failed creation, counts as closed.
  if (!state || state->IsClosed()) throw Closed();
}

// Raises UnrecoverableErrorOccurred on the graph's thread and returns once its handlers ran.
void RaiseError(const std::shared_ptr<detail::AudioGraphState>& graph, AudioGraphUnrecoverableError error) {
  // Capturing by reference works because RunOnGraphThread waits for the task. If the thread has
  // ended, the error is simply not raised.
  graph->RunOnGraphThread([&] {
    // The graph may have closed between queueing the task and running it.
    if (graph->IsClosed()) return;
    try {
      graph->errorOccurred(detail::StandinAccess::Make<AudioGraph>(graph),
                           detail::StandinAccess::Make<AudioGraphUnrecoverableErrorOccurredEventArgs>(error));
    } catch (...) {
    }
  });
}

// Every device input node loses its device; each graph that had one reports the loss.
void MicrophoneUnplugged() {
  // The list is copied under the world's lock and walked without it, so the handlers that
  // RaiseError runs hold no world lock.
  for (auto& graph : UnclosedGraphs()) {
    bool lostOne = false;
    {
      std::lock_guard lock(graph->mutex);
      if (graph->closed) continue;
      for (auto& node : graph->deviceInputs) {
        std::lock_guard nodeLock(node->mutex);
        // Only a node not already lost makes `lostOne` true. A second unplug therefore reports
        // nothing, and neither does a graph with no device inputs.
        lostOne = lostOne || !node->lost;
        node->lost = true;
      }
    }
    if (lostOne) RaiseError(graph, AudioGraphUnrecoverableError::AudioDeviceLost);
  }
}

}  // namespace

// Node lists are copied under the graph's lock, and then every handler runs with no graph lock
// held, so handlers can call AddFrame, Stop or Close.
void detail::AudioGraphState::RunQuantum() {
  const auto quantum = static_cast<size_t>(samplesPerQuantum);
  std::vector<std::shared_ptr<AudioNodeState>> inputs, outputs;
  {
    std::lock_guard lock(mutex);
    if (!started || closed) return;
    inputs = frameInputs;
    for (auto& [device, output] : microphoneOutputs) {
      std::lock_guard nodeLock(device->mutex);
      // Outputs fed by a lost device are skipped. If every device is lost, the quantum takes
      // nothing from the microphone.
      if (!device->lost) outputs.push_back(output);
    }
  }
  auto self = detail::StandinAccess::Make<AudioGraph>(shared_from_this());

  if (!outputs.empty()) {
    // Missing samples are left as silence. With a quantum of 480 and 100 samples injected, the
    // first 100 are heard, the rest are zeros, and the microphone ends up empty.
    std::vector<float> heard(quantum, 0.0f);
    {
      auto& w = World();
      std::lock_guard lock(w.mutex);
      size_t n = std::min(quantum, w.microphone.size());
      std::copy_n(w.microphone.begin(), n, heard.begin());
      w.microphone.erase(w.microphone.begin(), w.microphone.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (auto& node : outputs) {
      std::lock_guard lock(node->mutex);
      // Each mono sample is repeated once per channel. For stereo, 480 heard samples append 960
      // floats.
      for (float sample : heard) node->received.insert(node->received.end(), node->Channels(), sample);
    }
  }

  // A handler's failure is returned to the graph, which carries on.
  try {
    quantumStarted(self);
  } catch (...) {
  }
  for (auto& node : inputs) {
    int32_t required;
    {
      std::lock_guard lock(node->mutex);
      // Counted in whole sample frames. For example, with a quantum of 480, stereo and 300 queued
      // floats, there are 150 frames queued, so 330 are required. A negative result, from more
      // than a quantum queued, is reported as 0.
      required = samplesPerQuantum - static_cast<int32_t>(node->queued.size() / node->Channels());
    }
    AudioFrameInputNode handle;
    handle.state_ = node;
    try {
      node->quantumStarted(handle,
                           detail::StandinAccess::Make<FrameInputNodeQuantumStartedEventArgs>(std::max(required, 0)));
    } catch (...) {
    }
  }

  // The mix is mono. Where no input had a frame queued, it stays silent.
  std::vector<float> mix(quantum, 0.0f);
  for (auto& node : inputs) {
    std::lock_guard lock(node->mutex);
    if (!node->toSpeaker) continue;
    const uint32_t channels = node->Channels();
    // Playing stops when less than one whole sample frame remains. For example, 3 queued stereo
    // floats play one frame and leave one float queued.
    for (size_t i = 0; i < quantum && node->queued.size() >= channels; ++i) {
      float sum = 0.0f;
      for (uint32_t c = 0; c < channels; ++c) {
        sum += node->queued.front();
        node->queued.pop_front();
      }
      // The channels are averaged: stereo (0.2, 0.4) gives 0.3. Several inputs are summed without
      // any clamp.
      mix[i] += sum / static_cast<float>(channels);
    }
  }
  // A full quantum is recorded even when nothing is connected. That quantum is all zeros.
  Kept().Keep([&](testing::AudioRecords& kept) { kept.played.insert(kept.played.end(), mix.begin(), mix.end()); });
}

// ---- buffers and frames ----

uint32_t IMemoryBufferReference::Capacity() const {
  // Every reference has its own `closed_` flag. Closing one leaves the buffer and the other
  // references usable, and the shared bytes stay alive after the buffer itself is closed.
  if (!data_ || *closed_) throw Closed();
  return static_cast<uint32_t>(data_->bytes.size());
}

void IMemoryBufferReference::GetBuffer(uint8_t** value, uint32_t* capacity) const {
  if (!data_ || *closed_) throw Closed();
  *value = data_->bytes.data();
  *capacity = static_cast<uint32_t>(data_->bytes.size());
}

void IMemoryBufferReference::Close() noexcept {
  // A default reference has no flag, so closing it does nothing.
  if (closed_) *closed_ = true;
}

uint32_t AudioBuffer::Capacity() const {
  if (!data_) throw Closed();
  return static_cast<uint32_t>(data_->bytes.size());
}

uint32_t AudioBuffer::Length() const {
  if (!data_) throw Closed();
  return data_->length;
}

void AudioBuffer::Length(uint32_t value) const {
  if (!data_) throw Closed();
  // A length equal to the capacity is allowed.
  if (value > data_->bytes.size()) throw hresult_error(E_INVALIDARG, L"The length exceeds the capacity.");
  data_->length = value;
}

IMemoryBufferReference AudioBuffer::CreateReference() const {
  if (!data_) throw Closed();
  IMemoryBufferReference reference;
  reference.data_ = data_;
  reference.closed_ = std::make_shared<bool>(false);
  return reference;
}

// Drops only this buffer's share. The frame and any references keep the bytes.
void AudioBuffer::Close() noexcept { data_.reset(); }

AudioFrame::AudioFrame(uint32_t capacity) : data_(std::make_shared<detail::AudioFrameData>()) {
  data_->bytes.assign(capacity, 0);
  // A new frame is full: its length is its capacity, so adding it unwritten queues capacity /
  // sizeof(float) zero samples.
  data_->length = capacity;
}

// The access mode is ignored. The buffer shares the frame's bytes, so writes through it change the
// frame.
AudioBuffer AudioFrame::LockBuffer(AudioBufferAccessMode) const {
  if (!data_) throw Closed();
  AudioBuffer buffer;
  buffer.data_ = data_;
  return buffer;
}

// ---- nodes ----

AudioEncodingProperties AudioFrameOutputNode::EncodingProperties() const { return state_->encoding; }

AudioFrame AudioFrameOutputNode::GetFrame() const {
  std::vector<float> samples;
  {
    std::lock_guard lock(state_->mutex);
    // Takes everything received since the last call. A second call with no quantum in between
    // returns an empty frame.
    samples.swap(state_->received);
  }
  return detail::AudioNodeState::MakeFrame(std::move(samples));
}

void AudioDeviceInputNode::AddOutgoingConnection(const AudioFrameOutputNode& destination) const {
  auto graph = state_->graph.lock();
  if (!graph || !destination) throw Closed();
  std::lock_guard lock(graph->mutex);
  if (graph->closed) throw Closed();
  // The same pair can be connected twice. That adds a second entry, and RunQuantum then appends
  // each heard sample to the output twice.
  graph->microphoneOutputs.emplace_back(state_, destination.state_);
}

AudioEncodingProperties AudioFrameInputNode::EncodingProperties() const { return state_->encoding; }

void AudioFrameInputNode::AddOutgoingConnection(const AudioDeviceOutputNode&) const {
  // Only sets a flag, so connecting twice changes nothing. The device output node passed in is not
  // looked at.
  std::lock_guard lock(state_->mutex);
  state_->toSpeaker = true;
}

void AudioFrameInputNode::AddFrame(const AudioFrame& frame) const {
  if (!frame) throw hresult_error(E_INVALIDARG, L"No frame.");
  const auto& data = detail::AudioNodeState::Data(frame);
  // The length is clamped to the capacity, and trailing bytes that do not make a whole float are
  // dropped. A length of 10 bytes gives 2 samples.
  size_t count = std::min<size_t>(data.length, data.bytes.size()) / sizeof(float);
  std::vector<float> samples(count);
  // The copy is made before the lock is taken, so the node's lock covers only the append.
  if (count) std::memcpy(samples.data(), data.bytes.data(), count * sizeof(float));
  std::lock_guard lock(state_->mutex);
  state_->queued.insert(state_->queued.end(), samples.begin(), samples.end());
}

void AudioFrameInputNode::DiscardQueuedFrames() const {
  std::lock_guard lock(state_->mutex);
  state_->queued.clear();
}

event_token AudioFrameInputNode::QuantumStarted(
    std::function<void(const AudioFrameInputNode&, const FrameInputNodeQuantumStartedEventArgs&)> handler) const {
  // Raised only on the graph thread, during quanta of a running graph that still lists this node.
  return state_->quantumStarted.add(std::move(handler));
}

// ---- the graph ----

IAsyncOperation<CreateAudioGraphResult> AudioGraph::CreateAsync(const AudioGraphSettings& settings) {
  // `settings` is a reference parameter, so it is read before the first suspension, while the
  // caller's object still exists.
  const auto category = settings.AudioRenderCategory();
  co_await resume_background();
  auto& w = World();
  std::shared_ptr<detail::AudioGraphState> graph, previous;  // the previous latest may end here, unlocked
  AudioGraphCreationStatus status;
  {
    std::lock_guard lock(w.mutex);
    status = w.graphStatus;
    if (status == AudioGraphCreationStatus::Success) {
      graph = std::make_shared<detail::AudioGraphState>(category, w.sampleRate, w.channelCount, w.samplesPerQuantum);
      // Graphs that have been released or closed are pruned before the new one is added.
      std::erase_if(w.unclosed, [](const auto& entry) {
        auto held = entry.second.lock();
        return !held || held->IsClosed();
      });
      // Numbers start at 0 and are never reused.
      w.unclosed.emplace_back(w.graphsCreated++, graph);
      previous = std::exchange(w.latest, graph);
    }
  }
  // When creation fails, the graph is null. Graph() then gives a handle whose every checked call
  // raises Closed.
  co_return detail::StandinAccess::Make<CreateAudioGraphResult>(status, std::move(graph));
}

AudioGraph CreateAudioGraphResult::Graph() const { return detail::StandinAccess::Make<AudioGraph>(graph_); }

IAsyncOperation<CreateAudioDeviceOutputNodeResult> AudioGraph::CreateDeviceOutputNodeAsync() const {
  ThrowIfClosed(state_);
  // `state_` belongs to the handle, which may be gone after the suspension, so the coroutine keeps
  // its own copy.
  auto state = state_;
  co_await resume_background();
  AudioDeviceNodeCreationStatus status;
  {
    auto& w = World();
    std::lock_guard lock(w.mutex);
    status = w.outputStatus;
  }
  AudioDeviceOutputNode node;
  // The output node is never registered with the graph. Frame inputs reach the speaker through
  // their own `toSpeaker` flag.
  if (status == AudioDeviceNodeCreationStatus::Success) {
    AudioEncodingProperties properties;
    properties.SampleRate(state->sampleRate);
    properties.ChannelCount(state->channelCount);
    node.state_ = std::make_shared<detail::AudioNodeState>(detail::AudioNodeState::Kind::DeviceOutput, properties);
  }
  co_return detail::StandinAccess::Make<CreateAudioDeviceOutputNodeResult>(status, std::move(node));
}

IAsyncOperation<CreateAudioDeviceInputNodeResult> AudioGraph::CreateDeviceInputNodeAsync(MediaCategory category) const {
  ThrowIfClosed(state_);
  auto state = state_;
  co_await resume_background();
  AudioDeviceNodeCreationStatus status;
  Kept().Keep([&](testing::AudioRecords& kept) { kept.inputCategories.push_back(category); });
  {
    auto& w = World();
    std::lock_guard lock(w.mutex);
    status = w.inputStatus;
  }
  // The microphone is consulted only when the test's status is Success. A status the test set wins
  // over the microphone's state.
  if (status == AudioDeviceNodeCreationStatus::Success) {
    switch (standin::MicrophoneNow()) {
      case standin::MicrophoneAvailability::Missing: status = AudioDeviceNodeCreationStatus::DeviceNotAvailable; break;
      case standin::MicrophoneAvailability::Denied: status = AudioDeviceNodeCreationStatus::AccessDenied; break;
      case standin::MicrophoneAvailability::Usable: break;
    }
  }
  AudioDeviceInputNode node;
  if (status == AudioDeviceNodeCreationStatus::Success) {
    AudioEncodingProperties properties;
    properties.SampleRate(state->sampleRate);
    properties.ChannelCount(state->channelCount);
    node.state_ = std::make_shared<detail::AudioNodeState>(detail::AudioNodeState::Kind::DeviceInput, properties);
    node.state_->graph = state;
    std::lock_guard lock(state->mutex);
    // If the graph closed during the suspension, the call raises Closed instead of returning the
    // node.
    if (state->closed) throw Closed();
    state->deviceInputs.push_back(node.state_);
  }
  co_return detail::StandinAccess::Make<CreateAudioDeviceInputNodeResult>(status, std::move(node));
}

AudioFrameInputNode AudioGraph::CreateFrameInputNode(const AudioEncodingProperties& properties) const {
  ThrowIfClosed(state_);
  AudioFrameInputNode node;
  // The properties are taken as given. A channel count of 0 is treated as mono by Channels().
  node.state_ = std::make_shared<detail::AudioNodeState>(detail::AudioNodeState::Kind::FrameInput, properties);
  std::lock_guard lock(state_->mutex);
  // From now on, the node's QuantumStarted is raised in every quantum while the graph runs.
  state_->frameInputs.push_back(node.state_);
  return node;
}

AudioFrameOutputNode AudioGraph::CreateFrameOutputNode(const AudioEncodingProperties& properties) const {
  ThrowIfClosed(state_);
  AudioFrameOutputNode node;
  // The node is not registered with the graph. It receives samples only after a device input node
  // connects to it.
  node.state_ = std::make_shared<detail::AudioNodeState>(detail::AudioNodeState::Kind::FrameOutput, properties);
  return node;
}

AudioEncodingProperties AudioGraph::EncodingProperties() const {
  ThrowIfClosed(state_);
  AudioEncodingProperties properties;
  properties.SampleRate(state_->sampleRate);
  properties.ChannelCount(state_->channelCount);
  return properties;
}

int32_t AudioGraph::SamplesPerQuantum() const {
  ThrowIfClosed(state_);
  return state_->samplesPerQuantum;
}

event_token AudioGraph::QuantumStarted(std::function<void(const AudioGraph&)> handler) const {
  ThrowIfClosed(state_);
  return state_->quantumStarted.add(std::move(handler));
}

event_token AudioGraph::UnrecoverableErrorOccurred(
    std::function<void(const AudioGraph&, const AudioGraphUnrecoverableErrorOccurredEventArgs&)> handler) const {
  ThrowIfClosed(state_);
  return state_->errorOccurred.add(std::move(handler));
}

void AudioGraph::Start() const {
  ThrowIfClosed(state_);
  {
    auto& w = World();
    std::lock_guard lock(w.mutex);
    // The failure is taken once. A start that fails leaves `started` as it was.
    if (w.startFailure) {
      HRESULT failure = w.startFailure;
      w.startFailure = 0;
      throw hresult_error(failure, L"The audio graph could not start.");
    }
  }
  std::lock_guard lock(state_->mutex);
  state_->started = true;
}

void AudioGraph::Stop() const {
  ThrowIfClosed(state_);
  // If this throws, the graph keeps running.
  TakeFailure(World().stopFailure, L"The audio graph could not stop.");
  std::lock_guard lock(state_->mutex);
  state_->started = false;
}

void AudioGraph::Close() const {
  if (!state_) return;
  // The close failure is taken only while the graph is open, so closing an already closed graph
  // never raises it. If it throws, the graph stays open.
  if (!state_->IsClosed()) TakeFailure(World().closeFailure, L"The audio graph could not be closed.");
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->started = false;
    // The graph drops its references to its nodes. Handles keep the nodes usable, but no quantum
    // touches them again.
    state_->frameInputs.clear();
    state_->deviceInputs.clear();
    state_->microphoneOutputs.clear();
  }
  // Called after the graph's lock is released, because joining waits for a running task, and
  // RunQuantum takes that lock.
  state_->EndThread();
}

// ---- test controls ----

namespace testing {

void SetAudioGraphFormat(uint32_t sampleRate, uint32_t channelCount, int32_t samplesPerQuantum) {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  w.sampleRate = sampleRate;
  w.channelCount = channelCount;
  w.samplesPerQuantum = samplesPerQuantum;
}

void SetAudioGraphCreationStatus(AudioGraphCreationStatus status) {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  w.graphStatus = status;
}

void SetDeviceOutputNodeStatus(AudioDeviceNodeCreationStatus status) {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  w.outputStatus = status;
}

void SetDeviceInputNodeStatus(AudioDeviceNodeCreationStatus status) {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  w.inputStatus = status;
}

void FailAudioGraphStart(HRESULT failure) {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  w.startFailure = failure;
}

void FailAudioGraphStop(HRESULT failure) {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  w.stopFailure = failure;
}

void FailAudioGraphClose(HRESULT failure) {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  w.closeFailure = failure;
}

void InjectMicrophoneSamples(const std::vector<float>& samples) {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  w.microphone.insert(w.microphone.end(), samples.begin(), samples.end());
}

std::vector<float> TakePlayedSamples() {
  return Kept().Read([](AudioRecords& kept) { return std::exchange(kept.played, {}); });
}

int AudioGraphCount() {
  auto& w = World();
  std::lock_guard lock(w.mutex);
  return w.graphsCreated;
}

bool AudioGraphRunning(int index) {
  auto graph = GraphAt(index);
  return graph && graph->Running();
}

bool AudioGraphClosed(int index) {
  if (auto graph = GraphAt(index)) return graph->IsClosed();
  // A graph that is gone counts as closed for any number already handed out. An index out of range
  // gives false, as does -1 before any graph exists.
  return index >= 0 && index < AudioGraphCount();  // gone: closed, or released, which closes it
}

AudioRenderCategory AudioGraphCategory(int index) {
  auto graph = GraphAt(index);
  // Gives Other once the graph is gone.
  return graph ? graph->category : AudioRenderCategory::Other;
}

std::vector<MediaCategory> DeviceInputNodeCategories() {
  return Kept().Read([](const AudioRecords& kept) { return kept.inputCategories; });
}

// Each quantum is its own task, and this call's shared_ptr keeps the graph alive meanwhile.
// Running() is tested again inside the task, because a handler in the previous quantum may have
// stopped or closed the graph. For example, with a count of 5 and Stop called during quantum 2,
// the result is 2.
int RunAudioQuanta(int count, int index) {
  auto graph = GraphAt(index);
  if (!graph) return 0;
  int ran = 0;
  for (int i = 0; i < count; ++i) {
    if (!graph->Running()) break;
    if (!graph->RunOnGraphThread([&] {
          if (!graph->Running()) return;
          graph->RunQuantum();
          ++ran;
        }))
      break;
  }
  return ran;
}

void RaiseAudioGraphError(AudioGraphUnrecoverableError error, int index) {
  // Does nothing for a graph that is gone.
  if (auto graph = GraphAt(index)) RaiseError(graph, error);
}

FrameInputNodeQuantumStartedEventArgs QuantumStartedArgs(int32_t requiredSamples) {
  return detail::StandinAccess::Make<FrameInputNodeQuantumStartedEventArgs>(requiredSamples);
}

}  // namespace testing

}  // namespace plat
