#include <algorithm>
#include <stdexcept>

#include "platform/async.h"
#include "platform/standin/scheduler.h"

namespace plat {

namespace {
// Manual time starts far from zero so "long ago" defaults never look recent.
constexpr clock::time_point kManualEpoch{std::chrono::seconds(1'000'000)};
// A run-until-idle that has not gone quiet by then is a test bug (work that never ends).
constexpr auto kIdleDeadline = std::chrono::seconds(60);
}  // namespace

// Under the manual clock, every caller of clock::now sees manualNow_, which moves only through
// SetManualClock and Advance.
clock::time_point clock::now() { return standin::Scheduler::Get().Now(); }

namespace standin {

Scheduler& Scheduler::Get() {
  // Never destroyed: pool threads may still be parked in it while the process exits.
  static Scheduler* scheduler = new Scheduler();
  return *scheduler;
}

Scheduler::Scheduler() : manualNow_(kManualEpoch) {
  // The threads are detached and never joined, which matches the scheduler never being destroyed.
  for (int i = 0; i < Scheduler::kPoolThreads; ++i) threads_.emplace_back([this] { WorkerLoop(); });
  threads_.emplace_back([this] { TimerLoop(); });
  for (auto& t : threads_) t.detach();
}

clock::time_point Scheduler::RealNow() const {
  return clock::time_point(std::chrono::duration_cast<TimeSpan>(
      std::chrono::steady_clock::now().time_since_epoch()));
}

clock::time_point Scheduler::Now() {
  std::lock_guard lock(mutex_);
  return manual_ ? manualNow_ : RealNow();
}

// Switching in either direction resets manual time to the epoch. The timer thread is woken so it
// stops waiting on, or resumes waiting on, real time.
void Scheduler::SetManualClock(bool manual) {
  std::lock_guard lock(mutex_);
  manual_ = manual;
  manualNow_ = kManualEpoch;
  timerCv_.notify_all();
}

void Scheduler::SetNewestFirst(bool on) {
  std::lock_guard lock(mutex_);
  newestFirst_ = on;
  workCv_.notify_all();
}

// In newest-first mode a worker takes an item only while a RunUntilIdle is draining and no other
// item runs. Items therefore run one at a time, most recent first: post A then B, and B runs
// before A.
bool Scheduler::MayTakeWorkLocked() const {
  if (work_.empty()) return false;
  return !newestFirst_ || (draining_ > 0 && running_ == 0);
}

void Scheduler::RefuseWorkItems(int count, std::function<void()> whileRefusing) {
  std::lock_guard lock(mutex_);
  refusedWorkItems_ = count;
  whileRefusing_ = std::move(whileRefusing);
}

// Each ThreadPool::RunAsync consumes one refusal, and the callback is copied out so it can run
// once per refused call.
bool Scheduler::TakeWorkItemRefusal(std::function<void()>& whileRefusing) {
  std::lock_guard lock(mutex_);
  if (refusedWorkItems_ <= 0) return false;
  --refusedWorkItems_;
  whileRefusing = whileRefusing_;
  return true;
}

void Scheduler::Post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(work));
  workCv_.notify_one();
  idleCv_.notify_all();
}

void Scheduler::PostAt(clock::time_point due, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  timers_.emplace(due, std::move(work));
  timerCv_.notify_all();
}

void Scheduler::QueueItemsChanged(int delta) {
  std::lock_guard lock(mutex_);
  queueItems_ += delta;
  idleCv_.notify_all();
}

void Scheduler::NetworkWaitsChanged(int delta) {
  std::lock_guard lock(mutex_);
  networkWaits_ += delta;
  idleCv_.notify_all();
}

void Scheduler::ParkedBodiesChanged(int delta) {
  std::lock_guard lock(mutex_);
  parkedBodies_ += delta;
  idleCv_.notify_all();
}

// The item runs with the lock released. In newest-first mode, notify_all lets the waiting workers
// recheck, because running_ has just dropped and one of them may now take the next item.
void Scheduler::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    workCv_.wait(lock, [this] { return MayTakeWorkLocked(); });
    std::function<void()> work;
    if (newestFirst_) {
      work = std::move(work_.back());
      work_.pop_back();
    } else {
      work = std::move(work_.front());
      work_.pop_front();
    }
    ++running_;
    lock.unlock();
    work();
    work = nullptr;  // captured state goes away on the worker, before the pool counts as idle
    lock.lock();
    --running_;
    if (newestFirst_) workCv_.notify_all();
    idleCv_.notify_all();
  }
}

