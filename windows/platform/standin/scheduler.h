#pragma once
// The stand-in's one scheduler: a pool of real threads, timers on the platform clock (real or
// manual), and the bookkeeping that lets tests run until every queue has gone quiet.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async.h"
#include "platform/dispatch.h"

namespace plat::standin {

class Scheduler {
 public:
  static Scheduler& Get();

  void Post(std::function<void()> work);
  void PostAt(clock::time_point due, std::function<void()> work);
  clock::time_point Now();
  static constexpr int kPoolThreads = 4;

  void SetManualClock(bool manual);
  // Pool items then wait for a run-until-idle and run one at a time, the newest first.
  void SetNewestFirst(bool on);
  void Advance(TimeSpan delta);
  void RunUntilIdle();

  // Dispatcher items queued or running anywhere count as outstanding work.
  void QueueItemsChanged(int delta);
  // Dispatcher items running on the calling thread right now (the caller of a run-until-idle
  // from inside one of them is not waiting for itself).
  static int& ItemsRunningHere();
  // Sends and body reads waiting for the network count as outstanding work, except while a
  // loopback test server holds at least as many bodies back: then they wait for the test.
  void NetworkWaitsChanged(int delta);
  void ParkedBodiesChanged(int delta);

  // The next `count` work items submitted through ThreadPool::RunAsync are refused; `whileRefusing`
  // runs on the submitting thread before each refusal.
  void RefuseWorkItems(int count, std::function<void()> whileRefusing);
  // True when this submission is refused; `whileRefusing` receives what to run first.
  bool TakeWorkItemRefusal(std::function<void()>& whileRefusing);

 private:
  Scheduler();
  void WorkerLoop();
  void TimerLoop();
  bool IdleLocked(int runningHere) const;
  bool MayTakeWorkLocked() const;
  void ReleaseDueTimersLocked(clock::time_point now);
  clock::time_point RealNow() const;

  std::mutex mutex_;
  std::condition_variable workCv_;   // a worker may take work
  std::condition_variable timerCv_;  // the earliest timer changed
  std::condition_variable idleCv_;   // outstanding work changed
  std::deque<std::function<void()>> work_;
  int running_ = 0;
  int queueItems_ = 0;
  int networkWaits_ = 0;
  int parkedBodies_ = 0;
  std::multimap<clock::time_point, std::function<void()>> timers_;  // equal due: insertion order
  bool manual_ = false;
  bool newestFirst_ = false;
  int draining_ = 0;  // run-until-idle calls under way; newest-first items run only during one
  int refusedWorkItems_ = 0;                 // submissions still to refuse
  std::function<void()> whileRefusing_;      // run by each refused submitter
  clock::time_point manualNow_;
  std::vector<std::thread> threads_;
};


}  // namespace plat::standin

namespace plat::detail {

class ThreadQueue {
 public:
  ThreadQueue() : owner_(std::this_thread::get_id()) {}

  bool Enqueue(DispatcherQueuePriority priority, std::function<void()> callback);
  bool OnOwnerThread() const { return owner_ == std::this_thread::get_id(); }
  bool IsShutDown() const;
  // On the owner thread; `self` is this queue as the events' sender.
  void Shutdown(const DispatcherQueue& self);
  void PostQuit(int exitCode);
  // Runs until the quit message; the quit message waits until earlier work has run.
  int RunLoop();
  // Runs what is queued right now and what that queues in turn; returns how many ran.
  int RunPending();

  static std::shared_ptr<ThreadQueue>& Current();

 private:
  bool PopLocked(std::function<void()>& out);
  static void RunItem(std::function<void()>& item);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> high_, normal_, low_;
  bool shutdown_ = false;
  bool shuttingDown_ = false;  // from ShutdownStarting until shutdown_; owner thread only
  bool quit_ = false;
  int quitCode_ = 0;
  std::thread::id owner_;

 public:
  event<const DispatcherQueue&, const DispatcherQueueShutdownStartingEventArgs&> shutdownStarting;
  event<const DispatcherQueue&> shutdownCompleted;
};

}  // namespace plat::detail
