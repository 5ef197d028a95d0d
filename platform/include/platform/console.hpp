#pragma once
// Standard output and error never hold the program. A pipe whose reader has
// stopped, or a terminal that is held, would block every write to it, and
// with it whichever thread logs (the main thread before its loop, the engine,
// the thread that ends the program on a signal). Each of the two that is a
// pipe or a terminal is given a description of its own, opened again through
// /proc with O_NONBLOCK: a write that finds it full fails with EAGAIN and the
// line is dropped, for every writer in the process (spdlog, Qt's message
// output, stdio). The description inherited from the shell is left as it
// is: others share it. Regular files, /dev/null and sockets stay as they
// are (a socket cannot be opened again).
#include <spawn.h>

namespace platform {

// First thing in the process, before anything writes to either.
void keep_console_from_blocking();

// A program the process starts gets the standard output and error it was
// given, blocking as programs expect, not the private non-blocking ones.
void give_inherited_console(posix_spawn_file_actions_t* actions);

}  // namespace platform
