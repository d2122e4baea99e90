/*
 * Tests for the live audio plumbing: the serial audio job queue, the ordered `Post` work path, the
 * process-wide records that must still work during process exit, event emission, and the
 * "LiveAudio" module's registration and teardown. Job-queue tests enqueue lambdas from `JobLog`,
 * which record each job's tag, thread and any overlap; an `AsyncCompletion` keeps a job's action
 * open so the test can see the next job wait. Module tests go through `LiveAudioFixture`, which
 * loads a React instance on first use and advances calls, events and audio quanta with
 * `RunUntilIdle`. Some tests set `LiveAudioState` fields directly under its mutex to act as a
 * running duplex session, and set them back before they end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/host/ModuleRegistryTesting.h"
#include "app/voice/LiveAudioTestFixture.h"
#include "platform/testing/capability.h"
#include "platform/testing/speech.h"
#include "platform/win32.h"

using namespace plat;
using namespace quorvel::Voice;
using namespace quorvel::Voice::testing;

namespace {

// ---- the job queue ----

// Records which jobs ran, on which thread, and whether two ever overlapped.
struct JobLog {
  // Guards `order` and `threads`, which jobs write from queue threads while the test thread reads
  // them through `Order` and `RanOn`.
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  // Number of jobs whose actions are in progress. A held job stays counted until its hold
  // completes.
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};

  // When `useHold` is true, the action completes only once `hold` completes, so the queue stays
  // held at this job. When it is false, `hold` is ignored and the action returns at once.
  AudioJob Job(int tag, AsyncCompletion<void> hold = {}, bool useHold = false) {
    return [this, tag, hold, useHold]() -> IAsyncAction {
      // `fetch_add` returns the previous count, so a nonzero value means another job's action had
      // not finished when this one began.
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mutex);
        order.push_back(tag);
        threads.insert(std::this_thread::get_id());
      }
      // For a held job, `running` is decremented in `Finish` after the hold completes. This makes
      // the overlap check cover the whole action, not just the call that returned it.
      if (useHold) return Finish(hold.Async());
      running.fetch_sub(1);
      return {};
    };
  }
  IAsyncAction Finish(IAsyncAction held) {
    co_await held;
    running.fetch_sub(1);
  }
  std::vector<int> Order() {
    std::lock_guard lock(mutex);
    return order;
  }
  bool RanOn(std::thread::id thread) {
    std::lock_guard lock(mutex);
    return threads.count(thread) != 0;
  }
};

// Job 1 is held open and job 2 is queued behind it. Job 2 must not start until `first` completes,
// and neither job may run on the test thread.
TEST(AudioJobQueue, AJobWaitsUntilTheActionOfThePreviousOneHasCompletedAndNeverRunsOnTheEnqueuingThread) {
  JobLog log;
  AsyncCompletion<void> first;
  EnqueueAudioJob(log.Job(1, first, true));
  EnqueueAudioJob(log.Job(2));
  // Counted before the runner has even started.
  EXPECT_GE(AudioJobQueue.pending.load(), 1);
  pt::RunUntilIdle();
  EXPECT_EQ(log.Order(), std::vector<int>{1});
  // Two are still pending: job 1, whose action is unfinished, and job 2, which is waiting. So
  // `pending` counts jobs until their actions complete, not just until they start.
  EXPECT_EQ(AudioJobQueue.pending.load(), 2);

  first.Complete();
  pt::RunUntilIdle();
  EXPECT_EQ(log.Order(), (std::vector<int>{1, 2}));
  EXPECT_EQ(AudioJobQueue.pending.load(), 0);
  EXPECT_FALSE(log.RanOn(std::this_thread::get_id()));
  // `running` is read under the queue's own mutex. False means the runner stopped once the queue
  // drained.
  std::lock_guard lock(AudioJobQueue.mutex);
  EXPECT_FALSE(AudioJobQueue.running);
}

// Two threads enqueue 200 jobs each, tagged 0..199 and 1000..1199 so the tags tell the sources
// apart. The threads may interleave, but each thread's jobs must keep their own order and never
// overlap.
TEST(AudioJobQueue, JobsFromTwoThreadsRunOneAtATimeEachThreadsInItsOrder) {
  JobLog log;
  constexpr int kPerThread = 200;
  auto producer = [&](int base) {
    for (int i = 0; i < kPerThread; ++i) EnqueueAudioJob(log.Job(base + i));
  };
  std::thread a(producer, 0), b(producer, 1000);
  a.join();
  b.join();
  pt::RunUntilIdle();

  auto order = log.Order();
  ASSERT_EQ(order.size(), 2u * kPerThread);
  EXPECT_FALSE(log.overlapped);
  std::vector<int> fromA, fromB;
  // Splits the run order by source. For example, the sequence 0, 1000, 1, 1001 gives `fromA` = {0,
  // 1} and `fromB` = {1000, 1001}.
  for (int tag : order) (tag < 1000 ? fromA : fromB).push_back(tag);
  for (int i = 0; i < kPerThread; ++i) {
    EXPECT_EQ(fromA[i], i);
    EXPECT_EQ(fromB[i], 1000 + i);
  }
  EXPECT_EQ(AudioJobQueue.pending.load(), 0);
}

// The first job throws before returning an action, and the second returns an action that fails.
// Job 3 must still run, and the `pending` count must return to 0.
TEST(AudioJobQueue, FailingJobsDoNotStopTheQueueAndTheirUnsettledPromisesAreRejected) {
  JobLog log;
  ObservedPromise<JSValue> thrown, failed;
  // Only the jobs hold the promises.
  EnqueueAudioJob([promise = thrown.Make()]() -> IAsyncAction { throw hresult_error(E_FAIL, L"boom"); });
  AsyncCompletion<void> failing;
  EnqueueAudioJob([failing, promise = failed.Make()] { return failing.Async(); });
  EnqueueAudioJob(log.Job(3));
  // The failure is set before the queue runs, so the second job's action is already failed when
  // the runner awaits it.
  failing.Fail(hresult_error(E_FAIL, L"failed"));
  pt::RunUntilIdle();

  EXPECT_EQ(log.Order(), std::vector<int>{3});
  EXPECT_EQ(AudioJobQueue.pending.load(), 0);
  for (auto* promise : {&thrown, &failed}) {
    // Exactly one settlement is expected: a rejection carrying the message "Promise destroyed.". A
    // second settlement, or a resolve, would fail the test.
    EXPECT_EQ(promise->Settled(), 1);
    EXPECT_FALSE(promise->Resolved());
    EXPECT_EQ(promise->Value()["message"].AsString(), "Promise destroyed.");
  }

  // The runner has ended; the next job starts a new one.
  {
    std::lock_guard lock(AudioJobQueue.mutex);
    EXPECT_FALSE(AudioJobQueue.running);
  }
  // A job enqueued after the runner has ended must start a fresh runner and still run after the
  // earlier ones.
  EnqueueAudioJob(log.Job(4));
  pt::RunUntilIdle();
  EXPECT_EQ(log.Order(), (std::vector<int>{3, 4}));
}

TEST(LiveAudioPost, TheWorkRunsOnThePoolAndWhatItThrowsIsDropped) {
  std::atomic<int> ran{0};
  std::thread::id where;
  // This work throws. The second `Post` below must still run, which shows the exception is dropped
  // rather than ending the work path.
  Post([] { throw std::runtime_error("dropped"); });
  Post([&] {
    where = std::this_thread::get_id();
    ++ran;
  });
  pt::RunUntilIdle();
  EXPECT_EQ(ran.load(), 1);
  // The work must have run on a pool thread, not inline on the posting thread.
  EXPECT_NE(where, std::this_thread::get_id());
}

// The pool is made to run the newest work first, yet posted work must still run in the order it
// was posted.
TEST(LiveAudioPost, WorkRunsInTheOrderItWasPostedWhateverOrderThePoolPrefers) {
  std::mutex m;
  std::vector<int> order;
  auto record = [&](int tag) {
    std::lock_guard lock(m);
    order.push_back(tag);
  };
  {
    // The newest-first preference lasts only for this block, so it ends when `newestFirst` is
    // destroyed.
    pt::ThreadPoolNewestFirst newestFirst;
    for (int tag = 0; tag < 10; ++tag)
      Post([&, tag] {
        // Work posted by work goes behind what was already waiting.
        if (tag == 5) Post([&] { record(100); });
        record(tag);
      });
    pt::RunUntilIdle();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}));
}

// Without a drain nothing leaves the queue, so a refused work item loses only the work that
// needed it: what was queued before it, and what another thread queued while the pool refused,
// leaves with the next work item, in order.
TEST(LiveAudioPost, ARefusedWorkItemLosesOnlyItsOwnWorkAndTheRestLeavesWithTheNext) {
  std::mutex m;
  std::vector<std::string> order;
  auto record = [&](std::string tag) {
    return [&order, &m, tag] {
      std::lock_guard lock(m);
      order.push_back(tag);
    };
  };
  auto recorded = [&] {
    std::lock_guard lock(m);
    return order;
  };
  int refusals = 0;
  // The next two pool submissions are refused. During each refusal the callback posts "b" the
  // first time and "d" the second time, from a new thread.
  pt::RefuseThreadPoolWorkItems(2, [&] {
    std::string tag = ++refusals == 1 ? "b" : "d";
    // The thread is joined, so its `Post` has finished before the refusal returns.
    std::thread([&, tag] { Post(record(tag)); }).join();
  });

  Post(record("a"));  // refused: "b" arrives meanwhile
  pt::RunUntilIdle();
  // Nothing has run yet: "a" was refused, and "b" waits in the queue with nothing to drain it.
  EXPECT_TRUE(recorded().empty());
  Post(record("c"));  // refused again, behind "b": "d" arrives meanwhile
  pt::RunUntilIdle();
  EXPECT_TRUE(recorded().empty());
  Post(record("e"));
  pt::RunUntilIdle();
  // "a" and "c" are lost with their refused work items. "b" and "d" leave in order with "e", the
  // first work item the pool accepts.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"b", "d", "e"}));
}

// ---- process-wide records at exit ----

// Set by the child of the test below; read by the object that outlives every other one.
std::atomic<bool> checkRecordsAtExit{false};

// Built before every object of default priority, so destroyed after all of them: it does what a
// pool or graph thread may still do while the process ends.
struct LateWorkAtExit {
  // Acts only in the death-test child, after `checkRecordsAtExit` is set. It checks that a context
  // is still stored, then uses the job queue and `Post` during static destruction.
  ~LateWorkAtExit() {
    if (!checkRecordsAtExit) return;
    bool stored = static_cast<bool>(CurrentLiveAudioContext());
    BlockingJob job;
    job.Enqueue();
    Post([] {});
    // `_Exit` skips any later destructors and exit handlers. The exit code is 0 only if the
    // context was still stored and exactly one job is pending: the blocking job, which is never
    // released. Otherwise the code is 3.
    std::_Exit(stored && AudioJobQueue.pending.load() == 1 ? 0 : 3);
  }
};
// 101 is the lowest `init_priority` allowed for user objects, so this object is constructed first
// and destroyed last.
__attribute__((init_priority(101))) LateWorkAtExit lateWorkAtExit;

// In the child, an instance is built and destroyed, then `std::exit` runs the static destructors
// and `lateWorkAtExit` runs last. The parent requires exit code 0.
TEST(LiveAudioRecords, TheStoredContextTheJobQueueAndTheEventQueueOutliveTheEndOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child needs its own pool threads
  EXPECT_EXIT(
      {
        {
          pt::TestReactInstance instance(std::vector<std::shared_ptr<IReactPackageProvider>>{
              std::make_shared<quorvel::CompReactPackageProvider>()});
          pt::RunUntilIdle();
        }
        // The instance is gone; the stored context is the last reference to it.
        pt::RunUntilIdle();
        checkRecordsAtExit = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- events ----

struct LiveAudioEvents : LiveAudioFixture {};

// Events emitted before the module's initializer has run are dropped, not buffered. After `Load`,
// the same calls must each deliver one event.
TEST_F(LiveAudioEvents, EventsRaisedBeforeTheInitializerNeverArriveTheSameEventsAfterItDo) {
  EmitPlayback(true);
  EmitError("x", "y");
  pt::RunUntilIdle();
  Load();
  // Nothing from the earlier calls was replayed when the instance loaded.
  EXPECT_TRUE(EventNames().empty());
  EmitPlayback(true);
  EmitError("x", "y");
  pt::RunUntilIdle();
  EXPECT_EQ(PlaybackReports(), std::vector<bool>{true});
  ASSERT_EQ(Events("LiveAudioError").size(), 1u);
  EXPECT_EQ(ToJson(Events("LiveAudioError")[0]), R"({"code":"x","message":"y"})");
}

// Worked example: {1, -1} becomes the little-endian bytes 01 00 FF FF, which encode to "AQD//w==".
// In {0x0102, ...} the low byte 02 comes first, giving "Ag...".
TEST_F(LiveAudioEvents, ChunksAreBase64OfLittleEndianSixteenBitSamples) {
  // Expected texts: Python's base64.b64encode(struct.pack('<%dh' % n, *samples)).
  struct Case {
    std::vector<int16_t> samples;
    const char* base64;
  } cases[] = {
      {{1, -1}, "AQD//w=="},
      {{32767, -32768}, "/38AgA=="},
      {{0x0102, 0x0304, 0x0506}, "AgEEAwYF"},
      {{1, -1, 256}, "AQD//wAB"},
  };
  Load();
  for (auto& c : cases) {
    SCOPED_TRACE(c.base64);
    EXPECT_EQ(EncodeChunk(c.samples), c.base64);
  }
  // Sends the same samples through the event path, which must wrap the text under "data".
  EmitChunk({1, -1});
  pt::RunUntilIdle();
  ASSERT_EQ(Events("LiveAudioChunk").size(), 1u);
  EXPECT_EQ(ToJson(Events("LiveAudioChunk")[0]), R"({"data":"AQD//w=="})");
}

TEST_F(LiveAudioEvents, SpeechActivityCarriesItsTimeAndEveryNumberAsADouble) {
  Load();
  // A `FILETIME` counts 100 ns ticks since 1601. Subtracting 116444736000000000 ticks moves the
  // origin to 1970, and dividing by 10000 gives Unix milliseconds.
  auto unixMs = [] {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    int64_t ticks = static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
    return (ticks - 116'444'736'000'000'000LL) / 10'000;
  };
  quorvel::Voice::Activity start{1, -30.5, -61.0, -90.0, true, 0, false};
  quorvel::Voice::Activity end{2, -50.0, -60.0, -12.25, false, 1840, true};
  const int64_t before = unixMs();
  EmitSpeechActivity(start);
  pt::RunUntilIdle();
  EmitSpeechActivity(end);
  pt::RunUntilIdle();
  const int64_t after = unixMs();

  auto events = Events("LiveAudioSpeech");
  ASSERT_EQ(events.size(), 2u);
  const JSValue& s = events[0];
  EXPECT_EQ(s["type"].AsString(), "start");
  EXPECT_EQ(s["level_db"].AsDouble(), -30.5);
  EXPECT_EQ(s["noise_db"].AsDouble(), -61.0);
  EXPECT_TRUE(s["while_speaking"].AsBoolean());
  EXPECT_EQ(s["source"].AsString(), "vad");
  // A start event carries no `duration_ms`, `peak_db` or `forced`, even though `start` was built
  // with 0 and false in those positions.
  EXPECT_EQ(s.AsObject().count("duration_ms"), 0u);
  EXPECT_EQ(s.AsObject().count("peak_db"), 0u);
  EXPECT_EQ(s.AsObject().count("forced"), 0u);

  const JSValue& e = events[1];
  EXPECT_EQ(e["type"].AsString(), "end");
  // The duration is given as the integer 1840 but must arrive as a double.
  EXPECT_EQ(e["duration_ms"].Type(), JSValueType::Double);
  EXPECT_EQ(e["duration_ms"].AsDouble(), 1840.0);
  EXPECT_EQ(e["peak_db"].AsDouble(), -12.25);
  EXPECT_TRUE(e["forced"].AsBoolean());
  for (const JSValue* event : {&s, &e}) {
    EXPECT_EQ((*event)["at"].Type(), JSValueType::Double);
    // "at" must fall between the clock readings taken before and after emission, so it is stamped
    // at emission in Unix milliseconds.
    EXPECT_GE((*event)["at"].AsDouble(), static_cast<double>(before));
    EXPECT_LE((*event)["at"].AsDouble(), static_cast<double>(after));
  }
}

// ---- the module ----


TEST(LiveAudioModule, RegistersItsMethodsInOrderThenTheInitializer) {
  // Walks the linked registration list from its head until it finds the module named "LiveAudio".
  const quorvel::ModuleRegistration* record = quorvel::ModuleRegistrationHead;
  while (record && std::wstring_view(record->ModuleName()) != L"LiveAudio") record = record->Next();
  ASSERT_NE(record, nullptr);
  quorvel::RecordingModuleBuilder builder;
  auto module = record->MakeModuleProvider()(builder);
  EXPECT_NE(module, nullptr);
  // Each method must be registered under its kind, in declaration order, and the initializer must
  // come last.
  EXPECT_EQ(builder.calls, (std::vector<std::string>{
                               "addListener (void)", "removeListeners (void)", "startCapture (promise)",
                               "stopCapture (promise)", "enqueuePlayback (promise)", "flushPlayback (promise)",
                               "stopAll (promise)", "isDuplexAvailable (promise)", "startDuplex (promise)",
                               "stopDuplex (promise)", "speak (promise)", "stopSpeaking (promise)",
                               "setExternalSpeech (promise)", "initializer"}));
}

struct LiveAudioModuleTest : LiveAudioFixture {
  // Loads the module, starts a duplex session in Spanish and a speech "greeting" in it, still
  // pending once the world is idle; nothing when the session did not start.
  std::shared_ptr<pt::RecordingJavaScriptSide::PendingCall> SpeakInADuplexSession() {
    // Fakes Spanish recognition and a Spanish voice so that a duplex session in "es-ES" can start.
    pt::SetRecognitionLanguages({L"es-ES"});
    pt::SetVoices({{L"voice-es", L"Voz", L"es-ES"}});
    Load();
    JSValueObject options{{"locales", JSValue(JSValueArray{JSValue("es-ES")})}};
    // Returns null when the session did not start, so callers must check the result before using
    // it.
    if (!Resolve("startDuplex", {JSValue(options)})["started"].AsBoolean()) return nullptr;
    auto speak = Start("speak", {JSValue("hola"), JSValue(JSValueObject{{"id", JSValue("greeting")},
                                                                        {"locales", options["locales"]}})});
    pt::RunUntilIdle();
    return speak;
  }
};

// Listener calls must return no result for any arguments. Afterwards there are no events and no
// audio graph, and `flushPlayback` still resolves to null.
TEST_F(LiveAudioModuleTest, ListenerCallsAcceptAnyArgumentAndChangeNothing) {
  Load();
  const JSValueArray arguments[] = {{}, {JSValue("LiveAudioChunk")}, {JSValue(3)}, {JSValue(JSValueObject{})},
                                    {JSValue(), JSValue(true)}};
  for (const char* method : {"addListener", "removeListeners"}) {
    for (const auto& args : arguments) {
      SCOPED_TRACE(std::string(method) + " " + ToJson(JSValue(args)));
      auto call = Start(method, args);
      pt::RunUntilIdle();
      EXPECT_EQ(call->outcome.kind, pt::CallOutcome::Kind::NoResult);
    }
  }
  EXPECT_TRUE(EventNames().empty());
  EXPECT_EQ(pt::AudioGraphCount(), 0);
  EXPECT_EQ(ToJson(Resolve("flushPlayback")), "null");
}

TEST_F(LiveAudioModuleTest, StopAllEndsCaptureAndPlaybackWithoutALastChunkAndStopsTheGraph) {
  // 16 kHz, one channel, 160 frames per quantum. The tests below rely on one quantum playing 160
  // samples.
  pt::SetAudioGraphFormat(16000, 1, 160);
  Load();
  EXPECT_TRUE(Resolve("startCapture").AsBoolean());
  // 4800 samples, which is 0.3 s at 16 kHz. This is more than the quanta below play, so playback
  // is still running when `stopAll` is called.
  EXPECT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(std::vector<int16_t>(4800, 1000)))}).AsBoolean());
  pt::InjectMicrophoneSamples(std::vector<float>(800, 0.25f));
  Quanta(5);  // 800 captured samples wait for the next chunk
  ASSERT_EQ(PlaybackReports(), std::vector<bool>{true});

  // The 800 captured samples must not come out as a final chunk. Playback must report false, the
  // graph must close, and the state must be cleared.
  EXPECT_EQ(ToJson(Resolve("stopAll")), "null");
  EXPECT_TRUE(Events("LiveAudioChunk").empty());
  EXPECT_EQ(PlaybackReports(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(pt::AudioGraphClosed());
  auto& state = LiveAudioState::Get();
  std::lock_guard lock(state.mutex);
  EXPECT_FALSE(state.capturing);
  EXPECT_TRUE(state.captureBuffer.empty());
  EXPECT_TRUE(state.playbackQueue.empty());
  EXPECT_EQ(state.graphId, 0u);
}

TEST_F(LiveAudioModuleTest, StopAllDuringADuplexSessionKeepsTheGraphButDropsPlaybackAndCapture) {
  pt::SetAudioGraphFormat(16000, 1, 160);
  Load();
  EXPECT_TRUE(Resolve("startCapture").AsBoolean());
  EXPECT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(std::vector<int16_t>(4800, 1000)))}).AsBoolean());
  auto& state = LiveAudioState::Get();
  {
    std::lock_guard lock(state.mutex);
    state.duplexActive = true;  // as a running session leaves it
  }
  const uint64_t generation = PlaybackGeneration.load();
  EXPECT_EQ(ToJson(Resolve("stopAll")), "null");
  // `stopAll` advances the playback generation by exactly one while the graph keeps running.
  EXPECT_EQ(PlaybackGeneration.load(), generation + 1);
  EXPECT_TRUE(pt::AudioGraphRunning());
  {
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.capturing);
    EXPECT_TRUE(state.playbackQueue.empty());
    EXPECT_TRUE(state.duplexActive);
  }
  // The playing flag falls on its own after three idle quanta.
  Quanta(2);
  EXPECT_EQ(PlaybackReports(), std::vector<bool>{true});
  Quanta(1);
  EXPECT_EQ(PlaybackReports(), (std::vector<bool>{true, false}));
  // Three quanta of 160 give 480 samples, and every one must be silence: none of the queued audio
  // was played.
  EXPECT_TRUE(pt::TakePlayedSamples() == std::vector<float>(480, 0.0f));
  {
    std::lock_guard lock(state.mutex);
    state.duplexActive = false;
  }
}

// The graph of a duplex session outlives "stopAll", and so does its playback resampler: what it
// still held of the dropped audio must not reach the speaker with the next playback.
TEST_F(LiveAudioModuleTest, StopAllDuringADuplexSessionLetsNothingOfTheDroppedAudioPlay) {
  pt::SetAudioGraphFormat(16000, 1, 160);
  Load();
  std::vector<int16_t> loud(2400);
  // Alternating ±20000 makes every sample far from zero, so any leftover of this audio would show
  // as a nonzero played sample.
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 20000 : -20000;
  EXPECT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(loud))}).AsBoolean());
  ASSERT_TRUE(pt::TakePlayedSamples().empty());
  auto& state = LiveAudioState::Get();
  {
    std::lock_guard lock(state.mutex);
    state.duplexActive = true;  // as a running session leaves it
  }
  EXPECT_EQ(ToJson(Resolve("stopAll")), "null");
  {
    std::lock_guard lock(state.mutex);
    state.duplexActive = false;
  }
  ASSERT_TRUE(pt::AudioGraphRunning());

  // 2400 zeros cover the 12 quanta (1920 samples), so every played sample comes from this silence
  // or from leftovers of the dropped audio.
  EXPECT_TRUE(Resolve("enqueuePlayback", {JSValue(Pcm16Base64(std::vector<int16_t>(2400, 0)))}).AsBoolean());
  Quanta(12);
  const std::vector<float> played = pt::TakePlayedSamples();
  ASSERT_EQ(played.size(), 12u * 160);
  EXPECT_EQ(std::count(played.begin(), played.end(), 0.0f), static_cast<std::ptrdiff_t>(played.size()));
  // Still one graph: `stopAll` during the session did not replace it.
  EXPECT_EQ(pt::AudioGraphCount(), 1);
}

TEST_F(LiveAudioModuleTest, ReleasingTheModuleEndsTheDuplexSessionAndItsSpeechAndStopsTheGraph) {
  auto speak = SpeakInADuplexSession();
  ASSERT_TRUE(speak);
  ASSERT_FALSE(speak->done) << ToJson(speak->outcome.value);
  // The most recent recognizer, which the test expects to be the one running for the duplex
  // session.
  auto recognizer = pt::SpeechRecognizers().back();
  ASSERT_TRUE(recognizer.IsRunning());

  // React Native releases the module as the instance unloads.
  instance->Host().UnloadInstance();
  pt::RunUntilIdle();
  EXPECT_TRUE(speak->done);
  EXPECT_EQ(speak->outcome.value, JSValue(JSValueObject{{"id", JSValue("greeting")},
                                                        {"result", JSValue("stopped")},
                                                        {"started", JSValue(false)}}));
  EXPECT_FALSE(recognizer.IsRunning());
  EXPECT_EQ(recognizer.CancelCalls(), 1);
  EXPECT_TRUE(pt::AudioGraphClosed());
  auto& state = LiveAudioState::Get();
  std::lock_guard lock(state.mutex);
  EXPECT_FALSE(state.duplexActive);
  EXPECT_FALSE(state.graph);
  EXPECT_FALSE(state.currentSpeech);
}

TEST_F(LiveAudioModuleTest, TheTeardownsEventsReachJavaScriptWithItsAnswerEvenFromABusyPool) {
  auto speak = SpeakInADuplexSession();
  ASSERT_TRUE(speak);
  ASSERT_FALSE(speak->done);
  const size_t speechEventsBefore = Events("LiveAudioSpeak").size();
  const size_t duplexEventsBefore = Events("LiveAudioDuplex").size();

  // Every pool thread is busy while the module is released: its events wait for the pool, and the
  // instance's unload waits for them until the pool has a thread again.
  std::promise<void> unloaded;
  auto unloadedFuture = unloaded.get_future();
  {
    // Every pool thread stays busy until the end of this block.
    pt::ThreadPoolHold busy;
    instance->Host().UnloadInstance().Completed([&](const IAsyncAction&, AsyncStatus) { unloaded.set_value(); });
    auto& state = LiveAudioState::Get();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {  // until the teardown has stopped the speech and ended the session
      {
        std::lock_guard lock(state.mutex);
        if (!state.duplexActive && !state.currentSpeech) break;
      }
      // Fails the test after 60 s instead of hanging if the teardown never clears the state.
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Time for an unload that did not wait for the teardown's events to end without them.
    unloadedFuture.wait_for(std::chrono::milliseconds(250));
  }
  unloadedFuture.wait();
  pt::RunUntilIdle();
  ASSERT_TRUE(speak->done);
  EXPECT_EQ(speak->outcome.value["result"], JSValue("stopped"));
  auto speech = Events("LiveAudioSpeak");
  // Exactly one new event each, speech and duplex, must arrive after the pool is released.
  ASSERT_EQ(speech.size(), speechEventsBefore + 1);
  EXPECT_EQ(speech.back(), JSValue(JSValueObject{{"id", JSValue("greeting")},
                                                 {"state", JSValue("end")},
                                                 {"result", JSValue("stopped")},
                                                 {"started", JSValue(false)}}));
  auto duplex = Events("LiveAudioDuplex");
  ASSERT_EQ(duplex.size(), duplexEventsBefore + 1);
  EXPECT_EQ(duplex.back()["active"], JSValue(false));
  EXPECT_EQ(duplex.back()["reason"], JSValue("stopped"));
}

TEST_F(LiveAudioModuleTest, TheContextStoredByTheInitializerServesTheMicrophoneCheck) {
  // No context is stored before this test's instance loads.
  EXPECT_FALSE(CurrentLiveAudioContext());
  Load();
  EXPECT_TRUE(CurrentLiveAudioContext());
  EXPECT_TRUE(CurrentLiveAudioContext() == instance->Js().Context());
}

}  // namespace
