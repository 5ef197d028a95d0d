// A start under a tight process limit. The limit (RLIMIT_NPROC) counts every
// process and thread of the user, so the program runs as a user of its own
// that runs nothing else (root only: root is exempt from the limit); a limit
// of k is then room for the main thread and k - 1 threads.
#include <signal.h>
#include <sys/resource.h>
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

  // The program as the user, at a limit of `limit` processes and threads.
  std::optional<Process> start(rlim_t limit, const std::string& display) {
    const auto environment = env("", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display,
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string()});
    fs::remove(home_ / "app.out");
    std::optional<Process> app;
    app.emplace(std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(user_),
                                         "--regid=" + std::to_string(user_), "--clear-groups", QUILVO_BIN},
                environment, home_ / "app.out", [limit] {
                  const rlimit tight{limit, limit};
                  ::setrlimit(RLIMIT_NPROC, &tight);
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

}  // namespace
