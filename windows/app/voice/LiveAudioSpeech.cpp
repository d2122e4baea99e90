// Synthesized speech of the live audio channel: "speak" turns text into samples at the graph rate
// that the voice quantum mixes into the playback; every item ends exactly once. A speech's audio
// is held in one form at a time: the WAV stream is read in 64 KB pieces, each converted to the
// graph rate as it arrives by one resampler for the whole clip (so the samples are those of a
// single conversion), and an item's samples go when it ends.
#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/voice/LiveAudioDuplex.h"
#include "app/voice/LiveAudioState.h"
#include "app/voice/VoiceHelpers.h"
#include "platform/speech.h"
#include "platform/storage.h"
#include "platform/storagefiles.h"
#include "platform/text.h"
#include "platform/win32.h"

using namespace plat;

namespace quorvel::Voice {

namespace {

// Ids given to items that JavaScript sent without one: "speech-1", "speech-2", ...
std::atomic<uint64_t> SpeechIdCounter{1};

// Bytes of the WAV file read at a time: it is converted as it is read, so a long speech is never
// held as bytes, as samples at its own rate and as samples at the graph rate all at once.
constexpr uint32_t kSpeechReadBytes = 64 * 1024;
// A synthesized WAV file this large (about 24 s at 22 kHz) is handed back to the system once its
// stream is closed.
constexpr uint64_t kLargeWavBytes = uint64_t{1} << 20;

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
  bool started, large;
  std::deque<float> samples;
  {
    std::lock_guard lock(state.mutex);
    if (item->settled) return;
    item->settled = true;
    started = item->started;
    // Whatever was not played goes now, not when the last reference to the item goes.
    samples.swap(item->samples);
    large = item->clipSamples >= kLargeAudioSamples;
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
  ReleaseAudioSamples(std::move(samples), large);
  item->promise.Resolve(SpeakResult(item->id, result, started));
  Post([id = item->id, result = std::string(result), started] {
    EmitLiveAudioEvent(L"LiveAudioSpeak", {{"id", JSValue(id)},
                                           {"state", JSValue("end")},
                                           {"result", JSValue(result)},
                                           {"started", JSValue(started)}});
  });
}

IAsyncOperation<SpeechSynthesisStream> SynthesizeToStreamAsync(std::wstring text, VoiceInformation voice, double rate,
                                                               std::shared_ptr<SpeechSynthesisSlot> synthesis) {
  SpeechSynthesizer synthesizer = CreateSynthesizer(voice, rate);
  SpeechSynthesisStream stream = co_await synthesis->Synthesize(synthesizer, text);
  synthesizer.Close();
  co_return stream;
}

IAsyncAction ConvertSpeechAsync(SpeechSynthesisStream stream, std::shared_ptr<SpeechItem> item,
                                std::shared_ptr<SpeechClip> clip) {
  auto& state = LiveAudioState::Get();
  try {
    const auto size = static_cast<uint32_t>(stream.Size());
    stream.Seek(0);
    WavReader reader(size);
    std::optional<Voice::Resampler> resampler;
    Buffer buffer(std::min(size, kSpeechReadBytes));
    std::vector<float> fileRate, graphRate;
    for (uint32_t left = size; left > 0 && !reader.finished();) {
      {
        std::lock_guard lock(state.mutex);
        if (item->settled) {
          clip->itemEnded = true;
          co_return;
        }
      }
      IBuffer read = co_await stream.ReadAsync(buffer, std::min(left, kSpeechReadBytes), InputStreamOptions::None);
      const uint32_t length = std::min(read.Length(), left);
      if (length == 0) break;
      left -= length;
      fileRate.clear();
      reader.Read(read.data(), length, fileRate);
      clip->fileSamples += fileRate.size();
      if (clip->rate == 0 || fileRate.empty()) continue;
      // One converter for the whole file: the same bits as converting it in one call.
      if (!resampler) resampler.emplace(Voice::Resampler::ForWholeClip(reader.sampleRate(), clip->rate));
      graphRate.clear();
      resampler->Process(fileRate.data(), fileRate.size(), graphRate);
      clip->samples.insert(clip->samples.end(), graphRate.begin(), graphRate.end());
    }
    clip->refused = !reader.accepted();
  } catch (...) {
    clip->refused = true;
  }
}

void ReleaseAudioSamples(std::deque<float> samples, bool large) noexcept {
  if (!large && samples.size() < kLargeAudioSamples) return;  // small: freed here and now
  try {
    auto held = std::make_shared<std::deque<float>>(std::move(samples));
    ThreadPool::RunAsync([held] {
      held->clear();
      HeapCompact(GetProcessHeap(), 0);
    });
    return;
  } catch (...) {
    // The pool refused the work (what it held is gone already): free here.
  }
  samples.clear();
  HeapCompact(GetProcessHeap(), 0);
}

fire_and_forget SpeakItemAsync(std::shared_ptr<SpeechItem> item, std::wstring text, std::wstring voiceId,
                               std::vector<std::wstring> locales, double rate) {
  co_await resume_background();
  bool failed = false;
  SpeechSynthesisStream stream{nullptr};
  uint64_t wavBytes = 0;
  auto clip = std::make_shared<SpeechClip>();
  try {
    VoiceInformation voice = PickVoice(voiceId, locales);
    if (!voice) {
      SettleSpeech(item, "unavailable");
      co_return;
    }
    stream = co_await SynthesizeToStreamAsync(std::move(text), voice, rate, item->synthesis);
    wavBytes = stream.Size();
    auto& state = LiveAudioState::Get();
    {
      std::lock_guard lock(state.mutex);
      clip->rate = state.graphRate;
    }
    for (;;) {
      co_await ConvertSpeechAsync(stream, item, clip);
      if (clip->itemEnded) break;  // whoever ended it settled it; what was converted is dropped
      if (clip->refused || clip->fileSamples == 0) {
        SettleSpeech(item, "error");
        break;
      }
      uint32_t graphRate = 0;
      {
        std::lock_guard lock(state.mutex);
        // Stopped or replaced meanwhile: whoever did that settled it; the samples are dropped.
        if (!item->settled && state.currentSpeech == item && state.graphRate != 0) {
          graphRate = state.graphRate;
          if (graphRate == clip->rate) {
            item->samples.swap(clip->samples);
            item->clipSamples = item->samples.size();
            item->synthesized = true;
          }
        }
      }
      if (graphRate == 0 || graphRate == clip->rate) break;
      // The graph was built anew at another rate while the file was read: read it again for that.
      ReleaseAudioSamples(std::exchange(clip->samples, {}), false);
      *clip = SpeechClip{};
      clip->rate = graphRate;
    }
  } catch (...) {
    failed = true;
  }
  try {
    if (stream) stream.Close();
  } catch (...) {
  }
  // The WAV file is gone with the stream, and so is whatever was converted and not handed over.
  ReleaseAudioSamples(std::exchange(clip->samples, {}), wavBytes >= kLargeWavBytes);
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
