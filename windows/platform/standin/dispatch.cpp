/*
 * A per-thread dispatcher queue. Each thread keeps its queue in a thread-local slot:
 * DispatcherQueueController::CreateOnCurrentThread fills the slot, and
 * DispatcherQueue::GetForCurrentThread reads it. Callbacks wait in three lanes and are always
 * taken high, then normal, then low. The scheduler counts each item from Enqueue until RunItem has
 * finished it, so it can tell when work is outstanding. RunLoop blocks until there is work or a
 * quit, RunPending runs what is queued without waiting, and Shutdown drains the queue and then
 * refuses more; RunLoop and Shutdown must be called on the owner thread.
 */
#include <stdexcept>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/standin/access.h"
#include "platform/standin/scheduler.h"
#include "platform/standin/thread_owner.h"
#include "platform/testing/async.h"

namespace plat {

namespace detail {

// A reference is returned so CreateOnCurrentThread can replace the slot. A queue left here after
// shutdown counts as no queue: GetForCurrentThread returns an empty handle for it, and a new queue
// may be created.
std::shared_ptr<ThreadQueue>& ThreadQueue::Current() {
  thread_local std::shared_ptr<ThreadQueue> current;
  return current;
}

// Returns false once shutdown_ is set; any priority other than High or Low goes to the normal
// lane.
bool ThreadQueue::Enqueue(DispatcherQueuePriority priority, std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) return false;
    auto& lane = priority == DispatcherQueuePriority::High  ? high_
                 : priority == DispatcherQueuePriority::Low ? low_
                                                            : normal_;
    lane.push_back(std::move(callback));
    // Counted while the lock is held, so the item is outstanding before anyone can run it.
    standin::Scheduler::Get().QueueItemsChanged(+1);
  }
  // Wakes a RunLoop blocked in cv_.wait; this happens after the lock is released, so the woken
  // thread can take the lock at once.
  cv_.notify_all();
  return true;
}

bool ThreadQueue::IsShutDown() const {
  std::lock_guard lock(mutex_);
  return shutdown_;
}

// shuttingDown_ makes a nested Shutdown return at once, for example one called from a
// ShutdownStarting handler or from an item being drained. ShutdownStarting is raised before the
// drain, and ShutdownCompleted after the queue refuses new items.
void ThreadQueue::Shutdown(const DispatcherQueue& self) {
  if (!OnOwnerThread()) standin::ThrowWrongThread();
  if (shuttingDown_ || IsShutDown()) return;
  shuttingDown_ = true;
  shutdownStarting(self, StandinAccess::Make<DispatcherQueueShutdownStartingEventArgs>());
  // Work queued by now, and what it queues in turn, runs before the queue refuses more: the
  // queue is closed under the same lock that finds it empty, so nothing queued in between is
  // lost.
  for (;;) {
    std::function<void()> item;
    {
      std::lock_guard lock(mutex_);
      if (!PopLocked(item)) {
        shutdown_ = true;
        break;
      }
    }
    RunItem(item);
  }
  shuttingDown_ = false;
  shutdownCompleted(self);
}

// May be called from any thread. RunLoop looks at quit_ only once the lanes are empty, so work
// queued before the quit still runs. A quit posted while no loop runs stays set, and the next
// RunLoop returns once it has drained the queue.
void ThreadQueue::PostQuit(int exitCode) {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    quitCode_ = exitCode;
  }
  cv_.notify_all();
}

// The caller holds mutex_. With a low item queued first and a high item second, the high item
// comes out first.
bool ThreadQueue::PopLocked(std::function<void()>& out) {
  for (auto* lane : {&high_, &normal_, &low_}) {
    if (!lane->empty()) {
      out = std::move(lane->front());
      lane->pop_front();
      return true;
    }
  }
  return false;
}

// The ItemsRunningHere counter stays raised while the item runs. The item is cleared before the
// scheduler count drops, so its captures are destroyed before the item counts as finished.
void ThreadQueue::RunItem(std::function<void()>& item) {
  auto& here = standin::Scheduler::ItemsRunningHere();
  ++here;
  item();
  item = nullptr;
  --here;
  standin::Scheduler::Get().QueueItemsChanged(-1);
}

