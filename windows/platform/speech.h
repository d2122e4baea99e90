#pragma once
// Speech recognition (recognizers for one language with a continuous recognition session) and
// speech synthesis (installed voices, synthesizer options, text synthesized to a WAV stream).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/language.h"
#include "platform/storage.h"

namespace plat {

// Failures the speech platform reports as HRESULTs.
constexpr HRESULT HRESULT_SPEECH_NO_RECOGNIZER = static_cast<HRESULT>(0x8004503A);     // no recognizer for the language
constexpr HRESULT HRESULT_SPEECH_PRIVACY_DECLINED = static_cast<HRESULT>(0x80045509);  // speech privacy statement not accepted
constexpr HRESULT HRESULT_NO_CAPTURE_DEVICE = static_cast<HRESULT>(0xC00DABE0);        // no audio capture device

// ---- recognition ----

enum class SpeechRecognitionResultStatus {
  Success = 0,
  TopicLanguageNotSupported = 1,
  GrammarLanguageMismatch = 2,
  GrammarCompilationFailure = 3,
  AudioQualityFailure = 4,
  UserCanceled = 5,
  Unknown = 6,
  TimeoutExceeded = 7,
  PauseLimitExceeded = 8,
  NetworkFailure = 9,
  MicrophoneUnavailable = 10,
};

enum class SpeechRecognitionConfidence { High = 0, Medium = 1, Low = 2, Rejected = 3 };

enum class SpeechRecognizerState {
  Idle = 0,
  Capturing = 1,
  Processing = 2,
  SoundStarted = 3,
  SoundEnded = 4,
  SpeechDetected = 5,
  Paused = 6,
};

// Declared in platform/storagefiles.h.
enum class InputStreamOptions;

namespace detail {
struct SpeechAccess;
struct RecognizerState;
struct RecognizerHandle;
struct SynthesizerState;
struct VoiceRecord;
struct SynthesisStreamState;
}  // namespace detail

class SpeechRecognitionCompilationResult {
 public:
  SpeechRecognitionResultStatus Status() const { return status_; }

 private:
  friend struct detail::SpeechAccess;
  explicit SpeechRecognitionCompilationResult(SpeechRecognitionResultStatus status) : status_(status) {}
  SpeechRecognitionResultStatus status_;
};

class SpeechRecognitionHypothesis {
 public:
  std::wstring Text() const { return text_; }

 private:
  friend struct detail::SpeechAccess;
  explicit SpeechRecognitionHypothesis(std::wstring text) : text_(std::move(text)) {}
  std::wstring text_;
};

class SpeechRecognitionHypothesisGeneratedEventArgs {
 public:
  SpeechRecognitionHypothesis Hypothesis() const { return hypothesis_; }

 private:
  friend struct detail::SpeechAccess;
  explicit SpeechRecognitionHypothesisGeneratedEventArgs(SpeechRecognitionHypothesis hypothesis)
      : hypothesis_(std::move(hypothesis)) {}
  SpeechRecognitionHypothesis hypothesis_;
};

class SpeechRecognitionResult {
 public:
  SpeechRecognitionResultStatus Status() const { return status_; }
  SpeechRecognitionConfidence Confidence() const { return confidence_; }
  std::wstring Text() const { return text_; }

 private:
  friend struct detail::SpeechAccess;
  SpeechRecognitionResult(SpeechRecognitionResultStatus status, SpeechRecognitionConfidence confidence, std::wstring text)
      : status_(status), confidence_(confidence), text_(std::move(text)) {}
  SpeechRecognitionResultStatus status_;
  SpeechRecognitionConfidence confidence_;
  std::wstring text_;
};

class SpeechContinuousRecognitionResultGeneratedEventArgs {
 public:
  SpeechRecognitionResult Result() const { return result_; }

 private:
  friend struct detail::SpeechAccess;
  explicit SpeechContinuousRecognitionResultGeneratedEventArgs(SpeechRecognitionResult result) : result_(std::move(result)) {}
  SpeechRecognitionResult result_;
};

class SpeechContinuousRecognitionCompletedEventArgs {
 public:
  // Raises an error when the event's status cannot be read.
  SpeechRecognitionResultStatus Status() const;

 private:
  friend struct detail::SpeechAccess;
  SpeechContinuousRecognitionCompletedEventArgs(SpeechRecognitionResultStatus status, bool readable)
      : status_(status), readable_(readable) {}
  SpeechRecognitionResultStatus status_;
  bool readable_;
};

class SpeechContinuousRecognitionSession;

// A recognizer for one language. Empty when made from nullptr. Every call on a closed recognizer
// (or on its session) raises an error. Events are raised on the recognizer's own threads.
class SpeechRecognizer {
 public:
  using HypothesisGeneratedHandler =
      std::function<void(const SpeechRecognizer&, const SpeechRecognitionHypothesisGeneratedEventArgs&)>;

  SpeechRecognizer(std::nullptr_t) noexcept {}
  // Raises HRESULT_SPEECH_NO_RECOGNIZER when no recognizer for the language is installed.
  explicit SpeechRecognizer(const Language& language);

  // The languages of the dictation grammar, in the system's order.
  static std::vector<Language> SupportedTopicLanguages();
  // The speech language chosen in the system settings.
  static Language SystemSpeechLanguage();

