#include "platform/standin/scheduler.h"
#include "platform/testing/async.h"

namespace plat::testing {

ManualClock::ManualClock() { standin::Scheduler::Get().SetManualClock(true); }
ManualClock::~ManualClock() { standin::Scheduler::Get().SetManualClock(false); }
void ManualClock::Advance(TimeSpan delta) { standin::Scheduler::Get().Advance(delta); }

ThreadPoolNewestFirst::ThreadPoolNewestFirst() { standin::Scheduler::Get().SetNewestFirst(true); }
ThreadPoolNewestFirst::~ThreadPoolNewestFirst() { standin::Scheduler::Get().SetNewestFirst(false); }

void RunUntilIdle() { standin::Scheduler::Get().RunUntilIdle(); }

}  // namespace plat::testing
