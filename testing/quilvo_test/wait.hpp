#pragma once
// Waiting in tests. A test waits for a condition, never for a time: the limit
// is only how long a loaded two-core machine may take before the wait counts
// as a failure, and the wait returns as soon as the condition holds.
#include <chrono>
#include <thread>

namespace quilvo_test {

inline constexpr std::chrono::milliseconds kWaitLimit{std::chrono::seconds(60)};

// Polls `pred` until it holds (true) or `limit` passes (false).
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace quilvo_test
