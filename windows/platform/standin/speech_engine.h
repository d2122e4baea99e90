#pragma once
// The stand-in's speech synthesis engine: espeak-ng, with the voices espeak-ng-data installs.
// espeak-ng keeps one global state, so every call here is serialised on one mutex of its own;
// none calls back into the speech model.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::standin {

struct EngineVoice {
  std::string identifier;  // espeak-ng's, e.g. "roa/es"
  std::wstring name;       // e.g. "Spanish (Spain)"
  std::wstring language;   // its first language as a BCP-47 tag, e.g. "es-419"
  bool female = false;
};

// Installed voices in espeak-ng's order; empty when espeak-ng cannot start (no data).
const std::vector<EngineVoice>& EngineVoices();
// The identifier of the installed voice that speaks `tag` best (its region, else its primary
// language, by espeak-ng's own preference among a voice's languages); empty when none does.
std::string EngineVoiceFor(std::wstring_view tag);
// The voice for the language of the environment (LC_ALL, LC_MESSAGES, LANG, as "es_MX.UTF-8"),
// else espeak-ng's default voice; empty when no voice is installed.
std::string EngineDefaultVoice();

// `text` spoken by the voice at `rate` times the normal speed (175 words a minute), as a WAV file
// of 16-bit mono PCM at espeak-ng's sample rate. Raises hresult_error when espeak-ng fails.
std::vector<uint8_t> SpeakToWav(std::wstring_view text, const std::string& voiceIdentifier, double rate);

// A WAV file of 16-bit mono PCM holding the samples (at least one: none gives one of silence).
std::vector<uint8_t> MonoWav(const std::vector<int16_t>& samples, uint32_t sampleRate);

}  // namespace plat::standin
