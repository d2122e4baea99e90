#pragma once
// espeak-ng as the speech worker runs it: one process-wide engine, one text at a time, handed
// only prepared text in bounded pieces. It may still crash inside espeak-ng; only the worker's
// process goes with it.
#include <functional>
#include <string>
#include <string_view>

namespace plat::speechworker {

// Starts espeak-ng (synchronous output, its own audio thread made by its start-up): its sample
// rate in Hz, or 0 when it cannot start. The process reaches no sound server from then on (its
// PULSE_SERVER is emptied), so call it before other threads that may read the environment run.
int StartEngine();

// Sets the voice by espeak-ng's identifier ("roa/es"); false when it is not installed.
bool SetVoice(const std::string& identifier);
// The languages espeak-ng says its current voice speaks, as it lists them ("es", "en-gb"),
// separated by spaces; empty when no voice is set.
std::string CurrentVoiceLanguages();

enum class Spoken { Done, Stopped, Failed };

// Speaks `text` (UTF-8, any bytes) at `wordsPerMinute`: prepared and cut into pieces, each
// synthesized in turn. `sound` gets every buffer of 16-bit samples as espeak-ng makes it and
// returns false to stop the speech there (then Stopped).
Spoken SpeakText(std::string_view text, int wordsPerMinute, const std::function<bool(const short*, int)>& sound);

}  // namespace plat::speechworker
