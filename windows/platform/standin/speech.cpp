// Speech on the stand-in: recognizers whose sessions hear what a test (or the bridge) delivers,
// on the machine's one microphone; synthesis by espeak-ng through the speech engine
// (speech_engine.h), or a test's bytes or failure. Only recognizers not closed are held (the last
// reference the system's code releases closes one), so the bridge finds the listening one.
#include "platform/speech.h"

#include <cmath>
#include <cstring>
#include <cwctype>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "platform/standin/microphone.h"
#include "platform/standin/recorder.h"
#include "platform/standin/scheduler.h"
#include "platform/standin/speech_engine.h"
#include "platform/standin/speech_stream.h"
#include "platform/testing/speech.h"

namespace plat {

namespace {

// The error every call on a closed recognizer, synthesizer or stream raises, through Closed();
// pending recognizer operations also fail with it when CloseRecognizer runs.
constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013);
// Raised when a handle, voice record, synthesizer state or stream state is null, as in an object
// made empty and then used.
constexpr HRESULT E_POINTER_HR = static_cast<HRESULT>(0x80004003);

hresult_error Closed() { return hresult_error(RO_E_CLOSED, L"The object has been closed."); }

// Compares the lengths first and then each character after towlower, so "en-us" matches "en-US".
// No other normalising is done: "en" does not match "en-US", and neither does "en_US".
bool SameTagIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

}  // namespace

namespace detail {

// Voices are shared as const records: each VoiceInformation holds a pointer to one, and the lists
// keep them, so two lists of the same voices hand out the same records.
struct VoiceRecord {
  std::wstring id, displayName, language;
  VoiceGender gender;
  std::string engineVoice;  // espeak-ng's identifier; empty for a voice a test installed
};

// One recognizer. The plain fields are guarded by the model's mutex; the events guard themselves
// and are raised with that mutex released.
struct RecognizerState {
  // Set once before the state is put in the model, and never changed after.
  std::wstring tag;
  // One-way: once set, CloseRecognizer returns early and every call that checks it throws
  // Closed().
  bool closed = false;
  // Set by StartAsync and cleared when the start ends, in StartLater or ReleaseStart, whether it
  // succeeded or failed. While it or running is set, StartAsync refuses with
  // E_ILLEGAL_METHOD_CALL.
  bool starting = false;
  // Set when a start succeeds and cleared by EndRun or a close. Events reach handlers only while
  // it is set.
  bool running = false;
  // Only recorded: RecognizerControl::AutoStopSilenceTimeout reports it back.
  std::optional<TimeSpan> autoStop;
  // Counted before the closed check, so a start on a closed recognizer still counts. Stops and
  // cancels are counted only once StopSession's checks have passed.
  int startCalls = 0;
  int stopCalls = 0;
  int cancelCalls = 0;
  // The status is fixed when the compilation is asked for, so a later SetCompilationStatus does
  // not change what a held compilation completes with.
  struct HeldCompilation {
    AsyncCompletion<SpeechRecognitionCompilationResult> completion;
    SpeechRecognitionResultStatus status;
  };
  // cancel picks the status that EndRun reports when the stop is released: UserCanceled rather
  // than Success.
  struct HeldStop {
    AsyncCompletion<void> completion;
    bool cancel;
  };
  // At most one of each is held. A second compilation while one is held is not held but goes
  // through CompileLater. A second stop goes through StopLater. A second start cannot happen,
  // because starting stays set.
  std::optional<HeldCompilation> heldCompilation;
  std::optional<AsyncCompletion<void>> heldStart;
  std::optional<HeldStop> heldStop;
  // The system's references; gone once the system's code has released the recognizer.
  std::weak_ptr<RecognizerHandle> handle;

  // Raised by EndRun and RecognizerControl with the model's mutex released, and with a sender made
  // from the locked handle, so handlers can call back into the recognizer.
  event<const SpeechRecognizer&, const SpeechRecognitionHypothesisGeneratedEventArgs&> hypothesisGenerated;
  event<const SpeechContinuousRecognitionSession&, const SpeechContinuousRecognitionResultGeneratedEventArgs&>
      resultGenerated;
  event<const SpeechContinuousRecognitionSession&, const SpeechContinuousRecognitionCompletedEventArgs&> completed;
};

// One synthesized WAV file; guarded by its own mutex. The bytes never change once made: a media
// source made from the stream shares them instead of copying them, and keeps them after a close.
struct SynthesisStreamState {
  // Guards position, closed and the bytes pointer. The model's mutex is never taken while this one
  // is held.
  std::mutex mutex;
  // Reset by Close. Whoever took the shared pointer through SynthesisStreamBytes keeps the bytes
  // alive.
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  // Seek takes any value, even past the end; ReadAsync then reads nothing.
  uint64_t position = 0;
  bool closed = false;
  // Counts the stream out of openStreams only when Close has not already done so, so each stream
  // is counted out once.
  ~SynthesisStreamState();
};

// Shared by a synthesizer and the options it hands out, and guarded by the model's mutex. A close
// therefore reaches both.
struct SynthesizerState {
  // May be empty when no installed voice had the default voice's id.
  VoiceInformation voice;
  // Kept within 0.5 to 6.0 by the setter.
  double rate = 1.0;
  SpeechAppendedSilence silence = SpeechAppendedSilence::Default;
  bool closed = false;
};

}  // namespace detail

namespace testing {
// Syntheses each with their number among those asked for.
struct SpeechRecords {
  // Every recognizer made while records were kept, closed ones included, unlike the model's list
  // of open ones.
  std::vector<RecognizerControl> recognizers;
  // Each record is paired with its job number, so FinishSpoken and CancelHeld can find it later,
  // when other syntheses have been added since.
  std::vector<std::pair<uint64_t, SynthesisRequest>> syntheses;
};
template class Recorder<SpeechRecords>;
}  // namespace testing