  explicit operator bool() const { return handle_ != nullptr; }
  bool operator==(const SpeechRecognizer& other) const { return handle_ == other.handle_; }

  // Compiles the constraints added so far; with none, the default dictation grammar.
  IAsyncOperation<SpeechRecognitionCompilationResult> CompileConstraintsAsync() const;
  SpeechContinuousRecognitionSession ContinuousRecognitionSession() const;
  SpeechRecognizerState State() const;

  event_token HypothesisGenerated(HypothesisGeneratedHandler handler) const;
  void HypothesisGenerated(event_token token) const;

  // Ends a running session without raising its events and fails the operations still pending.
  void Close() const;

 private:
  friend struct detail::SpeechAccess;
  std::shared_ptr<detail::RecognizerHandle> handle_;
};

class SpeechContinuousRecognitionSession {
 public:
  using ResultGeneratedHandler = std::function<void(const SpeechContinuousRecognitionSession&,
                                                    const SpeechContinuousRecognitionResultGeneratedEventArgs&)>;
  using CompletedHandler = std::function<void(const SpeechContinuousRecognitionSession&,
                                              const SpeechContinuousRecognitionCompletedEventArgs&)>;

  // Silence after which a running session ends by itself.
  void AutoStopSilenceTimeout(TimeSpan timeout) const;

  // Starting a session that runs or is starting raises E_ILLEGAL_METHOD_CALL, and so does
  // stopping or cancelling one that does not run. A stop ends the session with Completed
  // (Success); a cancel with Completed (UserCanceled).
  IAsyncAction StartAsync() const;
  IAsyncAction StopAsync() const;
  IAsyncAction CancelAsync() const;

  event_token ResultGenerated(ResultGeneratedHandler handler) const;
  void ResultGenerated(event_token token) const;
  event_token Completed(CompletedHandler handler) const;
  void Completed(event_token token) const;

 private:
  friend struct detail::SpeechAccess;
  std::shared_ptr<detail::RecognizerHandle> handle_;
};

// ---- synthesis ----

enum class VoiceGender { Male = 0, Female = 1 };

// An installed voice. Empty when made from nullptr.
class VoiceInformation {
 public:
  VoiceInformation(std::nullptr_t = nullptr) noexcept {}
  explicit operator bool() const { return record_ != nullptr; }
  bool operator==(const VoiceInformation& other) const { return record_ == other.record_; }

  std::wstring Id() const;
  std::wstring DisplayName() const;
  std::wstring Language() const;
  VoiceGender Gender() const;

 private:
  friend struct detail::SpeechAccess;
  std::shared_ptr<const detail::VoiceRecord> record_;
};

enum class SpeechAppendedSilence { Default = 0, Min = 1 };

class SpeechSynthesizerOptions {
 public:
  double SpeakingRate() const;
  // Raises E_INVALIDARG for a rate outside 0.5 ... 6.0.
  void SpeakingRate(double rate) const;
  SpeechAppendedSilence AppendedSilence() const;
  void AppendedSilence(SpeechAppendedSilence silence) const;

 private:
  friend struct detail::SpeechAccess;
  std::shared_ptr<detail::SynthesizerState> state_;
};

// Synthesized speech: the bytes of a WAV file (16-bit PCM) in memory with a read position.
// Copies share one stream. Empty when made from nullptr. Every call after Close raises
// hresult_error(RO_E_CLOSED).
class SpeechSynthesisStream {
 public:
  SpeechSynthesisStream(std::nullptr_t = nullptr) noexcept {}
  explicit operator bool() const { return state_ != nullptr; }

  // "audio/wav".
  hstring ContentType() const;
  // Bytes.
  uint64_t Size() const;
  uint64_t Position() const;
  void Seek(uint64_t position) const;
  // Reads up to `count` bytes from the position into `buffer` and moves the position past them;
  // the result is the buffer with its Length set to the count read (0 at the end). A count above
  // the buffer's capacity raises E_INVALIDARG. Completes before it returns.
  IAsyncOperation<IBuffer> ReadAsync(IBuffer buffer, uint32_t count, InputStreamOptions options) const;
  void Close() const;

 private:
  friend struct detail::SpeechAccess;
  std::shared_ptr<detail::SynthesisStreamState> state_;
};

class SpeechSynthesizer {
 public:
  // A synthesizer speaking with the default voice at rate 1.0; raises an error when the speech
  // service cannot be reached.
  SpeechSynthesizer();
  SpeechSynthesizer(std::nullptr_t) noexcept {}

  // The installed voices, in the system's order.
  static std::vector<VoiceInformation> AllVoices();
  // The voice chosen in the system settings; empty when no voice is installed.
  static VoiceInformation DefaultVoice();

  explicit operator bool() const { return state_ != nullptr; }

  VoiceInformation Voice() const;
  void Voice(const VoiceInformation& voice) const;
  SpeechSynthesizerOptions Options() const;
  // Speaks `text` with the current voice and options into a WAV stream; completes on a
  // thread-pool thread. Fails when the synthesizer was closed before the call.
  IAsyncOperation<SpeechSynthesisStream> SynthesizeTextToStreamAsync(const hstring& text) const;
  void Close() const;

 private:
  std::shared_ptr<detail::SynthesizerState> state_;
};

}  // namespace plat
