#pragma once
// The user's process limit (RLIMIT_NPROC) counts every thread of every
// process of the user. A start that cannot get its threads must neither wait
// on one that never started (Qt's bus calls wait for their thread without a
// bound) nor abort: it ends with one line that says why, and status 1.

namespace quilvo {

// The threads the program cannot reach its loop without, beside the main
// thread and the signal stand-in: Qt's bus thread, the X event reader, the
// engine and the audio system's notifier. The others (update tasks, device
// I/O) are gone without when they cannot start.
inline constexpr int kStartThreads = 4;

// Starts `count` threads that all wait until the last has started, then lets
// them go and waits until they are gone (only then is their room given
// back). 0 when all started, else the error of the start that failed.
int start_threads_at_once(int count);

// The one line, on standard error, then status 1. `error`: the error of the
// thread start that failed.
[[noreturn]] void end_short_of_threads(int error);

// Before the first thread the start would wait on: ends the program when
// the start's threads cannot be had at once.
void require_start_threads();

}  // namespace quilvo
