// Resident memory of long speech: for 1, 10 and 100 KB of text, the peak and the settled resident
// memory of this process through "LiveAudio" "speak" (played to its end, and stopped once it has
// started) and "WindowsSpeech" "speak" (played to its end on the platform clock), each counted
// from where the process stood just before that speech. Settled is after the item ended and the
// next short speech ended too; it should be back within a few MB.
//
//   SpeechMemory_benchmark [--engine]
//
// By default the synthesizer hands out the stand-in's generated speech for the text (a 440 Hz
// tone, 80 ms per character, 22050 Hz 16-bit mono: 100 KB of text is 8000 s, 353 MB of WAV), so
// that the figures are the host's and the player's and no engine runs. --engine speaks the text
// with espeak-ng instead (minutes for 100 KB). The live audio graph runs at 48 kHz in 10 ms
// quanta, as a Windows machine's default device does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/host/ModuleRegistry.h"
#include "app/voice/LiveAudioState.h"
#include "platform/testing/async.h"
#include "platform/testing/audio.h"
#include "platform/testing/media.h"
#include "platform/testing/react.h"
#include "platform/testing/speech.h"
#include "platform/text.h"

using namespace plat;
namespace pt = plat::testing;

namespace {

constexpr uint32_t kGraphRate = 48000;
constexpr int32_t kQuantumSamples = 480;
constexpr const char* kNextSpeech = "listo";

bool useEngine = false;

// Runs until idle, waiting as long as a long conversion takes (run-until-idle gives up after 60 s).
void Idle() {
  for (int attempt = 1;; ++attempt) {
    try {
      pt::RunUntilIdle();
      return;
    } catch (const std::runtime_error&) {
      if (attempt == 30) throw;
    }
  }
}

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double StatusMb(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  return -1;
}

// Starts the peak (VmHWM) again from the resident memory of now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Spanish words with sentence ends, `kb` KB of them.
std::string Text(int kb) {
  std::string text;
  const std::string words[] = {"mesa ", "doce ", "pedido ", "listo. ", "cocina ", "salida. "};
  for (size_t i = 0; text.size() < static_cast<size_t>(kb) * 1024; ++i) text += words[i % 6];
  return text;
}

// The synthesizer's audio for `text` at speaking rate `rate`, unless espeak-ng speaks it.
void Inject(const std::string& text, double rate) {
  if (!useEngine) pt::SetSynthesizedBytes(to_hstring(text), pt::GeneratedSpeechWav(to_hstring(text), rate));
}

struct Figures {
  double peakMb = 0;     // above where the process stood before the speech
  double settledMb = 0;  // the same, once it and the next short speech ended
  std::string result;
};

void Print(const char* path, int kb, const Figures& f) {
  std::printf("%-28s %4d KB   peak %+9.1f MB   settled %+7.1f MB   (%s)\n", path, kb, f.peakMb, f.settledMb,
              f.result.c_str());
  std::fflush(stdout);
}

std::unique_ptr<pt::TestReactInstance> MakeInstance() {
  auto instance = std::make_unique<pt::TestReactInstance>(
      std::vector<std::shared_ptr<IReactPackageProvider>>{std::make_shared<quorvel::CompReactPackageProvider>()});
  Idle();
  return instance;
}

// ---- LiveAudio ----

struct LiveAudio {
  std::unique_ptr<pt::TestReactInstance> instance = MakeInstance();

  LiveAudio() {
    using namespace quorvel::Voice;
    auto error = std::make_shared<std::string>("unset");
    EnqueueAudioJob([error] { return EnsureGraphAsync(false, error); });
    Idle();
    if (!error->empty()) {
      std::fprintf(stderr, "the graph did not start: %s\n", error->c_str());
      std::exit(1);
    }
    // A duplex session as its start leaves the state, without a recognizer.
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    state.duplexActive = true;
  }

  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> Speak(const std::string& text) {
    JSValueObject options{{"locales", JSValue(JSValueArray{JSValue("es-ES")})}};
    auto call = instance->Js().Call("LiveAudio", "speak", {JSValue(text), JSValue(std::move(options))});
    Idle();
    return call;
  }

