/*
 * Tests a dictation session against the fake speech platform: how it starts, how it converts its
 * auto-stop time, which text and ends reach its callbacks and on which thread, how it stops and
 * races with stops, how it fails to start, and how the process-wide active-session slot hands over
 * between sessions. Received records every callback under one lock, and Session wires a fresh
 * Dictation to one. Start and Stop run the async operations to completion with pt::RunUntilIdle,
 * and LatestRecognizer reaches the fake recognizer that a start made. Assertions about pool work,
 * such as a close after a completion, hold only after RunUntilIdle has run.
 */
#include "app/voice/Dictation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/async.h"
#include "platform/testing/speech.h"

using namespace quorvel::Voice;
using plat::SpeechRecognitionConfidence;
using plat::SpeechRecognitionResultStatus;
namespace pt = plat::testing;

namespace {

// What a session's callbacks received, and on which threads, in arrival order.
struct Received {
  // Guards all four lists, because callbacks arrive on recognizer threads. Tests read the lists
  // without it only after joining the thread that wrote them.
  std::mutex mutex;
  std::vector<std::wstring> hypotheses;
  std::vector<std::wstring> results;
  std::vector<std::string> completions;
  // Gets one entry per callback of any kind, so its size is the total number of callbacks. Tests
  // compare it with N copies of a single thread id.
  std::vector<std::thread::id> threads;

  // Each lambda captures the shared_ptr by value, so the record outlives a Session that is reset.
  // The three lambdas fill hypotheses, results and completions, in that order, which is the order
  // in which DictationCallbacks is brace-initialized.
  static DictationCallbacks CallbacksOf(const std::shared_ptr<Received>& r) {
    return {
        [r](const std::wstring& text) { r->Add(r->hypotheses, text); },
        [r](const std::wstring& text) { r->Add(r->results, text); },
        [r](const std::string& code) { r->Add(r->completions, code); },
    };
  }
  // Appends the value and the calling thread's id under one lock, so the thread list stays in step
  // with the arrival order across all three lists.
  template <typename T>
  void Add(std::vector<T>& list, const T& value) {
    std::lock_guard lock(mutex);
    list.push_back(value);
    threads.push_back(std::this_thread::get_id());
  }
  // Returns a copy taken under the lock, so a test can inspect completions while other threads may
  // still be adding to them.
  std::vector<std::string> Completions() {
    std::lock_guard lock(mutex);
    return completions;
  }
};

struct Session {
  // Declared before dictation so that it is constructed first; the constructor hands it to
  // CallbacksOf.
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::shared_ptr<Dictation> dictation;

  explicit Session(uint64_t id = 1) : dictation(MakeDictation(id, Received::CallbacksOf(received))) {}
};

// Starts the session and waits for the start to finish; returns its error text.
std::string Start(const std::shared_ptr<Dictation>& d, const std::wstring& language = L"es-MX", double seconds = 30) {
  // The sentinel makes a start that never writes its error fail the comparison with "", instead of
  // passing as a success.
  auto error = std::make_shared<std::string>("(not written)");
  auto start = Dictation::StartAsync(d, language, seconds, error);
  // The start continues on pool work, so it finishes only once the pool is drained; a start that
  // is still pending fails the status check below.
  pt::RunUntilIdle();
  EXPECT_EQ(start.Status(), plat::AsyncStatus::Completed);
  return *error;
}

void Stop(const std::shared_ptr<Dictation>& d, bool cancel) {
  // Stop drains the pool just as Start does, so any completion the stop reports is recorded before
  // the caller asserts.
  auto stop = Dictation::StopAsync(d, cancel);
  pt::RunUntilIdle();
  EXPECT_EQ(stop.Status(), plat::AsyncStatus::Completed);
}

// Valid only right after a start that made a recognizer; a failed or cancelled start may have made
// none.
pt::RecognizerControl LatestRecognizer() { return pt::SpeechRecognizers().back(); }

std::shared_ptr<Dictation> Holder() {
  // The slot is shared across threads, so even a test reads it under its mutex.
  std::lock_guard lock(ActiveDictation.mutex);
  return ActiveDictation.holder;
}

// The calling order both voice modules follow to start a session.
std::string StartSession(const std::shared_ptr<Dictation>& d) {
  // Takes the slot before starting, and cancels the previous holder first, so at most one
  // recognizer runs. A failed start then clears the slot, but only if it still holds d.
  if (auto previous = TakeActiveDictation(d)) Stop(previous, true);
  auto error = Start(d);
  if (!error.empty()) ClearActiveDictation(d);
  return error;
}

class DictationTest : public ::testing::Test {
 protected:
  pt::SpeechRecorder speechRecorder;
  // Only these two tags have recognizers, so a start for fr-FR fails with "language".
  void SetUp() override { pt::SetRecognitionLanguages({L"es-MX", L"en-US"}); }
  // Lets pool work still queued by the test, such as the close after a completion, finish before
  // the next test begins.
  void TearDown() override { pt::RunUntilIdle(); }
};

}  // namespace

