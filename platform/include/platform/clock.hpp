#pragma once
// The monotonic clock every engine instant is read from. On macOS this is
// CLOCK_UPTIME_RAW; here CLOCK_MONOTONIC, which likewise stops during suspend.
// Time-driven code takes `now` as an argument; what reads the clock gets a
// Clock so tests can drive it.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using Instant = MonotonicClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The real clock.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return MonotonicClock::now(); }
};

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant(std::chrono::seconds(1000))) : ns_(start.time_since_epoch().count()) {}
  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  void set(Instant t) { ns_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<std::int64_t> ns_;
};

// The process-wide real clock, for code that is not handed one.
const Clock& system_clock();

}  // namespace platform
