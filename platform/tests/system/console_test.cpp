#include "platform/console.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "quilvo_test/wait.hpp"

namespace {

// What arrives at `fd` until its last writer goes, within the wait limit.
std::string read_to_end(int fd) {
  std::string out;
  bool ended = false;
  (void)quilvo_test::eventually([&] {
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return ended = true;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  });
  return ended ? out : out + "(no end)";
}

// A process that replaces itself (the shell's restart) hands the new program
// the output it was given, with what it wrote before: a unix socket here,
// which goes through a relay, and no relay outlives the exec.
TEST(Console, AProgramThatReplacesItselfWritesIntoTheOutputItWasGiven) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    platform::keep_console_from_blocking();
    (void)!::write(STDOUT_FILENO, "before\n", 7);
    const platform::InheritedConsole console;
    ::execl("/bin/sh", "sh", "-c", "echo after", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[1]);
  EXPECT_EQ(read_to_end(ends[0]), "before\nafter\n");
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
