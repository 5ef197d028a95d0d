#include "platform/console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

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
  // Not close-on-exec: a restart starts with the same standard output.
  (void)::dup2(own, fd);
  ::close(own);
}

}  // namespace

void keep_console_from_blocking() {
  reopen_without_blocking(STDOUT_FILENO);
  reopen_without_blocking(STDERR_FILENO);
}

}  // namespace platform
