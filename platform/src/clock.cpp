/*
 * Reads CLOCK_MONOTONIC into a time_point, and hands every caller one SystemClock shared for the
 * life of the process.
 */
#include "platform/clock.hpp"

#include <time.h>

namespace platform {

MonotonicClock::time_point MonotonicClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace platform