namespace {

// What one synthesis speaks, fixed when it is asked for.
struct SynthesisJob {
  std::wstring text;
  // Found by an exact match of the text in synthesizedBytes. When it is set, no engine voice is
  // looked up.
  std::optional<std::vector<uint8_t>> scripted;  // bytes a test set for this text
  std::string engineVoice;                        // the espeak-ng voice that speaks it
  double rate = 1.0;
  // The number is taken from synthesesAsked, so it is unique among the syntheses of the process.
  uint64_t number = 0;                            // among the syntheses asked for, from 0
};

// The espeak-ng voice that speaks for a voice: its own, else espeak-ng's voice for its language,
// else espeak-ng's default voice (also for no voice at all).
std::string EngineVoiceOf(const detail::VoiceRecord* voice) {
  // For example, a voice a test installed with language "fr-FR" has no engineVoice, so
  // EngineVoiceFor("fr-FR") is used. If that is empty too, or there is no voice at all, the
  // default voice is used.
  std::string engineVoice;
  if (voice) engineVoice = voice->engineVoice.empty() ? standin::EngineVoiceFor(voice->language) : voice->engineVoice;
  return engineVoice.empty() ? standin::EngineDefaultVoice() : engineVoice;
}

// Every field is guarded by mutex. Except the voice lists built from espeak-ng, each is a setting
// a test changes through the controls at the end.
struct SpeechModel {
  std::mutex mutex;
  // Empty until a test sets it, so until then every recognizer's constructor throws
  // HRESULT_SPEECH_NO_RECOGNIZER.
  std::vector<std::wstring> recognitionLanguages;
  bool failLanguageList = false;
  std::wstring systemLanguage = L"en-US";
  bool failSystemLanguage = false;
  SpeechRecognitionResultStatus compilationStatus = SpeechRecognitionResultStatus::Success;
  // A failure here wins over the microphone's state. Only S_OK lets MicrophoneStartFailure decide.
  HRESULT sessionStartFailure = S_OK;
  // Each hold flag makes the next operation of its kind wait in its recognizer's held slot until a
  // RecognizerControl releases it.
  bool holdCompilations = false;
  bool holdStarts = false;
  bool holdStops = false;
  // The recognizers not closed yet, oldest first: a closed one never runs again.
  std::vector<std::shared_ptr<detail::RecognizerState>> recognizers;

  // The voices espeak-ng installs until a test installs others; made once, so that every list
  // hands out the same records.
  bool scriptedVoices = false;
  // Used only while scriptedVoices is set, which SetVoices does.
  std::vector<std::shared_ptr<const detail::VoiceRecord>> voices;
  // Built once, on the first lookup, and kept even when UseEngineVoices clears a test's voices.
  // Going back to the engine's voices therefore hands out the same records again.
  std::vector<std::shared_ptr<const detail::VoiceRecord>> engineVoices;
  bool engineVoicesRead = false;
  // espeak-ng's default voice until a test names one.
  std::optional<std::wstring> defaultVoiceId;
  bool failVoiceList = false;
  bool failDefaultVoice = false;
  HRESULT synthesizerFailure = S_OK;

  std::map<std::wstring, std::vector<uint8_t>> synthesizedBytes;
  // A failure here fails every synthesis, even one with scripted bytes, and keeps syntheses from
  // being held.
  HRESULT synthesisFailure = S_OK;
  bool holdSyntheses = false;
  // id is the synthesis's number among the held ones, from 1, and is what a cancel looks up.
  // job.number is its number among all the syntheses asked for.
  struct HeldSynthesis {
    uint64_t id;
    AsyncCompletion<SpeechSynthesisStream> completion;
    SynthesisJob job;
  };
  std::vector<HeldSynthesis> heldSyntheses;
  uint64_t nextHeldSynthesis = 1;
  // Counts every synthesis asked for, whether it fails, is held or is scripted.
  uint64_t synthesesAsked = 0;
  // Streams made and not yet closed or destroyed.
  int openStreams = 0;
};

standin::RecordKeeper<testing::SpeechRecords>& Kept() { return standin::RecordKeeper<testing::SpeechRecords>::Get(); }

// Changes the kept record of synthesis `number`, when a recorder keeps it.
template <class Change>
void KeptSynthesis(uint64_t number, Change&& change) {
  // Searches newest first and stops at the first match, since numbers are unique.
  Kept().Keep([&](testing::SpeechRecords& kept) {
    for (auto it = kept.syntheses.rbegin(); it != kept.syntheses.rend(); ++it)
      if (it->first == number) return change(it->second);
  });
}

// Declared here so that Model() can register it before it is defined.
void MicrophoneUnplugged();

// The lambda runs once, on the first use of the model. Only from then on does an unplugged
// microphone end running sessions.
SpeechModel& Model() {
  // Never destroyed: recognizers may be released by statics that go away at exit.
  static auto* model = [] {
    standin::OnMicrophoneUnplugged(MicrophoneUnplugged);
    return new SpeechModel();
  }();
  return *model;
}

// A session listens to the machine's one microphone: it cannot start without it, or while the
// app's access to it is denied.
HRESULT MicrophoneStartFailure() {
  // Read when a start ends without being held, and again when a held start is released, so the
  // microphone's state at that moment decides.
  switch (standin::MicrophoneNow()) {
    case standin::MicrophoneAvailability::Missing: return HRESULT_NO_CAPTURE_DEVICE;
    case standin::MicrophoneAvailability::Denied: return E_ACCESSDENIED;
    case standin::MicrophoneAvailability::Usable: break;
  }
  return S_OK;
}

// Keeps the HRESULT and gives the two known ones their own message. Any other failure, such as one
// a test set, gets a general one.
hresult_error StartFailure(HRESULT failure) {
  if (failure == E_ACCESSDENIED) return hresult_error(failure, L"Access is denied.");
  if (failure == HRESULT_NO_CAPTURE_DEVICE) return hresult_error(failure, L"No capture devices are available.");
  return hresult_error(failure, L"The speech session could not start.");
}

// Ends the recognizer: no more events, and what is pending fails as closed.
void CloseRecognizer(detail::RecognizerState& state) {
  // The held operations are taken out under the lock and failed after it is released, so code run
  // by those failures can take the mutex again. A running session is ended with no Completed
  // event.
  std::optional<detail::RecognizerState::HeldCompilation> compilation;
  std::optional<AsyncCompletion<void>> start;
  std::optional<detail::RecognizerState::HeldStop> stop;
  {
    std::lock_guard lock(Model().mutex);
    if (state.closed) return;
    state.closed = true;
    state.starting = false;
    state.running = false;
    compilation = std::exchange(state.heldCompilation, std::nullopt);
    start = std::exchange(state.heldStart, std::nullopt);
    stop = std::exchange(state.heldStop, std::nullopt);
    // Removes it from the open recognizers, so ListeningRecognizer and MicrophoneUnplugged no
    // longer find it.
    std::erase_if(Model().recognizers, [&](const auto& open) { return open.get() == &state; });
  }
  auto closed = std::make_exception_ptr(Closed());
  if (compilation) compilation->completion.Fail(closed);
  if (start) start->Fail(closed);
  if (stop) stop->completion.Fail(closed);
}

}  // namespace

