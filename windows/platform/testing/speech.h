#pragma once
// Test controls for speech: the installed recognition languages and voices, failures the system
// gives, operations held open until the test releases them, and recognizers whose hypotheses,
// results and completion the test delivers on the thread it calls from.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/speech.h"
#include "platform/testing/recorder.h"

namespace plat::testing {

// ---- recognition world ----

// The languages with an installed recognizer, in the system's order: SupportedTopicLanguages
// lists them, and only they can make a recognizer. None at first.
void SetRecognitionLanguages(std::vector<std::wstring> tags);
void FailRecognitionLanguageList(bool fail);
// "en-US" at first.
void SetSystemSpeechLanguage(std::wstring tag);
void FailSystemSpeechLanguage(bool fail);

// The status later compilations give (Success at first).
void SetCompilationStatus(SpeechRecognitionResultStatus status);
// Later session starts fail with this HRESULT whatever the microphone (S_OK: they fail only
// without the machine's microphone, 0xC00DABE0, or while its access is denied, E_ACCESSDENIED).
// Unplugging the microphone completes a running session with MicrophoneUnavailable.
void FailSessionStarts(HRESULT failure);

// While held, compilations, session starts, and session stops or cancels called from then on stay
// pending until the test releases them on their recognizer. Closing the recognizer fails them.
void HoldCompilations(bool hold);
void HoldSessionStarts(bool hold);
void HoldSessionStops(bool hold);
// Runs `work` once, on the calling thread, when the system's code next subscribes to a continuous
// session's Completed event, after the subscription: what another thread may do while a start is
// between the calls that set its session up.
void OnNextCompletedSubscription(std::function<void()> work);

// One recognizer that the system's code made, seen from outside. A session "runs" from a start
// that completed until its Completed event, a stop or cancel, or the recognizer's close.
class RecognizerControl {
 public:
  explicit RecognizerControl(std::shared_ptr<detail::RecognizerState> state) : state_(std::move(state)) {}

  std::wstring LanguageTag() const;
  // Closed, or released by every reference the system's code held.
  bool IsClosed() const;
  bool IsRunning() const;
  // True while any handler is subscribed to one of its three events.
  bool HasHandlers() const;
  // As the system's code set it; nullopt when never set.
  std::optional<TimeSpan> AutoStopSilenceTimeout() const;
  // Calls of the continuous session's StartAsync, refused ones included; the StopAsync and
  // CancelAsync calls it accepted (while the session ran).
  int StartCalls() const;
  int StopCalls() const;
  int CancelCalls() const;

  // Releasing what is not pending returns false. A released start with a failure fails with it;
  // one without fails as a session start does without a usable microphone.
  bool CompilationPending() const;
  bool ReleaseCompilation() const;
  bool StartPending() const;
  bool ReleaseStart(HRESULT failure = S_OK) const;
  // A released stop ends the running session (Completed) before the stop operation completes.
  bool StopPending() const;
  bool ReleaseStop() const;

  // Raise the events on the calling thread. Only a running session delivers: false otherwise,
  // and nothing is raised. Complete ends the run.
  bool Hypothesis(const std::wstring& text) const;
  bool Result(const std::wstring& text, SpeechRecognitionConfidence confidence = SpeechRecognitionConfidence::High,
              SpeechRecognitionResultStatus status = SpeechRecognitionResultStatus::Success) const;
  bool Complete(SpeechRecognitionResultStatus status) const;
  // A Completed event whose status cannot be read.
  bool CompleteUnreadable() const;

