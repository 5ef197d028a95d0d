#include "quilvo/signal_exit.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/console.hpp"
#include "platform/signal_stack.hpp"
#include "quilvo/app.hpp"
#include "quilvo/plugins.hpp"
#include "quilvo/run_folders.hpp"
#include "quilvo/start_threads.hpp"
#include "sound_core/log.hpp"

namespace quilvo {
namespace {

int g_pipe[2] = {-1, -1};   // the self-pipe: written by the handler, read on the main thread
int g_watch[2] = {-1, -1};  // the same bytes, for the thread that stands in for a loop that never runs
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// How long the loop has to take a signal before the program ends without
// it: the loop is not running yet, or its thread is stuck.
constexpr auto kLoopGrace = std::chrono::seconds(5);

// An end signal that comes again (a terminal closed: the kernel's SIGHUP,
// then the shell's; `timeout` signalling the process, then its group; Ctrl+C
// twice) is ignored while the exit steps run: one this long after the first,
// and this long into the steps, ends a stuck exit at once instead.
constexpr std::int64_t kStuckExitNs = 3'000'000'000;

// Who ends the program on a signal: the loop or the stand-in, never both.
enum Taker : int { kNobody, kLoop, kStandIn };
std::atomic<int> g_taker{kNobody};
std::mutex g_taken_mu;
std::condition_variable g_taken_cv;

// Monotonic nanoseconds (0: not yet) of the first end signal and of the
// start of the exit steps; the handler reads them.
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
std::atomic<std::int64_t> g_first_signal_ns{0};
std::atomic<std::int64_t> g_exit_began_ns{0};
std::atomic<int> g_first_signal{0};  // which one, for the log

// The end signals this program acts on: those not ignored when it started.
sigset_t g_handled;

// Once a restart's exec is near: the thread that execs, which holds the end
// signals. The handler sends each signal on to it, where it waits, blocked,
// across the exec for the new program. Handlers still running, which the
// exec would cut short, are counted.
std::atomic<pid_t> g_forward_to{0};
std::atomic<int> g_in_handler{0};

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void note_exit_began() {
  std::int64_t none = 0;
  (void)g_exit_began_ns.compare_exchange_strong(none, monotonic_ns());
}

extern "C" void on_exit_signal(int sig) {
  const int saved = errno;
  g_in_handler.fetch_add(1);
  const std::int64_t now = monotonic_ns();
  std::int64_t first = 0;
  if (g_first_signal_ns.compare_exchange_strong(first, now)) {
    g_first_signal.store(sig);
  } else {
    const std::int64_t began = g_exit_began_ns.load();
    if (began != 0 && now - std::max(first, began) >= kStuckExitNs) {
      // The exit is stuck: this signal's default action ends the process as
      // the handler returns (the signal stays blocked until then).
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      (void)::sigaction(sig, &dfl, nullptr);
      (void)::raise(sig);
      g_in_handler.fetch_sub(1);
      errno = saved;
      return;
    }
  }
  // Recorded first: a restart that has not yet looked finds it there and
  // ends instead; one that has looked gets the signal for its new program.
  if (const pid_t to = g_forward_to.load(); to != 0) {
    (void)::tgkill(::getpid(), to, sig);
  } else {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(g_pipe[1], &byte, 1);
    if (g_watch[1] >= 0) (void)!::write(g_watch[1], &byte, 1);
  }
  g_in_handler.fetch_sub(1);
  errno = saved;
}

extern "C" void on_broken_pipe(int) {}

// A write to a closed pipe or socket (standard output into `head`, the X
// server gone) fails with EPIPE at that write instead of ending the
// program. Caught, neither ignored nor blocked: a program started from
// here gets the default action back when it execs.
void catch_broken_pipes() {
  struct sigaction sa {};
  sa.sa_handler = on_broken_pipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  (void)::sigaction(SIGPIPE, &sa, nullptr);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

[[noreturn]] void end_without_loop(int sig) {
  auto log = sound_core::log::get("quilvo_lib");
  log->warn("{} received but the event loop did not take it; exiting without it", signal_name(sig));
  // The exit steps run here once start-up has registered the application;
  // the instance server is left to go with the process, its objects belong
  // to the main thread.
  if (const platform::desktop::AppHandle* app = app_handle_cell().get()) run_exit_steps(*app, ExitThread::Other);
  // Also those the start made before registering the application or is
  // making now: the main thread may still be in it.
  remove_run_folders(true);
  flush_logs();
  platform::end_process(0);
}

void stand_in_for_loop() {
  const platform::SignalStack signal_stack;
  unsigned char byte = 0;
  ssize_t n;
  while ((n = ::read(g_watch[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return;
  {
    std::unique_lock lk(g_taken_mu);
    if (g_taken_cv.wait_for(lk, kLoopGrace, [] { return g_taker.load() != kNobody; })) return;
  }
  if (take_exit_without_loop()) end_without_loop(byte);
}

// Unblocks what a restart held across its exec: a signal waiting there is
// delivered at once.
void unblock(const sigset_t& set) { (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr); }

}  // namespace

bool install_exit_signals() {
  if (g_pipe[0] >= 0) return true;
  catch_broken_pipes();
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // No handler: their default actions end the program, as they would have.
    sigset_t all;
    sigemptyset(&all);
    for (int sig : kSignals) sigaddset(&all, sig);
    unblock(all);
    return false;
  }
  // Blocking reads for the stand-in; the handler's writes never block.
  if (::pipe2(g_watch, O_CLOEXEC) == 0) {
    (void)::fcntl(g_watch[1], F_SETFL, O_NONBLOCK);
    try {
      std::thread(&stand_in_for_loop).detach();
    } catch (const std::system_error& e) {
      // Without it no signal would end a start that never reaches its loop.
      end_short_of_threads(e.code().value());
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigemptyset(&g_handled);
  for (int sig : kSignals) {
    // One ignored at start stays ignored (SIGHUP under nohup, SIGINT in a
    // script's background job); an exec keeps it ignored by itself.
    struct sigaction was {};
    if (::sigaction(sig, nullptr, &was) == 0 && !(was.sa_flags & SA_SIGINFO) && was.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &sa, nullptr) == 0) sigaddset(&g_handled, sig);
  }
  // Only now, with the handlers in place: one that came during a restart
  // ends this program through its exit steps.
  unblock(g_handled);
  return true;
}

bool hold_exit_signals_for_restart() {
  if (g_pipe[0] < 0) return true;
  // In this order, each with its check after it (seq_cst on both sides): a
  // signal recorded before the flag went up is seen below, one recorded
  // after it is sent on to this thread.
  (void)::pthread_sigmask(SIG_BLOCK, &g_handled, nullptr);
  g_forward_to.store(::gettid());
  if (g_first_signal_ns.load() != 0) {
    const int sig = g_first_signal.load();
    sound_core::log::get("quilvo_lib")
        ->info("{} received during the restart; exiting instead", sig != 0 ? signal_name(sig) : "an end signal");
    return false;
  }
  // A handler under way on another thread would die in the exec before it
  // sends its signal on. Only one that a thread takes in the instant between
  // this wait and the exec can still be lost: the others' masks are not ours.
  while (g_in_handler.load() != 0) ::sched_yield();
  return true;
}

void take_exit_for_loop() {
  int taker = kNobody;
  {
    std::lock_guard lk(g_taken_mu);
    (void)g_taker.compare_exchange_strong(taker, kLoop);
  }
  g_taken_cv.notify_all();
  note_exit_began();
  // The stand-in ends the process once its exit steps are done.
  if (taker == kStandIn)
    for (;;) ::pause();
}

bool take_exit_without_loop() {
  int nobody = kNobody;
  if (!g_taker.compare_exchange_strong(nobody, kStandIn)) return false;
  note_exit_began();
  return true;
}

void watch_exit_signals(const platform::desktop::AppHandle& app) {
  if (g_pipe[0] < 0) return;
  // Lives until the process ends.
  auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [app, notifier] {
    unsigned char buf[16];
    int last = 0;
    ssize_t n;
    while ((n = ::read(g_pipe[0], buf, sizeof buf)) > 0) last = buf[n - 1];
    if (last == 0) return;
    {
      std::lock_guard lk(g_taken_mu);
      int nobody = kNobody;
      if (!g_taker.compare_exchange_strong(nobody, kLoop)) return;  // the stand-in is ending the program
    }
    g_taken_cv.notify_all();
    notifier->setEnabled(false);
    sound_core::log::get("quilvo_lib")->info("{} received, exiting", signal_name(last));
    app.exit(0);
  });
}

}  // namespace quilvo
