#include "platform/console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace platform {
namespace {

// The descriptions the program was started with, kept close-on-exec for
// the programs it starts; -1 where the standard one was left as it is.
std::atomic<int> g_inherited[2] = {-1, -1};

void reopen_without_blocking(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (!S_ISFIFO(st.st_mode) && !::isatty(fd)) return;
  // A pipe with no reader left fails here (ENXIO): its writes fail with
  // EPIPE anyway. So does a terminal this user may not open: it stays as it
  // is.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return;
  const int inherited = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (inherited < 0) {
    ::close(own);
    return;
  }
  // Not close-on-exec: a restart starts with the same standard output.
  (void)::dup2(own, fd);
  ::close(own);
  g_inherited[fd - 1].store(inherited);
}

}  // namespace

void keep_console_from_blocking() {
  reopen_without_blocking(STDOUT_FILENO);
  reopen_without_blocking(STDERR_FILENO);
}

void give_inherited_console(posix_spawn_file_actions_t* actions) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    const int inherited = g_inherited[fd - 1].load();
    if (inherited >= 0) (void)::posix_spawn_file_actions_adddup2(actions, inherited, fd);
  }
}

}  // namespace platform
