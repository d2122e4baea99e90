#include "app/voice/Dictation.h"

#include <cmath>
#include <limits>
#include <utility>

#include "app/voice/VoiceHelpers.h"
#include "platform/language.h"

namespace quorvel::Voice {

// The one session allowed to run, or none; its mutex guards only the holder.
DictationSlot ActiveDictation;

namespace {

// `seconds` (above 0) of silence as 100-ns ticks: whole milliseconds first, truncated, then
// ticks. Both steps saturate at the longest time span instead of overflowing.
plat::TimeSpan SilenceTimeout(double seconds) {
  constexpr int64_t kLongest = std::numeric_limits<int64_t>::max();
  double milliseconds = std::trunc(seconds * 1000.0);
  // 2^63, the first double that no longer fits a 64-bit integer.
  if (!(milliseconds < 9223372036854775808.0)) return plat::TimeSpan(kLongest);
  auto whole = static_cast<int64_t>(milliseconds);
  if (whole > kLongest / 10000) return plat::TimeSpan(kLongest);
  return plat::TimeSpan(whole * 10000);
}

}  // namespace

std::shared_ptr<Dictation> MakeDictation(uint64_t sessionId, DictationCallbacks callbacks) {
  return std::shared_ptr<Dictation>(new Dictation(sessionId, std::move(callbacks)));
}

Dictation::Dictation(uint64_t sessionId, DictationCallbacks callbacks)
    : sessionId_(sessionId), callbacks_(std::move(callbacks)) {}

Dictation::~Dictation() { Close(); }

// ---- start and stop ----

plat::IAsyncAction Dictation::StartAsync(std::shared_ptr<Dictation> d, std::wstring language, double seconds,
                                         std::shared_ptr<std::string> error) {
  if (!d) {
    if (error) *error = "error";
    co_return;
  }
  {
    std::lock_guard lock(d->mutex_);
    // A stop came first: it decided the session's end, and no recognizer may run after it.
    if (d->completed_ || d->stopped_) {
      if (error) *error = "cancelled";
      co_return;
    }
    d->phase_ = Phase::Starting;
  }
  std::string code;
  try {
    plat::SpeechRecognizer recognizer{plat::Language(language)};
    auto compilation = co_await recognizer.CompileConstraintsAsync();
    if (compilation.Status() != plat::SpeechRecognitionResultStatus::Success) {
      code = CodeFromRecognitionStatus(compilation.Status());
      recognizer.Close();
    } else {
      auto session = recognizer.ContinuousRecognitionSession();
      if (seconds > 0) session.AutoStopSilenceTimeout(SilenceTimeout(seconds));

      std::weak_ptr<Dictation> weak = d;
      auto hypothesisToken = recognizer.HypothesisGenerated(
          [weak](const plat::SpeechRecognizer&, const plat::SpeechRecognitionHypothesisGeneratedEventArgs& args) {
            OnHypothesis(weak, args);
          });
      auto resultToken = session.ResultGenerated(
          [weak](const plat::SpeechContinuousRecognitionSession&,
                 const plat::SpeechContinuousRecognitionResultGeneratedEventArgs& args) { OnResult(weak, args); });
      auto completedToken = session.Completed(
          [weak](const plat::SpeechContinuousRecognitionSession&,
                 const plat::SpeechContinuousRecognitionCompletedEventArgs& args) { OnCompleted(weak, args); });
      bool taken;
      {
        plat::SpeechRecognizer previous{nullptr};  // released after the lock
        std::lock_guard lock(d->mutex_);
        // Stored even when a stop took the start, so that the close below removes the
        // registrations; a stop from here on finds the recognizer and closes it.
        previous = std::exchange(d->recognizer_, recognizer);
        d->language_ = language;
        d->hypothesisToken_ = hypothesisToken;
        d->resultToken_ = resultToken;
        d->completedToken_ = completedToken;
        taken = d->takenDuringStart_;
        if (!taken) d->running_ = true;
      }
      // Taken while the grammar compiled or the session was set up: the microphone never opens.
      if (!taken) co_await session.StartAsync();
    }
  } catch (...) {
    code = CodeFromHResult(HResultFromCurrentException());
  }
  // A stop that took the session while it was starting (its close may also be what failed the
  // start) makes the start "cancelled": the recognizer must not run on unowned. The recognizer's
  // own end during the start does not: the start stands and that end carries its own code.
  bool taken;
  {
    std::lock_guard lock(d->mutex_);
    d->phase_ = Phase::Started;
    taken = d->takenDuringStart_;
  }
  if (taken) code = "cancelled";
  if (!code.empty()) {
    d->running_ = false;
    d->completed_ = true;
    d->Close();
  }
  if (error) *error = code;
}

plat::IAsyncAction Dictation::StopAsync(std::shared_ptr<Dictation> d, bool cancel) {
  if (!d) co_return;
  plat::SpeechRecognizer recognizer{nullptr};
  bool reports = true;
  {
    std::lock_guard lock(d->mutex_);
    recognizer = d->recognizer_;
    d->stopped_ = true;
    // Not started yet, or still starting, and not yet ended by its recognizer: the start fails as
    // "cancelled" and, like every failed start, reports no end.
    if (d->phase_ != Phase::Started && !d->completed_) {
      d->completed_ = true;
      d->running_ = false;
      d->takenDuringStart_ = d->phase_ == Phase::Starting;
      reports = false;
    }
  }
  if (recognizer) {
    try {
      if (recognizer.State() != plat::SpeechRecognizerState::Idle) {
        auto session = recognizer.ContinuousRecognitionSession();
        if (cancel) {
          co_await session.CancelAsync();
        } else {
          co_await session.StopAsync();
        }
      }
    } catch (...) {
      // The end is reported and the recognizer closed whatever the stop did.
    }
  }
  if (reports) d->ReportCompletion(cancel ? "cancelled" : "");
  d->Close();
}

void Dictation::Close() noexcept {
  plat::SpeechRecognizer recognizer{nullptr};
  plat::event_token hypothesisToken, resultToken, completedToken;
  {
    std::lock_guard lock(mutex_);
    recognizer = std::exchange(recognizer_, plat::SpeechRecognizer{nullptr});
    hypothesisToken = std::exchange(hypothesisToken_, {});
    resultToken = std::exchange(resultToken_, {});
    completedToken = std::exchange(completedToken_, {});
  }
  if (!recognizer) return;
  try {
    if (hypothesisToken) recognizer.HypothesisGenerated(hypothesisToken);
  } catch (...) {
  }
  try {
    auto session = recognizer.ContinuousRecognitionSession();
    if (resultToken) session.ResultGenerated(resultToken);
    if (completedToken) session.Completed(completedToken);
  } catch (...) {
  }
  try {
    recognizer.Close();
  } catch (...) {
  }
}

void Dictation::ReportCompletion(const std::string& code) {
  if (completed_.exchange(true)) return;
  running_ = false;
  if (!callbacks_.onCompleted) return;
  try {
    callbacks_.onCompleted(code);
  } catch (...) {
  }
}

// ---- recognizer events (recognizer threads) ----

void Dictation::OnHypothesis(const std::weak_ptr<Dictation>& weak,
                             const plat::SpeechRecognitionHypothesisGeneratedEventArgs& args) {
  try {
    auto d = weak.lock();
    if (!d || !d->Delivering() || !d->callbacks_.onHypothesis) return;
    auto text = args.Hypothesis().Text();
    if (!text.empty()) d->callbacks_.onHypothesis(text);
  } catch (...) {
  }
}

void Dictation::OnResult(const std::weak_ptr<Dictation>& weak,
                         const plat::SpeechContinuousRecognitionResultGeneratedEventArgs& args) {
  try {
    auto d = weak.lock();
    if (!d || !d->Delivering() || !d->callbacks_.onResult) return;
    auto result = args.Result();
    if (result.Status() != plat::SpeechRecognitionResultStatus::Success) return;
    if (result.Confidence() == plat::SpeechRecognitionConfidence::Rejected) return;
    auto text = result.Text();
    if (!text.empty()) d->callbacks_.onResult(text);
  } catch (...) {
  }
}

void Dictation::OnCompleted(const std::weak_ptr<Dictation>& weak,
                            const plat::SpeechContinuousRecognitionCompletedEventArgs& args) {
  try {
    auto d = weak.lock();
    if (!d) return;
    std::string code;
    try {
      code = CodeFromRecognitionStatus(args.Status());
    } catch (...) {
      code = "error";
    }
    d->ReportCompletion(code);
    // Never closed inside its own event handler.
    plat::ThreadPool::RunAsync([d] { d->Close(); });
  } catch (...) {
  }
}

// ---- the active session ----

std::shared_ptr<Dictation> TakeActiveDictation(std::shared_ptr<Dictation> d) {
  std::lock_guard lock(ActiveDictation.mutex);
  ActiveDictation.holder.swap(d);
  return d;
}

void ClearActiveDictation(const std::shared_ptr<Dictation>& d) {
  std::shared_ptr<Dictation> released;  // let go of after the slot's mutex
  std::lock_guard lock(ActiveDictation.mutex);
  if (d && ActiveDictation.holder == d) released = std::move(ActiveDictation.holder);
}

}  // namespace quorvel::Voice
