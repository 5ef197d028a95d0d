#pragma once
// The engine's channel: unbounded, many senders, one receiver. A send never
// waits for the receiver (it only takes a short lock) and a send to a
// receiver that is gone drops the value. The channel closes once every
// sender is dropped.
//
// The receiver waits against a deadline read from an injected clock, so a
// test can drive the wait with a ManualClock: it advances the clock, calls
// `wake()` on a sender and then `wait_idle()` to know the receiver has
// finished whatever that allowed and is waiting again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clock.hpp"

namespace sound_core {

namespace channel_detail {

template <typename T>
struct Shared {
  std::mutex mu;
  std::condition_variable cv;       // the receiver waits here
  std::condition_variable idle_cv;  // observers of the receiver's idleness wait here
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Bookkeeping that lets a driver know the receiver is waiting with nothing
  // left to do; it costs one counter per wake.
  std::uint64_t wake_gen = 0;
  bool blocked = false;
  std::uint64_t blocked_gen = 0;
};

}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { acquire(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      release();
      s_ = o.s_;
      acquire();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value. False when the receiver is gone (the value is dropped)
  // or this sender is empty.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

  // Makes a waiting receiver look at its clock again, without a message.
  void wake() const {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      ++s_->wake_gen;
    }
    s_->cv.notify_one();
  }

  // Waits (up to `limit` of real time) until the receiver is waiting on an
  // empty queue and has seen the latest wake. True when it is; false on
  // timeout or when the receiver is gone.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    if (!s_) return false;
    std::unique_lock lk(s_->mu);
    return s_->idle_cv.wait_for(lk, limit, [&] {
      return !s_->receiver_alive ||
             (s_->blocked && s_->blocked_gen == s_->wake_gen && s_->queue.empty());
    }) && s_->receiver_alive;
  }

  bool connected() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->receiver_alive;
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) { acquire(); }

  void acquire() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    bool closed = false;
    {
      std::lock_guard lk(s_->mu);
      closed = --s_->senders == 0;
    }
    if (closed) s_->cv.notify_all();
    s_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> s_;
};

enum class RecvStatus { Value, Timeout, Empty, Closed };

template <typename T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes one queued value without waiting: Value, or Empty (queue empty,
  // senders left), or Closed (queue empty, no sender left).
  Received<T> try_recv() {
    std::lock_guard lk(s_->mu);
    if (!s_->queue.empty()) return take_locked();
    return {s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }

  // Waits until a value arrives (Value), `clock` reaches `deadline`
  // (Timeout), or the channel is closed with nothing queued (Closed).
  Received<T> recv_until(platform::Instant deadline, const platform::Clock& clock) {
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (!s_->queue.empty()) return unblock(take_locked());
      if (s_->senders == 0) return unblock({RecvStatus::Closed, std::nullopt});
      const auto now = clock.now();
      if (now >= deadline) return unblock({RecvStatus::Timeout, std::nullopt});
      const bool announce = !s_->blocked || s_->blocked_gen != s_->wake_gen;
      s_->blocked = true;
      s_->blocked_gen = s_->wake_gen;
      if (announce) s_->idle_cv.notify_all();
      // Real time stands in for the clock's time here; a clock that does not
      // follow real time is re-read after every wake.
      s_->cv.wait_for(lk, deadline - now);
    }
  }

  // Drops the receiving end: later sends fail and drop their values.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      s_->blocked = false;
      s_->queue.clear();
    }
    s_->idle_cv.notify_all();
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}

  Received<T> take_locked() {
    Received<T> r{RecvStatus::Value, std::move(s_->queue.front())};
    s_->queue.pop_front();
    return r;
  }
  Received<T> unblock(Received<T> r) {
    s_->blocked = false;
    return r;
  }

  std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace sound_core
