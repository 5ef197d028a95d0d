#pragma once
// SIGPIPE ends nothing: the write it stands for fails with EPIPE.
// SIGTERM, SIGINT and SIGHUP (kill, Ctrl+C, the session ending) end the
// program like "quit": an exit with code 0, so the exit steps run (muted
// microphones restored, settings saved). The handlers only write to a pipe;
// the main thread reads it. When the loop does not take a signal within a
// few seconds (not running yet, or its thread is stuck), a thread kept for
// this ends the program, with the exit steps once start-up has got far
// enough. One that comes again while the exit steps run never cuts them
// short; only one 3 s or more after the first, and 3 s or more into the
// steps, ends a stuck exit at once, by its default action. One ignored when
// the program started stays ignored. One that comes while a restart is under
// way ends the program all the same: the old one, or the new one after the
// exec, through its own exit steps.
#include "platform/desktop/app.hpp"

namespace quilvo {

// Installs the handlers, then unblocks what a restart held across its exec;
// first thing, so no signal is lost. False when the pipe cannot be made;
// ends the program (one line, status 1) when the stand-in's thread cannot
// start.
bool install_exit_signals();

// Main thread, after build: the first signal becomes app.exit(0).
void watch_exit_signals(const platform::desktop::AppHandle& app);

// Main thread, as the loop's exit steps begin: a signal from here on is
// theirs. Does not return when a signal is already ending the program
// without the loop: its exit steps must not run twice at once.
void take_exit_for_loop();

// The thread that execs a restart, once the exit steps are done: holds the
// end signals on it from here on, so one that comes waits for the new
// program. False (and a line in the log) when one came during the exit:
// the caller ends the program with status 0 instead of restarting.
bool hold_exit_signals_for_restart();

// Another thread, when the main thread cannot take an end it was handed:
// true when this thread is to run the exit steps; false when the loop or a
// stand-in has them, and the process ends through them.
bool take_exit_without_loop();

}  // namespace quilvo
