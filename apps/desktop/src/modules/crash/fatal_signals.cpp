#include "fatal_signals.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/read_file.hpp"
#include "platform/signal_stack.hpp"

namespace quilvo::crash {
namespace {

// Everything the handler reads is prepared before it is installed: the
// handler itself may only make async-signal-safe calls.
char g_crash_log[4096];

constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// A tiny append-only buffer on the handler's stack.
struct Line {
  char data[256];
  std::size_t size = 0;

  void add(const char* text) {
    while (*text != '\0' && size < sizeof data) data[size++] = *text++;
  }
  void add_number(std::uint64_t value, unsigned base) {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0 && n < sizeof digits);
    while (n > 0 && size < sizeof data) data[size++] = digits[--n];
  }
};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  // Never a FIFO or device planted as crash.log: the handler must not block.
  const int fd = platform::open_regular_for_append(g_crash_log);
  if (fd >= 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Line line;
    line.add("[unix ");
    line.add_number(now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0, 10);
    line.add("] fatal signal ");
    line.add(signal_name(sig));
    line.add(" (");
    line.add_number(static_cast<std::uint64_t>(sig), 10);
    line.add(")");
    // Only a fault the kernel raised has an address; a sent signal carries the sender there.
    if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr && info->si_code > 0) {
      line.add(" at address 0x");
      line.add_number(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
    }
    line.add("\n");
    write_all(fd, line.data, line.size);
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);  // one line each, line end included
    ::close(fd);
  }
  // SA_RESETHAND has restored the default action; a fault re-runs the
  // faulting instruction, a sent signal needs raising again.
  errno = saved_errno;
  ::raise(sig);
}

}  // namespace

bool install_fatal_signal_writer(const std::filesystem::path& log_dir) {
  const std::string path = (log_dir / "crash.log").string();
  if (path.size() >= sizeof g_crash_log) return false;
  std::memcpy(g_crash_log, path.c_str(), path.size() + 1);

  // The first backtrace() loads the unwinder, which allocates: do it now,
  // never first inside the handler.
  void* warm[1];
  ::backtrace(warm, 1);

  // Kept for the life of the process: the handler may need it at any moment.
  // Other threads set up their own (platform::SignalStack) as they start; on
  // a thread without one, SA_ONSTACK runs the handler on the thread's stack.
  static const platform::SignalStack* const main_stack = new platform::SignalStack();
  (void)main_stack;
  struct sigaction action{};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  bool ok = true;
  for (const int sig : kSignals) ok = ::sigaction(sig, &action, nullptr) == 0 && ok;
  return ok;
}

}  // namespace quilvo::crash
