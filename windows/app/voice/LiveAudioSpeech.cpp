// Synthesized speech of the live audio channel: "speak" turns text into samples at the graph rate
// that the voice quantum mixes into the playback; every item ends exactly once.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/voice/LiveAudioDuplex.h"
#include "app/voice/LiveAudioState.h"
#include "app/voice/VoiceHelpers.h"
#include "platform/crypto.h"
#include "platform/speech.h"
#include "platform/storage.h"
#include "platform/storagefiles.h"
#include "platform/text.h"

using namespace plat;

namespace quorvel::Voice {

namespace {

// Ids given to items that JavaScript sent without one: "speech-1", "speech-2", ...
std::atomic<uint64_t> SpeechIdCounter{1};

JSValue SpeakResult(const std::string& id, std::string_view result, bool started) {
  return JSValue(JSValueObject{{"id", JSValue(id)}, {"result", JSValue(result)}, {"started", JSValue(started)}});
}

}  // namespace

void EmitSpeakStart(std::string id) {
  Post([id = std::move(id)] {
    EmitLiveAudioEvent(L"LiveAudioSpeak",
                       {{"id", JSValue(id)}, {"state", JSValue("start")}, {"started", JSValue(true)}});
  });
}

void SettleSpeech(std::shared_ptr<SpeechItem> item, std::string_view result) {
  if (!item) return;
  const int64_t now = MonotonicMs();
  auto& state = LiveAudioState::Get();
  bool started;
  {
    std::lock_guard lock(state.mutex);
    if (item->settled) return;
    item->settled = true;
    started = item->started;
    if (state.currentSpeech == item) {
      state.currentSpeech = nullptr;
      if (state.detector) {
        const bool wasSpeaking = state.detector->whileSpeaking;
        state.detector->whileSpeaking = state.externalSpeech;
        if (wasSpeaking && !state.externalSpeech) state.detector->holdOverMs = Voice::SpeechActivityDetector::kHoldOverMs;
      }
      state.echoGuardMs = now + kSpeechTailMs;
    }
  }
  // A stopped or replaced item's text is no longer synthesized.
  item->synthesis->Cancel();
  item->promise.Resolve(SpeakResult(item->id, result, started));
  Post([id = item->id, result = std::string(result), started] {
    EmitLiveAudioEvent(L"LiveAudioSpeak", {{"id", JSValue(id)},
                                           {"state", JSValue("end")},
                                           {"result", JSValue(result)},
                                           {"started", JSValue(started)}});
  });
}

IAsyncAction SynthesizeToAudioAsync(std::wstring text, VoiceInformation voice, double rate,
                                    std::shared_ptr<SpeechAudio> audio, std::shared_ptr<std::string> error,
                                    std::shared_ptr<SpeechSynthesisSlot> synthesis) {
  std::string failure;
  try {
    SpeechSynthesizer synthesizer = CreateSynthesizer(voice, rate);
    SpeechSynthesisStream stream = co_await synthesis->Synthesize(synthesizer, text);
    const auto size = static_cast<uint32_t>(stream.Size());
    Buffer buffer(size);
    IBuffer read = co_await stream.ReadAsync(buffer, size, InputStreamOptions::None);
    std::vector<uint8_t> bytes;
    CryptographicBuffer::CopyToByteArray(read, bytes);
    if (!ParseWav(bytes.data(), bytes.size(), *audio)) failure = "error";
    stream.Close();
    synthesizer.Close();
  } catch (...) {
    failure = "error";
  }
  *error = failure;
}

fire_and_forget SpeakItemAsync(std::shared_ptr<SpeechItem> item, std::wstring text, std::wstring voiceId,
                               std::vector<std::wstring> locales, double rate) {
  co_await resume_background();
  bool failed = false;
  try {
    VoiceInformation voice = PickVoice(voiceId, locales);
    if (!voice) {
      SettleSpeech(item, "unavailable");
      co_return;
    }
    auto audio = std::make_shared<SpeechAudio>();
    auto error = std::make_shared<std::string>();
    co_await SynthesizeToAudioAsync(std::move(text), voice, rate, audio, error, item->synthesis);
    if (!error->empty() || audio->samples.empty()) {
      SettleSpeech(item, "error");
      co_return;
    }
    auto& state = LiveAudioState::Get();
    std::lock_guard lock(state.mutex);
    // Stopped or replaced meanwhile: whoever did that settled it; the samples are dropped.
    if (!item->settled && state.currentSpeech == item && state.graphRate != 0) {
      Voice::Resampler resampler(audio->sampleRate, state.graphRate);
      std::vector<float> converted;
      resampler.Process(audio->samples.data(), audio->samples.size(), converted);
      item->samples.assign(converted.begin(), converted.end());
      item->synthesized = true;
    }
  } catch (...) {
    failed = true;
  }
  // Never let a failure end the process: the item ends as a failed synthesis.
  if (failed) SettleSpeech(item, "error");
}

void Speak(const std::string& text, const JSValueObject& options, const ReactPromise<JSValue>& promise) {
  std::string id;
  if (auto it = options.find("id"); it != options.end() && it->second.Type() == JSValueType::String)
    id = it->second.AsString();
  if (id.empty()) id = "speech-" + std::to_string(SpeechIdCounter.fetch_add(1));

  auto item = std::make_shared<SpeechItem>(id, promise);
  auto& state = LiveAudioState::Get();
  std::shared_ptr<SpeechItem> previous;
  bool available;
  {
    std::lock_guard lock(state.mutex);
    available = state.duplexActive && state.graph;
    if (available) {
      previous = std::move(state.currentSpeech);
      state.currentSpeech = item;
    } else {
      item->settled = true;
    }
  }
  if (!available) {
    promise.Resolve(SpeakResult(id, "unavailable", false));
    return;
  }
  SettleSpeech(previous, "stopped");
  if (text.empty()) {
    SettleSpeech(item, "done");
    return;
  }

  double rate = 0.5;
  if (auto it = options.find("rate"); it != options.end() &&
                                      (it->second.Type() == JSValueType::Int64 || it->second.Type() == JSValueType::Double))
    rate = it->second.AsDouble();
  std::wstring voiceId;
  if (auto it = options.find("voice"); it != options.end() && it->second.Type() == JSValueType::String)
    voiceId = to_hstring(it->second.AsString());
  // JavaScript's 0.5 is the normal speaking rate 1.0.
  SpeakItemAsync(item, to_hstring(text), std::move(voiceId), ReadStringListOption(options, "locales"),
                 rate > 0 ? rate * 2 : 1.0);
}

void StopSpeaking(const ReactPromise<JSValue>& promise) {
  auto& state = LiveAudioState::Get();
  std::shared_ptr<SpeechItem> item;
  {
    std::lock_guard lock(state.mutex);
    item = state.currentSpeech;
  }
  SettleSpeech(item, "stopped");
  promise.Resolve(JSValue());
}

void SetExternalSpeech(bool flag, const ReactPromise<JSValue>& promise) {
  const int64_t now = MonotonicMs();
  auto& state = LiveAudioState::Get();
  {
    std::lock_guard lock(state.mutex);
    state.externalSpeech = flag;
    if (!flag) state.echoGuardMs = now + kSpeechTailMs;
    if (state.detector) {
      const bool speaking = flag || (state.currentSpeech && state.currentSpeech->started);
      if (state.detector->whileSpeaking && !speaking) state.detector->holdOverMs = Voice::SpeechActivityDetector::kHoldOverMs;
      state.detector->whileSpeaking = speaking;
    }
  }
  promise.Resolve(JSValue());
}

}  // namespace quorvel::Voice