// ---- a running session ----

TEST_F(DictationTest, StartsAContinuousSessionForTheLanguage) {
  Session s;
  EXPECT_EQ(Start(s.dictation, L"en-US"), "");
  auto r = LatestRecognizer();
  EXPECT_EQ(r.LanguageTag(), L"en-US");
  EXPECT_TRUE(r.IsRunning());
  EXPECT_TRUE(r.HasHandlers());
  // A running session reports no end until it stops or its recognizer ends.
  EXPECT_TRUE(s.received->Completions().empty());
}

TEST_F(DictationTest, AutoStopSecondsBecomeTicksOfWholeMillisecondsAndSaturate) {
  // 100-ns ticks are int64, so every value that is too large must clamp to this maximum.
  constexpr int64_t kLongest = std::numeric_limits<int64_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    std::optional<int64_t> ticks;  // nullopt: left at the system's default
  } cases[] = {
      // The first three are the worked examples of the conversion.
      {30, 300'000'000},
      {60.0, 600'000'000},
      {0, std::nullopt},
      {2.5, 25'000'000},
      {0.0019, 10'000},  // 1.9 ms: whole milliseconds first
      {0.0001, 0},
      {-5, std::nullopt},
      {std::nan(""), std::nullopt},
      {922'337'203'685.0, 9'223'372'036'850'000'000},
      {922'337'203'686.0, kLongest},  // one second more would overflow the ticks
      {1e300, kLongest},              // would overflow the milliseconds
      {kInf, kLongest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    Session s;
    ASSERT_EQ(Start(s.dictation, L"es-MX", c.seconds), "");
    auto timeout = LatestRecognizer().AutoStopSilenceTimeout();
    EXPECT_EQ(timeout.has_value(), c.ticks.has_value());
    // The line above already reports a mismatch in presence; counts are compared only when both
    // sides have one.
    if (timeout && c.ticks) {
      EXPECT_EQ(timeout->count(), *c.ticks);
    }
    // Each case stops its session, so the next case's LatestRecognizer belongs to that case alone.
    Stop(s.dictation, true);
  }
}

// An empty hypothesis is dropped, and so are results that are empty, Rejected or of a non-success
// status. High, Medium and Low results pass. That makes 2 hypotheses + 3 results + 1 completion =
// 6 callbacks, all on the raising thread.
TEST_F(DictationTest, TextAndEndArriveOnTheRecognizerThreadThatRaisedThem) {
  Session s;
  ASSERT_EQ(Start(s.dictation), "");
  auto r = LatestRecognizer();
  std::thread::id recognizerThread;
  std::thread([&] {
    recognizerThread = std::this_thread::get_id();
    r.Hypothesis(L"ho");
    r.Hypothesis(L"");
    r.Hypothesis(L"hola");
    r.Result(L"hola mundo", SpeechRecognitionConfidence::High);
    r.Result(L"bien", SpeechRecognitionConfidence::Medium);
    r.Result(L"claro", SpeechRecognitionConfidence::Low);
    r.Result(L"ruido", SpeechRecognitionConfidence::Rejected);
    r.Result(L"perdido", SpeechRecognitionConfidence::High, SpeechRecognitionResultStatus::AudioQualityFailure);
    r.Result(L"", SpeechRecognitionConfidence::High);
    // A Success end maps to the empty code, which the first completion check expects.
    r.Complete(SpeechRecognitionResultStatus::Success);
  }).join();

  EXPECT_EQ(s.received->hypotheses, (std::vector<std::wstring>{L"ho", L"hola"}));
  EXPECT_EQ(s.received->results, (std::vector<std::wstring>{L"hola mundo", L"bien", L"claro"}));
  EXPECT_EQ(s.received->completions, (std::vector<std::string>{""}));
  EXPECT_EQ(s.received->threads, std::vector<std::thread::id>(6, recognizerThread));

  pt::RunUntilIdle();  // the close after a completion runs on the thread pool
  EXPECT_TRUE(r.IsClosed());
  EXPECT_FALSE(r.HasHandlers());
}

// Maps each recognizer end status to its code. A status that cannot be read gives "error".
TEST_F(DictationTest, TheRecognizersOwnEndGivesItsCodeOnceAndALaterStopAddsNothing) {
  struct Case {
    const char* name;
    std::optional<SpeechRecognitionResultStatus> status;  // nullopt: the status cannot be read
    const char* code;
  } cases[] = {
      {"network", SpeechRecognitionResultStatus::NetworkFailure, "network"},
      {"silence", SpeechRecognitionResultStatus::TimeoutExceeded, "timeout"},
      {"cancelled by the system", SpeechRecognitionResultStatus::UserCanceled, "cancelled"},
      {"microphone gone", SpeechRecognitionResultStatus::MicrophoneUnavailable, "no_device"},
      {"unreadable", std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_EQ(Start(s.dictation), "");
    auto r = LatestRecognizer();
    // Complete and CompleteUnreadable return whether the end was accepted; a closed recognizer
    // later returns false.
    ASSERT_TRUE(c.status ? r.Complete(*c.status) : r.CompleteUnreadable());
    EXPECT_EQ(s.received->Completions(), (std::vector<std::string>{c.code}));

    Stop(s.dictation, true);
    // The session has already ended, so the stop does not cancel the recognizer and reports
    // nothing more.
    EXPECT_EQ(r.CancelCalls(), 0);
    EXPECT_EQ(s.received->Completions().size(), 1u);
    EXPECT_TRUE(r.IsClosed());
  }
}

// ---- stopping ----

TEST_F(DictationTest, StopEndsTheSessionWithCancelledOrTheEmptyCodeAndClosesIt) {
  // Cancel maps to Cancel on the recognizer and the "cancelled" code. A plain stop maps to Stop
  // and the empty code.
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    Session s;
    ASSERT_EQ(Start(s.dictation), "");
    auto r = LatestRecognizer();
    Stop(s.dictation, cancel);

    EXPECT_EQ(s.received->Completions(), (std::vector<std::string>{cancel ? "cancelled" : ""}));
    EXPECT_EQ(r.CancelCalls(), cancel ? 1 : 0);
    EXPECT_EQ(r.StopCalls(), cancel ? 0 : 1);
    EXPECT_TRUE(r.IsClosed());
    EXPECT_FALSE(r.HasHandlers());
    // Once closed, the recognizer delivers no more text.
    EXPECT_FALSE(r.Hypothesis(L"tarde"));
  }
}

TEST_F(DictationTest, TheRecognizersEndDuringAStopIsTheOneReport) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    Session s;
    ASSERT_EQ(Start(s.dictation), "");
    auto r = LatestRecognizer();
    // Keeps the recognizer's stop pending, so that its own end can arrive in the middle of the
    // stop.
    pt::HoldSessionStops(true);
    auto stop = Dictation::StopAsync(s.dictation, cancel);
    ASSERT_TRUE(r.StopPending());

    std::thread::id recognizerThread;
    std::thread([&] {
      recognizerThread = std::this_thread::get_id();
      r.Complete(SpeechRecognitionResultStatus::NetworkFailure);
    }).join();
    pt::RunUntilIdle();
    pt::HoldSessionStops(false);

    EXPECT_EQ(stop.Status(), plat::AsyncStatus::Completed);
    // The recognizer's "network" wins over the stop's own code, and it is reported once, on the
    // recognizer thread.
    EXPECT_EQ(s.received->completions, (std::vector<std::string>{"network"}));
    EXPECT_EQ(s.received->threads, (std::vector<std::thread::id>{recognizerThread}));
    EXPECT_TRUE(r.IsClosed());
  }
}

TEST_F(DictationTest, CompletionRacingAStopIsReportedExactlyOnce) {
  // A hundred rounds vary how the stop and the end interleave. Either code is acceptable, but
  // there must be exactly one.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Session s;
    ASSERT_EQ(Start(s.dictation), "");
    auto r = LatestRecognizer();
    // The returned operation is dropped; RunUntilIdle below lets it finish.
    std::thread stopper([&] { Dictation::StopAsync(s.dictation, true); });
    std::thread recognizer([&] { r.Complete(SpeechRecognitionResultStatus::NetworkFailure); });
    stopper.join();
    recognizer.join();
    // Lets the pool finish the stop, so the completion count below covers its report as well.
    pt::RunUntilIdle();

    auto completions = s.received->Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(completions[0] == "cancelled" || completions[0] == "network") << completions[0];
    EXPECT_TRUE(r.IsClosed());
  }
}

