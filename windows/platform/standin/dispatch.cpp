#include <stdexcept>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/standin/access.h"
#include "platform/standin/scheduler.h"
#include "platform/testing/async.h"

namespace plat {

namespace detail {

std::shared_ptr<ThreadQueue>& ThreadQueue::Current() {
  thread_local std::shared_ptr<ThreadQueue> current;
  return current;
}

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
  cv_.notify_all();
  return true;
}

bool ThreadQueue::IsShutDown() const {
  std::lock_guard lock(mutex_);
  return shutdown_;
}

void ThreadQueue::Shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    for (auto* lane : {&high_, &normal_, &low_}) {
      for (auto& item : *lane) dropped.push_back(std::move(item));
      lane->clear();
    }
  }
  int count = static_cast<int>(dropped.size());
  dropped.clear();
  if (count) standin::Scheduler::Get().QueueItemsChanged(-count);
}

void ThreadQueue::PostQuit(int exitCode) {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    quitCode_ = exitCode;
  }
  cv_.notify_all();
}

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

void ThreadQueue::RunItem(std::function<void()>& item) {
  auto& here = standin::Scheduler::ItemsRunningHere();
  ++here;
  item();
  item = nullptr;
  --here;
  standin::Scheduler::Get().QueueItemsChanged(-1);
}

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

namespace {
std::mutex gHookMutex;
std::function<void(const DispatcherQueue&)>& QueueCreatedHook() {
  static auto* hook = new std::function<void(const DispatcherQueue&)>();
  return *hook;
}
}  // namespace

void testing::OnDispatcherQueueCreated(std::function<void(const DispatcherQueue&)> hook) {
  std::lock_guard lock(gHookMutex);
  QueueCreatedHook() = std::move(hook);
}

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

void DispatcherQueueController::ShutdownQueue() const { detail::StandinAccess::Internal(queue_)->Shutdown(); }

}  // namespace plat
