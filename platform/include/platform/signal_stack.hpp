#pragma once
// An alternate signal stack for the calling thread: a thread that overflows
// its own stack can only run the fatal-signal writer on another one, and the
// kernel keeps one per thread. Each thread the program starts holds one for
// its whole life, from the first line of its body.
#include <cstddef>

namespace platform {

class SignalStack {
 public:
  // Sets one up unless the thread has a large enough one already.
  SignalStack();
  // Takes down the one this object set up.
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

  // Whether the thread now has an alternate stack.
  bool active() const { return active_; }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
  bool active_ = false;
};

}  // namespace platform