TEST_F(DictationTest, StopWithoutARecognizerReportsOnTheStoppingThread) {
  Session s;
  ASSERT_EQ(Start(s.dictation), "");
  auto r = LatestRecognizer();
  // Close is repeatable and detaches the recognizer without reporting an end.
  s.dictation->Close();
  s.dictation->Close();
  EXPECT_TRUE(r.IsClosed());
  EXPECT_FALSE(r.HasHandlers());

  // With no recognizer left, the stop reports the empty code at once on this thread. The second
  // stop adds nothing, and Stop is never called on the closed recognizer.
  Stop(s.dictation, false);
  Stop(s.dictation, true);
  EXPECT_EQ(s.received->completions, (std::vector<std::string>{""}));
  EXPECT_EQ(s.received->threads, (std::vector<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_EQ(r.StopCalls(), 0);
  // A null session must still complete its stop operation.
  Stop(nullptr, true);
}

TEST_F(DictationTest, ReleasingTheLastReferenceClosesTheRecognizerWithoutAReport) {
  Session s;
  ASSERT_EQ(Start(s.dictation), "");
  auto r = LatestRecognizer();
  // Dropping the last reference closes the recognizer without any callback; received stays alive
  // through Session.
  s.dictation.reset();
  EXPECT_TRUE(r.IsClosed());
  EXPECT_FALSE(r.HasHandlers());
  EXPECT_TRUE(s.received->Completions().empty());
}

// ---- failed starts ----

TEST_F(DictationTest, AFailedStartGivesItsCodeAndNeverReports) {
  struct Case {
    const char* name;
    std::wstring language;
    SpeechRecognitionResultStatus compilation;
    plat::HRESULT startFailure;
    const char* code;
  } cases[] = {
      {"no recognizer for the language", L"fr-FR", SpeechRecognitionResultStatus::Success, plat::S_OK, "language"},
      {"tag not well formed", L"es_MX", SpeechRecognitionResultStatus::Success, plat::S_OK, "error"},
      {"topic language", L"es-MX", SpeechRecognitionResultStatus::TopicLanguageNotSupported, plat::S_OK, "language"},
      {"grammar language", L"es-MX", SpeechRecognitionResultStatus::GrammarLanguageMismatch, plat::S_OK, "language"},
      {"grammar", L"es-MX", SpeechRecognitionResultStatus::GrammarCompilationFailure, plat::S_OK, "error"},
      {"privacy", L"es-MX", SpeechRecognitionResultStatus::Success, plat::HRESULT_SPEECH_PRIVACY_DECLINED, "privacy"},
      {"microphone refused", L"es-MX", SpeechRecognitionResultStatus::Success, plat::E_ACCESSDENIED, "denied"},
      {"no microphone", L"es-MX", SpeechRecognitionResultStatus::Success, plat::HRESULT_NO_CAPTURE_DEVICE, "no_device"},
      {"other", L"es-MX", SpeechRecognitionResultStatus::Success, plat::E_FAIL, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both knobs are set in every case, so an earlier case's failure mode does not leak into the
    // next one.
    pt::SetCompilationStatus(c.compilation);
    pt::FailSessionStarts(c.startFailure);
    // Only the recognizers this case's start made are checked; the loop below may run zero times.
    auto recognizersBefore = pt::SpeechRecognizers().size();
    Session s;
    EXPECT_EQ(Start(s.dictation, c.language), c.code);

    for (size_t i = recognizersBefore; i < pt::SpeechRecognizers().size(); ++i) {
      auto r = pt::SpeechRecognizers()[i];
      EXPECT_TRUE(r.IsClosed());
      EXPECT_FALSE(r.HasHandlers());
      // A recognizer closed by a failed start raises no end.
      EXPECT_FALSE(r.Complete(SpeechRecognitionResultStatus::NetworkFailure));
    }
    Stop(s.dictation, true);
    // A failed start never reports an end, not even when a stop follows it.
    EXPECT_TRUE(s.received->Completions().empty());
  }
}

// A stop while the start is still under way wins: the start reports "cancelled", the recognizer
// never runs unowned, and, as for every failed start, no end is reported.
TEST_F(DictationTest, AStopWhileTheGrammarCompilesKeepsTheRecognizerFromStarting) {
  pt::HoldCompilations(true);
  Session s;
  // Starts empty, so the later check sees "cancelled" only if the start wrote it.
  auto error = std::make_shared<std::string>();
  auto start = Dictation::StartAsync(s.dictation, L"es-MX", 30, error);
  auto r = LatestRecognizer();
  ASSERT_TRUE(r.CompilationPending());

  Stop(s.dictation, true);
  EXPECT_TRUE(s.received->Completions().empty());
  // The start is still waiting on the held compilation; the stop has not completed it.
  EXPECT_EQ(start.Status(), plat::AsyncStatus::Started);

  ASSERT_TRUE(r.ReleaseCompilation());
  pt::RunUntilIdle();
  EXPECT_EQ(start.Status(), plat::AsyncStatus::Completed);
  EXPECT_EQ(*error, "cancelled");
  // Once compilation is released, the start sees the stop and never calls the session start.
  EXPECT_EQ(r.StartCalls(), 0);
  EXPECT_TRUE(r.IsClosed());
  EXPECT_FALSE(r.IsRunning());
  EXPECT_FALSE(r.HasHandlers());
  EXPECT_FALSE(r.Hypothesis(L"hola"));
  EXPECT_FALSE(r.Complete(SpeechRecognitionResultStatus::NetworkFailure));
  EXPECT_TRUE(s.received->Completions().empty());
}

TEST_F(DictationTest, AStopWhileTheSessionStartsClosesTheRecognizerAndTheStartGivesWay) {
  // Keeps the session start pending after the grammar has compiled.
  pt::HoldSessionStarts(true);
  Session s;
  auto error = std::make_shared<std::string>();
  auto start = Dictation::StartAsync(s.dictation, L"es-MX", 30, error);
  pt::RunUntilIdle();
  auto r = LatestRecognizer();
  ASSERT_TRUE(r.StartPending());

  // The stop comes from another thread while the start is held.
  std::thread([&] { Dictation::StopAsync(s.dictation, true); }).join();
  pt::RunUntilIdle();
  EXPECT_TRUE(s.received->Completions().empty());
  EXPECT_EQ(r.CancelCalls(), 0);  // the recognizer was still idle
  EXPECT_EQ(start.Status(), plat::AsyncStatus::Completed);
  EXPECT_EQ(*error, "cancelled");
  EXPECT_TRUE(r.IsClosed());
  // The held start cannot be released once the stop has closed the recognizer.
  EXPECT_FALSE(r.ReleaseStart());
  EXPECT_FALSE(r.Hypothesis(L"hola"));
}

TEST_F(DictationTest, AStartReleasedLateStillRunsWhenNothingStoppedIt) {
  pt::HoldSessionStarts(true);
  Session s;
  auto error = std::make_shared<std::string>("(not written)");
  auto start = Dictation::StartAsync(s.dictation, L"es-MX", 30, error);
  pt::RunUntilIdle();
  auto r = LatestRecognizer();
  // Released from another thread with no stop pending, the start completes normally.
  std::thread([&] { r.ReleaseStart(); }).join();
  pt::RunUntilIdle();
  EXPECT_EQ(*error, "");
  EXPECT_TRUE(r.Hypothesis(L"hola"));
  // Text flows once the late start succeeds.
  EXPECT_EQ(s.received->hypotheses, (std::vector<std::wstring>{L"hola"}));
  Stop(s.dictation, true);
}

// The session start completes on another thread while the starting thread's queue has yet to
// resume the start, and the recognizer ends by itself (the microphone went away) in between. The
// start stands, and its end is the one report, with the recognizer's own code.
TEST_F(DictationTest, ARecognizerEndingByItselfDuringTheStartLeavesAStartedSessionAndItsEnd) {
  // Gives this thread a dispatcher queue, so the start resumes on it and stays Started while the
  // thread is busy elsewhere.
  auto controller = plat::DispatcherQueueController::CreateOnCurrentThread();
  pt::HoldSessionStarts(true);
  Session s;
  auto error = std::make_shared<std::string>("(not written)");
  auto start = Dictation::StartAsync(s.dictation, L"es-MX", 30, error);
  pt::RunUntilIdle();
  auto r = LatestRecognizer();
  ASSERT_TRUE(r.StartPending());
  std::thread([&] { ASSERT_TRUE(r.ReleaseStart()); }).join();
  ASSERT_EQ(start.Status(), plat::AsyncStatus::Started);  // waits for this thread's queue

  std::thread::id recognizerThread;
  std::thread([&] {
    recognizerThread = std::this_thread::get_id();
    ASSERT_TRUE(r.Complete(SpeechRecognitionResultStatus::MicrophoneUnavailable));
  }).join();
  pt::RunUntilIdle();
  // Turns the hold off again, so later tests start sessions normally.
  pt::HoldSessionStarts(false);

  EXPECT_EQ(start.Status(), plat::AsyncStatus::Completed);
  EXPECT_EQ(*error, "");
  EXPECT_EQ(s.received->completions, (std::vector<std::string>{"no_device"}));
  EXPECT_EQ(s.received->threads, (std::vector<std::thread::id>{recognizerThread}));
  EXPECT_TRUE(r.IsClosed());
  // A stop afterwards finds the session ended and adds nothing.
  Stop(s.dictation, true);
  EXPECT_EQ(s.received->Completions().size(), 1u);
  // Shuts down the queue this test created on its thread.
  controller.ShutdownQueue();
}

// A session stopped before anyone started it ends there, as a start that failed: a start that
// comes later makes no recognizer and gives "cancelled", and no end is ever reported.
TEST_F(DictationTest, AStopBeforeTheStartEndsTheSessionWithoutAReportAndALaterStartMakesNoRecognizer) {
  // For both cancel and plain stop, a stop on a fresh session reports nothing. A start afterwards
  // yields "cancelled" and makes no recognizer.
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    Session s;
    auto recognizers = pt::SpeechRecognizers().size();
    Stop(s.dictation, cancel);
    EXPECT_TRUE(s.received->Completions().empty());

    EXPECT_EQ(Start(s.dictation), "cancelled");
    EXPECT_EQ(pt::SpeechRecognizers().size(), recognizers);
    Stop(s.dictation, cancel);
    EXPECT_TRUE(s.received->Completions().empty());
  }
}

// A stop decides the session's end when it begins, not when its recognizer has stopped: a start
// that comes while the recognizer is still being stopped makes no recognizer of its own.
TEST_F(DictationTest, AStartThatComesWhileAStopIsUnderWayMakesNoRecognizer) {
  Session s;
  ASSERT_EQ(Start(s.dictation), "");
  auto r = LatestRecognizer();
  const auto recognizers = pt::SpeechRecognizers().size();
  // Holds the recognizer's stop, so the session stays in the middle of stopping while a start is
  // tried.
  pt::HoldSessionStops(true);
  auto stop = Dictation::StopAsync(s.dictation, true);
  ASSERT_TRUE(r.StopPending());

  EXPECT_EQ(Start(s.dictation), "cancelled");
  EXPECT_EQ(pt::SpeechRecognizers().size(), recognizers);

  // Lets the held stop finish; its single "cancelled" is the only report.
  ASSERT_TRUE(r.ReleaseStop());
  pt::HoldSessionStops(false);
  pt::RunUntilIdle();
  EXPECT_EQ(stop.Status(), plat::AsyncStatus::Completed);
  EXPECT_EQ(s.received->Completions(), (std::vector<std::string>{"cancelled"}));
  EXPECT_TRUE(r.IsClosed());
}

// A stop that lands after the grammar compiled, while the start subscribes to the session's
// events, still keeps the microphone closed: the session start is never called.
TEST_F(DictationTest, AStopWhileTheSessionIsSetUpKeepsTheMicrophoneClosed) {
  Session s;
  // The hook runs the stop from inside the start, once the grammar has compiled and before the
  // session start would be called.
  pt::OnNextCompletedSubscription([&] { Dictation::StopAsync(s.dictation, true); });
  EXPECT_EQ(Start(s.dictation), "cancelled");
  auto r = LatestRecognizer();
  // The session start is never called, so the microphone was never opened.
  EXPECT_EQ(r.StartCalls(), 0);
  EXPECT_TRUE(r.IsClosed());
  EXPECT_FALSE(r.HasHandlers());
  EXPECT_TRUE(s.received->Completions().empty());
}

// ---- the active session ----

TEST(ActiveDictationSlot, TakeReturnsThePreviousHolderAndNoneEmptiesTheSlot) {
  // Empty callbacks are enough, because the slot tests never start these sessions.
  auto a = MakeDictation(1, {});
  auto b = MakeDictation(2, {});
  EXPECT_EQ(TakeActiveDictation(a), nullptr);
  EXPECT_EQ(TakeActiveDictation(b), a);
  EXPECT_EQ(Holder(), b);
  // Taking with null empties the slot and returns whoever held it.
  EXPECT_EQ(TakeActiveDictation(nullptr), b);
  EXPECT_EQ(Holder(), nullptr);
  EXPECT_EQ(TakeActiveDictation(nullptr), nullptr);
}

TEST(ActiveDictationSlot, ClearEmptiesTheSlotOnlyWhileItHoldsThatVerySession) {
  auto a = MakeDictation(1, {});
  auto b = MakeDictation(1, {});  // same session id, another object
  TakeActiveDictation(a);
  TakeActiveDictation(b);
  // Clearing compares object identity, not session ids, so clearing a with b in the slot does
  // nothing.
  ClearActiveDictation(a);
  EXPECT_EQ(Holder(), b);
  // A null clear leaves the slot as it is.
  ClearActiveDictation(nullptr);
  EXPECT_EQ(Holder(), b);
  ClearActiveDictation(b);
  EXPECT_EQ(Holder(), nullptr);
}

TEST_F(DictationTest, StartingASessionStopsTheOneHeldBeforeWhicheverModuleStartedIt) {
  constexpr uint64_t kListeningSession = 1;
  // Ids from far-apart ranges show that the slot hands over the same way whatever the id.
  constexpr uint64_t kDuplexSession = uint64_t{1} << 40;
  struct Case {
    const char* name;
    uint64_t first, second;
  } cases[] = {
      {"listening, then duplex", kListeningSession, kDuplexSession},
      {"duplex, then listening", kDuplexSession, kListeningSession},
      {"listening, then listening", kListeningSession, kListeningSession + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session first(c.first), second(c.second);
    ASSERT_EQ(StartSession(first.dictation), "");
    auto firstRecognizer = LatestRecognizer();
    ASSERT_EQ(StartSession(second.dictation), "");
    auto secondRecognizer = LatestRecognizer();

    EXPECT_EQ(first.received->Completions(), (std::vector<std::string>{"cancelled"}));
    // Taking the slot made StartSession cancel the first session before the second one started.
    EXPECT_EQ(firstRecognizer.CancelCalls(), 1);
    EXPECT_TRUE(firstRecognizer.IsClosed());
    EXPECT_TRUE(secondRecognizer.IsRunning());
    ASSERT_EQ(Holder(), second.dictation);
    EXPECT_EQ(Holder()->SessionId(), c.second);

    // The replaced session's end changes nothing for the new holder.
    ClearActiveDictation(first.dictation);
    EXPECT_EQ(Holder(), second.dictation);
    EXPECT_TRUE(secondRecognizer.Hypothesis(L"hola"));
    EXPECT_EQ(second.received->hypotheses, (std::vector<std::wstring>{L"hola"}));
    // The replaced session's record receives nothing from the new recognizer.
    EXPECT_TRUE(first.received->hypotheses.empty());

    // Empties the slot and cancels its holder, so the next case starts from an empty slot.
    Stop(TakeActiveDictation(nullptr), true);
    EXPECT_EQ(second.received->Completions(), (std::vector<std::string>{"cancelled"}));
  }
}

TEST_F(DictationTest, ASessionThatFailsToStartLeavesTheSlotEmpty) {
  Session running(1), failing(2);
  ASSERT_EQ(StartSession(running.dictation), "");
  // Makes the next session start fail with access denied, which maps to "denied".
  pt::FailSessionStarts(plat::E_ACCESSDENIED);
  EXPECT_EQ(StartSession(failing.dictation), "denied");
  // The running session was cancelled before the failing start was tried.
  EXPECT_EQ(running.received->Completions(), (std::vector<std::string>{"cancelled"}));
  EXPECT_TRUE(failing.received->Completions().empty());
  // The failed start cleared the slot it had taken, so neither session holds it.
  EXPECT_EQ(Holder(), nullptr);
}
