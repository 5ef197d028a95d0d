#include "platform/signal_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace platform {
namespace {

// Room for the writer's backtrace and the unwinder under it.
std::size_t wanted_size() {
  const long min_size = ::sysconf(_SC_SIGSTKSZ);
  return std::max<std::size_t>(64 * 1024, min_size > 0 ? static_cast<std::size_t>(min_size) * 4 : 0);
}

}  // namespace

SignalStack::SignalStack() {
  const std::size_t want = wanted_size();
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= want) {
    active_ = true;
    return;
  }
  void* memory = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = want;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, want);
    return;
  }
  memory_ = memory;
  size_ = want;
  active_ = true;
}

SignalStack::~SignalStack() {
  if (memory_ == nullptr) return;
  stack_t current{};
  // Only our own stack is taken down, and never while a handler runs on it.
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_ && (current.ss_flags & SS_ONSTACK) == 0) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) != 0) return;  // still in use: leave it mapped
    ::munmap(memory_, size_);
  }
}

}  // namespace platform
