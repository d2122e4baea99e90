#include "platform/standin/speech_engine.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/error.h"
#include "platform/standin/scheduler.h"
#include "platform/text.h"

namespace plat::standin {

namespace {

// espeak-ng's normal speaking rate, in words a minute: what rate 1 means.
constexpr double kNormalWordsPerMinute = 175.0;
constexpr size_t kWavHeaderBytes = 44;
// A WAV file's RIFF size is 32-bit and counts 36 bytes of header besides the samples.
constexpr uint64_t kMostWavDataBytes = 0xFFFFFFFFull - 36;
constexpr HRESULT HRESULT_ERROR_ARITHMETIC_OVERFLOW = static_cast<HRESULT>(0x80070216);

// What espeak-ng listed when it started; written once, never changed after.
struct StartedEngine {
  int sampleRate = -1;  // Hz; -1 when espeak-ng could not start
  std::vector<EngineVoice> voices;
  // Each voice's languages, lower case, with espeak-ng's priority (lower is preferred).
  std::vector<std::vector<std::pair<int, std::string>>> languages;
};

// One queued text. The text, settings and `done` are fixed when queued; the sound and counts
// belong to the engine's thread.
class QueuedSpeech final : public EngineSpeech {
 public:
  void Cancel() override;

  std::wstring text;
  std::string voice;
  double rate = 1.0;
  std::function<void(EngineSpeechOutcome)> done;
  std::atomic<bool> cancelled{false};
  std::vector<uint8_t> wav;  // the header's room, then the samples as they come
  uint64_t samples = 0;
  bool tooLong = false;
};

// The engine's thread and its queue. `mutex` guards the fields below it; it is held for queue
// and hold changes only, never while espeak-ng speaks.
struct EngineQueue {
  std::mutex mutex;
  std::condition_variable changed;  // the queue, the hold or a cancel changed
  std::deque<std::shared_ptr<QueuedSpeech>> queue;
  bool threadStarted = false;
  bool speaking = false;           // the thread has a text from the queue
  bool holdNext = false;           // a test holds the next text at its first sound
  QueuedSpeech* held = nullptr;    // the text stopped there
  bool counted = false;            // counted as outstanding work for run-until-idle
};

EngineQueue& TheQueue() {
  static auto* queue = new EngineQueue();  // never destroyed: its thread lives as long as the process
  return *queue;
}

// The text espeak-ng speaks right now; read and written only on the engine's thread.
QueuedSpeech* Speaking = nullptr;
// The voice espeak-ng was last set to speak with; engine thread only. espeak-ng keeps a few
// hundred bytes for good each time a voice is set, so a voice is set only when it changes.
std::string VoiceSet;

// Work waits on the engine while it has a text, unless a test holds that text.
void UpdateOutstandingLocked(EngineQueue& q) {
  const bool outstanding = (q.speaking || !q.queue.empty()) && !q.held;
  if (outstanding == q.counted) return;
  q.counted = outstanding;
  Scheduler::Get().QueueItemsChanged(outstanding ? +1 : -1);
}

void QueuedSpeech::Cancel() {
  cancelled = true;
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  // No longer held: it is outstanding work again before this returns.
  if (q.held == this) q.held = nullptr;
  UpdateOutstandingLocked(q);
  q.changed.notify_all();
}

// A test's hold: the text waits at its first sound until it is cancelled or released.
void HoldAtFirstSound(QueuedSpeech& speech) {
  auto& q = TheQueue();
  std::unique_lock lock(q.mutex);
  if (!q.holdNext) return;
  q.holdNext = false;
  q.held = &speech;
  UpdateOutstandingLocked(q);
  q.changed.notify_all();
  q.changed.wait(lock, [&] { return q.held != &speech; });
}

void PutU16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v & 0xFF);
  at[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
void PutU32(uint8_t* at, uint32_t v) {
  PutU16(at, v & 0xFFFF);
  PutU16(at + 2, v >> 16);
}

// The 44 bytes before `dataBytes` bytes of 16-bit mono PCM.
void WriteWavHeader(uint8_t* at, uint32_t dataBytes, uint32_t sampleRate) {
  std::memcpy(at, "RIFF", 4);
  PutU32(at + 4, 36 + dataBytes);
  std::memcpy(at + 8, "WAVEfmt ", 8);
  PutU32(at + 16, 16);
  PutU16(at + 20, 1);  // PCM
  PutU16(at + 22, 1);  // mono
  PutU32(at + 24, sampleRate);
  PutU32(at + 28, sampleRate * 2);
  PutU16(at + 32, 2);   // bytes a frame
  PutU16(at + 34, 16);  // bits a sample
  std::memcpy(at + 36, "data", 4);
  PutU32(at + 40, dataBytes);
}

// espeak-ng's synth callback, on the engine's thread: every buffer of sound it makes. Returning 1
// makes espeak-ng end the synthesis.
int OnSound(short* samples, int count, espeak_EVENT*) {
  QueuedSpeech& speech = *Speaking;
  if (speech.cancelled) return 1;
  if (samples && count > 0) {
    const size_t bytes = 2 * static_cast<size_t>(count);
    if (speech.wav.size() - kWavHeaderBytes + bytes > kMostWavDataBytes) {
      speech.tooLong = true;
      return 1;
    }
    const size_t at = speech.wav.size();
    speech.wav.resize(at + bytes);
    for (int i = 0; i < count; ++i) PutU16(speech.wav.data() + at + 2 * i, static_cast<uint16_t>(samples[i]));
    speech.samples += static_cast<uint64_t>(count);
    HoldAtFirstSound(speech);
  }
  return speech.cancelled ? 1 : 0;
}

// "es-419", "en-GB", "vi-VN-x-central": region subtags upper case, scripts title case, the rest
// (and everything after a private-use "x") lower case.
std::wstring Bcp47(const std::string& language) {
  std::wstring tag;
  size_t start = 0;
  bool first = true, privateUse = false;
  while (start <= language.size()) {
    size_t end = language.find('-', start);
    if (end == std::string::npos) end = language.size();
    std::string part = language.substr(start, end - start);
    for (auto& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!first && !privateUse) {
      if (part.size() == 2) {
        for (auto& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (part.size() == 4) {
        part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      }
    }
    if (part == "x") privateUse = true;
    if (!first) tag += L'-';
    tag += to_hstring(part);
    first = false;
    start = end + 1;
  }
  return tag;
}

// Starts espeak-ng on the first call (callers meanwhile wait for it); espeak-ng's own calls
// run only here and on the engine's thread, which starts later.
const StartedEngine& Started() {
  static const StartedEngine* started = [] {
    auto* engine = new StartedEngine();  // never destroyed: espeak-ng's state lives as long
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) return static_cast<const StartedEngine*>(engine);
    engine->sampleRate = rate;
    espeak_SetSynthCallback(OnSound);
    const espeak_VOICE** voices = espeak_ListVoices(nullptr);
    for (size_t i = 0; voices && voices[i]; ++i) {
      const espeak_VOICE& voice = *voices[i];
      if (!voice.identifier || !voice.name || !voice.languages) continue;
      // `languages` is a list of (priority byte, text) ending with a priority of 0.
      std::vector<std::pair<int, std::string>> spoken;
      for (const char* entry = voice.languages; *entry; entry += 2 + std::strlen(entry + 1)) {
        std::string lower = entry + 1;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        spoken.emplace_back(static_cast<unsigned char>(*entry), lower);
      }
      if (spoken.empty()) continue;
      engine->voices.push_back({voice.identifier, to_hstring(std::string(voice.name)), Bcp47(spoken.front().second),
                                voice.gender == 2});
      engine->languages.push_back(std::move(spoken));
    }
    return static_cast<const StartedEngine*>(engine);
  }();
  return *started;
}

std::string VoiceFor(const StartedEngine& engine, std::string tag) {
  for (auto& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string primary = tag.substr(0, tag.find('-'));
  int best = 1 << 30;
  std::string chosen;
  for (size_t v = 0; v < engine.voices.size(); ++v) {
    for (auto& [priority, language] : engine.languages[v]) {
      // The tag itself, then its primary language alone, then a sibling region of it.
      int score = language == tag ? 0 : language == primary ? 1000 : language.rfind(primary + "-", 0) == 0 ? 2000 : -1;
      if (score < 0) continue;
      if (score + priority < best) {
        best = score + priority;
        chosen = engine.voices[v].identifier;
      }
    }
  }
  return chosen;
}

// "es_MX.UTF-8" → "es-mx"; "" for the C and POSIX locales.
std::string EnvironmentLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string locale = value;
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX") return "";
    std::replace(locale.begin(), locale.end(), '_', '-');
    return locale;
  }
  return "";
}

// On the engine's thread: espeak-ng speaks the text into its WAV file, unless a cancel ends it.
EngineSpeechOutcome SpeakQueued(QueuedSpeech& speech) {
  EngineSpeechOutcome outcome;
  if (speech.cancelled) {
    outcome.stopped = true;
    return outcome;
  }
  try {
    const StartedEngine& engine = Started();
    if (engine.sampleRate <= 0) throw hresult_error(E_FAIL, L"The speech synthesizer could not be started.");
    if (speech.voice != VoiceSet) {
      VoiceSet.clear();
      if (espeak_SetVoiceByName(speech.voice.c_str()) != EE_OK) throw hresult_error(E_FAIL, L"The voice is not installed.");
      VoiceSet = speech.voice;
    }
    double rate = speech.rate > 0 ? speech.rate : 1.0;
    espeak_SetParameter(espeakRATE, static_cast<int>(std::lround(kNormalWordsPerMinute * rate)), 0);
    std::string utf8 = to_string(speech.text);
    speech.wav.assign(kWavHeaderBytes, 0);
    Speaking = &speech;
    espeak_ERROR spoken = espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    if (spoken == EE_OK) spoken = espeak_Synchronize();
    Speaking = nullptr;
    outcome.samples = speech.samples;
    if (speech.cancelled) {
      outcome.stopped = true;
    } else if (speech.tooLong) {
      throw hresult_error(HRESULT_ERROR_ARITHMETIC_OVERFLOW, L"Arithmetic result exceeded 32 bits.");
    } else if (spoken != EE_OK) {
      throw hresult_error(E_FAIL, L"The text could not be synthesized.");
    } else {
      if (speech.samples == 0) speech.wav.resize(kWavHeaderBytes + 2, 0);  // one sample of silence
      WriteWavHeader(speech.wav.data(), static_cast<uint32_t>(speech.wav.size() - kWavHeaderBytes),
                     static_cast<uint32_t>(engine.sampleRate));
      outcome.wav = std::move(speech.wav);
    }
  } catch (...) {
    Speaking = nullptr;
    outcome.error = std::current_exception();
  }
  speech.wav = {};  // a stopped text's sound goes now, not when its last reference does
  return outcome;
}

void EngineLoop() {
  auto& q = TheQueue();
  for (;;) {
    std::shared_ptr<QueuedSpeech> speech;
    {
      std::unique_lock lock(q.mutex);
      q.changed.wait(lock, [&] { return !q.queue.empty(); });
      speech = std::move(q.queue.front());
      q.queue.pop_front();
      q.speaking = true;
    }
    EngineSpeechOutcome outcome = SpeakQueued(*speech);
    auto done = std::move(speech->done);
    try {
      done(std::move(outcome));
    } catch (...) {
    }
    done = nullptr;
    std::lock_guard lock(q.mutex);
    q.speaking = false;
    UpdateOutstandingLocked(q);
  }
}

}  // namespace

const std::vector<EngineVoice>& EngineVoices() { return Started().voices; }

std::string EngineVoiceFor(std::wstring_view tag) {
  const StartedEngine& engine = Started();
  if (engine.sampleRate <= 0 || tag.empty()) return "";
  return VoiceFor(engine, to_string(tag));
}

std::string EngineDefaultVoice() {
  const StartedEngine& engine = Started();
  if (engine.sampleRate <= 0) return "";
  std::string chosen;
  if (std::string language = EnvironmentLanguage(); !language.empty()) chosen = VoiceFor(engine, language);
  if (chosen.empty()) chosen = VoiceFor(engine, "en");
  if (chosen.empty() && !engine.voices.empty()) chosen = engine.voices.front().identifier;
  return chosen;
}

std::shared_ptr<EngineSpeech> QueueSpeech(std::wstring text, std::string voiceIdentifier, double rate,
                                          std::function<void(EngineSpeechOutcome)> done) {
  auto speech = std::make_shared<QueuedSpeech>();
  speech->text = std::move(text);
  speech->voice = std::move(voiceIdentifier);
  speech->rate = rate;
  speech->done = std::move(done);
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  if (!q.threadStarted) {
    q.threadStarted = true;
    std::thread(EngineLoop).detach();
  }
  q.queue.push_back(speech);
  UpdateOutstandingLocked(q);
  q.changed.notify_all();
  return speech;
}

std::vector<uint8_t> MonoWav(const std::vector<int16_t>& samples, uint32_t sampleRate) {
  const auto count = static_cast<uint32_t>(std::max<size_t>(samples.size(), 1));
  std::vector<uint8_t> wav(kWavHeaderBytes + 2 * size_t{count}, 0);
  WriteWavHeader(wav.data(), count * 2, sampleRate);
  for (size_t i = 0; i < samples.size(); ++i) PutU16(wav.data() + kWavHeaderBytes + 2 * i, static_cast<uint16_t>(samples[i]));
  return wav;
}

void HoldNextEngineSpeech() {
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  q.holdNext = true;
}

bool AwaitEngineSpeechHeld(std::chrono::milliseconds limit) {
  auto& q = TheQueue();
  std::unique_lock lock(q.mutex);
  return q.changed.wait_for(lock, limit, [&] { return q.held != nullptr; });
}

void ReleaseEngineSpeech() {
  auto& q = TheQueue();
  std::lock_guard lock(q.mutex);
  q.holdNext = false;
  q.held = nullptr;
  UpdateOutstandingLocked(q);
  q.changed.notify_all();
}

}  // namespace plat::standin
