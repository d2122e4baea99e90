// The time of day. It moves with the platform clock, so a test that advances its manual clock
// moves the date too; it starts from the real date the first time it is read.
#include <chrono>
#include <mutex>

#include "platform/foundation.h"
#include "platform/win32.h"

namespace plat {

namespace {

// 1601-01-01 to 1970-01-01 in 100-ns ticks.
constexpr int64_t kUnixEpochTicks = 116'444'736'000'000'000;

// The date-time that clock::now() stood for when first read; fixed for the life of the process.
TimeSpan DateTimeMinusClock() {
  static const TimeSpan offset = [] {
    auto unixNow = std::chrono::duration_cast<TimeSpan>(std::chrono::system_clock::now().time_since_epoch());
    return TimeSpan(kUnixEpochTicks) + unixNow - clock::now().time_since_epoch();
  }();
  return offset;
}

}  // namespace

void GetSystemTimePreciseAsFileTime(FILETIME* time) {
  if (!time) return;
  *time = DateTimeClock::to_file_time(DateTime(DateTimeMinusClock() + clock::now().time_since_epoch()));
}

}  // namespace plat
