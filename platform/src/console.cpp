#include "platform/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long an ending process waits for its last lines to leave.
constexpr auto kDrainBound = std::chrono::milliseconds(500);
// Bytes written at once where nothing may wait: after POLLOUT a pipe takes
// PIPE_BUF whole, a terminal or a socket at least this much.
constexpr std::size_t kBoundedChunk = 256;

// One of standard output and error. Only atomics: nothing here is destroyed,
// so the relay may run until _Exit.
struct Console {
  std::atomic<int> inherited{-1};  // the description the process was given, close-on-exec; -1: left as it is
  std::atomic<int> own{-1};        // a close-on-exec copy of what stands at the standard descriptor instead
  std::atomic<int> relayed{-1};    // the read end of the private pipe this one's lines go through; -1: none
  std::atomic<bool> broken{false};  // the original fails every write (its reader gone): lines are dropped
};
Console g_console[2];

std::atomic<bool> g_relay_running{false};
// Set before lines leave a private pipe and cleared once written or dropped,
// so a drain never takes an empty pipe for lines delivered.
std::atomic<bool> g_relay_busy{false};

enum class Kind { Leave, Reopen, Relay };

Kind kind_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Kind::Leave;  // not open
  // Files and memory devices (/dev/null, /dev/full) never wait on a reader.
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode)) return Kind::Leave;
  if (S_ISCHR(st.st_mode) && ::major(st.st_rdev) == 1) return Kind::Leave;
  if (S_ISFIFO(st.st_mode) || ::isatty(fd)) return Kind::Reopen;
  return Kind::Relay;  // a socket, any other device
}

// A description of its own for a pipe or terminal, opened again through
// /proc. Fails where it cannot be opened again: a pipe with no reader
// (ENXIO), another user's pipe or terminal (EACCES), no /proc.
int reopen_without_blocking(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Whether `fd` and `other` are one pipe, socket or terminal.
bool same_file(int fd, int other) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts `own` (a close-on-exec description of ours) in place of standard
// descriptor `fd`, keeping what was there for the programs the process starts.
bool stand_in(int fd, int own) {
  const int inherited = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (inherited < 0) return false;
  // Not close-on-exec at the standard descriptor: that is where it is used.
  if (::dup2(own, fd) < 0) {
    ::close(inherited);
    return false;
  }
  g_console[fd - 1].inherited.store(inherited);
  g_console[fd - 1].own.store(own);
  return true;
}

// A pipe of the process's own in place of `fd`: a write that finds it full
// fails with EAGAIN. Its read end is relayed into the original.
bool stand_in_pipe(int fd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (!stand_in(fd, ends[1])) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  g_console[fd - 1].relayed.store(ends[0]);
  return true;
}

// Writes all of `data` into the original, blocking as long as it takes.
// False once the original fails for good (its reader gone).
bool write_blocking(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // Someone sharing the description made it non-blocking.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Writes what it can of `data` before `deadline`, never waiting past it.
bool write_until(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    const ssize_t n = ::write(fd, data, std::min(size, kBoundedChunk));
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return true;
}

// Moves one read's worth of lines from console `c`'s pipe to its original;
// bounded by `deadline` when there is one.
void relay_once(Console& c, char* buffer, std::size_t size, const Clock::time_point* deadline) {
  g_relay_busy.store(true);
  const ssize_t n = ::read(c.relayed.load(), buffer, size);
  if (n > 0 && !c.broken.load()) {
    const int original = c.inherited.load();
    const auto length = static_cast<std::size_t>(n);
    const bool ok = deadline ? write_until(original, buffer, length, *deadline)
                             : write_blocking(original, buffer, length);
    if (!ok) c.broken.store(true);
  }
  g_relay_busy.store(false);
}

bool has_lines(const Console& c) {
  const int fd = c.relayed.load();
  int queued = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

bool lines_waiting() {
  for (const Console& c : g_console)
    if (has_lines(c)) return true;
  return false;
}

// The relay: may wait on a stalled reader for ever, which costs lines only.
// It holds no lock and nothing waits for it but a bounded drain.
extern "C" void* relay(void*) {
  static char buffer[16384];
  for (;;) {
    pollfd fds[2];
    Console* of[2];
    nfds_t n = 0;
    for (Console& c : g_console)
      if (const int fd = c.relayed.load(); fd >= 0) {
        fds[n] = {fd, POLLIN, 0};
        of[n++] = &c;
      }
    if (::poll(fds, n, -1) < 0) continue;
    for (nfds_t i = 0; i < n; ++i)
      if (fds[i].revents) relay_once(*of[i], buffer, sizeof buffer, nullptr);
  }
  return nullptr;
}

bool start_relay() {
  // Signals go to other threads; a write to a closed reader fails with
  // EPIPE here, whatever the process does with SIGPIPE.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t(64) * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, relay, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (rc != 0) return false;
  pthread_setname_np(thread, "quilvo-console");
  return true;
}

}  // namespace

void keep_console_from_blocking() {
  bool relayed = false;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    const Kind kind = kind_of(fd);
    if (kind == Kind::Leave) continue;
    if (kind == Kind::Reopen) {
      const int own = reopen_without_blocking(fd);
      if (own >= 0 && stand_in(fd, own)) continue;
      if (own >= 0) ::close(own);
    }
    // Both into one stream: one pipe keeps their lines in order.
    Console& out = g_console[0];
    if (fd == STDERR_FILENO && out.relayed.load() >= 0 && same_file(fd, out.inherited.load())) {
      const int own = ::fcntl(out.own.load(), F_DUPFD_CLOEXEC, 3);
      if (own >= 0 && !stand_in(fd, own)) ::close(own);
      continue;
    }
    relayed = stand_in_pipe(fd) || relayed;
  }
  // Without it lines wait in the pipes until an exit drains them.
  if (relayed) g_relay_running.store(start_relay());
}

void drain_console() {
  const auto deadline = Clock::now() + kDrainBound;
  char buffer[kBoundedChunk];
  for (;;) {
    if (!g_relay_running.load())
      for (Console& c : g_console)
        if (has_lines(c)) relay_once(c, buffer, sizeof buffer, &deadline);
    // In this order: lines taken out of a pipe are in hand until written.
    if (!lines_waiting() && !g_relay_busy.load()) return;
    if (Clock::now() >= deadline) return;
    if (g_relay_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void end_process(int code) {
  drain_console();
  std::_Exit(code);
}

void give_inherited_console(posix_spawn_file_actions_t* actions) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    const int inherited = g_console[fd - 1].inherited.load();
    if (inherited >= 0) (void)::posix_spawn_file_actions_adddup2(actions, inherited, fd);
  }
}

InheritedConsole::InheritedConsole() {
  drain_console();
  for (int fd : {STDOUT_FILENO, STDERR_FILENO})
    if (const int inherited = g_console[fd - 1].inherited.load(); inherited >= 0) (void)::dup2(inherited, fd);
}

InheritedConsole::~InheritedConsole() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO})
    if (const int own = g_console[fd - 1].own.load(); own >= 0) (void)::dup2(own, fd);
}

}  // namespace platform