// Due timers are moved onto the back of the work queue in due order, so with FIFO workers they run
// in that order.
void Scheduler::ReleaseDueTimersLocked(clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    work_.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
    workCv_.notify_one();
  }
  idleCv_.notify_all();
}

// Under the manual clock this thread only sleeps, and Advance releases timers instead. PostAt and
// SetManualClock wake it to recompute the wait.
void Scheduler::TimerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (manual_ || timers_.empty()) {
      timerCv_.wait(lock);
      continue;
    }
    auto now = RealNow();
    if (timers_.begin()->first <= now) {
      ReleaseDueTimersLocked(now);
      continue;
    }
    auto wait = timers_.begin()->first - now;
    timerCv_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
  }
}

// Counts the queue items running on this thread. When RunUntilIdle is called from inside such an
// item, IdleLocked treats those items as finished, so the call does not wait on itself.
int& Scheduler::ItemsRunningHere() {
  thread_local int running = 0;
  return running;
}

bool Scheduler::IdleLocked(int runningHere) const {
  // Network waits count as quiet when none are pending or when parked bodies cover all of them: 2
  // waits with 2 parked bodies is quiet, 3 with 2 is not.
  const bool networkQuiet = networkWaits_ == 0 || (parkedBodies_ > 0 && networkWaits_ <= parkedBodies_);
  return work_.empty() && running_ == 0 && queueItems_ == runningHere && networkQuiet;
}

