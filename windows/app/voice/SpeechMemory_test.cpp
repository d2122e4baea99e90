// How many copies of a speech's audio the two speech outputs hold: this program counts every byte
// that operator new hands out and takes back, so that a copy more (a buffer read whole, a source
// copied from its stream, a conversion kept beside its input) shows as a measured amount, the
// same on every machine. Where the C library's malloc serves it (not under a sanitizer), it also
// reads how much of the freed audio stays resident.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/voice/LiveAudioState.h"
#include "platform/crypto.h"
#include "platform/testing/async.h"
#include "platform/testing/audio.h"
#include "platform/testing/heap.h"
#include "platform/testing/media.h"
#include "platform/testing/react.h"
#include "platform/testing/speech.h"

namespace {

// Bytes handed out by operator new and not yet returned, and the most there were since the last
// ResetPeak. Counted by the allocator's usable size, which new and delete both know.
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void Counted(void* p) {
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = liveBytes.fetch_add(size) + size;
  int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void* Allocate(std::size_t size) {
  for (;;) {
    if (void* p = std::malloc(size ? size : 1)) {
      Counted(p);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void Release(void* p) noexcept {
  if (!p) return;
  liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

using namespace plat;
using namespace quorvel::Voice;
namespace pt = plat::testing;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

void ResetPeak() { peakBytes.store(liveBytes.load()); }
double LiveMiB(int64_t since) { return static_cast<double>(liveBytes.load() - since) / kMiB; }
double PeakMiB(int64_t since) { return static_cast<double>(peakBytes.load() - since) / kMiB; }

// A WAV file of `count` samples of 16-bit mono PCM at `rate`: a quiet saw tooth.
std::vector<uint8_t> Wav(uint32_t count, uint32_t rate) {
  std::vector<uint8_t> bytes;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto id = [&](const char* text) { bytes.insert(bytes.end(), text, text + 4); };
  bytes.reserve(44 + 2 * std::size_t{count});
  id("RIFF");
  u32(36 + 2 * count);
  id("WAVE");
  id("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  id("data");
  u32(2 * count);
  for (uint32_t i = 0; i < count; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(i % 2000) - 1000));
  return bytes;
}

struct SpeechMemory : ::testing::Test {
  pt::ManualClock clock;
  std::optional<pt::TestReactInstance> instance;

  SpeechMemory() {
    pt::SetVoices({{L"voice-es", L"Voz", L"es-ES", VoiceGender::Female}});
    pt::SetDefaultVoice(L"voice-es");
    instance.emplace(std::vector<std::shared_ptr<IReactPackageProvider>>{
        std::make_shared<quorvel::CompReactPackageProvider>()});
    pt::RunUntilIdle();
  }

  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Call(const char* module, const char* method,
                                                                 JSValueArray args = {}) {
    auto call = instance->Js().Call(module, method, std::move(args));
    pt::RunUntilIdle();
    return call;
  }
};

// 2 400 000 samples at 12 kHz (200 s): a 4.6 MiB file whose samples at a 24 kHz graph take 18.3 MiB.
constexpr uint32_t kFileSamples = 2'400'000;
constexpr double kWavMiB = 2.0 * kFileSamples / kMiB;
constexpr double kGraphMiB = 4.0 * 2 * kFileSamples / kMiB;

TEST_F(SpeechMemory, LiveAudioHoldsTheFileAndItsSamplesAtTheGraphRateAndNothingElse) {
  pt::SetAudioGraphFormat(24000, 1, 240);
  auto error = std::make_shared<std::string>("unset");
  EnqueueAudioJob([error] { return EnsureGraphAsync(false, error); });
  pt::RunUntilIdle();
  ASSERT_EQ(*error, "");
  {
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    state.duplexActive = true;
  }
  pt::SetSynthesizedBytes(L"larga", Wav(kFileSamples, 12000));
  const int64_t before = liveBytes.load();
  ResetPeak();

  JSValueObject options{{"locales", JSValue(JSValueArray{JSValue("es-ES")})}};
  auto speak = Call("LiveAudio", "speak", {JSValue("larga"), JSValue(std::move(options))});
  pt::RunAudioQuanta(1);
  pt::RunUntilIdle();
  // The synthesizer's stream and the samples for the graph, each once; the synthesizer itself
  // makes one passing copy of the file, and the samples are kept in blocks of a few hundred bytes.
  EXPECT_LT(PeakMiB(before), kWavMiB + kGraphMiB * 1.05 + 1.0);
  EXPECT_GT(LiveMiB(before), kGraphMiB * 0.98) << "the item plays its samples";

  Call("LiveAudio", "stopSpeaking");
  ASSERT_TRUE(speak->done);
  EXPECT_EQ(speak->outcome.value["result"], JSValue("stopped"));
  EXPECT_LT(LiveMiB(before), 0.5) << "a stopped item keeps nothing";
  std::lock_guard lock(LiveAudioState::Get().mutex);
  LiveAudioState::Get().duplexActive = false;
}

TEST_F(SpeechMemory, WindowsSpeechPlaysTheSynthesizersStreamWithoutACopy) {
  pt::SetSynthesizedBytes(L"larga", Wav(kFileSamples, 12000));
  const int64_t before = liveBytes.load();
  ResetPeak();

  auto speak = Call("WindowsSpeech", "speak", {JSValue("larga"), JSValue(JSValueObject{})});
  ASSERT_FALSE(speak->done);
  ASSERT_EQ(pt::MediaPlayers().size(), 1u);
  // The synthesizer's own passing copy of the file and its stream; the player reads the stream.
  EXPECT_LT(PeakMiB(before), 2 * kWavMiB + 0.5);
  EXPECT_GT(LiveMiB(before), kWavMiB * 0.99) << "the player holds the file";
  EXPECT_LT(LiveMiB(before), kWavMiB + 0.5);

  clock.Advance(pt::MediaPlayers()[0].audioDuration);
  pt::RunUntilIdle();
  ASSERT_TRUE(speak->done);
  EXPECT_EQ(speak->outcome.value, JSValue("done"));
  EXPECT_LT(LiveMiB(before), 0.5) << "a closed player keeps nothing";
}

// Anonymous memory resident in this process, in MiB (RssAnon of /proc/self/status).
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::strtod(line.c_str() + 8, nullptr) / 1024.0;
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

// The C library hands the top of an arena back by itself when a free leaves enough there, but
// blocks freed below live ones stay resident until the heap is compacted. Which of the two a
// clip's blocks meet depends on what else was allocated meanwhile; with that trimming off, freed
// memory leaves the process only through a compaction, wherever the blocks fell. The sanitizers
// bring allocators of their own, which neither setting nor compaction reaches.
bool OnlyCompactionHandsMemoryBack() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max()) == 1;
#endif
}

// Each way a large clip or playback queue ends hands the freed memory back to the system (the
// resident memory is back near where it stood before the audio came); a short speech does not
// pay for that.
TEST_F(SpeechMemory, FreedAudioOfMinutesIsHandedBackToTheSystemAndASecondsIsNot) {
  pt::HeapRecorder heap;
  const bool measured = OnlyCompactionHandsMemoryBack();
  pt::SetAudioGraphFormat(24000, 1, 240);
  pt::SetSynthesizedBytes(L"larga", Wav(600'000, 12000));  // 50 s; 1 200 000 samples at the graph
  pt::SetSynthesizedBytes(L"corta", Wav(12'000, 12000));   // 1 s
  auto error = std::make_shared<std::string>("unset");
  EnqueueAudioJob([error] { return EnsureGraphAsync(false, error); });
  pt::RunUntilIdle();
  ASSERT_EQ(*error, "");
  // A duplex session as its start leaves the state, for the speech; none for the playback.
  auto session = [](bool active) {
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    state.duplexActive = active;
  };
  JSValueObject locales{{"locales", JSValue(JSValueArray{JSValue("es-ES")})}};
  auto liveSpeak = [&](const char* text) { return Call("LiveAudio", "speak", {JSValue(text), JSValue(locales)}); };
  auto playOut = [](int quanta) {
    for (int i = 0; i < quanta; i += 1000) {
      pt::RunAudioQuanta(1000);
      pt::RunUntilIdle();
    }
  };
  // 1 200 000 samples at 24 kHz for "enqueuePlayback".
  std::vector<uint8_t> pcm(2'400'000, 0x10);
  const std::string playback = to_string(CryptographicBuffer::EncodeToBase64String(CryptographicBuffer::CreateFromByteArray(pcm)));

  auto liveStart = [&](const char* text) {
    return [&, text] {
      liveSpeak(text);
      pt::RunAudioQuanta(1);
      pt::RunUntilIdle();
    };
  };
  auto windowsStart = [&](const char* text) {
    return [&, text] { Call("WindowsSpeech", "speak", {JSValue(text), JSValue(JSValueObject{})}); };
  };
  auto enqueue = [&] { Call("LiveAudio", "enqueuePlayback", {JSValue(playback)}); };
  auto advance = [&](int64_t seconds) {
    return [&, seconds] {
      clock.Advance(TimeSpan(seconds * 10'000'000));
      pt::RunUntilIdle();
    };
  };

  // Counted from once the audio is held until it has ended. The large cases hold at least
  // `heldMiB` while their audio lives: 1 200 000 samples at the graph rate, or the 50 s file.
  constexpr double kSamplesMiB = 4.0 * 1'200'000 / kMiB, kFileMiB = 2.0 * 600'000 / kMiB;
  struct Case {
    const char* name;
    bool session;
    std::function<void()> start, end;
    bool handedBack;
    double heldMiB;
  } cases[] = {
      {"LiveAudio speech played to its end", true, liveStart("larga"), [&] { playOut(6000); }, true, kSamplesMiB},
      {"LiveAudio speech stopped", true, liveStart("larga"), [&] { Call("LiveAudio", "stopSpeaking"); }, true, kSamplesMiB},
      {"LiveAudio speech replaced", true, liveStart("larga"),
       [&] { Call("LiveAudio", "speak", {JSValue(""), JSValue(locales)}); }, true, kSamplesMiB},
      {"LiveAudio short speech", true, liveStart("corta"), [&] { playOut(1000); }, false, 0},
      {"playback flushed", false, enqueue, [&] { Call("LiveAudio", "flushPlayback"); }, true, kSamplesMiB},
      {"playback played out", false, enqueue, [&] { playOut(6000); }, true, kSamplesMiB},
      {"WindowsSpeech speech played to its end", false, windowsStart("larga"), advance(60), true, kFileMiB},
      {"WindowsSpeech speech stopped", false, windowsStart("larga"), [&] { Call("WindowsSpeech", "stopSpeaking"); }, true,
       kFileMiB},
      {"WindowsSpeech short speech", false, windowsStart("corta"), advance(2), false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    session(c.session);
    const double residentBefore = ResidentMiB();
    c.start();
    pt::RunUntilIdle();
    const double residentHeld = ResidentMiB();
    const int before = pt::HeapCompactions();
    c.end();
    pt::RunUntilIdle();
    EXPECT_EQ(pt::HeapCompactions() > before, c.handedBack);
    if (measured && c.handedBack) {
      // Up to the half MiB an earlier case may leave free but resident is reused by this one.
      EXPECT_GT(residentHeld - residentBefore, c.heldMiB * 0.95 - 0.5) << "the audio was resident while it lived";
      EXPECT_LT(ResidentMiB() - residentBefore, 0.5) << "its memory left the process";
    }
  }
  session(false);
}

}  // namespace