// Items run with the lock released, so they can enqueue more; the wait re-checks both conditions,
// so a spurious wakeup only loops. DispatcherQueue::RunEventLoop discards the returned quit code.
int ThreadQueue::RunLoop() {
  if (!OnOwnerThread()) throw hresult_error(E_ILLEGAL_METHOD_CALL, L"RunEventLoop off the queue's thread.");
  std::unique_lock lock(mutex_);
  for (;;) {
    std::function<void()> item;
    if (PopLocked(item)) {
      lock.unlock();
      RunItem(item);
      lock.lock();
      continue;
    }
    if (quit_) {
      quit_ = false;
      return quitCode_;
    }
    cv_.wait(lock);
  }
}

// Unlike RunLoop, this never waits and ignores quit_. Items queued by the items it runs are run
// too; it returns how many ran in all.
int ThreadQueue::RunPending() {
  int ran = 0;
  for (;;) {
    std::function<void()> item;
    {
      std::lock_guard lock(mutex_);
      if (!PopLocked(item)) return ran;
    }
    RunItem(item);
    ++ran;
  }
}

}  // namespace detail

// Returns an empty DispatcherQueue when the thread has no queue or its queue is shut down.
DispatcherQueue DispatcherQueue::GetForCurrentThread() {
  auto& current = detail::ThreadQueue::Current();
  return current && !current->IsShutDown() ? DispatcherQueue(current) : DispatcherQueue();
}

bool DispatcherQueue::TryEnqueue(std::function<void()> callback) const {
  return TryEnqueue(DispatcherQueuePriority::Normal, std::move(callback));
}

bool DispatcherQueue::TryEnqueue(DispatcherQueuePriority priority, std::function<void()> callback) const {
  return queue_->Enqueue(priority, std::move(callback));
}

bool DispatcherQueue::HasThreadAccess() const { return queue_->OnOwnerThread(); }

void DispatcherQueue::RunEventLoop() const { queue_->RunLoop(); }

event_token DispatcherQueue::ShutdownStarting(
    std::function<void(const DispatcherQueue&, const DispatcherQueueShutdownStartingEventArgs&)> handler) const {
  return queue_->shutdownStarting.add(std::move(handler));
}
void DispatcherQueue::ShutdownStarting(event_token token) const { queue_->shutdownStarting.remove(token); }
event_token DispatcherQueue::ShutdownCompleted(std::function<void(const DispatcherQueue&)> handler) const {
  return queue_->shutdownCompleted.add(std::move(handler));
}
void DispatcherQueue::ShutdownCompleted(event_token token) const { queue_->shutdownCompleted.remove(token); }

namespace {
std::mutex gHookMutex;
// The hook is allocated once and never destroyed, so it can still be reached during static
// destruction.
std::function<void(const DispatcherQueue&)>& QueueCreatedHook() {
  static auto* hook = new std::function<void(const DispatcherQueue&)>();
  return *hook;
}
}  // namespace

void testing::OnDispatcherQueueCreated(std::function<void(const DispatcherQueue&)> hook) {
  std::lock_guard lock(gHookMutex);
  QueueCreatedHook() = std::move(hook);
}

// The hook is copied under gHookMutex and called after the mutex is released. A hook that calls
// OnDispatcherQueueCreated therefore does not block on the non-recursive mutex.
DispatcherQueueController DispatcherQueueController::CreateOnCurrentThread() {
  auto& current = detail::ThreadQueue::Current();
  if (current && !current->IsShutDown())
    throw hresult_error(RPC_E_CHANGED_MODE, L"This thread already has a dispatcher queue.");
  current = std::make_shared<detail::ThreadQueue>();
  DispatcherQueueController controller;
  controller.queue_ = detail::StandinAccess::Make<plat::DispatcherQueue>(current);
  std::function<void(const plat::DispatcherQueue&)> hook;
  {
    std::lock_guard lock(gHookMutex);
    hook = QueueCreatedHook();
  }
  if (hook) hook(controller.queue_);
  return controller;
}

// The public handle is passed along as the sender of the ShutdownStarting and ShutdownCompleted
// events.
void DispatcherQueueController::ShutdownQueue() const { detail::StandinAccess::Internal(queue_)->Shutdown(queue_); }

}  // namespace plat
