// A start under a tight process limit. The limit (RLIMIT_NPROC) counts every
// process and thread of the user, so the program runs as a user of its own
// that runs nothing else (root only: root is exempt from the limit); a limit
// of k is then room for the main thread and k - 1 threads.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process_fixture.hpp"

namespace {

using namespace quilvo_process_test;

class TightProcessLimit : public ShellProcess {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as a user of its own";
    if (!xvfb_.available()) GTEST_SKIP() << xvfb_.reason();
    const std::string trayer = platform::keys::testing::find_in_path("trayer");
    if (trayer.empty()) GTEST_SKIP() << "needs trayer (scripts/deps)";
    tray_.emplace(std::vector<std::string>{trayer}, std::vector<std::string>{"DISPLAY=" + xvfb_.display()},
                  home_ / "trayer.out");
    ASSERT_TRUE(tray_comes_up(xvfb_.display())) << read_file(home_ / "trayer.out");
    for (const fs::path& p : {home_, home_ / "run"}) ASSERT_EQ(::chown(p.c_str(), user_, user_), 0);
  }

  // The program as the user, at a limit of `limit` processes and threads;
  // its output `socket` when one is given, else app.out.
  std::optional<Process> start(rlim_t limit, const std::string& display, int socket = -1) {
    const auto environment = env("", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display,
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string()});
    fs::remove(home_ / "app.out");
    std::optional<Process> app;
    app.emplace(std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(user_),
                                         "--regid=" + std::to_string(user_), "--clear-groups", QUILVO_BIN},
                environment, socket < 0 ? home_ / "app.out" : fs::path(), [limit, socket] {
                  const rlimit tight{limit, limit};
                  ::setrlimit(RLIMIT_NPROC, &tight);
                  if (socket >= 0) {
                    ::dup2(socket, 1);
                    ::dup2(socket, 2);
                  }
                });
    return app;
  }

  const uid_t user_ = 20000 + static_cast<uid_t>(::getpid() % 10000);
  platform::keys::testing::XvfbServer xvfb_;
  std::optional<Process> tray_;
};

// Short of the threads the start needs (Qt's bus thread, the signal
// stand-in, the configuration thread, the engine...), the start ends at
// once with one line and status 1: it neither waits for ever on a thread
// that never started nor aborts. With room for them it gets into its loop.
TEST_F(TightProcessLimit, AStartShortOfThreadsEndsWithOneLineAndStatusOne) {
  for (rlim_t limit = 1; limit <= 6; ++limit) {
    SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(limit));
    fs::remove_all(home_ / ".local");
    std::optional<Process> app = start(limit, xvfb_.display());
    if (limit <= 5) {
      EXPECT_EQ(app->wait(), 1) << read_file(home_ / "app.out");
      EXPECT_EQ(read_file(home_ / "app.out"), "Quilvo: the user's process limit is reached (RLIMIT_NPROC " +
                                                  std::to_string(limit) + "); cannot start its threads\n");
      // It ended before crash capture: no run marker says it crashed.
      EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
    } else {
      ASSERT_TRUE(eventually([&] { return read_file(home_ / "app.out").find("started (") != std::string::npos; }))
          << read_file(home_ / "app.out");
      app->signal(SIGTERM);
      EXPECT_EQ(app->wait(), 0) << read_file(home_ / "app.out");
    }
  }
}

// Output the program cannot open again (here a unix socket) goes through a
// thread of its own, which a limit of 1 leaves no room for: the line still
// comes, from the thread that ends the start.
TEST_F(TightProcessLimit, ThroughAnOutputItCannotOpenAgainTheLineStillComes) {
  for (rlim_t limit = 1; limit <= 5; ++limit) {
    SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(limit));
    fs::remove_all(home_ / ".local");
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::optional<Process> app = start(limit, xvfb_.display(), ends[1]);
    ::close(ends[1]);
    const std::optional<int> status = app->wait();
    EXPECT_EQ(status, 1);
    if (!status) {
      ::close(ends[0]);
      continue;
    }
    // All it wrote waits in the socket; its end closed, the read ends there.
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    EXPECT_EQ(out, "Quilvo: the user's process limit is reached (RLIMIT_NPROC " + std::to_string(limit) +
                       "); cannot start its threads\n");
  }
}

}  // namespace