void Scheduler::RunUntilIdle() {
  auto deadline = std::chrono::steady_clock::now() + kIdleDeadline;
  auto& queue = detail::ThreadQueue::Current();
  // The guard raises draining_ for the whole wait so newest-first workers may run, and lowers it
  // on return or on the deadline throw.
  struct Draining {
    Scheduler& scheduler;
    explicit Draining(Scheduler& s) : scheduler(s) {
      std::lock_guard lock(scheduler.mutex_);
      ++scheduler.draining_;
      scheduler.workCv_.notify_all();
    }
    ~Draining() {
      std::lock_guard lock(scheduler.mutex_);
      --scheduler.draining_;
    }
  } draining(*this);
  for (;;) {
    // The thread's own queue is pumped on each pass because items queued for this thread cannot
    // run while it waits.
    if (queue) queue->RunPending();
    std::unique_lock lock(mutex_);
    if (IdleLocked(ItemsRunningHere())) return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("RunUntilIdle: work did not go quiet within 60 s");
    // Wakes on any change; the short bound lets this thread pump its own queue.
    idleCv_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

// Worked example: delta 10 s with timers due at +3 s and +7 s. Time moves to +3, that timer is
// released and run to idle, then the same for +7, then time moves to +10. Timers posted during a
// step are picked up in later passes. std::max keeps time from moving backwards for timers already
// overdue.
void Scheduler::Advance(TimeSpan delta) {
  clock::time_point target;
  {
    std::lock_guard lock(mutex_);
    if (!manual_) throw std::logic_error("Advance needs the manual clock");
    target = manualNow_ + delta;
  }
  for (;;) {
    RunUntilIdle();
    std::lock_guard lock(mutex_);
    if (timers_.empty() || timers_.begin()->first > target) {
      manualNow_ = target;
      break;
    }
    manualNow_ = std::max(manualNow_, timers_.begin()->first);
    ReleaseDueTimersLocked(manualNow_);
  }
  RunUntilIdle();
}

}  // namespace standin

namespace detail {

// An empty context, with no queue or a shut-down queue, makes Resume run the coroutine inline.
ResumeContext ResumeContext::Current() {
  ResumeContext context;
  auto& queue = ThreadQueue::Current();
  if (queue && !queue->IsShutDown()) context.queue_ = queue;
  return context;
}

// Resumes inline on the owner thread and otherwise enqueues. When Enqueue returns false, the
// coroutine resumes inline on the calling thread instead.
void ResumeContext::Resume(std::coroutine_handle<> h) const {
  if (queue_) {
    auto queue = std::static_pointer_cast<ThreadQueue>(queue_);
    if (queue->OnOwnerThread()) {
      h.resume();
      return;
    }
    if (queue->Enqueue(DispatcherQueuePriority::Normal, [h] { h.resume(); })) return;
  }
  h.resume();
}

// A second call throws. If the operation has already finished, the handler runs at once with the
// final status, outside the lock.
void AsyncStateBase::SetCompleted(std::function<void(AsyncStatus)> handler) {
  AsyncStatus status;
  {
    std::lock_guard lock(mutex_);
    if (handlerSet_) throw hresult_error(E_ILLEGAL_METHOD_CALL, L"A completion handler is already set.");
    handlerSet_ = true;
    status = status_;
    if (status == AsyncStatus::Started) {
      completed_ = std::move(handler);
      return;
    }
  }
  handler(status);
}

// A cancel requested while the operation is still started runs the handler immediately; otherwise
// the handler is stored, replacing any earlier one.
void AsyncStateBase::OnCancel(std::function<void()> handler) {
  bool now;
  {
    std::lock_guard lock(mutex_);
    now = cancelRequested_ && status_ == AsyncStatus::Started;
    if (!now) onCancel_ = std::move(handler);
  }
  if (now) handler();
}

// Only the first cancel during Started takes effect, and the stored handler runs outside the lock.
void AsyncStateBase::Cancel() {
  std::function<void()> onCancel;
  {
    std::lock_guard lock(mutex_);
    if (status_ != AsyncStatus::Started || cancelRequested_) return;
    cancelRequested_ = true;
    onCancel = std::move(onCancel_);
  }
  if (onCancel) onCancel();
}

// Only the first Finish counts. A Completed that arrives after a cancel request is reported as
// Canceled. Both handlers are cleared so their captured state is released.
void AsyncStateBase::Finish(AsyncStatus status, std::exception_ptr error) {
  std::function<void(AsyncStatus)> completed;
  {
    std::lock_guard lock(mutex_);
    if (status_ != AsyncStatus::Started) return;
    if (cancelRequested_ && status == AsyncStatus::Completed) status = AsyncStatus::Canceled;
    status_ = status;
    error_ = std::move(error);
    completed = std::move(completed_);
    completed_ = nullptr;
    onCancel_ = nullptr;
  }
  if (completed) completed(status);
}

// Throws for a cancelled operation, and throws E_ILLEGAL_METHOD_CALL if the operation has not
// finished yet.
void AsyncStateBase::RethrowIfFailed() const {
  std::lock_guard lock(mutex_);
  if (status_ == AsyncStatus::Error && error_) std::rethrow_exception(error_);
  if (status_ == AsyncStatus::Canceled) throw hresult_error(HRESULT_ERROR_CANCELLED);
  if (status_ == AsyncStatus::Started) throw hresult_error(E_ILLEGAL_METHOD_CALL);
}

}  // namespace detail

void resume_background::await_suspend(std::coroutine_handle<> h) const {
  standin::Scheduler::Get().Post([h] { h.resume(); });
}

// The due time comes from the scheduler's clock, so under the manual clock the delay elapses only
// through Advance.
void resume_after::await_suspend(std::coroutine_handle<> h) const {
  auto& scheduler = standin::Scheduler::Get();
  scheduler.PostAt(scheduler.Now() + delay_, [h] { h.resume(); });
}

namespace {

// What the system answers when it cannot queue a work item.
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);

IAsyncAction RunWorkItemAsync(std::function<void()> work) {
  co_await resume_background();
  work();
}

}  // namespace

// The refusal is checked before the coroutine starts, so the out-of-memory error reaches the
// caller of RunAsync instead of being stored in the returned action.
IAsyncAction ThreadPool::RunAsync(std::function<void()> work) {
  std::function<void()> whileRefusing;
  if (standin::Scheduler::Get().TakeWorkItemRefusal(whileRefusing)) {
    if (whileRefusing) whileRefusing();
    throw hresult_error(kOutOfMemory, L"Not enough memory resources are available to complete this operation.");
  }
  return RunWorkItemAsync(std::move(work));
}

}  // namespace plat
