/*
 * Tests of the coroutine, clock, thread-pool, signal-wait and dispatcher-queue behaviour in the
 * platform's async layer. Time is driven by a testing ManualClock: delays fire only when its
 * Advance moves plat::clock past them. Queued and pool work is flushed with RunUntilIdle.
 * Coroutines start eagerly, so each test creates them before advancing time or draining work, and
 * then checks Status or GetResults.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async.h"
#include "platform/dispatch.h"
#include "platform/testing/async.h"
#include "platform/win32.h"

using namespace plat;
namespace pt = plat::testing;
using namespace std::chrono_literals;

namespace {

// resume_after continues on a pool thread, so the shared vector is guarded by the mutex. The
// caller must keep order and m alive until the action completes.
IAsyncAction DelayThenRecord(TimeSpan delay, std::vector<int>& order, std::mutex& m, int tag) {
  co_await resume_after(delay);
  std::lock_guard lock(m);
  order.push_back(tag);
}

// Hopping to the pool first makes the result or error arrive asynchronously. A thrown
// hresult_error is stored by unhandled_exception and rethrown from the awaiter's await_resume.
IAsyncOperation<int> Answer(int value, bool fail) {
  co_await resume_background();
  if (fail) throw hresult_error(E_ACCESSDENIED, L"denied");
  co_return value;
}

}  // namespace

// The delays are created out of deadline order. 999ms reaches none of them. One more millisecond
// hits the 1s deadline exactly, so that delay fires. A further 5s passes both 2s and 3s, and they
// must fire by deadline, 2 then 3, not by creation order.
TEST(Clock, DelaysFireOnlyWhenTheManualClockReachesThemAndInOrder) {
  pt::ManualClock manual;
  std::vector<int> order;
  std::mutex m;
  auto start = plat::clock::now();
  auto late = DelayThenRecord(3s, order, m, 3);
  auto early = DelayThenRecord(1s, order, m, 1);
  auto middle = DelayThenRecord(2s, order, m, 2);

  manual.Advance(999ms);
  EXPECT_TRUE(order.empty());
  // The clock moves by exactly the amount advanced: 999ms is 9,990,000 ticks.
  EXPECT_EQ(plat::clock::now() - start, TimeSpan(999ms));

  manual.Advance(1ms);
  EXPECT_EQ(order, (std::vector<int>{1}));
  manual.Advance(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(late.Status(), AsyncStatus::Completed);
}

IAsyncAction TwoDelays(std::atomic<int>& steps) {
  co_await resume_after(1s);
  ++steps;
  co_await resume_after(1s);
  ++steps;
}

// The second 1s delay exists only after the first resumes at 1s, so one Advance(2s) must also fire
// delays registered during the advance.
TEST(Clock, AdvanceRunsDelaysThatEarlierDelaysStart) {
  pt::ManualClock manual;
  std::atomic<int> steps{0};
  auto chain = TwoDelays(steps);
  manual.Advance(2s);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(chain.Status(), AsyncStatus::Completed);
}

// The first await yields 42. The second throws E_ACCESSDENIED with message "denied", which is
// caught inside the coroutine, giving "42 denied". RunUntilIdle is needed because both awaits
// resume from pool work.
TEST(Async, ResultsAndErrorsReachTheAwaiter) {
  auto outer = []() -> IAsyncOperation<std::wstring> {
    int value = co_await Answer(42, false);
    try {
      co_await Answer(0, true);
    } catch (const hresult_error& e) {
      co_return std::to_wstring(value) + L" " + e.message();
    }
    co_return L"no error";
  }();
  pt::RunUntilIdle();
  ASSERT_EQ(outer.Status(), AsyncStatus::Completed);
  EXPECT_EQ(outer.GetResults(), L"42 denied");
}

// The operation is already Completed before the handler is attached, so the handler runs
// synchronously inside Completed and seen is 7 on the next line. A second handler is refused with
// hresult_error.
TEST(Async, CompletionHandlerSetLateRunsAtOnceAndOnlyOneMayBeSet) {
  AsyncCompletion<int> completion;
  auto op = completion.Async();
  completion.Complete(7);
  int seen = 0;
  op.Completed([&](const IAsyncOperation<int>& o, AsyncStatus status) {
    EXPECT_EQ(status, AsyncStatus::Completed);
    seen = o.GetResults();
  });
  EXPECT_EQ(seen, 7);
  EXPECT_THROW(op.Completed([](const IAsyncOperation<int>&, AsyncStatus) {}), hresult_error);
}

// Cancel runs the OnCancel handler synchronously. Complete arriving afterwards still finishes as
// Canceled, and the awaiter's co_await throws an hresult_error carrying HRESULT_ERROR_CANCELLED.
TEST(Async, CancelEndsAsCanceledAndAwaitersSeeTheCancellation) {
  AsyncCompletion<void> completion;
  bool toldToStop = false;
  completion.OnCancel([&] { toldToStop = true; });
  auto awaiting = [](IAsyncAction inner) -> IAsyncOperation<HRESULT> {
    try {
      co_await inner;
    } catch (const hresult_error& e) {
      co_return e.code();
    }
    co_return S_OK;
  }(completion.Async());

  completion.Async().Cancel();
  EXPECT_TRUE(toldToStop);
  completion.Complete();  // work that finishes after the cancel does not count as completed
  pt::RunUntilIdle();
  EXPECT_EQ(completion.Async().Status(), AsyncStatus::Canceled);
  EXPECT_EQ(awaiting.GetResults(), HRESULT_ERROR_CANCELLED);
}

IAsyncAction NoteThreads(std::thread::id& afterAwait, std::thread::id& afterBackground) {
  co_await Answer(1, false);  // completes on a pool thread
  afterAwait = std::this_thread::get_id();
  co_await resume_background();
  afterBackground = std::this_thread::get_id();
}

// With a queue on this thread, awaiting Answer resumes back here even though Answer finishes on
// the pool. resume_background then leaves this thread.
TEST(Async, AwaitingOnAThreadWithAQueueResumesOnThatThread) {
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  auto uiThread = std::this_thread::get_id();
  std::thread::id afterBackground, afterAwait;
  auto work = NoteThreads(afterAwait, afterBackground);
  pt::RunUntilIdle();
  EXPECT_EQ(afterAwait, uiThread);
  EXPECT_NE(afterBackground, uiThread);
  EXPECT_EQ(work.Status(), AsyncStatus::Completed);
}

// Items 1 to 4 are held until RunUntilIdle and then run one at a time, newest first: 4, 3, 2. Item
// 2 posts 20, which becomes the newest, so it runs before 1.
TEST(ThreadPool, NewestFirstHoldsWorkUntilTheTestRunsItThenRunsItOneAtATimeNewestFirst) {
  std::mutex m;
  std::vector<int> order;
  int concurrent = 0, mostConcurrent = 0;
  {
    pt::ThreadPoolNewestFirst newestFirst;
    for (int tag = 1; tag <= 4; ++tag)
      ThreadPool::RunAsync([&, tag] {
        {
          std::lock_guard lock(m);
          mostConcurrent = std::max(mostConcurrent, ++concurrent);
        }
        // A later item posted from a pool item waits behind nothing: it is the newest.
        if (tag == 2) ThreadPool::RunAsync([&] {
            std::lock_guard lock(m);
            order.push_back(20);
          });
        std::lock_guard lock(m);
        order.push_back(tag);
        --concurrent;
      });
    {
      std::lock_guard lock(m);
      EXPECT_TRUE(order.empty());
    }
    pt::RunUntilIdle();
  }
  // Checked after the scope closes, once the newest-first pool has been torn down.
  EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 20, 1}));
  EXPECT_EQ(mostConcurrent, 1);
}

// The event is auto-reset (second argument FALSE). resume_on_signal yields true on signal and
// false once the limit elapses.
TEST(Signal, ResumesTrueWhenSignalledAndFalseWhenTheTimeRunsOut) {
  pt::ManualClock manual;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto wait = [](HANDLE h, TimeSpan limit) -> IAsyncOperation<bool> { co_return co_await resume_on_signal(h, limit); };

  auto signalled = wait(event, 30s);
  manual.Advance(10s);
  // 10s of a 30s limit has elapsed, so the wait is still pending.
  EXPECT_EQ(signalled.Status(), AsyncStatus::Started);
  SetEvent(event);
  pt::RunUntilIdle();
  EXPECT_TRUE(signalled.GetResults());

  // The auto-reset event was consumed by the first waiter.
  auto timedOut = wait(event, 30s);
  manual.Advance(29s);
  EXPECT_EQ(timedOut.Status(), AsyncStatus::Started);
  // 29s plus 1s reaches the 30s limit exactly, so the wait times out.
  manual.Advance(1s);
  EXPECT_FALSE(timedOut.GetResults());

  // A signal after the time-out is kept for the next waiter.
  SetEvent(event);
  auto next = wait(event, 1s);
  pt::RunUntilIdle();
  EXPECT_TRUE(next.GetResults());
  CloseHandle(event);
}

// Work runs by priority: high, then normal. PostQuitMessage does not stop the loop at once: the
// item queued after the quit and the low item still run before RunEventLoop returns.
TEST(DispatcherQueue, RunsByPriorityAndQuitsOnlyAfterQueuedWork) {
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  auto queue = controller.DispatcherQueue();
  std::vector<std::string> ran;
  queue.TryEnqueue(DispatcherQueuePriority::Low, [&] { ran.push_back("low"); });
  queue.TryEnqueue([&] {
    ran.push_back("normal");
    PostQuitMessage(0);
    queue.TryEnqueue([&] { ran.push_back("after quit"); });
  });
  queue.TryEnqueue(DispatcherQueuePriority::High, [&] { ran.push_back("high"); });
  queue.RunEventLoop();
  EXPECT_EQ(ran, (std::vector<std::string>{"high", "normal", "after quit", "low"}));
}

TEST(DispatcherQueue, ShutdownRunsTheWorkStillQueuedThenRefusesMoreAndResumeForegroundReportsIt) {
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  auto queue = controller.DispatcherQueue();
  EXPECT_TRUE(queue.HasThreadAccess());
  std::vector<std::string> ran;
  queue.ShutdownStarting([&](const DispatcherQueue& sender, const DispatcherQueueShutdownStartingEventArgs&) {
    ran.push_back("starting");
    EXPECT_TRUE(sender == queue);
    EXPECT_TRUE(DispatcherQueue::GetForCurrentThread() == queue) << "the thread still has its queue";
    EXPECT_TRUE(queue.TryEnqueue([&] { ran.push_back("queued by ShutdownStarting"); }));
  });
  queue.ShutdownCompleted([&](const DispatcherQueue& sender) {
    ran.push_back("completed");
    EXPECT_TRUE(sender == queue);
    EXPECT_FALSE(queue.TryEnqueue([&] { ran.push_back("queued by ShutdownCompleted"); }));
  });
  queue.TryEnqueue(DispatcherQueuePriority::Low, [&] { ran.push_back("low"); });
  queue.TryEnqueue([&] {
    ran.push_back("normal");
    queue.TryEnqueue([&] { ran.push_back("queued while draining"); });
  });
  std::thread([&] { queue.TryEnqueue([&] { ran.push_back("from another thread"); }); }).join();
  queue.TryEnqueue(DispatcherQueuePriority::High, [&] { ran.push_back("high"); });

  // ShutdownStarting runs first while the queue still accepts work. The rest drains by priority,
  // with normal items in FIFO order, including ones enqueued during the drain. ShutdownCompleted
  // comes last and can no longer enqueue.
  controller.ShutdownQueue();
  EXPECT_EQ(ran, (std::vector<std::string>{"starting", "high", "normal", "from another thread",
                                           "queued by ShutdownStarting", "queued while draining", "low",
                                           "completed"}));
  EXPECT_FALSE(queue.TryEnqueue([&] { ran.push_back("after"); }));
  EXPECT_FALSE(DispatcherQueue::GetForCurrentThread());
  controller.ShutdownQueue();  // a second shutdown changes nothing
  pt::RunUntilIdle();
  EXPECT_EQ(ran.size(), 8u);

  // resume_foreground on a shut-down queue does not throw; it reports false.
  auto result = [](DispatcherQueue q) -> IAsyncOperation<bool> { co_return co_await resume_foreground(q); }(queue);
  EXPECT_FALSE(result.GetResults());
}

// ShutdownQueue from a non-owning thread throws the error the test labels RPC_E_WRONG_THREAD. It
// raises no ShutdownStarting and leaves the queue usable, so the owner must still shut it down at
// the end.
TEST(DispatcherQueue, OnlyItsOwnThreadMayShutItDown) {
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  bool started = false;
  controller.DispatcherQueue().ShutdownStarting(
      [&](const DispatcherQueue&, const DispatcherQueueShutdownStartingEventArgs&) { started = true; });
  HRESULT code = S_OK;
  std::thread([&] {
    try {
      controller.ShutdownQueue();
    } catch (const hresult_error& e) {
      code = e.code();
    }
  }).join();
  EXPECT_EQ(code, static_cast<HRESULT>(0x8001010E)) << "RPC_E_WRONG_THREAD";
  EXPECT_FALSE(started);
  bool ran = false;
  EXPECT_TRUE(controller.DispatcherQueue().TryEnqueue([&] { ran = true; }));
  pt::RunUntilIdle();
  EXPECT_TRUE(ran);
  controller.ShutdownQueue();
}

// Four senders each post 25 items, 100 in all. Each item adds 1 only when run on the owner, so a
// total of 100 means every item ran there.
TEST(DispatcherQueue, WorkFromOtherThreadsRunsOnTheOwningThread) {
  auto controller = DispatcherQueueController::CreateOnCurrentThread();
  auto queue = controller.DispatcherQueue();
  auto owner = std::this_thread::get_id();
  std::atomic<int> onOwner{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] {
      for (int j = 0; j < 25; ++j)
        queue.TryEnqueue([&] { onOwner += std::this_thread::get_id() == owner; });
    });
  for (auto& t : senders) t.join();
  pt::RunUntilIdle();
  EXPECT_EQ(onOwner, 100);
  std::thread([&] { EXPECT_FALSE(queue.HasThreadAccess()); }).join();
}
