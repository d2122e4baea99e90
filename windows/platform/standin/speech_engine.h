#pragma once
// The stand-in's speech synthesis engine: espeak-ng, with the voices espeak-ng-data installs.
// espeak-ng runs in a worker process of its own (`quorvel-speech`, beside the executable), for
// a crash or a hang inside it must not end the program: one thread of the engine's own hands it
// every text, one at a time in the order queued, and collects its sound; nothing else waits for
// it. A worker that died or stopped answering is ended and reaped (one that dies between texts
// at once), and the next text starts another; the text it had fails, unless it had not taken it
// yet (a new worker gets it) or it was cancelled (it ends stopped). The voice lookups read espeak-ng's voice list (its data files,
// without starting espeak-ng here) and never wait for a synthesis. None calls back into the
// speech model.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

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

// What became of one queued text.
struct EngineSpeechOutcome {
  // A WAV file of 16-bit mono PCM at espeak-ng's sample rate; empty unless spoken to the end.
  std::vector<uint8_t> wav;
  // Set when espeak-ng failed: its thread or worker could not start, the worker died or stopped
  // answering, the voice is not installed, or the speech would not fit a WAV file (32-bit sizes).
  std::exception_ptr error;
  // The languages espeak-ng said the voice it spoke the text with speaks ("es", "en-gb"), as the
  // worker read them back after setting the voice; empty when it did not get that far.
  std::string voiceLanguages;
  // A cancel ended it before the end of the text (or before espeak-ng began it).
  bool stopped = false;
  uint64_t samples = 0;  // what espeak-ng made of it, also when stopped
};

// One text queued for the engine's thread.
class EngineSpeech {
 public:
  virtual ~EngineSpeech() = default;
  // Any thread. Before espeak-ng begins the text it never begins it; while it speaks, its next
  // buffer of sound (60 ms of speech, well under a millisecond of work) ends the synthesis, and
  // the sound the worker made after the cancel is dropped (its samples are counted).
  virtual void Cancel() = 0;
};

// Queues `text`, spoken by the voice at `rate` times the normal speed (175 words a minute).
// `done` runs once on the engine's thread when the text has ended (on the calling thread, with
// the error, when that thread cannot be started); it should hand the outcome on rather than do
// work there, for the next text waits for it. Until `done` has returned the
// text counts as outstanding work for run-until-idle (except while a test holds it, below).
std::shared_ptr<EngineSpeech> QueueSpeech(std::wstring text, std::string voiceIdentifier, double rate,
                                          std::function<void(EngineSpeechOutcome)> done);

// A WAV file of 16-bit mono PCM holding the samples (at least one: none gives one of silence).
std::vector<uint8_t> MonoWav(const std::vector<int16_t>& samples, uint32_t sampleRate);

// For tests: the next text espeak-ng speaks stops at its first sound, as a long text does while
// it is still being spoken, until it is cancelled or released. While it is stopped there, the
// engine's texts wait for the test, not counted as outstanding work.
void HoldNextEngineSpeech();
// Waits in real time, up to `limit`, until that text has stopped at its first sound.
bool AwaitEngineSpeechHeld(std::chrono::milliseconds limit);
// Lets a held text go on (and drops a hold not yet reached).
void ReleaseEngineSpeech();

// For tests: later starts of the engine's thread or worker fail as the system refuses them
// with this errno (EAGAIN under a capped thread count); 0: they start, as at first.
void FailEngineStarts(int error);
// The worker's process id while one runs, else 0.
pid_t EngineWorkerProcess();
// Waits in real time, up to `limit`, until no worker runs (the last one ended and reaped).
bool AwaitNoEngineWorker(std::chrono::milliseconds limit);
// How long a worker may send nothing while it has a text before it is taken for hung (15 s;
// 0 or less restores that).
void SetEngineSilenceLimit(std::chrono::milliseconds limit);
// How long an idle worker may take to acknowledge a text, and a cancelled one to end its speech,
// before it is taken for stopped (1 s; 0 or less restores that).
void SetEngineAnswerLimit(std::chrono::milliseconds limit);

}  // namespace plat::standin
