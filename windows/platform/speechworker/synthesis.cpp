#include "platform/speechworker/synthesis.h"

#include <espeak-ng/speak_lib.h>

#include <cstdlib>

#include "platform/speechworker/speech_text.h"

namespace plat::speechworker {

namespace {

// The sink of the speech being synthesized; espeak-ng calls back on the calling thread.
const std::function<bool(const short*, int)>* Sink = nullptr;
bool StopAsked = false;

// Returning 1 makes espeak-ng end the synthesis.
int OnSound(short* samples, int count, espeak_EVENT*) {
  if (StopAsked) return 1;
  if (samples && count > 0 && !(*Sink)(samples, count)) StopAsked = true;
  return StopAsked ? 1 : 0;
}

}  // namespace

int StartEngine() {
  // espeak-ng's start opens an audio device even for synchronous output, which never plays:
  // pcaudiolib asks libpulse for the user's sound server, and libpulse, without XDG_RUNTIME_DIR,
  // makes a runtime folder in /tmp (and a link to it in the home folder) that outlives us. An
  // empty server list fails that at once, before libpulse looks for a server or a folder.
  setenv("PULSE_SERVER", "", 1);
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) return 0;
  espeak_SetSynthCallback(OnSound);
  return rate;
}

bool SetVoice(const std::string& identifier) { return espeak_SetVoiceByName(identifier.c_str()) == EE_OK; }

std::string CurrentVoiceLanguages() {
  const espeak_VOICE* voice = espeak_GetCurrentVoice();
  std::string languages;
  if (!voice || !voice->languages) return languages;
  // A list of (priority byte, text) ending with a priority of 0.
  for (const char* entry = voice->languages; *entry; entry += 2 + std::string_view(entry + 1).size()) {
    if (!languages.empty()) languages += ' ';
    languages += entry + 1;
  }
  return languages;
}

Spoken SpeakText(std::string_view text, int wordsPerMinute, const std::function<bool(const short*, int)>& sound) {
  espeak_SetParameter(espeakRATE, wordsPerMinute, 0);
  const std::string prepared = PrepareSpeechText(text);
  Sink = &sound;
  StopAsked = false;
  Spoken spoken = Spoken::Done;
  for (std::string_view piece : SpeechPieces(prepared)) {
    if (piece.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
    const std::string terminated(piece);  // espeak-ng reads up to the NUL after it
    espeak_ERROR result = espeak_Synth(terminated.c_str(), terminated.size() + 1, 0, POS_CHARACTER, 0,
                                       espeakCHARS_UTF8, nullptr, nullptr);
    if (result == EE_OK) result = espeak_Synchronize();
    if (StopAsked) {
      spoken = Spoken::Stopped;
      break;
    }
    if (result != EE_OK) {
      spoken = Spoken::Failed;
      break;
    }
  }
  Sink = nullptr;
  return spoken;
}

}  // namespace plat::speechworker