  // Quanta until the call has settled (or `limit` quanta ran); the result word.
  std::string PlayOut(const std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall>& call, int64_t limit) {
    for (int64_t ran = 0; !call->done && ran < limit; ran += 1000) {
      pt::RunAudioQuanta(1000);
      Idle();
    }
    return call->done ? call->outcome.value["result"].AsString() : "unsettled";
  }

  Figures Measure(int kb, bool stop) {
    const std::string text = Text(kb);
    Inject(text, 1.0);
    Idle();
    const double before = StatusMb("VmRSS");
    ResetPeak();
    auto call = Speak(text);
    Figures f;
    if (stop) {
      pt::RunAudioQuanta(1);
      Idle();
      instance->Js().Call("LiveAudio", "stopSpeaking", {});
      Idle();

      f.result = call->done ? call->outcome.value["result"].AsString() : "unsettled";
    } else {
      f.result = PlayOut(call, INT64_MAX);
    }
    f.peakMb = StatusMb("VmHWM") - before;
    auto next = Speak(kNextSpeech);
    PlayOut(next, 100'000);
    f.settledMb = StatusMb("VmRSS") - before;
    return f;
  }
};

// ---- WindowsSpeech ----

struct WindowsSpeech {
  std::unique_ptr<pt::TestReactInstance> instance = MakeInstance();

  // Plays the call's speech to its end on the platform clock; the result word.
  std::string PlayOut(const std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall>& call, pt::ManualClock& clock) {
    Idle();
    for (int i = 0; !call->done && i < 10; ++i) {
      TimeSpan longest{};
      for (auto& player : pt::MediaPlayers())
        if (player.playing) longest = std::max(longest, player.audioDuration - player.audioPosition);
      clock.Advance(longest + TimeSpan(10'000'000));
      Idle();
    }
    return call->done ? call->outcome.value.AsString() : "unsettled";
  }

  Figures Measure(int kb, pt::ManualClock& clock) {
    const std::string text = Text(kb);
    Inject(text, 1.0);
    Idle();
    const double before = StatusMb("VmRSS");
    ResetPeak();
    auto call = instance->Js().Call("WindowsSpeech", "speak", {JSValue(text), JSValue(JSValueObject{})});
    Figures f;
    f.result = PlayOut(call, clock);
    f.peakMb = StatusMb("VmHWM") - before;
    auto next = instance->Js().Call("WindowsSpeech", "speak", {JSValue(kNextSpeech), JSValue(JSValueObject{})});
    PlayOut(next, clock);
    f.settledMb = StatusMb("VmRSS") - before;
    return f;
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--engine") == 0) {
      useEngine = true;
    } else {
      std::fprintf(stderr, "usage: %s [--engine]\n", argv[0]);
      return 2;
    }
  }
  pt::ManualClock clock;
  pt::SetAudioGraphFormat(kGraphRate, 2, kQuantumSamples);
  if (!useEngine) {
    pt::SetVoices({{L"voice-es", L"Voz", L"es-ES", VoiceGender::Female}});
    pt::SetDefaultVoice(L"voice-es");
  }
  Inject(kNextSpeech, 1.0);
  std::printf("%s; resident memory %.1f MB at start\n", useEngine ? "espeak-ng speaks" : "generated speech",
              StatusMb("VmRSS"));
  {
    LiveAudio live;
    for (int kb : {1, 10, 100}) Print("LiveAudio speak (to its end)", kb, live.Measure(kb, false));
    for (int kb : {1, 10, 100}) Print("LiveAudio speak (stopped)", kb, live.Measure(kb, true));
  }
  {
    WindowsSpeech windows;
    for (int kb : {1, 10, 100}) Print("WindowsSpeech speak", kb, windows.Measure(kb, clock));
  }
  return 0;
}