namespace detail {

// What the system's code holds of a recognizer; the last reference released closes it.
struct RecognizerHandle {
  // Holds the state strongly, while the state holds it only weakly, so the state keeps the handle
  // from going away only while an event is raised.
  explicit RecognizerHandle(std::shared_ptr<RecognizerState> s) : state(std::move(s)) {}
  RecognizerHandle(const RecognizerHandle&) = delete;
  RecognizerHandle& operator=(const RecognizerHandle&) = delete;
  // Runs when the last of the system's objects holding this handle goes, such as the recognizer, a
  // session or an event's sender. A close made earlier makes this call return at once.
  ~RecognizerHandle() { CloseRecognizer(*state); }

  const std::shared_ptr<RecognizerState> state;
};

// The one place that builds public objects around this file's state and reads their private
// pointers.
struct SpeechAccess {
  // Used as an event's sender, so the sender keeps the handle, and the recognizer, open while
  // handlers run.
  static SpeechRecognizer Recognizer(std::shared_ptr<RecognizerHandle> handle) {
    SpeechRecognizer recognizer(nullptr);
    recognizer.handle_ = std::move(handle);
    return recognizer;
  }
  static SpeechContinuousRecognitionSession Session(std::shared_ptr<RecognizerHandle> handle) {
    SpeechContinuousRecognitionSession session;
    session.handle_ = std::move(handle);
    return session;
  }
  // A null handle, as of a recognizer or session made empty, raises E_POINTER rather than
  // dereferencing it.
  static RecognizerState& State(const std::shared_ptr<RecognizerHandle>& handle) {
    if (!handle) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
    return *handle->state;
  }
  static SpeechRecognitionCompilationResult Compilation(SpeechRecognitionResultStatus status) {
    return SpeechRecognitionCompilationResult(status);
  }
  static SpeechRecognitionHypothesisGeneratedEventArgs HypothesisArgs(std::wstring text) {
    return SpeechRecognitionHypothesisGeneratedEventArgs(SpeechRecognitionHypothesis(std::move(text)));
  }
  static SpeechContinuousRecognitionResultGeneratedEventArgs ResultArgs(std::wstring text,
                                                                        SpeechRecognitionConfidence confidence,
                                                                        SpeechRecognitionResultStatus status) {
    return SpeechContinuousRecognitionResultGeneratedEventArgs(SpeechRecognitionResult(status, confidence, std::move(text)));
  }
  // With readable false, the args' Status() throws E_FAIL, as CompleteUnreadable asks.
  static SpeechContinuousRecognitionCompletedEventArgs CompletedArgs(SpeechRecognitionResultStatus status, bool readable) {
    return SpeechContinuousRecognitionCompletedEventArgs(status, readable);
  }
  static VoiceInformation Voice(std::shared_ptr<const VoiceRecord> record) {
    VoiceInformation voice;
    voice.record_ = std::move(record);
    return voice;
  }
  static const VoiceRecord& Record(const VoiceInformation& voice) {
    if (!voice.record_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
    return *voice.record_;
  }
  static SpeechSynthesizerOptions Options(std::shared_ptr<SynthesizerState> state) {
    SpeechSynthesizerOptions options;
    options.state_ = std::move(state);
    return options;
  }
  // No null check: only options made through Options() reach it.
  static SynthesizerState& State(const SpeechSynthesizerOptions& options) { return *options.state_; }
  // Defined below, where it also counts the stream into openStreams.
  static SpeechSynthesisStream Stream(std::vector<uint8_t> bytes);
  static const std::shared_ptr<SynthesisStreamState>& State(const SpeechSynthesisStream& stream) {
    return stream.state_;
  }
};

}  // namespace detail

using detail::RecognizerState;
using detail::SpeechAccess;

namespace {

// Ends a running session and raises Completed with `status`; false when it was not running.
bool EndRun(RecognizerState& state, SpeechRecognitionResultStatus status, bool readable = true) {
  // Declared before the lock's block, so when this is the last reference its destructor, which
  // calls CloseRecognizer and takes the mutex, runs after the mutex is released.
  std::shared_ptr<detail::RecognizerHandle> sender;  // released after the mutex
  {
    std::lock_guard lock(Model().mutex);
    if (!state.running) return false;
    state.running = false;
    sender = state.handle.lock();
  }
  // When the system's code has already released the recognizer, running is cleared but no
  // Completed is raised, and false is returned.
  if (!sender) return false;
  state.completed(SpeechAccess::Session(sender), SpeechAccess::CompletedArgs(status, readable));
  return true;
}

// Every running session loses the microphone it listens to.
void MicrophoneUnplugged() {
  // Copied under the lock and ended outside it, since EndRun takes the mutex itself and raises
  // events.
  std::vector<std::shared_ptr<RecognizerState>> recognizers;
  {
    std::lock_guard lock(Model().mutex);
    recognizers = Model().recognizers;
  }
  for (auto& state : recognizers) EndRun(*state, SpeechRecognitionResultStatus::MicrophoneUnavailable);
}

// The sender of an event, when the session runs; empty otherwise.
std::shared_ptr<detail::RecognizerHandle> RunningSender(RecognizerState& state) {
  // The handle is locked under the mutex, so a session that ends at the same moment is either seen
  // running with a sender or not at all.
  std::lock_guard lock(Model().mutex);
  if (!state.running) return nullptr;
  return state.handle.lock();
}

IAsyncOperation<SpeechRecognitionCompilationResult> CompileLater(std::shared_ptr<RecognizerState> state,
                                                                  SpeechRecognitionResultStatus status) {
  // Closed is checked only after resuming on the pool, so a close between the call and the
  // completion fails it as closed.
  co_await resume_background();
  {
    std::lock_guard lock(Model().mutex);
    if (state->closed) throw Closed();
  }
  co_return SpeechAccess::Compilation(status);
}

// failure was worked out when StartAsync was called. starting is cleared before any throw, so
// after a failed start another StartAsync is accepted.
IAsyncAction StartLater(std::shared_ptr<RecognizerState> state, HRESULT failure) {
  co_await resume_background();
  std::lock_guard lock(Model().mutex);
  state->starting = false;
  if (state->closed) throw Closed();
  if (FAILED(failure)) throw StartFailure(failure);
  state->running = true;
}

IAsyncAction StopLater(std::shared_ptr<RecognizerState> state, bool cancel) {
  // When the session has ended in the meantime (an unplugged microphone, a test's Complete),
  // EndRun finds it not running and the stop completes without a second Completed.
  co_await resume_background();
  EndRun(*state, cancel ? SpeechRecognitionResultStatus::UserCanceled : SpeechRecognitionResultStatus::Success);
}

// What a test runs once when the system's code next subscribes to a session's Completed event;
// guarded by the model's mutex.
std::function<void()>& WorkOnNextCompletedSubscription() {
  // Guarded by the model's mutex. It is taken out under the lock and run outside it, at most once.
  static std::function<void()> work;
  return work;
}

void RunWorkOnNextCompletedSubscription() {
  std::function<void()> work;
  {
    std::lock_guard lock(Model().mutex);
    work = std::exchange(WorkOnNextCompletedSubscription(), nullptr);
  }
  if (work) work();
}

// A session still starting is not yet running, so a stop or cancel then fails with
// E_ILLEGAL_METHOD_CALL and is not counted.
IAsyncAction StopSession(const std::shared_ptr<detail::RecognizerHandle>& handle, bool cancel) {
  auto& state = SpeechAccess::State(handle);
  std::lock_guard lock(Model().mutex);
  if (state.closed) throw Closed();
  if (!state.running) throw hresult_error(E_ILLEGAL_METHOD_CALL);
  ++(cancel ? state.cancelCalls : state.stopCalls);
  if (Model().holdStops && !state.heldStop) {
    state.heldStop = detail::RecognizerState::HeldStop{AsyncCompletion<void>(), cancel};
    return state.heldStop->completion.Async();
  }
  return StopLater(handle->state, cancel);
}

}  // namespace

// ---- recognition ----

SpeechRecognitionResultStatus SpeechContinuousRecognitionCompletedEventArgs::Status() const {
  // Only CompleteUnreadable makes args that are not readable.
  if (!readable_) throw hresult_error(E_FAIL);
  return status_;
}

// The language is checked before anything is kept, so a failed construction leaves no recognizer
// in the model or the records.
SpeechRecognizer::SpeechRecognizer(const Language& language) {
  auto tag = language.LanguageTag();
  auto state = std::make_shared<RecognizerState>();
  state->tag = tag;
  {
    std::lock_guard lock(Model().mutex);
    bool installed = false;
    for (auto& known : Model().recognitionLanguages) installed = installed || SameTagIgnoringCase(known, tag);
    if (!installed) throw hresult_error(HRESULT_SPEECH_NO_RECOGNIZER, L"No recognizer is installed for the language.");
    Model().recognizers.push_back(state);
    Kept().Keep([&](testing::SpeechRecords& kept) { kept.recognizers.emplace_back(state); });
  }
  // Between the unlock and this assignment, the state's weak handle is empty, so RunningSender and
  // EndRun find no sender for it.
  handle_ = std::make_shared<detail::RecognizerHandle>(state);
  std::lock_guard lock(Model().mutex);
  state->handle = handle_;
}

// Tags are handed out in the order the test set them, with no filtering.
std::vector<Language> SpeechRecognizer::SupportedTopicLanguages() {
  std::lock_guard lock(Model().mutex);
  if (Model().failLanguageList) throw hresult_error(E_FAIL);
  std::vector<Language> languages;
  for (auto& tag : Model().recognitionLanguages) languages.emplace_back(tag);
  return languages;
}

Language SpeechRecognizer::SystemSpeechLanguage() {
  std::lock_guard lock(Model().mutex);
  if (Model().failSystemLanguage) throw hresult_error(E_FAIL);
  return Language(Model().systemLanguage);
}

IAsyncOperation<SpeechRecognitionCompilationResult> SpeechRecognizer::CompileConstraintsAsync() const {
  auto& state = SpeechAccess::State(handle_);
  std::lock_guard lock(Model().mutex);
  if (state.closed) throw Closed();
  // Read when the compilation is asked for, not when it completes.
  auto status = Model().compilationStatus;
  if (Model().holdCompilations && !state.heldCompilation) {
    state.heldCompilation = detail::RecognizerState::HeldCompilation{{}, status};
    return state.heldCompilation->completion.Async();
  }
  return CompileLater(handle_->state, status);
}

// The session shares the recognizer's handle, so holding only the session keeps the recognizer
// open.
SpeechContinuousRecognitionSession SpeechRecognizer::ContinuousRecognitionSession() const {
  auto& state = SpeechAccess::State(handle_);
  std::lock_guard lock(Model().mutex);
  if (state.closed) throw Closed();
  return SpeechAccess::Session(handle_);
}

// A session that is still starting reports Idle.
SpeechRecognizerState SpeechRecognizer::State() const {
  auto& state = SpeechAccess::State(handle_);
  std::lock_guard lock(Model().mutex);
  if (state.closed) throw Closed();
  return state.running ? SpeechRecognizerState::Capturing : SpeechRecognizerState::Idle;
}

event_token SpeechRecognizer::HypothesisGenerated(HypothesisGeneratedHandler handler) const {
  auto& state = SpeechAccess::State(handle_);
  {
    std::lock_guard lock(Model().mutex);
    if (state.closed) throw Closed();
  }
  // Added outside the model's mutex, since the events guard themselves.
  return state.hypothesisGenerated.add(std::move(handler));
}

void SpeechRecognizer::HypothesisGenerated(event_token token) const {
  // Removal needs no open recognizer and tolerates an empty one.
  if (handle_) handle_->state->hypothesisGenerated.remove(token);
}

void SpeechRecognizer::Close() const {
  // The handle's destructor later calls CloseRecognizer again, which then returns early.
  if (handle_) CloseRecognizer(*handle_->state);
}

void SpeechContinuousRecognitionSession::AutoStopSilenceTimeout(TimeSpan timeout) const {
  auto& state = SpeechAccess::State(handle_);
  std::lock_guard lock(Model().mutex);
  if (state.closed) throw Closed();
  state.autoStop = timeout;
}

IAsyncAction SpeechContinuousRecognitionSession::StartAsync() const {
  auto& state = SpeechAccess::State(handle_);
  std::lock_guard lock(Model().mutex);
  // Counted before the closed check, so StartCalls includes starts that throw.
  ++state.startCalls;
  if (state.closed) throw Closed();
  if (state.starting || state.running) throw hresult_error(E_ILLEGAL_METHOD_CALL);
  state.starting = true;
  // A held start takes no failure now: ReleaseStart decides the outcome, checking the microphone
  // as it is at that time.
  if (Model().holdStarts) {
    state.heldStart.emplace();
    return state.heldStart->Async();
  }
  HRESULT failure = Model().sessionStartFailure;
  return StartLater(handle_->state, FAILED(failure) ? failure : MicrophoneStartFailure());
}

IAsyncAction SpeechContinuousRecognitionSession::StopAsync() const { return StopSession(handle_, false); }
IAsyncAction SpeechContinuousRecognitionSession::CancelAsync() const { return StopSession(handle_, true); }

event_token SpeechContinuousRecognitionSession::ResultGenerated(ResultGeneratedHandler handler) const {
  auto& state = SpeechAccess::State(handle_);
  {
    std::lock_guard lock(Model().mutex);
    if (state.closed) throw Closed();
  }
  return state.resultGenerated.add(std::move(handler));
}

void SpeechContinuousRecognitionSession::ResultGenerated(event_token token) const {
  if (handle_) handle_->state->resultGenerated.remove(token);
}

event_token SpeechContinuousRecognitionSession::Completed(CompletedHandler handler) const {
  auto& state = SpeechAccess::State(handle_);
  {
    std::lock_guard lock(Model().mutex);
    if (state.closed) throw Closed();
  }
  // The test's work runs after the handler is added, so a Completed it raises reaches this
  // handler.
  auto token = state.completed.add(std::move(handler));
  RunWorkOnNextCompletedSubscription();
  return token;
}

void SpeechContinuousRecognitionSession::Completed(event_token token) const {
  if (handle_) handle_->state->completed.remove(token);
}

// ---- synthesis ----

std::wstring VoiceInformation::Id() const { return SpeechAccess::Record(*this).id; }
std::wstring VoiceInformation::DisplayName() const { return SpeechAccess::Record(*this).displayName; }
std::wstring VoiceInformation::Language() const { return SpeechAccess::Record(*this).language; }
VoiceGender VoiceInformation::Gender() const { return SpeechAccess::Record(*this).gender; }

namespace {

// The caller holds the mutex. The reference points into the model and is valid only while the
// mutex stays held, so callers copy what they need before unlocking.
const std::vector<std::shared_ptr<const detail::VoiceRecord>>& InstalledVoicesLocked() {
  auto& m = Model();
  if (m.scriptedVoices) return m.voices;
  if (!m.engineVoicesRead) {
    m.engineVoicesRead = true;
    for (auto& voice : standin::EngineVoices())
      m.engineVoices.push_back(std::make_shared<const detail::VoiceRecord>(detail::VoiceRecord{
          to_hstring(voice.identifier), voice.name, voice.language,
          voice.female ? VoiceGender::Female : VoiceGender::Male, voice.identifier}));
  }
  return m.engineVoices;
}

// For example, a test that installs voices without naming a default leaves the engine's default
// id, which matches none of them, so the result is empty. An empty id never matches.
VoiceInformation DefaultVoiceLocked() {
  auto& m = Model();
  std::wstring id = m.defaultVoiceId ? *m.defaultVoiceId : to_hstring(standin::EngineDefaultVoice());
  for (auto& record : InstalledVoicesLocked())
    if (!id.empty() && record->id == id) return SpeechAccess::Voice(record);
  return nullptr;
}

// The caller holds the model's mutex, which guards closed.
detail::SynthesizerState& OpenSynthesizer(const std::shared_ptr<detail::SynthesizerState>& state) {
  if (!state) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  if (state->closed) throw Closed();
  return *state;
}

}  // namespace

double SpeechSynthesizerOptions::SpeakingRate() const {
  std::lock_guard lock(Model().mutex);
  return OpenSynthesizer(state_).rate;
}

void SpeechSynthesizerOptions::SpeakingRate(double rate) const {
  std::lock_guard lock(Model().mutex);
  auto& state = OpenSynthesizer(state_);
  // Written negated so that NaN fails too: NaN >= 0.5 is false, so it throws E_INVALIDARG, as 0.4
  // and 6.5 do.
  if (!(rate >= 0.5 && rate <= 6.0)) throw hresult_error(E_INVALIDARG);
  state.rate = rate;
}

SpeechAppendedSilence SpeechSynthesizerOptions::AppendedSilence() const {
  std::lock_guard lock(Model().mutex);
  return OpenSynthesizer(state_).silence;
}

void SpeechSynthesizerOptions::AppendedSilence(SpeechAppendedSilence silence) const {
  std::lock_guard lock(Model().mutex);
  OpenSynthesizer(state_).silence = silence;
}

SpeechSynthesizer::SpeechSynthesizer() {
  std::lock_guard lock(Model().mutex);
  if (FAILED(Model().synthesizerFailure))
    throw hresult_error(Model().synthesizerFailure, L"The speech synthesizer could not be created.");
  // The voice is the default at creation time. A later SetDefaultVoice does not change an existing
  // synthesizer.
  state_ = std::make_shared<detail::SynthesizerState>();
  state_->voice = DefaultVoiceLocked();
}

std::vector<VoiceInformation> SpeechSynthesizer::AllVoices() {
  std::lock_guard lock(Model().mutex);
  if (Model().failVoiceList) throw hresult_error(E_FAIL);
  std::vector<VoiceInformation> voices;
  for (auto& record : InstalledVoicesLocked()) voices.push_back(SpeechAccess::Voice(record));
  return voices;
}

VoiceInformation SpeechSynthesizer::DefaultVoice() {
  std::lock_guard lock(Model().mutex);
  if (Model().failDefaultVoice) throw hresult_error(E_FAIL);
  return DefaultVoiceLocked();
}

VoiceInformation SpeechSynthesizer::Voice() const {
  std::lock_guard lock(Model().mutex);
  return OpenSynthesizer(state_).voice;
}

void SpeechSynthesizer::Voice(const VoiceInformation& voice) const {
  std::lock_guard lock(Model().mutex);
  auto& state = OpenSynthesizer(state_);
  // The closed check comes first, so a closed synthesizer throws Closed() even for an empty voice.
  if (!voice) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  state.voice = voice;
}

// The options share this synthesizer's state, so their changes apply to its next synthesis, and
// its Close closes them too.
SpeechSynthesizerOptions SpeechSynthesizer::Options() const {
  std::lock_guard lock(Model().mutex);
  OpenSynthesizer(state_);
  return SpeechAccess::Options(state_);
}

void SpeechSynthesizer::Close() const {
  std::lock_guard lock(Model().mutex);
  if (state_) state_->closed = true;
}

// ---- synthesized speech ----

namespace detail {

// Runs under the model's mutex only, since the stream's mutex is not needed when nothing else can
// reach the state.
SynthesisStreamState::~SynthesisStreamState() {
  if (closed) return;
  std::lock_guard lock(Model().mutex);
  --Model().openStreams;
}

// The bytes are moved into a const vector once and never changed, so streams and media sources can
// share them.
SpeechSynthesisStream SpeechAccess::Stream(std::vector<uint8_t> bytes) {
  SpeechSynthesisStream stream;
  stream.state_ = std::make_shared<SynthesisStreamState>();
  stream.state_->bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  std::lock_guard lock(Model().mutex);
  ++Model().openStreams;
  return stream;
}

}  // namespace detail

namespace {

// Callers hold the stream's mutex, which guards closed.
detail::SynthesisStreamState& OpenStream(const std::shared_ptr<detail::SynthesisStreamState>& state) {
  if (!state) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  if (state->closed) throw Closed();
  return *state;
}

// A synthesis that needs no engine: a failure, or bytes a test set.
IAsyncOperation<SpeechSynthesisStream> SynthesizeLater(std::vector<uint8_t> scripted, HRESULT failure) {
  co_await resume_background();
  if (FAILED(failure)) throw hresult_error(failure, L"The text could not be synthesized.");
  co_return SpeechAccess::Stream(std::move(scripted));
}

// Ends the operation with what espeak-ng made of the job, and records what it did.
void FinishSpoken(const AsyncCompletion<SpeechSynthesisStream>& completion, uint64_t number,
                  standin::EngineSpeechOutcome& outcome) {
  // The record is updated before the operation ends, so a test that awaits the synthesis sees the
  // engine's samples and voice languages in it.
  KeptSynthesis(number, [&](testing::SynthesisRequest& record) {
    record.engineSamples = outcome.samples;
    record.stopped = outcome.stopped;
    record.engineVoiceLanguages = to_hstring(outcome.voiceLanguages);
  });
  if (outcome.error) {
    completion.Fail(outcome.error);
  } else if (outcome.stopped) {
    completion.Complete(SpeechSynthesisStream(nullptr));  // only a cancel stops it: ends Canceled
  } else {
    completion.Complete(SpeechAccess::Stream(std::move(outcome.wav)));
  }
}

// Queues the job on espeak-ng's thread; `delivered` gets the outcome there. A cancel of the
// operation reaches espeak-ng.
void SpeakOnEngine(const SynthesisJob& job, const AsyncCompletion<SpeechSynthesisStream>& completion,
                   std::function<void(standin::EngineSpeechOutcome)> delivered) {
  // speech is held only weakly by the cancel hook, so the hook does not keep the engine's work
  // alive.
  auto speech = standin::QueueSpeech(job.text, job.engineVoice, job.rate, std::move(delivered));
  // Weak: once the engine is done with the text, nothing keeps it.
  completion.OnCancel([weak = std::weak_ptr<standin::EngineSpeech>(speech)] {
    if (auto s = weak.lock()) s->Cancel();
  });
}

// No pool thread waits for espeak-ng: the operation completes on a pool thread once it is done.
IAsyncOperation<SpeechSynthesisStream> SynthesizeOnEngine(const SynthesisJob& job) {
  AsyncCompletion<SpeechSynthesisStream> completion;
  // The engine's thread only posts the outcome: the completion, and whatever continuations it
  // runs, happen on the scheduler. The outcome goes into a shared pointer so the posted task
  // shares it rather than copying it.
  SpeakOnEngine(job, completion, [completion, number = job.number](standin::EngineSpeechOutcome outcome) {
    auto spoken = std::make_shared<standin::EngineSpeechOutcome>(std::move(outcome));
    standin::Scheduler::Get().Post([completion, number, spoken] { FinishSpoken(completion, number, *spoken); });
  });
  return completion.Async();
}

// A held synthesis that was cancelled ends at once, Canceled.
void CancelHeld(uint64_t id) {
  // When ReleaseSyntheses has already taken the held syntheses, the id is not found and nothing
  // happens here. The engine's own cancel hook, set by SpeakOnEngine, handles that case.
  std::optional<SpeechModel::HeldSynthesis> cancelled;
  {
    std::lock_guard lock(Model().mutex);
    auto& held = Model().heldSyntheses;
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it->id != id) continue;
      KeptSynthesis(it->job.number, [](testing::SynthesisRequest& record) { record.stopped = true; });
      cancelled = std::move(*it);
      held.erase(it);
      break;
    }
  }
  // Completed outside the lock with an empty stream, which ends the operation Canceled.
  if (cancelled) cancelled->completion.Complete(SpeechSynthesisStream(nullptr));
}

}  // namespace

