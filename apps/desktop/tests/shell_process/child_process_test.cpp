// What a program the shell starts inherits from it. The shell catches
// SIGPIPE (a write to a closed pipe fails at that write); a program it starts
// must get the default action back, as from any other parent: `yes | head`
// inside an opened program still ends `yes`. Nor does it get the shell's
// private non-blocking standard output, nor any other descriptor of it; nor
// does the new program of a restart.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "process_fixture.hpp"

namespace {

using namespace quilvo_process_test;
using ChildProcess = ShellProcess;

// The signal set on line `field` ("SigIgn:", ...) of a status report.
std::uint64_t signal_set(const std::string& status, const std::string& field) {
  const auto at = status.find(field);
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(status.substr(at + field.size()), nullptr, 16);
}

// Where descriptor `fd` of process `pid` leads ("pipe:[...]", a path).
std::string link_of(const std::string& pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd), ec).string();
}

// The opener the panel's links go through: the program started from the
// shell neither ignores nor blocks SIGPIPE (its handler goes at the exec).
// It writes into the very output the shell was given, blocking, and holds
// no other descriptor of it, nor of a pipe the shell writes its own lines
// through: an output it held open would outlive the shell. Both for an output
// the shell opens again (a pipe) and one it cannot (a socket, relayed).
TEST_F(ChildProcess, AnOpenedProgramGetsSigpipesDefaultActionAndTheOutputItWasGiven) {
  const fs::path opener = home_ / "opener";
  {
    std::ofstream script(opener);
    // Its own signal sets, as the kernel reports them. Perl (always there on
    // Debian) keeps what it was started with; a shell would clear the mask.
    script << R"(#!/usr/bin/perl
open(my $in, '<', '/proc/self/status') or die;
open(my $out, '>', "$ENV{HOME}/opener.tmp") or die;
print $out grep { /^Sig/ } <$in>;
open(my $fdinfo, '<', '/proc/self/fdinfo/1') or die;
print $out grep { /^flags/ } <$fdinfo>;
opendir(my $fds, '/proc/self/fd') or die;
for my $fd (grep { /^\d+$/ } readdir($fds)) {
  my $to = readlink("/proc/self/fd/$fd");
  print $out "fd $fd $to\n" if defined $to;
}
close($out) or die;
rename("$ENV{HOME}/opener.tmp", "$ENV{HOME}/opener.status") or die;
)";
  }
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  const auto environment = env("probe.log", {"QUILVO_OPENER=" + opener.string(),
                                             R"(QUILVO_PROBE_EVENT={"type":"openUrl","url":"https://example.com/"})"});
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "output a unix socket" : "output a pipe");
    fs::remove_all(home_ / ".local");
    fs::remove(home_ / "opener.status");
    fs::remove(home_ / "probe.log");
    // Its output is never read: the few lines it gets fit.
    int ends[2] = {-1, -1};
    if (socket) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    else ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int given = ends[1];
    const std::string output = link_of("self", given);
    // A shell's `|` gives a description of the pipe of its own; a socket
    // cannot be opened again.
    const fs::path path = socket ? fs::path() : fs::path("/proc/self/fd/" + std::to_string(given));
    Process app({QUILVO_PROBE_BIN}, environment, path, [given, socket] {
      if (!socket) return;
      ::dup2(given, 1);
      ::dup2(given, 2);
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "opener.status"); }));
    const std::string pid = std::to_string(app.pid());
    const std::set<std::string> shells_output{output, link_of(pid, 1), link_of(pid, 2)};
    ::close(ends[0]);
    ::close(ends[1]);
    const std::string status = read_file(home_ / "opener.status");
    const std::uint64_t sigpipe = std::uint64_t{1} << (SIGPIPE - 1);
    EXPECT_EQ(signal_set(status, "SigIgn:") & sigpipe, 0u) << status;
    EXPECT_EQ(signal_set(status, "SigBlk:") & sigpipe, 0u) << status;
    // ... and writes to the output it was given as programs expect: blocking.
    const auto flags = status.find("flags:");
    ASSERT_NE(flags, std::string::npos) << status;
    EXPECT_EQ(std::stoul(status.substr(flags + 6), nullptr, 8) & O_NONBLOCK, 0u) << status;
    std::istringstream lines(status.substr(flags));
    for (std::string line; std::getline(lines, line);) {
      int fd = -1;
      char to[4096] = {};
      if (std::sscanf(line.c_str(), "fd %d %4095[^\n]", &fd, to) != 2) continue;
      if (fd == 1 || fd == 2) {
        EXPECT_EQ(to, output) << status;
      } else if (fd > 2) {
        EXPECT_FALSE(shells_output.contains(to)) << "fd " << fd << " " << to << "\n" << status;
      }
    }
  }
}

// What arrives at `fd` until now, added to `into`.
void read_waiting(int fd, std::string& into) {
  char buffer[4096];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

// The restart that finishes an update once the program's own file was
// replaced on disk ("Update ready — Restart" in the panel) starts the new
// program in the same process. It gets the output the program was given (a
// unix socket here, which the program writes through a pipe of its own), not
// that pipe, whose relay goes with the exec: the restarted program's lines
// arrive where the first one's did.
TEST_F(ChildProcess, ARestartedProgramWritesIntoTheOutputItWasGiven) {
  // A copy of its own, which the test may replace; the build tree's stays.
  const fs::path program = home_ / "quilvo";
  const auto install = [&] {
    const fs::path fresh = home_ / "quilvo.new";
    fs::copy_file(QUILVO_PROBE_BIN, fresh, fs::copy_options::overwrite_existing);
    fs::permissions(fresh, fs::perms::owner_all);
    fs::rename(fresh, program);
  };
  ASSERT_NO_THROW(install());
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const int given = ends[1];
  Process app({program.string()},
              env("probe.log", {R"(QUILVO_PROBE_EVENT={"type":"installUpdate"})",
                                R"(QUILVO_PROBE_EVENT_ON="update":{"version":"a new build","ready":true})"}),
              {}, [given] {
                ::dup2(given, 1);
                ::dup2(given, 2);
              });
  ::close(ends[1]);
  std::string output;
  const auto starts = [&] {
    const std::string log = probe_log("probe.log");
    std::size_t n = 0;
    for (auto at = log.find("start "); at != std::string::npos; at = log.find("start ", at + 1))
      if (at == 0 || log[at - 1] == '\n') ++n;
    return n;
  };
  const std::string started = "[quilvo_lib][INFO] quilvo ";
  ASSERT_TRUE(eventually([&] {
    read_waiting(ends[0], output);
    return output.find(started) != std::string::npos;
  })) << output;
  // The new build, as an update by hand lays it down; the program finds it
  // within its watch interval and offers the restart, which the probe takes.
  ASSERT_NO_THROW(install());
  ASSERT_TRUE(eventually([&] {
    read_waiting(ends[0], output);
    return starts() >= 2;
  })) << probe_log("probe.log");
  const std::string replaced = "app bundle replaced on disk";
  EXPECT_TRUE(eventually([&] {
    read_waiting(ends[0], output);
    const auto at = output.find(replaced);
    return at != std::string::npos && output.find(started, at) != std::string::npos;
  })) << output;
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  ::close(ends[0]);
}

}  // namespace
