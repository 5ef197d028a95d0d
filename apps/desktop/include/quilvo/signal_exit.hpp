#pragma once
// SIGTERM, SIGINT and SIGHUP (kill, Ctrl+C, the session ending) end the
// program like "quit": an exit with code 0, so the exit steps run (muted
// microphones restored, settings saved). The handlers only write to a pipe;
// the main thread reads it.
#include "platform/desktop/app.hpp"

namespace quilvo {

// Installs the handlers; before the application is built, so no signal is
// lost. False when the pipe cannot be made.
bool install_exit_signals();

// Main thread, after build: each signal becomes app.exit(0). After the
// first, the signals get their default action back, so a second one ends a
// stuck exit.
void watch_exit_signals(const platform::desktop::AppHandle& app);

}  // namespace quilvo