hstring SpeechSynthesisStream::ContentType() const {
  if (!state_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  std::lock_guard lock(state_->mutex);
  OpenStream(state_);
  return L"audio/wav";
}

uint64_t SpeechSynthesisStream::Size() const {
  if (!state_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  std::lock_guard lock(state_->mutex);
  return OpenStream(state_).bytes->size();
}

uint64_t SpeechSynthesisStream::Position() const {
  if (!state_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  std::lock_guard lock(state_->mutex);
  return OpenStream(state_).position;
}

void SpeechSynthesisStream::Seek(uint64_t position) const {
  if (!state_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  std::lock_guard lock(state_->mutex);
  OpenStream(state_).position = position;
}

IAsyncOperation<IBuffer> SpeechSynthesisStream::ReadAsync(IBuffer buffer, uint32_t count, InputStreamOptions) const {
  if (!state_) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  // Checked before the stream's state, so an oversized count fails with E_INVALIDARG even on a
  // closed stream.
  if (!buffer || count > buffer.Capacity()) throw hresult_error(E_INVALIDARG);
  {
    std::lock_guard lock(state_->mutex);
    auto& stream = OpenStream(state_);
    const std::vector<uint8_t>& bytes = *stream.bytes;
    // For example, with 14 bytes, position 10 and count 8: available is 4, n is 4, and position
    // becomes 14. A further read returns 0 bytes, as does any read from a position past the end.
    uint64_t available = stream.position < bytes.size() ? bytes.size() - stream.position : 0;
    auto n = static_cast<uint32_t>(std::min<uint64_t>(available, count));
    if (n) std::memcpy(buffer.data(), bytes.data() + stream.position, n);
    stream.position += n;
    buffer.Length(n);
  }
  // The read is finished before the operation is handed out, so it is already complete when
  // returned.
  AsyncCompletion<IBuffer> read;
  read.Complete(buffer);
  return read.Async();
}

void SpeechSynthesisStream::Close() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    // Only this stream's reference is dropped. Shared pointers already taken keep the bytes.
    state_->bytes.reset();
  }
  // Taken after the stream's mutex is released, so the two mutexes are never held at once.
  std::lock_guard lock(Model().mutex);
  --Model().openStreams;
}

namespace standin {

// Throws Closed() for a closed stream, whose bytes are gone.
std::shared_ptr<const std::vector<uint8_t>> SynthesisStreamBytes(const SpeechSynthesisStream& stream) {
  const auto& state = SpeechAccess::State(stream);
  if (!state) throw hresult_error(E_POINTER_HR, L"Invalid pointer");
  std::lock_guard lock(state->mutex);
  return OpenStream(state).bytes;
}

}  // namespace standin

IAsyncOperation<SpeechSynthesisStream> SpeechSynthesizer::SynthesizeTextToStreamAsync(const hstring& text) const {
  SynthesisJob job;
  HRESULT failure;
  {
    // Held for the voice lookups only; espeak-ng speaks on its own thread.
    std::lock_guard lock(Model().mutex);
    auto& state = OpenSynthesizer(state_);
    job.text = text;
    job.rate = state.rate;
    // Scripted bytes skip the voice lookup, so the record's engineVoice is empty for them.
    if (auto scripted = Model().synthesizedBytes.find(text); scripted != Model().synthesizedBytes.end()) {
      job.scripted = scripted->second;
    } else {
      job.engineVoice = EngineVoiceOf(state.voice ? &SpeechAccess::Record(state.voice) : nullptr);
    }
    // Numbered and recorded before any failure or holding is decided, so failed and held syntheses
    // appear in SynthesisRequests too.
    job.number = Model().synthesesAsked++;
    Kept().Keep([&](testing::SpeechRecords& kept) {
      testing::SynthesisRequest request;
      request.text = text;
      request.voiceId = state.voice ? SpeechAccess::Record(state.voice).id : L"";
      request.rate = state.rate;
      request.silence = state.silence;
      request.engineVoice = to_hstring(job.engineVoice);
      kept.syntheses.emplace_back(job.number, std::move(request));
    });
    failure = Model().synthesisFailure;
    // Held only when no failure is set. A held synthesis may still carry scripted bytes, which
    // ReleaseSyntheses uses.
    if (Model().holdSyntheses && SUCCEEDED(failure)) {
      const uint64_t id = Model().nextHeldSynthesis++;
      AsyncCompletion<SpeechSynthesisStream> completion;
      completion.OnCancel([id] { CancelHeld(id); });
      Model().heldSyntheses.push_back({id, completion, std::move(job)});
      return completion.Async();
    }
  }
  // A failure wins over scripted bytes. Only a job with neither reaches espeak-ng.
  if (FAILED(failure) || job.scripted) return SynthesizeLater(job.scripted.value_or(std::vector<uint8_t>()), failure);
  return SynthesizeOnEngine(job);
}

// ---- test controls ----

namespace testing {

void SetRecognitionLanguages(std::vector<std::wstring> tags) {
  std::lock_guard lock(Model().mutex);
  Model().recognitionLanguages = std::move(tags);
}

void FailRecognitionLanguageList(bool fail) {
  std::lock_guard lock(Model().mutex);
  Model().failLanguageList = fail;
}

void SetSystemSpeechLanguage(std::wstring tag) {
  std::lock_guard lock(Model().mutex);
  Model().systemLanguage = std::move(tag);
}

void FailSystemSpeechLanguage(bool fail) {
  std::lock_guard lock(Model().mutex);
  Model().failSystemLanguage = fail;
}

void SetCompilationStatus(SpeechRecognitionResultStatus status) {
  std::lock_guard lock(Model().mutex);
  Model().compilationStatus = status;
}

void FailSessionStarts(HRESULT failure) {
  std::lock_guard lock(Model().mutex);
  Model().sessionStartFailure = failure;
}

void HoldCompilations(bool hold) {
  std::lock_guard lock(Model().mutex);
  Model().holdCompilations = hold;
}

void HoldSessionStarts(bool hold) {
  std::lock_guard lock(Model().mutex);
  Model().holdStarts = hold;
}

void HoldSessionStops(bool hold) {
  std::lock_guard lock(Model().mutex);
  Model().holdStops = hold;
}

void OnNextCompletedSubscription(std::function<void()> work) {
  std::lock_guard lock(Model().mutex);
  WorkOnNextCompletedSubscription() = std::move(work);
}

// Read without the mutex: tag never changes once the state is in the model.
std::wstring RecognizerControl::LanguageTag() const { return state_->tag; }

bool RecognizerControl::IsClosed() const {
  std::lock_guard lock(Model().mutex);
  return state_->closed;
}

bool RecognizerControl::IsRunning() const {
  std::lock_guard lock(Model().mutex);
  return state_->running;
}

bool RecognizerControl::HasHandlers() const {
  // Read without the model's mutex, since each event guards itself.
  return !state_->hypothesisGenerated.empty() || !state_->resultGenerated.empty() || !state_->completed.empty();
}

std::optional<TimeSpan> RecognizerControl::AutoStopSilenceTimeout() const {
  std::lock_guard lock(Model().mutex);
  return state_->autoStop;
}

int RecognizerControl::StartCalls() const {
  std::lock_guard lock(Model().mutex);
  return state_->startCalls;
}

int RecognizerControl::StopCalls() const {
  std::lock_guard lock(Model().mutex);
  return state_->stopCalls;
}

int RecognizerControl::CancelCalls() const {
  std::lock_guard lock(Model().mutex);
  return state_->cancelCalls;
}

bool RecognizerControl::CompilationPending() const {
  std::lock_guard lock(Model().mutex);
  return state_->heldCompilation.has_value();
}

// A close takes the held compilation out first, so a closed recognizer has none to release, and
// false is returned.
bool RecognizerControl::ReleaseCompilation() const {
  std::optional<detail::RecognizerState::HeldCompilation> held;
  {
    std::lock_guard lock(Model().mutex);
    held = std::exchange(state_->heldCompilation, std::nullopt);
  }
  if (!held) return false;
  held->completion.Complete(SpeechAccess::Compilation(held->status));
  return true;
}

bool RecognizerControl::StartPending() const {
  std::lock_guard lock(Model().mutex);
  return state_->heldStart.has_value();
}

bool RecognizerControl::ReleaseStart(HRESULT failure) const {
  std::optional<AsyncCompletion<void>> held;
  // Checked outside the lock, so the microphone's state at release time decides a start the test
  // let succeed.
  if (SUCCEEDED(failure)) failure = MicrophoneStartFailure();
  {
    std::lock_guard lock(Model().mutex);
    held = std::exchange(state_->heldStart, std::nullopt);
    if (!held) return false;
    state_->starting = false;
    // running is set before the start completes, so code that runs on completion sees the session
    // capturing.
    state_->running = SUCCEEDED(failure);
  }
  if (FAILED(failure))
    held->Fail(StartFailure(failure));
  else
    held->Complete();
  return true;
}

bool RecognizerControl::StopPending() const {
  std::lock_guard lock(Model().mutex);
  return state_->heldStop.has_value();
}

bool RecognizerControl::ReleaseStop() const {
  std::optional<detail::RecognizerState::HeldStop> held;
  {
    std::lock_guard lock(Model().mutex);
    held = std::exchange(state_->heldStop, std::nullopt);
  }
  if (!held) return false;
  // Completed is raised before the stop action completes, so its handlers run first.
  EndRun(*state_, held->cancel ? SpeechRecognitionResultStatus::UserCanceled : SpeechRecognitionResultStatus::Success);
  held->completion.Complete();
  return true;
}

// False, and no event, unless the session is running and the system's code still holds the
// recognizer.
bool RecognizerControl::Hypothesis(const std::wstring& text) const {
  auto sender = RunningSender(*state_);
  if (!sender) return false;
  state_->hypothesisGenerated(SpeechAccess::Recognizer(sender), SpeechAccess::HypothesisArgs(text));
  return true;
}

bool RecognizerControl::Result(const std::wstring& text, SpeechRecognitionConfidence confidence,
                               SpeechRecognitionResultStatus status) const {
  auto sender = RunningSender(*state_);
  if (!sender) return false;
  state_->resultGenerated(SpeechAccess::Session(sender), SpeechAccess::ResultArgs(text, confidence, status));
  return true;
}

bool RecognizerControl::Complete(SpeechRecognitionResultStatus status) const { return EndRun(*state_, status); }

bool RecognizerControl::CompleteUnreadable() const {
  return EndRun(*state_, SpeechRecognitionResultStatus::Unknown, false);
}

std::vector<RecognizerControl> SpeechRecognizers() {
  return Kept().Read([](const SpeechRecords& kept) { return kept.recognizers; });
}

// Searched newest first, so it finds the most recently made recognizer that is running.
std::optional<RecognizerControl> ListeningRecognizer() {
  std::lock_guard lock(Model().mutex);
  auto& open = Model().recognizers;
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    if ((*it)->running) return RecognizerControl(*it);
  return std::nullopt;
}

// The records have no engine voice, so EngineVoiceOf falls back to espeak-ng's voice for each
// one's language. A default voice id a test set earlier is kept.
void SetVoices(std::vector<InstalledVoice> voices) {
  std::lock_guard lock(Model().mutex);
  Model().scriptedVoices = true;
  Model().voices.clear();
  for (auto& v : voices)
    Model().voices.push_back(std::make_shared<const detail::VoiceRecord>(
        detail::VoiceRecord{std::move(v.id), std::move(v.displayName), std::move(v.language), v.gender, ""}));
}

// Also forgets a test's default id, so the engine's default is used again. The engine's records
// read earlier are kept.
void UseEngineVoices() {
  std::lock_guard lock(Model().mutex);
  Model().scriptedVoices = false;
  Model().voices.clear();
  Model().defaultVoiceId.reset();
}

void SetDefaultVoice(std::wstring id) {
  std::lock_guard lock(Model().mutex);
  Model().defaultVoiceId = std::move(id);
}

void FailVoiceList(bool fail) {
  std::lock_guard lock(Model().mutex);
  Model().failVoiceList = fail;
}

void FailDefaultVoice(bool fail) {
  std::lock_guard lock(Model().mutex);
  Model().failDefaultVoice = fail;
}

void FailSynthesizerCreation(HRESULT failure) {
  std::lock_guard lock(Model().mutex);
  Model().synthesizerFailure = failure;
}

// For example, 10 characters at rate 1 last 0.8 s, which is 17640 samples; at rate 2, 8820. Empty
// text still gives one sample, and a rate that is zero, negative or NaN counts as 1. Each sample
// is a 440 Hz tone at a quarter of full scale.
std::vector<uint8_t> GeneratedSpeechWav(std::wstring_view text, double rate) {
  constexpr uint32_t kRate = 22050;
  constexpr double kSecondsPerCharacter = 0.08;
  constexpr double kPi = 3.14159265358979323846;
  if (!(rate > 0)) rate = 1.0;
  double seconds = kSecondsPerCharacter * static_cast<double>(text.size()) / rate;
  auto count = static_cast<uint32_t>(std::max<double>(1, std::floor(seconds * kRate)));
  std::vector<int16_t> samples(count);
  for (uint32_t i = 0; i < count; ++i)
    samples[i] = static_cast<int16_t>(std::lround(0.25 * std::sin(2 * kPi * 440.0 * i / kRate) * 32767));
  return standin::MonoWav(samples, kRate);
}

void SetSynthesizedBytes(std::wstring text, std::vector<uint8_t> bytes) {
  std::lock_guard lock(Model().mutex);
  Model().synthesizedBytes[std::move(text)] = std::move(bytes);
}

void FailSynthesis(HRESULT failure) {
  std::lock_guard lock(Model().mutex);
  Model().synthesisFailure = failure;
}

void HoldSyntheses(bool hold) {
  std::lock_guard lock(Model().mutex);
  Model().holdSyntheses = hold;
}

// Taken under the lock and finished on the calling thread, in the order they were held. Each job
// that is not scripted waits for espeak-ng before the next one starts, so the call returns only
// once all are done.
int ReleaseSyntheses() {
  std::vector<SpeechModel::HeldSynthesis> held;
  {
    std::lock_guard lock(Model().mutex);
    held.swap(Model().heldSyntheses);
  }
  for (auto& h : held) {
    if (h.job.scripted) {
      h.completion.Complete(SpeechAccess::Stream(*h.job.scripted));
      continue;
    }
    std::promise<standin::EngineSpeechOutcome> spoken;
    // spoken is captured by reference: the wait on the next line keeps it alive until the engine
    // sets it.
    SpeakOnEngine(h.job, h.completion, [&spoken](standin::EngineSpeechOutcome outcome) { spoken.set_value(std::move(outcome)); });
    auto outcome = spoken.get_future().get();
    FinishSpoken(h.completion, h.job.number, outcome);
  }
  return static_cast<int>(held.size());
}

// These forward to the speech engine's own test controls.
void HoldNextEngineSpeech() { standin::HoldNextEngineSpeech(); }

bool AwaitEngineSpeechHeld(std::chrono::milliseconds limit) { return standin::AwaitEngineSpeechHeld(limit); }

void ReleaseEngineSpeech() { standin::ReleaseEngineSpeech(); }

void FailEngineStarts(int error) { standin::FailEngineStarts(error); }

int EngineWorkerProcess() { return static_cast<int>(standin::EngineWorkerProcess()); }

bool AwaitNoEngineWorker(std::chrono::milliseconds limit) { return standin::AwaitNoEngineWorker(limit); }

void SetEngineSilenceLimit(std::chrono::milliseconds limit) { standin::SetEngineSilenceLimit(limit); }

void SetEngineAnswerLimit(std::chrono::milliseconds limit) { standin::SetEngineAnswerLimit(limit); }

// Numbers are dropped and the requests keep the order they were asked in.
std::vector<SynthesisRequest> SynthesisRequests() {
  return Kept().Read([](const SpeechRecords& kept) {
    std::vector<SynthesisRequest> requests;
    for (auto& [number, request] : kept.syntheses) requests.push_back(request);
    return requests;
  });
}

int OpenSynthesisStreams() {
  std::lock_guard lock(Model().mutex);
  return Model().openStreams;
}

}  // namespace testing
}  // namespace plat
