#pragma once
// Standard output and error never hold the program. A reader that has
// stopped (a pipe, a terminal, a journal's socket) would block every write to
// it, and with it whichever thread logs (the main thread before its loop, the
// engine, the thread that ends the program on a signal). A pipe or terminal
// is given a description of its own, opened again through /proc with
// O_NONBLOCK; whatever cannot be opened again (a socket, another user's pipe
// or terminal, no /proc) gets a pipe of the program's own, non-blocking,
// which a thread relays into it. Either way a write that finds it full fails
// with EAGAIN and the line is dropped, for every writer in the process
// (spdlog, Qt's message output, stdio); only the relay waits on the reader,
// and nothing waits on the relay but a bounded drain. The description
// inherited from the shell is left as it is: others share it. Regular files
// and /dev/null stay as they are.
#include <spawn.h>

namespace platform {

// First thing in the process, before anything writes to either.
void keep_console_from_blocking();

// Before an _Exit: lines already written get a short, bounded chance to
// reach a reader that reads.
void drain_console();

// How the process ends, on whichever path: the console drained, then
// _Exit, so nothing runs inside exit() while other threads are still around.
[[noreturn]] void end_process(int code);

// A program the process starts gets the standard output and error it was
// given, blocking as programs expect, not the private non-blocking ones.
void give_inherited_console(posix_spawn_file_actions_t* actions);

// While it lives (around an exec of the process itself), standard output and
// error are the ones the process was given: the new program sets them up
// again, as no relay outlives the exec. Those of its own come back after.
class InheritedConsole {
 public:
  InheritedConsole();
  ~InheritedConsole();
  InheritedConsole(const InheritedConsole&) = delete;
  InheritedConsole& operator=(const InheritedConsole&) = delete;
};

}  // namespace platform
