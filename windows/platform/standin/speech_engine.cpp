#include "platform/standin/speech_engine.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/error.h"
#include "platform/text.h"

namespace plat::standin {

namespace {

// espeak-ng's normal speaking rate, in words a minute: what rate 1 means.
constexpr double kNormalWordsPerMinute = 175.0;

struct Engine {
  std::mutex mutex;
  int sampleRate = 0;  // Hz; 0 until started, -1 when espeak-ng could not start
  std::vector<EngineVoice> voices;
  // Each voice's languages, lower case, with espeak-ng's priority (lower is preferred).
  std::vector<std::vector<std::pair<int, std::string>>> languages;
  std::vector<int16_t>* collecting = nullptr;  // the samples of the synthesis that runs
};

Engine& TheEngine() {
  static auto* engine = new Engine();  // never destroyed: espeak-ng's state lives as long
  return *engine;
}

int CollectSamples(short* samples, int count, espeak_EVENT*) {
  auto& engine = TheEngine();  // the synthesis that called holds the mutex
  if (samples && count > 0 && engine.collecting) engine.collecting->insert(engine.collecting->end(), samples, samples + count);
  return 0;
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

// Starts espeak-ng once; the engine's mutex is held.
bool StartedLocked(Engine& engine) {
  if (engine.sampleRate != 0) return engine.sampleRate > 0;
  engine.sampleRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (engine.sampleRate <= 0) {
    engine.sampleRate = -1;
    return false;
  }
  espeak_SetSynthCallback(CollectSamples);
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
    engine.voices.push_back({voice.identifier, to_hstring(std::string(voice.name)), Bcp47(spoken.front().second),
                             voice.gender == 2});
    engine.languages.push_back(std::move(spoken));
  }
  return true;
}

std::string VoiceForLocked(Engine& engine, std::string tag) {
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

}  // namespace

const std::vector<EngineVoice>& EngineVoices() {
  auto& engine = TheEngine();
  std::lock_guard lock(engine.mutex);
  StartedLocked(engine);
  return engine.voices;  // filled once, never changed after
}

std::string EngineVoiceFor(std::wstring_view tag) {
  auto& engine = TheEngine();
  std::lock_guard lock(engine.mutex);
  if (!StartedLocked(engine) || tag.empty()) return "";
  return VoiceForLocked(engine, to_string(tag));
}

std::string EngineDefaultVoice() {
  auto& engine = TheEngine();
  std::lock_guard lock(engine.mutex);
  if (!StartedLocked(engine)) return "";
  std::string chosen;
  if (std::string language = EnvironmentLanguage(); !language.empty()) chosen = VoiceForLocked(engine, language);
  if (chosen.empty()) chosen = VoiceForLocked(engine, "en");
  if (chosen.empty() && !engine.voices.empty()) chosen = engine.voices.front().identifier;
  return chosen;
}

std::vector<uint8_t> SpeakToWav(std::wstring_view text, const std::string& voiceIdentifier, double rate) {
  auto& engine = TheEngine();
  std::lock_guard lock(engine.mutex);
  if (!StartedLocked(engine)) throw hresult_error(E_FAIL, L"The speech synthesizer could not be started.");
  if (espeak_SetVoiceByName(voiceIdentifier.c_str()) != EE_OK) throw hresult_error(E_FAIL, L"The voice is not installed.");
  if (!(rate > 0)) rate = 1.0;
  espeak_SetParameter(espeakRATE, static_cast<int>(std::lround(kNormalWordsPerMinute * rate)), 0);
  std::string utf8 = to_string(text);
  std::vector<int16_t> samples;
  engine.collecting = &samples;
  espeak_ERROR spoken = espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
  if (spoken == EE_OK) spoken = espeak_Synchronize();
  engine.collecting = nullptr;
  if (spoken != EE_OK) throw hresult_error(E_FAIL, L"The text could not be synthesized.");
  return MonoWav(samples, static_cast<uint32_t>(engine.sampleRate));
}

std::vector<uint8_t> MonoWav(const std::vector<int16_t>& samples, uint32_t sampleRate) {
  const auto count = static_cast<uint32_t>(std::max<size_t>(samples.size(), 1));
  const uint32_t dataBytes = count * 2;
  std::vector<uint8_t> wav;
  wav.reserve(44 + dataBytes);
  auto u16 = [&](uint32_t v) {
    wav.push_back(static_cast<uint8_t>(v & 0xFF));
    wav.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto id = [&](const char* four) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<uint8_t>(four[i]));
  };
  id("RIFF");
  u32(36 + dataBytes);
  id("WAVE");
  id("fmt ");
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(sampleRate);
  u32(sampleRate * 2);
  u16(2);   // bytes a frame
  u16(16);  // bits a sample
  id("data");
  u32(dataBytes);
  if (samples.empty()) u16(0);
  for (int16_t sample : samples) u16(static_cast<uint16_t>(sample));
  return wav;
}

}  // namespace plat::standin
