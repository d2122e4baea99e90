// Checks that "sim" actions make on the main window's thread once the work queued there has run.
#include <chrono>
#include <future>
#include <memory>

#include "platform/bridge/Bridge.h"
#include "platform/standin/desktop.h"

namespace plat::bridge {

// Finds the window's thread under the desktop mutex, then posts a low-priority item that posts
// itself again until `left` reaches 1 and only then runs `check` on that thread. With 5 rounds the
// check runs in the fifth pass; 1 or less runs it in the first. The answer travels back through a
// promise.
std::optional<std::string> AfterQueuedWork(HWND window, std::function<std::optional<std::string>()> check,
                                           int lowPriorityRounds) {
  std::shared_ptr<plat::detail::ThreadQueue> thread;
  {
    auto& d = standin::Desktop::Get();
    std::lock_guard lock(d.mutex);
    auto* record = d.Find(window);
    if (!record) return "the main window is gone";
    thread = record->thread.lock();
  }
  if (!thread) return "the main window has no thread";
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  auto round = std::make_shared<std::function<void(int)>>();
  // A weak reference keeps the function from owning itself; the queued items hold the strong
  // references.
  std::weak_ptr<std::function<void(int)>> weakRound = round;
  *round = [thread, answer, check, weakRound](int left) {
    if (left <= 1) return answer->set_value(check());
    auto next = weakRound.lock();
    if (!next || !thread->Enqueue(DispatcherQueuePriority::Low, [next, left] { (*next)(left - 1); }))
      answer->set_value("the main window's thread has stopped");
  };
  if (!thread->Enqueue(DispatcherQueuePriority::Low, [round, lowPriorityRounds] { (*round)(lowPriorityRounds); }))
    return "the main window's thread has stopped";
  // On timeout the queued items still hold the promise and the check, so the check may still run
  // later.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return "the main window's thread did not answer within 10 s";
  try {
    return future.get();
  } catch (const std::future_error&) {  // dropped by a queue that shut down
    return "the main window's thread has stopped";
  }
}

}  // namespace plat::bridge
