/*
 * Tests the live voice audio graph: reading and writing audio frames, microphone capture sent as
 * 16-bit PCM chunk events, base64 playback decoding and resampled playback, and how graphs are
 * built, started, stopped and released when steps fail. Most tests use the LiveAudioGraph fixture.
 * It loads the module, settles JavaScript-facing methods by name through Resolve, Reject or Start,
 * and drives the simulated graph one quantum at a time through the pt hooks. It then reads back
 * recorded events and playback reports. Shared module state is checked directly through
 * LiveAudioState::Get() while holding its mutex. Each test sets the graph format and failure hooks
 * before the call that builds the graph.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "app/voice/LiveAudioTestFixture.h"
#include <thread>

#include "platform/testing/capability.h"
#include "platform/testing/capture.h"
#include "platform/testing/mediadevices.h"
#include "platform/speech.h"

using namespace plat;
using namespace quorvel::Voice;
using namespace quorvel::Voice::testing;

namespace {

// Builds count samples of amplitude·sin(2π·hz·i/rate), so sample 0 is always 0; for example, 1000
// Hz at rate 48000 repeats every 48 samples.
std::vector<float> Tone(double hz, double amplitude, size_t count, double rate) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i)
    samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return samples;
}

// What the graph must play for 24 kHz input: the same conversion done on its own.
std::vector<float> Converted(const std::vector<int16_t>& input, double graphRate) {
  // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to about 0.99997, the same scale the
  // playback decoding tests expect.
  std::vector<float> floats;
  for (int16_t s : input) floats.push_back(static_cast<float>(s) / 32768.0f);
  // A fresh 24 kHz resampler given the whole input in a single Process call, so its output is the
  // reference for what the graph plays.
  quorvel::Voice::Resampler resampler(24000, graphRate);
  std::vector<float> out;
  resampler.Process(floats.data(), floats.size(), out);
  return out;
}

// Half-amplitude tone at 24 kHz scaled by 32767 and rounded, so magnitudes stay at or below about
// 16384; 2400 samples are 100 ms and 240 samples are 10 ms.
std::vector<int16_t> Tone16(double hz, size_t count) {
  std::vector<int16_t> samples;
  for (float s : Tone(hz, 0.5, count, 24000)) samples.push_back(static_cast<int16_t>(std::lround(s * 32767)));
  return samples;
}

// Decodes every recorded LiveAudioChunk payload to int16 samples, in the order the events were
// recorded.
struct LiveAudioGraph : LiveAudioFixture {
  std::vector<std::vector<int16_t>> Chunks() const {
    std::vector<std::vector<int16_t>> chunks;
    for (auto& payload : Events("LiveAudioChunk")) chunks.push_back(ChunkSamples(payload));
    return chunks;
  }
};

// ---- frames ----

TEST(LiveAudioFrames, ReadingAveragesEachGroupOfChannelsAndIgnoresAPartialGroup) {
  // Writes the floats into the frame as they are, without copying them per channel, so each case
  // below sets its own interleaving.
  auto frameOf = [](std::vector<float> samples) {
    AudioFrame frame(static_cast<uint32_t>(samples.size() * sizeof(float)));
    auto buffer = frame.LockBuffer(AudioBufferAccessMode::Write);
    auto reference = buffer.CreateReference();
    uint8_t* bytes;
    uint32_t capacity;
    reference.GetBuffer(&bytes, &capacity);
    // Skipped for the empty case, where there is nothing to copy.
    if (capacity) std::memcpy(bytes, samples.data(), capacity);
    return frame;
  };
  // Worked stereo case: (1.0 + 0.0) / 2 = 0.5 and (-0.5 + -0.25) / 2 = -0.375; in the partial
  // group, the trailing 0.75 has no partner and is dropped.
  struct Case {
    const char* name;
    std::vector<float> interleaved;
    uint32_t channels;
    std::vector<float> mono;
  } cases[] = {
      {"mono", {0.5f, -0.25f}, 1, {0.5f, -0.25f}},
      {"no channels count as one", {0.5f, -0.25f}, 0, {0.5f, -0.25f}},
      {"stereo", {1.0f, 0.0f, -0.5f, -0.25f}, 2, {0.5f, -0.375f}},
      {"partial group", {1.0f, 0.0f, 0.75f}, 2, {0.5f}},
      {"empty", {}, 2, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadFrame(frameOf(c.interleaved), c.channels), c.mono);
  }

  // Made frames carry each sample once per channel; reading them gives the samples back.
  std::vector<float> samples{0.5f, -1.5f, 0.125f};
  // A channel count of 0 is sized like 1, hence max(channels, 1u); for example, 3 samples at 6
  // channels are 18 floats, which is 72 bytes.
  for (uint32_t channels : {0u, 1u, 2u, 6u}) {
    SCOPED_TRACE(channels);
    AudioFrame frame = MakeFrame(samples, channels);
    EXPECT_EQ(frame.LockBuffer(AudioBufferAccessMode::Read).Length(),
              samples.size() * std::max(channels, 1u) * sizeof(float));
    EXPECT_EQ(ReadFrame(frame, channels), samples);
  }
}

// ---- capture ----

TEST_F(LiveAudioGraph, CaptureIsSentInChunksOf1600AndStopCaptureSendsTheRest) {
  // At a 16 kHz graph the capture resampler passes samples through, so chunks hold exactly the
  // converted microphone samples.
  pt::SetAudioGraphFormat(16000, 1, 160);
  // Load happens after the format is set, so the graph it uses runs at 16 kHz mono with 160-sample
  // quanta.
  Load();
  ASSERT_TRUE(Resolve("startCapture").AsBoolean());
  // 32800 samples are 20 full chunks of 1600 plus a remainder of 800.
  std::vector<float> heard(32800);  // 2.05 s
  // A ramp from -0.5 that repeats every 2000 samples, so a dropped or reordered sample changes the
  // comparison below.
  for (size_t i = 0; i < heard.size(); ++i) heard[i] = static_cast<float>((i % 2000) / 2000.0 - 0.5);
  pt::InjectMicrophoneSamples(heard);
  // One chunk per 100 ms of audio; running 10 quanta at a time keeps the events in order.
  for (int i = 0; i < 20; ++i) {
    // Ten quanta of 160 samples are exactly 1600 samples, one more chunk per step.
    ASSERT_EQ(Quanta(10), 10);
    ASSERT_EQ(Chunks().size(), static_cast<size_t>(i + 1));
  }
  // The last 5 quanta bring in the final 800 samples, which do not fill a chunk and so produce no
  // event.
  Quanta(5);
  EXPECT_EQ(Chunks().size(), 20u);
  // stopCapture resolves with null and sends the 800 buffered samples as a final short chunk.
  EXPECT_EQ(ToJson(Resolve("stopCapture")), "null");

  auto chunks = Chunks();
  ASSERT_EQ(chunks.size(), 21u);
  std::vector<int16_t> all;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Only the last chunk is short: 32800 − 20·1600 = 800.
    EXPECT_EQ(chunks[i].size(), i < 20 ? 1600u : 800u) << i;
    all.insert(all.end(), chunks[i].begin(), chunks[i].end());
  }
  std::vector<int16_t> expected;
  // The expected samples come from the same conversion function, so this checks order and
  // passthrough rather than a particular scaling.
  for (float s : heard) expected.push_back(quorvel::Voice::FloatToPcm16(s));
  EXPECT_EQ(all, expected);
  // Nothing used the graph any more.
  EXPECT_TRUE(pt::AudioGraphClosed());
}

// Many chunks posted back to back, by one run of quanta, still reach JavaScript in the order the
// microphone heard them (chunks carry no sequence number).
TEST_F(LiveAudioGraph, TheChunksOfALongCaptureArriveInTheOrderTheyWereHeard) {
  pt::SetAudioGraphFormat(16000, 1, 160);
  Load();
  ASSERT_TRUE(Resolve("startCapture").AsBoolean());
  // Kept alive until the end of the test, so it covers the whole run of 300 quanta below.
  pt::ThreadPoolNewestFirst newestFirst;
  std::vector<float> heard(48000);  // 3 s, 30 chunks; a ramp that never repeats inside a chunk
  // A period of 4801 is longer than a 1600-sample chunk, so no two positions inside a chunk share
  // a value and a swapped chunk would not compare equal.
  for (size_t i = 0; i < heard.size(); ++i) heard[i] = static_cast<float>((i % 4801) / 4801.0 - 0.5);
  pt::InjectMicrophoneSamples(heard);
  // All 48000 samples (300 quanta of 160) are processed in one run, which posts all 30 chunks back
  // to back.
  ASSERT_EQ(Quanta(300), 300);

  auto chunks = Chunks();
  ASSERT_EQ(chunks.size(), 30u);
  std::vector<int16_t> all;
  for (auto& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
  std::vector<int16_t> expected;
  for (float s : heard) expected.push_back(quorvel::Voice::FloatToPcm16(s));
  EXPECT_EQ(all, expected);
}

TEST_F(LiveAudioGraph, StopCaptureRightAfterAChunkBoundarySendsNoLastChunk) {
  pt::SetAudioGraphFormat(16000, 1, 160);
  Load();
  ASSERT_TRUE(Resolve("startCapture").AsBoolean());
  // 3200 samples fill exactly two chunks; the 20 quanta use them up, leaving nothing for
  // stopCapture to send.
  pt::InjectMicrophoneSamples(std::vector<float>(3200, 0.5f));
  Quanta(20);
  Resolve("stopCapture");
  EXPECT_EQ(Chunks().size(), 2u);
}

TEST_F(LiveAudioGraph, AFullScaleToneAtTheDefaultRateComesOutAsExactChunksWithinTheSixteenBitRange) {
  Load();  // 48 kHz stereo graph, 480-sample quanta
  ASSERT_TRUE(Resolve("startCapture").AsBoolean());
  std::vector<float> tone = Tone(1000, 1.0, 48000, 48000);
  pt::InjectMicrophoneSamples(tone);
  // The reference resampler is fed the same 480-sample pieces the graph gets each quantum, so its
  // growing output predicts how many full chunks exist after each quantum.
  quorvel::Voice::Resampler reference(48000, 16000);
  std::vector<float> expected16k;
  for (int i = 0; i < 100; ++i) {
    Quanta(1);
    reference.Process(tone.data() + i * 480, 480, expected16k);
    // Integer division counts only complete 1600-sample chunks.
    EXPECT_EQ(Chunks().size(), expected16k.size() / 1600) << "after quantum " << i;
  }
  auto chunks = Chunks();
  ASSERT_EQ(chunks.size(), expected16k.size() / 1600);
  // Nine is one fewer than the 10 chunks that 16000 output samples would fill.
  ASSERT_GE(chunks.size(), 9u);  // about 1 s at 16 kHz
  size_t index = 0;
  for (auto& chunk : chunks) {
    ASSERT_EQ(chunk.size(), 1600u);
    for (int16_t sample : chunk) {
      // The lower bound of -32767 excludes -32768, so even full-scale negative peaks stay no lower
      // than the negated positive maximum.
      EXPECT_GE(sample, -32767);
      EXPECT_EQ(sample, quorvel::Voice::FloatToPcm16(expected16k[index++]));
    }
  }
  // The microphone node asked for was the communications one.
  EXPECT_EQ(pt::DeviceInputNodeCategories(), std::vector<MediaCategory>{MediaCategory::Communications});
  EXPECT_EQ(pt::AudioGraphCategory(), AudioRenderCategory::Communications);
}

// Called directly rather than through the fixture, so no React context exists.
TEST(LiveAudioCapture, StartCaptureWithoutAReactContextIsRejected) {
  ObservedPromise<bool> promise;
  StartCapture(promise.Make());
  pt::RunUntilIdle();
  // The promise settles exactly once and is rejected with the context message.
  EXPECT_EQ(promise.Settled(), 1);
  EXPECT_FALSE(promise.Resolved());
  EXPECT_EQ(promise.Value()["message"].AsString(), "El audio de Windows no esta listo (sin contexto de React).");
  // Rejected before any audio job was queued or any graph was built.
  EXPECT_EQ(AudioJobQueue.pending.load(), 0);
  EXPECT_EQ(pt::AudioGraphCount(), 0);
}

TEST_F(LiveAudioGraph, RefusedOrFailedMicrophonesEndTheStartAndLeaveNoGraphBehind) {
  // Which stage of opening the microphone fails; each case sets the other stages to succeed.
  enum class Where { Probe, GraphCreation, InputNode };
  struct Case {
    const char* name;
    Where where;
    HRESULT probe;
    AudioGraphCreationStatus graph;
    AudioDeviceNodeCreationStatus node;
    const char* rejection;  // null: resolves false
  } cases[] = {
      {"probe denied", Where::Probe, E_ACCESSDENIED, {}, {}, nullptr},
      {"probe without device", Where::Probe, HRESULT_NO_CAPTURE_DEVICE, {}, {}, "No se pudo abrir el micrófono: no_device"},
      {"probe error", Where::Probe, E_FAIL, {}, {}, "No se pudo abrir el micrófono: error"},
      {"graph not created", Where::GraphCreation, S_OK, AudioGraphCreationStatus::DeviceNotAvailable, {},
       "No se pudo abrir el micrófono: playback_failed"},
      {"input node denied", Where::InputNode, S_OK, {}, AudioDeviceNodeCreationStatus::AccessDenied, nullptr},
      {"input node without device", Where::InputNode, S_OK, {}, AudioDeviceNodeCreationStatus::DeviceNotAvailable,
       "No se pudo abrir el micrófono: no_device"},
      {"input node failure", Where::InputNode, S_OK, {}, AudioDeviceNodeCreationStatus::FormatNotSupported,
       "No se pudo abrir el micrófono: capture_failed"},
  };
  Load();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three hooks are set in every case, so a failure armed for one case does not carry into
    // the next.
    pt::FailCaptureInitialization(c.where == Where::Probe ? c.probe : S_OK);
    pt::SetAudioGraphCreationStatus(c.where == Where::GraphCreation ? c.graph : AudioGraphCreationStatus::Success);
    pt::SetDeviceInputNodeStatus(c.where == Where::InputNode ? c.node : AudioDeviceNodeCreationStatus::Success);
    // At the default 48 kHz, 4800 samples are 10 quanta, enough to produce a chunk if capture had
    // wrongly started.
    pt::InjectMicrophoneSamples(std::vector<float>(4800, 0.5f));
    // Access denial, whether at the probe or at the input node, resolves false; the other failures
    // reject with a reason code.
    if (c.rejection) {
      EXPECT_EQ(Reject("startCapture"), c.rejection);
    } else {
      EXPECT_FALSE(Resolve("startCapture").AsBoolean());
    }
    // Probe failures build no graph, and later failures close the one they built.
    EXPECT_TRUE(pt::AudioGraphCount() == 0 || pt::AudioGraphClosed());
    Quanta(10);
    EXPECT_TRUE(Chunks().empty());
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.graph);
    EXPECT_FALSE(state.capturing);
  }
}

// Playback builds the graph first; the refused microphone must leave that graph running, so the
// count stays at one.
TEST_F(LiveAudioGraph, ARefusedMicrophoneLeavesTheGraphThatPlaybackUses) {
  Load();
  ASSERT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 2400)))}).AsBoolean());
  pt::SetDeviceInputNodeStatus(AudioDeviceNodeCreationStatus::AccessDenied);
  EXPECT_FALSE(Resolve("startCapture").AsBoolean());
  EXPECT_TRUE(pt::AudioGraphRunning());
  EXPECT_EQ(pt::AudioGraphCount(), 1);
}

// Access needs a prompt, and the simulated user refuses it.
TEST_F(LiveAudioGraph, TheUsersAnswerToThePermissionPromptDecidesTheCapture) {
  Load();
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::UserPromptRequired);
  pt::SetPromptAnswer(AppCapabilityAccessStatus::DeniedByUser);
  EXPECT_FALSE(Resolve("startCapture").AsBoolean());
  EXPECT_EQ(pt::AccessPromptsShown(), 1);
  EXPECT_EQ(pt::LastAccessPromptThread(), std::this_thread::get_id());  // the UI thread
  EXPECT_TRUE(pt::AudioGraphCount() == 0 || pt::AudioGraphClosed());
  // Refused once, the app is not asked again; allowed later in the settings, it captures.
  EXPECT_FALSE(Resolve("startCapture").AsBoolean());
  // The second start resolves false without showing the prompt again.
  EXPECT_EQ(pt::AccessPromptsShown(), 1);
  pt::SetCapabilityAccess(L"microphone", AppCapabilityAccessStatus::Allowed);
  // Once the setting reports Allowed, capture starts without any prompt.
  EXPECT_TRUE(Resolve("startCapture").AsBoolean());
}

TEST_F(LiveAudioGraph, UnpluggingTheMicrophoneDuringCaptureEndsItAsALostDevice) {
  pt::SetAudioGraphFormat(16000, 1, 160);
  Load();
  ASSERT_TRUE(Resolve("startCapture").AsBoolean());
  // At 16 kHz, the 10 quanta below take 1600 of these samples, giving exactly one chunk.
  pt::InjectMicrophoneSamples(std::vector<float>(6400, 0.25f));
  Quanta(10);
  ASSERT_EQ(Chunks().size(), 1u);

  // An empty default capture device simulates the microphone being unplugged.
  pt::SetDefaultCaptureDevice(L"");
  pt::RunUntilIdle();
  auto errors = Events("LiveAudioError");
  // Exactly one error event is expected, carrying route_change_failed and the cut-audio message.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"].AsString(), "route_change_failed");
  EXPECT_EQ(errors[0]["message"].AsString(), "El audio de Windows se corto.");
  EXPECT_TRUE(pt::AudioGraphClosed());
  {
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.graph);
    EXPECT_FALSE(state.capturing);
  }
  Quanta(10);
  // After the teardown, further quanta produce no chunks.
  EXPECT_EQ(Chunks().size(), 1u);  // what the microphone would still have heard is gone

  // While no device is set, a start rejects with no_device; restoring the device lets the next
  // start succeed.
  EXPECT_EQ(Reject("startCapture"), "No se pudo abrir el micrófono: no_device");
  pt::SetDefaultCaptureDevice(L"capture-0");
  ASSERT_TRUE(Resolve("startCapture").AsBoolean());
  Quanta(10);
  // The restarted capture yields one more chunk from its first 10 quanta.
  EXPECT_EQ(Chunks().size(), 2u);
}

// ---- playback ----

TEST(LiveAudioPlaybackDecoding, Base64PcmBecomesSamplesScaledBy2ToTheMinus15) {
  // Each pair of bytes is read as a little-endian int16 and divided by 32768; an odd trailing byte
  // is dropped, and invalid or unpadded text yields no samples.
  struct Case {
    const char* text;
    std::vector<float> samples;
  } cases[] = {
      {"AID/fw==", {-1.0f, 32767.0f / 32768.0f}},  // bytes 00 80 FF 7F
      {"AID/fxE=", {-1.0f, 32767.0f / 32768.0f}},  // a fifth byte is ignored
      {"AQD//w==", {1.0f / 32768.0f, -1.0f / 32768.0f}},
      {"AA==", {}},  // a single byte
      {"", {}},
      {"not base64!", {}},
      {"AQD//w", {}},  // unpadded
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodePlayback(c.text), c.samples);
  }
  // 32767/32768 ≈ 0.9999695, which is within 1e-6 of the value checked.
  EXPECT_NEAR(DecodePlayback("AID/fw==")[1], 0.999969, 1e-6);
}

TEST_F(LiveAudioGraph, PlaybackWithoutAGraphBuildsOnePlaysThe24kHzInputResampledAndReportsItsEnd) {
  Load();
  const std::vector<int16_t> input = Tone16(440, 2400);  // 100 ms at 24 kHz
  // The enqueue builds and starts a graph and records one start report (true).
  EXPECT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(input))}).AsBoolean());
  EXPECT_EQ(pt::AudioGraphCount(), 1);
  EXPECT_TRUE(pt::AudioGraphRunning());
  EXPECT_EQ(pt::AudioGraphCategory(), AudioRenderCategory::Communications);
  EXPECT_EQ(PlaybackReports(), std::vector<bool>{true});

  // 2400 input samples at 24 kHz should become about 4800 samples at 48 kHz.
  const std::vector<float> expected = Converted(input, 48000);
  // Ceiling division gives the number of quanta needed to play every expected sample; 4800 samples
  // need 10 quanta of 480.
  const int busy = static_cast<int>((expected.size() + 479) / 480);
  Quanta(busy);
  std::vector<float> played = pt::TakePlayedSamples();
  ASSERT_GE(played.size(), expected.size());
  // Only the first expected.size() played samples must match exactly; the rest of the last quantum
  // is not checked.
  EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);

  // The third quantum without queued playback reports the end; the graph keeps running.
  Quanta(2);
  // Two idle quanta do not yet report the end.
  EXPECT_EQ(PlaybackReports(), std::vector<bool>{true});
  Quanta(1);
  // The third idle quantum reports the end as false, and later quanta add no further report.
  EXPECT_EQ(PlaybackReports(), (std::vector<bool>{true, false}));
  Quanta(5);
  EXPECT_EQ(PlaybackReports(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(pt::AudioGraphRunning());
}

// "stopDuplex" without a session sends no event; it stops the graph only once nothing uses it, so
// playback still being heard keeps it and the graph left running after the playback's end goes.
TEST_F(LiveAudioGraph, StopDuplexWithoutASessionStopsTheGraphOnlyWhenNothingUsesIt) {
  Load();
  ASSERT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 2400)))}).AsBoolean());
  // Playback is still queued, so stopDuplex resolves with null but leaves the graph running.
  EXPECT_EQ(ToJson(Resolve("stopDuplex")), "null");
  EXPECT_TRUE(pt::AudioGraphRunning()) << "the playback still uses the graph";
  Quanta(1);
  EXPECT_FALSE(pt::TakePlayedSamples().empty());

  // Twenty quanta are more than the 10 busy quanta plus 3 idle ones, so the end has been reported.
  Quanta(20);
  ASSERT_EQ(PlaybackReports(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(pt::AudioGraphRunning());
  // With nothing using the graph any more, the same call now stops it.
  EXPECT_EQ(ToJson(Resolve("stopDuplex")), "null");
  EXPECT_FALSE(pt::AudioGraphRunning());
  // No duplex event is sent, because no session was active.
  EXPECT_TRUE(Events("LiveAudioDuplex").empty());
  // Stopping an already finished playback adds no second end report.
  EXPECT_EQ(PlaybackReports(), (std::vector<bool>{true, false}));
}

TEST_F(LiveAudioGraph, UnusablePlaybackTextResolvesFalseAndQueuesNothing) {
  Load();
  // Empty text, a single byte and invalid text all decode to no samples.
  for (const char* text : {"", "AA==", "%%%"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Resolve("enqueuePlayback", {JSValue(text)}).AsBoolean());
  }
  // Playback without samples builds no graph and reports no start.
  EXPECT_EQ(pt::AudioGraphCount(), 0);
  EXPECT_TRUE(PlaybackReports().empty());
}

// Two failure points are tried in turn: graph creation, then output node creation. Each resolves
// false and emits one playback_failed error.
TEST_F(LiveAudioGraph, AGraphThatCannotBeBuiltForPlaybackIsReported) {
  Load();
  pt::SetAudioGraphCreationStatus(AudioGraphCreationStatus::UnknownFailure);
  EXPECT_FALSE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 240)))}).AsBoolean());
  ASSERT_EQ(Events("LiveAudioError").size(), 1u);
  EXPECT_EQ(ToJson(Events("LiveAudioError")[0]), R"({"code":"playback_failed","message":"No se pudo abrir el parlante."})");
  pt::SetAudioGraphCreationStatus(AudioGraphCreationStatus::Success);
  pt::SetDeviceOutputNodeStatus(AudioDeviceNodeCreationStatus::DeviceNotAvailable);
  EXPECT_FALSE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 240)))}).AsBoolean());
  EXPECT_EQ(Events("LiveAudioError").size(), 2u);
  // The graph built on the second attempt is closed after its output node fails.
  EXPECT_TRUE(pt::AudioGraphClosed());
  EXPECT_TRUE(PlaybackReports().empty());
}

TEST_F(LiveAudioGraph, AGraphThatFailsToStartIsClosedAndTheStartThatNeededItFails) {
  Load();
  pt::FailAudioGraphStart(E_FAIL);
  // The graph is created, fails to start, and is closed; the start rejects with capture_failed.
  EXPECT_EQ(Reject("startCapture"), "No se pudo abrir el micrófono: capture_failed");
  EXPECT_EQ(pt::AudioGraphCount(), 1);
  EXPECT_TRUE(pt::AudioGraphClosed());
  {
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.graph);
    EXPECT_FALSE(state.capturing);
    // A graphId of 0 means the state holds no current graph.
    EXPECT_EQ(state.graphId, 0u);
  }
  // Armed again before playback; because the later capture start succeeds without disarming it,
  // each arming affects one start.
  pt::FailAudioGraphStart(E_FAIL);
  EXPECT_FALSE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 240)))}).AsBoolean());
  ASSERT_EQ(Events("LiveAudioError").size(), 1u);
  EXPECT_EQ(ToJson(Events("LiveAudioError")[0]), R"({"code":"playback_failed","message":"No se pudo abrir el parlante."})");
  EXPECT_EQ(pt::AudioGraphCount(), 2);
  EXPECT_TRUE(pt::AudioGraphClosed());
  EXPECT_TRUE(PlaybackReports().empty());
  // The failure was the start's alone: the next graph runs.
  EXPECT_TRUE(Resolve("startCapture").AsBoolean());
  EXPECT_TRUE(pt::AudioGraphRunning());
}

// Stopping the graph tries both steps and ignores their failures: the graph leaves the state,
// the end of playback is reported and the operation that stopped it resolves.
TEST_F(LiveAudioGraph, AGraphThatFailsToStopOrCloseIsLetGoAllTheSame) {
  // Each case pairs the stop and close failures with how the simulated graph is left afterwards;
  // in every case the state still drops the graph.
  struct Case {
    const char* name;
    HRESULT stopFailure, closeFailure;
    bool closed, running;  // how the graph is left
  } cases[] = {
      {"the stop fails", E_FAIL, S_OK, true, false},
      {"the close fails", S_OK, E_FAIL, false, false},
      {"both fail", E_FAIL, E_FAIL, false, true},
  };
  Load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reports recorded before this case are skipped, so each case checks only its own start and
    // end pair.
    const auto reports = PlaybackReports().size();
    EXPECT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 2400)))}).AsBoolean());
    // Zero-based index of the graph the enqueue just built.
    const int graph = pt::AudioGraphCount() - 1;
    pt::FailAudioGraphStop(c.stopFailure);
    pt::FailAudioGraphClose(c.closeFailure);
    EXPECT_EQ(ToJson(Resolve("stopAll")), "null");
    EXPECT_EQ(pt::AudioGraphClosed(graph), c.closed);
    EXPECT_EQ(pt::AudioGraphRunning(graph), c.running);
    auto now = PlaybackReports();
    EXPECT_EQ(std::vector<bool>(now.begin() + static_cast<std::ptrdiff_t>(reports), now.end()),
              (std::vector<bool>{true, false}));
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.graph);
    EXPECT_EQ(state.graphId, 0u);
  }
  // Disarmed, so the next graph stops and closes normally.
  pt::FailAudioGraphStop(S_OK);
  pt::FailAudioGraphClose(S_OK);
  // The next playback builds a graph of its own.
  EXPECT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 240)))}).AsBoolean());
  // The three cases built three graphs, so this is the fourth.
  EXPECT_EQ(pt::AudioGraphCount(), 4);
  EXPECT_TRUE(pt::AudioGraphRunning());
}

TEST_F(LiveAudioGraph, PlaybackBehindAPendingJobWaitsForItAndAFlushInBetweenDropsIt) {
  Load();
  // 240 samples are 10 ms, which the 5 quanta finish playing.
  ASSERT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 240)))}).AsBoolean());
  Quanta(5);

  // BlockingJob holds the audio job queue until Release, so an enqueue started behind it cannot
  // settle.
  BlockingJob job;
  job.Enqueue();
  auto queued = Start("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 2400)))});
  pt::RunUntilIdle();
  EXPECT_FALSE(queued->done);
  job.Release();
  pt::RunUntilIdle();
  ASSERT_TRUE(queued->done);
  EXPECT_TRUE(queued->outcome.value.AsBoolean());

  BlockingJob second;
  second.Enqueue();
  auto stale = Start("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 2400)))});
  pt::RunUntilIdle();
  // The flush settles while the job is still held, so it does not wait behind it; the enqueue
  // waiting behind the job then resolves false.
  EXPECT_EQ(ToJson(Resolve("flushPlayback")), "null");
  second.Release();
  pt::RunUntilIdle();
  ASSERT_TRUE(stale->done);
  EXPECT_FALSE(stale->outcome.value.AsBoolean());
  // Discards earlier output so that only the next three quanta are compared.
  pt::TakePlayedSamples();
  Quanta(3);
  // Three quanta of pure silence show the stale audio was never queued.
  EXPECT_EQ(pt::TakePlayedSamples(), std::vector<float>(3 * 480, 0.0f));
}

TEST_F(LiveAudioGraph, FlushDropsQueuedAndAlreadyAddedAudioAndReportsTheEnd) {
  Load();
  // 24000 samples are 1 s at 24 kHz, so playback is still running after 2 quanta.
  ASSERT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 24000)))}).AsBoolean());
  Quanta(2);
  EXPECT_EQ(ToJson(Resolve("flushPlayback")), "null");
  // The flush reports the end at once rather than after idle quanta.
  EXPECT_EQ(PlaybackReports(), (std::vector<bool>{true, false}));
  pt::TakePlayedSamples();
  Quanta(4);
  EXPECT_EQ(pt::TakePlayedSamples(), std::vector<float>(4 * 480, 0.0f));
  EXPECT_EQ(PlaybackReports(), (std::vector<bool>{true, false}));
  // New playback after the flush plays again.
  EXPECT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 240)))}).AsBoolean());
  // The next enqueue records a new start report.
  EXPECT_EQ(PlaybackReports(), (std::vector<bool>{true, false, true}));
}

TEST_F(LiveAudioGraph, SpeechAndPlaybackAreSummedWithoutClamping) {
  pt::SetAudioGraphFormat(24000, 1, 240);  // playback passes the resampler unchanged
  Load();
  // 241 samples of 26214, each about 0.8 after dividing by 32768, cover the whole first 240-sample
  // quantum.
  ASSERT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(std::vector<int16_t>(241, 26214)))}).AsBoolean());
  auto& state = LiveAudioState::Get();
  {
    std::lock_guard lock(state.mutex);
    // The speech item is placed in the state as already synthesized and current, so the next
    // quantum mixes its samples in.
    auto item = std::make_shared<SpeechItem>("s", ObservedPromise<JSValue>().Make());
    item->samples.assign(100, 0.75f);
    item->synthesized = true;
    state.currentSpeech = item;
  }
  pt::TakePlayedSamples();
  Quanta(1);
  std::vector<float> played = pt::TakePlayedSamples();
  ASSERT_EQ(played.size(), 240u);
  // 26214/32768 + 0.75 ≈ 1.55, which is above 1 and left as it is.
  EXPECT_FLOAT_EQ(played[0], 26214.0f / 32768.0f + 0.75f);  // above 1: not clamped
  EXPECT_GT(played[99], 1.0f);
  // The speech covers only the first 100 samples, so sample 100 holds playback alone.
  EXPECT_FLOAT_EQ(played[100], 26214.0f / 32768.0f);
}

TEST_F(LiveAudioGraph, CaptureOrQueuedPlaybackEndsARunningDuplexSessionAsLive) {
  struct Case {
    const char* method;
    JSValueArray args;
  } cases[] = {
      {"startCapture", {}},
      {"enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 240)))}},
  };
  Load();
  auto& state = LiveAudioState::Get();
  size_t ends = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    {
      std::lock_guard lock(state.mutex);
      // Each case starts with duplexActive and a locale set; each method must end the session with
      // an inactive event whose reason is "live".
      state.duplexActive = true;  // as a running session leaves it
      state.locale = L"es-ES";
    }
    EXPECT_TRUE(Resolve(c.method, c.args).AsBoolean());
    auto duplex = Events("LiveAudioDuplex");
    ASSERT_EQ(duplex.size(), ++ends);
    EXPECT_FALSE(duplex.back()["active"].AsBoolean());
    EXPECT_EQ(duplex.back()["reason"].AsString(), "live");
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.duplexActive);
  }
  // Only one start report is expected, because the capture case starts no playback.
  EXPECT_EQ(PlaybackReports(), std::vector<bool>{true});
}

// ---- graph failures ----

TEST_F(LiveAudioGraph, AnUnrecoverableGraphErrorStopsTheGraphAndIsReportedByKind) {
  // Device loss maps to route_change_failed and a disconnected session to interrupted. Other
  // errors map to playback_failed without capture and to capture_failed with capture.
  struct Case {
    AudioGraphUnrecoverableError error;
    bool capture;
    const char* code;
  } cases[] = {
      {AudioGraphUnrecoverableError::AudioDeviceLost, false, "route_change_failed"},
      {AudioGraphUnrecoverableError::AudioSessionDisconnected, false, "interrupted"},
      {AudioGraphUnrecoverableError::UnknownFailure, false, "playback_failed"},
      {AudioGraphUnrecoverableError::UnknownFailure, true, "capture_failed"},
      {static_cast<AudioGraphUnrecoverableError>(9), true, "capture_failed"},
  };
  Load();
  size_t errors = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.capture) {
      ASSERT_TRUE(Resolve("startCapture").AsBoolean());
    }
    // One second of playback, so it is still playing when the error arrives.
    ASSERT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 24000)))}).AsBoolean());
    const auto before = PlaybackReports();
    // End reports from earlier cases are counted first, so each case checks exactly one new end
    // report.
    const auto stops = static_cast<size_t>(std::count(before.begin(), before.end(), false));
    pt::RaiseAudioGraphError(c.error);
    pt::RunUntilIdle();
    auto reported = Events("LiveAudioError");
    ASSERT_EQ(reported.size(), ++errors);
    EXPECT_EQ(reported.back()["code"].AsString(), c.code);
    EXPECT_EQ(reported.back()["message"].AsString(), "El audio de Windows se corto.");
    auto reports = PlaybackReports();
    EXPECT_EQ(static_cast<size_t>(std::count(reports.begin(), reports.end(), false)), stops + 1);
    EXPECT_TRUE(pt::AudioGraphClosed());
  }
}

TEST_F(LiveAudioGraph, TheErrorOfAnOlderGraphIsIgnored) {
  Load();
  // Graph 1 is built here and stopped by stopAll; the next enqueue builds graph 2.
  ASSERT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 240)))}).AsBoolean());
  Resolve("stopAll");
  ASSERT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(Tone16(440, 240)))}).AsBoolean());
  ASSERT_EQ(pt::AudioGraphCount(), 2);
  // Called directly with the old graph's id, so the current graph is not involved.
  OnGraphError(1, AudioGraphUnrecoverableError::AudioDeviceLost);
  pt::RunUntilIdle();
  EXPECT_TRUE(Events("LiveAudioError").empty());
  EXPECT_TRUE(pt::AudioGraphRunning());
  {
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.graphId, 2u);
  }
  // Quanta of the older graph change nothing either.
  OnGraphQuantum(1);
  // A voice quantum for graph 1, with a null input node, must leave the current queue alone.
  OnVoiceQuantum(1, AudioFrameInputNode(nullptr), pt::QuantumStartedArgs(480));
  auto& state = LiveAudioState::Get();
  std::lock_guard lock(state.mutex);
  // No quantum of graph 2 has run, so its queued playback is still there after the old graph's
  // quanta.
  EXPECT_FALSE(state.playbackQueue.empty());
}

}  // namespace
