#pragma once
// One continuous speech-recognition session of the system recognizer, turned into three
// callbacks, and the process-wide slot that holds the one session allowed to run at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/async.h"
#include "platform/event.h"
#include "platform/speech.h"

namespace quorvel::Voice {

// Any of them may be empty. The text callbacks run on the recognizer's event threads;
// onCompleted runs at most once, on the recognizer's completion thread or on the thread that
// stops (or, after a stop during the start, starts) the session.
struct DictationCallbacks {
  std::function<void(const std::wstring& text)> onHypothesis;  // non-empty partial text
  std::function<void(const std::wstring& text)> onResult;      // non-empty final text, not rejected
  std::function<void(const std::string& code)> onCompleted;    // empty code: ended without error
};

class Dictation;
std::shared_ptr<Dictation> MakeDictation(uint64_t sessionId, DictationCallbacks callbacks);

// Created, then started (running) and completed once; a failed start completes it without a
// report. Never restarted: a new session is a new object.
class Dictation : public std::enable_shared_from_this<Dictation> {
 public:
  ~Dictation();
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  // Starts recognising `language`; seconds above 0 set the silence after which the session
  // ends by itself. Never fails: when it completes, `error` holds the empty code (the session
  // started; its recognizer may have ended by itself meanwhile, reported through onCompleted) or
  // why it does not ("language", "privacy", "denied", "no_device", "error", or "cancelled" when
  // a stop took the session before its start had finished, or had begun before the start did:
  // then no recognizer is made). A failed start reports no end of its own.
  static plat::IAsyncAction StartAsync(std::shared_ptr<Dictation> d, std::wstring language, double seconds,
                                       std::shared_ptr<std::string> error);
  // Ends the session, reporting "cancelled" (cancel) or the empty code unless the recognizer's
  // own completion came first, and closes it. On a session whose start has not finished, or not
  // yet begun, it reports nothing: that start gives "cancelled" instead, and a session whose
  // start failed never reports an end. Never fails; harmless on none.
  static plat::IAsyncAction StopAsync(std::shared_ptr<Dictation> d, bool cancel);
  // Removes the event registrations and closes the recognizer; idempotent.
  void Close() noexcept;

  uint64_t SessionId() const { return sessionId_; }

 private:
  friend std::shared_ptr<Dictation> MakeDictation(uint64_t sessionId, DictationCallbacks callbacks);
  Dictation(uint64_t sessionId, DictationCallbacks callbacks);

  static void OnHypothesis(const std::weak_ptr<Dictation>& weak,
                           const plat::SpeechRecognitionHypothesisGeneratedEventArgs& args);
  static void OnResult(const std::weak_ptr<Dictation>& weak,
                       const plat::SpeechContinuousRecognitionResultGeneratedEventArgs& args);
  static void OnCompleted(const std::weak_ptr<Dictation>& weak,
                          const plat::SpeechContinuousRecognitionCompletedEventArgs& args);

  // Whoever first sets completed reports; every later call does nothing.
  void ReportCompletion(const std::string& code);
  // Text reaches the callbacks only while the session runs and has not reported its end.
  bool Delivering() const { return running_ && !completed_; }

  const uint64_t sessionId_;
  const DictationCallbacks callbacks_;
  std::atomic<bool> running_{false};    // from a successful set-up until the completion report
  std::atomic<bool> completed_{false};  // reported or suppressed; never false again

  // Guards the fields below. Every decision between a start and a stop of this session is taken
  // under it, by the one that comes second. Never held across a recognizer call or a callback.
  std::mutex mutex_;
  enum class Phase { NotStarted, Starting, Started };
  Phase phase_ = Phase::NotStarted;  // Started once StartAsync has finished, whatever its outcome
  bool stopped_ = false;             // a stop has begun; a start from then on gives "cancelled"
  bool takenDuringStart_ = false;    // a stop came while Starting; the start gives "cancelled"
  std::wstring language_;
  plat::SpeechRecognizer recognizer_{nullptr};  // empty before the start and after Close
  plat::event_token hypothesisToken_;
  plat::event_token resultToken_;
  plat::event_token completedToken_;
};

// The one session of the process, shared by both voice modules. Its mutex is taken alone, never
// together with a session's own lock, and only to exchange or compare the holder.
struct DictationSlot {
  std::mutex mutex;
  std::shared_ptr<Dictation> holder;
};
extern DictationSlot ActiveDictation;

// Stores `d` (none empties the slot) and returns what the slot held.
std::shared_ptr<Dictation> TakeActiveDictation(std::shared_ptr<Dictation> d);
// Empties the slot only while it still holds this very session.
void ClearActiveDictation(const std::shared_ptr<Dictation>& d);

}  // namespace quorvel::Voice
