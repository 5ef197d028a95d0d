#pragma once
// Running a step that could hang (an open() on a FIFO) in a child process,
// so that a fault makes the test fail instead of stalling the suite.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "quilvo_test/wait.hpp"

namespace quilvo_test {

// Forks, runs `body` in the child and exits with its result (0 to 255).
// Returns that exit code, or nullopt when the child did not end within
// `limit` (it is then killed) or did not exit normally.
template <class Body>
std::optional<int> in_child(Body&& body, std::chrono::milliseconds limit = kWaitLimit) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) ::_exit(body());
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace quilvo_test
