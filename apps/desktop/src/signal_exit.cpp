#include "quilvo/signal_exit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include "sound_core/log.hpp"

namespace quilvo {
namespace {

int g_pipe[2] = {-1, -1};  // the self-pipe: written by the handler, read on the main thread
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void on_exit_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace

bool install_exit_signals() {
  if (g_pipe[0] >= 0) return true;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) (void)::sigaction(sig, &sa, nullptr);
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
    notifier->setEnabled(false);
    for (int sig : kSignals) (void)::signal(sig, SIG_DFL);
    sound_core::log::get("quilvo_lib")->info("{} received, exiting", signal_name(last));
    app.exit(0);
  });
}

}  // namespace quilvo