 private:
  std::shared_ptr<detail::RecognizerState> state_;
};

// While one lives, every recognizer made and every synthesis asked for is kept.
struct SpeechRecords;
using SpeechRecorder = Recorder<SpeechRecords>;
// Every recognizer made while a SpeechRecorder lived, oldest first.
std::vector<RecognizerControl> SpeechRecognizers();
// The newest recognizer whose session runs, recorder or not.
std::optional<RecognizerControl> ListeningRecognizer();

// ---- synthesis world ----

struct InstalledVoice {
  std::wstring id;
  std::wstring displayName;
  std::wstring language;
  VoiceGender gender = VoiceGender::Female;
};

// The installed voices, in the system's order, in place of espeak-ng's. At first (and after
// UseEngineVoices) they are the voices espeak-ng has: its identifier as id ("roa/es"), its name
// ("Spanish (Spain)"), its first language as a tag ("es", "es-419", "en-GB"), male unless
// espeak-ng says female; the default is espeak-ng's voice for the language of LC_ALL,
// LC_MESSAGES or LANG ("es_MX.UTF-8"), else its own default voice ("gmw/en").
void SetVoices(std::vector<InstalledVoice> voices);
void UseEngineVoices();
// The id of the default voice; empty (or an id that is not installed): no default voice.
void SetDefaultVoice(std::wstring id);
void FailVoiceList(bool fail);
void FailDefaultVoice(bool fail);
// Later synthesizer creations fail with this HRESULT (S_OK: they succeed, as at first).
void FailSynthesizerCreation(HRESULT failure);

// ---- synthesized speech ----

// Synthesis speaks with espeak-ng: a WAV file of 16-bit mono PCM at espeak-ng's rate (22050 Hz),
// spoken by the synthesizer's voice (one a test installed speaks with espeak-ng's voice for its
// language) at its speaking rate (1 is 175 words a minute). Speech varies slightly from one
// synthesis to the next; a test that needs exact bytes or an exact length sets them.

// A stand-in for speech of known length: 16-bit mono PCM at 22050 Hz holding a 440 Hz tone at a
// quarter of full scale, 80 ms per character at rate 1 (divided by the rate), at least one sample.
std::vector<uint8_t> GeneratedSpeechWav(std::wstring_view text, double rate);
// Later syntheses of exactly this text give these bytes (any bytes: the test decides whether
// they are a valid WAV file).
void SetSynthesizedBytes(std::wstring text, std::vector<uint8_t> bytes);
// Later syntheses fail with this HRESULT (S_OK: they succeed, as at first).
void FailSynthesis(HRESULT failure);
// While held, syntheses started from then on stay pending until released; one cancelled
// meanwhile ends at once, Canceled, and is no longer pending.
void HoldSyntheses(bool hold);
// Completes every pending synthesis on the calling thread, oldest first (waiting for espeak-ng
// to speak each); returns how many.
int ReleaseSyntheses();

// espeak-ng speaks one text at a time in a worker process of its own (`quorvel-speech`, beside
// the program), handed by one thread of the stand-in in the order asked; a cancelled synthesis
// stops there within one buffer of sound and ends Canceled. A worker that dies (or sends nothing
// for the silence limit) fails the text it had, and the next text starts another; an idle worker
// that is dead or does not take a text within the answer limit costs no text: a new worker gets
// it. The next text espeak-ng speaks after this call stops at its first sound, as a long text
// does while it is still being spoken, until it is cancelled or released; meanwhile
// run-until-idle does not wait for the engine's texts.
void HoldNextEngineSpeech();
// Waits in real time until that text has stopped at its first sound (true), or `limit` passed.
bool AwaitEngineSpeechHeld(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
// A long announcement: 10 000 Spanish words, about an hour of speech.
inline std::string LongAnnouncement() {
  std::string text;
  for (int i = 0; i < 10'000; ++i) text += i % 10 == 9 ? "listo. " : "mesa ";
  return text;
}
// Lets the held text go on; a hold not yet reached is dropped.
void ReleaseEngineSpeech();
// Later starts of espeak-ng's thread or worker process fail as the system refuses them under a
// capped thread count (EAGAIN) or address space (ENOMEM); 0: they start, as at first.
void FailEngineStarts(int error);
// The process id of espeak-ng's worker while one runs, else 0: a test may stop or kill it.
int EngineWorkerProcess();
// Waits in real time until no worker runs, the last one ended and reaped (true), or `limit`
// passed. A worker that ends while no text is queued is reaped then, not at the next text.
bool AwaitNoEngineWorker(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
// How long a worker with a text may send nothing before it is taken for hung, ended and its text
// failed (15 s at first; 0 restores that).
void SetEngineSilenceLimit(std::chrono::milliseconds limit);
// How long an idle worker may take to acknowledge a text handed to it, and a worker whose text was
// cancelled to end that speech, before it is taken for stopped and ended (1 s at first; 0
// restores that). The text it had not taken goes to a new worker; the cancelled one ends Canceled.
void SetEngineAnswerLimit(std::chrono::milliseconds limit);

// One synthesis the system's code asked for, with the synthesizer's settings at that moment.
struct SynthesisRequest {
  std::wstring text;
  std::wstring voiceId;  // empty for the synthesizer without a voice
  double rate = 1.0;
  SpeechAppendedSilence silence = SpeechAppendedSilence::Default;
  std::wstring engineVoice;  // the espeak-ng voice that spoke it; empty when the test set the bytes
  // Once it has ended: a cancel stopped it before its end (or before espeak-ng began it), and
  // the samples espeak-ng made of it until then.
  bool stopped = false;
  uint64_t engineSamples = 0;
  // The languages espeak-ng itself said its voice speaks once set for this text ("es", "en-gb").
  std::wstring engineVoiceLanguages;
};
// Every synthesis asked for while a SpeechRecorder lived, oldest first.
std::vector<SynthesisRequest> SynthesisRequests();
// Streams handed out and not yet closed (released streams count as closed).
int OpenSynthesisStreams();

}  // namespace plat::testing
