/*
 * Tests drive the simulated audio graph through the testing hooks. Build makes a graph whose mono
 * frame input node feeds the speaker, Wait pumps the test loop until an async call settles, and
 * FrameOf and SamplesOf copy floats into and out of frame buffers. Each test first sets the format
 * or a scripted status, then starts the graph and advances it one quantum at a time with
 * RunAudioQuanta. It then checks the order of the handlers, the samples played (kept only while an
 * AudioRecorder lives) and which graphs the world still holds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "platform/testing/async.h"
#include "platform/testing/audio.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

// Async operations settle only when the test loop runs, so this pumps RunUntilIdle until the
// status leaves Started before reading the results.
template <typename T>
T Wait(IAsyncOperation<T> operation) {
  while (operation.Status() == AsyncStatus::Started) pt::RunUntilIdle();
  return operation.GetResults();
}

struct Built {
  AudioGraph graph{nullptr};
  AudioDeviceOutputNode speaker{nullptr};
  AudioFrameInputNode input{nullptr};
};

Built Build() {
  Built b;
  auto created = Wait(AudioGraph::CreateAsync(AudioGraphSettings(AudioRenderCategory::Communications)));
  EXPECT_EQ(created.Status(), AudioGraphCreationStatus::Success);
  b.graph = created.Graph();
  b.speaker = Wait(b.graph.CreateDeviceOutputNodeAsync()).DeviceOutputNode();
  AudioEncodingProperties mono = b.graph.EncodingProperties();
  mono.ChannelCount(1);
  b.input = b.graph.CreateFrameInputNode(mono);
  b.input.AddOutgoingConnection(b.speaker);
  return b;
}

// The frame is sized to the samples' bytes, four per float: six samples make a 24-byte frame.
AudioFrame FrameOf(const std::vector<float>& samples) {
  AudioFrame frame(static_cast<uint32_t>(samples.size() * sizeof(float)));
  auto buffer = frame.LockBuffer(AudioBufferAccessMode::Write);
  auto reference = buffer.CreateReference();
  uint8_t* bytes;
  uint32_t capacity;
  reference.GetBuffer(&bytes, &capacity);
  std::memcpy(bytes, samples.data(), capacity);
  return frame;
}

std::vector<float> SamplesOf(const AudioFrame& frame) {
  auto buffer = frame.LockBuffer(AudioBufferAccessMode::Read);
  auto reference = buffer.CreateReference();
  uint8_t* bytes;
  uint32_t capacity;
  reference.GetBuffer(&bytes, &capacity);
  // The count comes from the buffer's Length: a 24-byte buffer gives six floats.
  std::vector<float> samples(buffer.Length() / sizeof(float));
  std::memcpy(samples.data(), bytes, samples.size() * sizeof(float));
  return samples;
}

TEST(AudioGraphStandIn, AQuantumFeedsTheMicrophoneRaisesTheHandlersOnTheGraphThreadAndPlaysWhatWasAdded) {
  pt::AudioRecorder audioRecorder;
  pt::SetAudioGraphFormat(8000, 2, 4);
  Built b = Build();
  CreateAudioDeviceInputNodeResult microphone = Wait(b.graph.CreateDeviceInputNodeAsync(MediaCategory::Communications));
  ASSERT_EQ(microphone.Status(), AudioDeviceNodeCreationStatus::Success);
  AudioEncodingProperties mono = b.graph.EncodingProperties();
  mono.ChannelCount(1);
  AudioFrameOutputNode output = b.graph.CreateFrameOutputNode(mono);
  microphone.DeviceInputNode().AddOutgoingConnection(output);

  std::vector<std::string> steps;
  std::thread::id graphThread;
  b.graph.QuantumStarted([&](const AudioGraph&) {
    graphThread = std::this_thread::get_id();
    steps.push_back("graph, heard " + std::to_string(SamplesOf(output.GetFrame()).size()));
  });
  b.input.QuantumStarted([&](const AudioFrameInputNode& node, const FrameInputNodeQuantumStartedEventArgs& args) {
    steps.push_back("input, required " + std::to_string(args.RequiredSamples()));
    // The first quantum's input handler adds six samples. Four play at once, so the next quantum
    // requires only the two it still lacks, and two zeros follow them because nothing more is
    // added.
    if (steps.size() == 2) node.AddFrame(FrameOf({0.5f, 0.25f, 0.125f, 1.0f, 2.0f, 3.0f}));
  });

  // RunAudioQuanta returns how many quanta ran, which is zero while the graph has not been
  // started.
  EXPECT_EQ(pt::RunAudioQuanta(1), 0);  // not started
  b.graph.Start();
  pt::InjectMicrophoneSamples({0.1f, 0.2f});
  EXPECT_EQ(pt::RunAudioQuanta(2), 2);
  // The handlers ran on a thread other than the test's.
  EXPECT_NE(graphThread, std::this_thread::get_id());
  EXPECT_EQ(steps, (std::vector<std::string>{"graph, heard 4", "input, required 4", "graph, heard 4",
                                             "input, required 2"}));
  EXPECT_EQ(pt::TakePlayedSamples(), (std::vector<float>{0.5f, 0.25f, 0.125f, 1.0f, 2.0f, 3.0f, 0.0f, 0.0f}));

  b.graph.Close();
  // Once closed, the graph runs no more quanta, and a raised error reaches no handler, so steps
  // stays at four.
  EXPECT_TRUE(pt::AudioGraphClosed());
  EXPECT_EQ(pt::RunAudioQuanta(1), 0);
  pt::RaiseAudioGraphError(AudioGraphUnrecoverableError::AudioDeviceLost);
  EXPECT_EQ(steps.size(), 4u);
}

TEST(AudioGraphStandIn, ScriptedCreationAnswersAndDiscardedFrames) {
  pt::AudioRecorder audioRecorder;
  // The scripted status answers the next device input node creation, while the graph itself is
  // still created.
  pt::SetDeviceInputNodeStatus(AudioDeviceNodeCreationStatus::AccessDenied);
  Built b = Build();
  EXPECT_EQ(Wait(b.graph.CreateDeviceInputNodeAsync(MediaCategory::Communications)).Status(),
            AudioDeviceNodeCreationStatus::AccessDenied);
  b.graph.Start();
  b.input.AddFrame(FrameOf(std::vector<float>(960, 0.5f)));
  // The queued 960 samples are dropped before any quantum runs, so the quantum plays only silence.
  b.input.DiscardQueuedFrames();
  pt::RunAudioQuanta(1);
  EXPECT_EQ(pt::TakePlayedSamples(), std::vector<float>(480, 0.0f));

  pt::SetAudioGraphCreationStatus(AudioGraphCreationStatus::DeviceNotAvailable);
  auto failed = Wait(AudioGraph::CreateAsync(AudioGraphSettings(AudioRenderCategory::Communications)));
  EXPECT_EQ(failed.Status(), AudioGraphCreationStatus::DeviceNotAvailable);
  // A failed creation carries a null graph.
  EXPECT_FALSE(failed.Graph());
  b.graph.Close();
  // Starting a closed graph throws.
  EXPECT_THROW(b.graph.Start(), hresult_error);
}

}  // namespace

// A graph run for hours plays about 190 KB of samples a second: only a recorder keeps them. The
// frames are taken off their node all the same.
TEST(AudioGraphStandIn, WhatWasPlayedIsKeptOnlyWhileARecorderLives) {
  pt::SetAudioGraphFormat(8000, 1, 2);
  Built b = Build();
  b.graph.Start();
  b.input.AddFrame(FrameOf({0.5f, 0.5f, 0.25f, 0.25f}));
  EXPECT_EQ(pt::RunAudioQuanta(1), 1);
  // The recorder begins after the first quantum, so what that quantum played is not kept.
  std::optional<pt::AudioRecorder> recorder(std::in_place);
  EXPECT_TRUE(pt::TakePlayedSamples().empty()) << "played before any recorder";
  EXPECT_EQ(pt::RunAudioQuanta(1), 1);
  EXPECT_EQ(pt::TakePlayedSamples(), (std::vector<float>{0.25f, 0.25f}));
  EXPECT_TRUE(Wait(b.graph.CreateDeviceInputNodeAsync(MediaCategory::Speech)).DeviceInputNode());
  EXPECT_EQ(pt::DeviceInputNodeCategories(), std::vector<MediaCategory>{MediaCategory::Speech});

  // Dropping the recorder drops what it held: the samples of the next quantum and the categories
  // asked for, so a new recorder starts empty.
  recorder.reset();
  pt::RunAudioQuanta(1);
  recorder.emplace();
  EXPECT_TRUE(pt::TakePlayedSamples().empty());
  EXPECT_TRUE(pt::DeviceInputNodeCategories().empty());
  b.graph.Close();
}

// A till starts and stops a graph for every duplex session: a closed graph other than the latest
// is not held, and reads as closed.
TEST(AudioGraphStandIn, GraphsAreNumberedInCreationOrderAndAClosedOneBeforeTheLatestIsGone) {
  Built first = Build();
  Built second = Build();
  first.graph.Start();
  // Graphs are indexed from zero in creation order, and a call without an index reads the latest.
  EXPECT_EQ(pt::AudioGraphCount(), 2);
  EXPECT_TRUE(pt::AudioGraphRunning(0));
  EXPECT_EQ(pt::RunAudioQuanta(1, 0), 1);
  first.graph.Close();
  Built third = Build();  // the closed graph leaves the world's list here
  first = Built{};
  // The first graph is no longer held, yet its index still reads as closed and not running.
  EXPECT_TRUE(pt::AudioGraphClosed(0));
  EXPECT_FALSE(pt::AudioGraphRunning(0));
  EXPECT_FALSE(pt::AudioGraphClosed(1));
  EXPECT_EQ(pt::AudioGraphCategory(1), AudioRenderCategory::Communications);
  // An index past the last graph reads as not closed.
  EXPECT_FALSE(pt::AudioGraphClosed(3)) << "no such graph";
  third.graph.Close();
  EXPECT_TRUE(pt::AudioGraphClosed()) << "the latest is held, closed";
  EXPECT_EQ(pt::AudioGraphCategory(), AudioRenderCategory::Communications);
  second.graph.Close();
}
