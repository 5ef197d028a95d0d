// How the program ends, as separate processes: a closed or stalled pipe
// ends and holds nothing, a main thread that never takes a signal still
// gets its exit steps, and the user's logging rules do not decide whether
// losing the X server is a clean exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process_fixture.hpp"
#include "quilvo_test/wait.hpp"
#include "xvfb_server.hpp"

namespace {

namespace fs = std::filesystem;
using quilvo_process_test::Process;
using quilvo_process_test::read_file;
using quilvo_test::eventually;
using ExitProcess = quilvo_process_test::ShellProcess;
using namespace std::chrono_literals;

const std::string kMuteSpotify = R"(QUILVO_PROBE_EVENT={"type":"toggleAppMute","key":"com.spotify.client"})";

// Whether `sig` waits for delivery to `pid`.
bool pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:"))
      if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
  return false;
}

// Reads up to the first newline, within the wait limit.
std::string first_line(int fd) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + quilvo_test::kWaitLimit;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// Fills a pipe to the brim through the test's own description of its
// write end (the program opens one of its own).
void fill(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string page(4096, 'x');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  while (::write(fd, "x", 1) > 0) {
  }
}

// A write to a closed pipe fails at that write: `quilvo 2>&1 | head -1`
// goes on without its standard output, and kill -PIPE ends nothing. The
// end signal that follows is a clean exit, which saves the probe's change
// still inside the engine's save delay.
TEST_F(ExitProcess, AClosedPipeEndsNothing) {
  for (const bool by_head : {true, false}) {
    SCOPED_TRACE(by_head ? "output into a pipe closed after its first line" : "SIGPIPE sent");
    fs::remove_all(home_ / ".local");
    fs::remove(home_ / "probe.log");
    int out[2] = {-1, -1};
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The child opens its copy of the pipe's write end as its output.
    const fs::path output = by_head ? fs::path("/proc/self/fd/" + std::to_string(out[1])) : home_ / "app.out";
    Process app(QUILVO_PROBE_BIN, env("probe.log", {kMuteSpotify}), output);
    ::close(out[1]);
    if (by_head) {
      EXPECT_THAT(first_line(out[0]), ::testing::EndsWith("\n"));
      ::close(out[0]);
    } else {
      ::close(out[0]);
    }
    // Its next log lines go to the closed pipe, before the change is made.
    std::optional<int> ended;
    ASSERT_TRUE(eventually([&] {
      return probe_log("probe.log").find("\nsent\n") != std::string::npos || (ended = app.wait(0ms));
    }));
    if (ended) {
      ADD_FAILURE() << "ended with status " << *ended;
      continue;
    }
    if (!by_head) {
      app.signal(SIGPIPE);
      ASSERT_TRUE(eventually([&] { return !pending(app.pid(), SIGPIPE) || (ended = app.wait(0ms)); }));
      if (ended) {
        ADD_FAILURE() << "ended with status " << *ended;
        continue;
      }
    }
    ASSERT_TRUE(fs::exists(log_dir() / "run-marker"));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << (by_head ? "" : read_file(home_ / "app.out"));
    // The log file went on after standard output was gone.
    const std::string log = read_file(log_dir() / "quilvo.log");
    EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] SIGTERM received, exiting"));
    EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] app exiting cleanly"));
    EXPECT_THAT(read_file(home_ / ".local" / "share" / "com.morrant.quilvo" / "settings.toml"),
                ::testing::HasSubstr("com.spotify.client"));
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
  }
}

// A main thread held in the loop after start-up (here by the probe, at the
// second launch's toggle) never takes SIGTERM; the thread that stands in
// for it ends the program a few seconds later, with the exit steps: the
// run marker goes.
TEST_F(ExitProcess, WhenTheLoopNeverTakesSigtermTheStandInRunsTheExitSteps) {
  Process app(QUILVO_PROBE_BIN, env("probe.log", {"QUILVO_PROBE_HOLD=togglePanel"}), home_ / "app.out");
  ASSERT_TRUE(has_document("probe.log")) << read_file(home_ / "app.out");
  // The second launch waits on a hand-over the held first never confirms.
  Process second(QUILVO_PROBE_BIN, env("second.log"), home_ / "second.out");
  ASSERT_TRUE(eventually([&] { return probe_log("probe.log").find("\nheld\n") != std::string::npos; }));
  ASSERT_TRUE(fs::exists(log_dir() / "run-marker"));

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0) << read_file(home_ / "app.out");
  const std::string log = read_file(log_dir() / "quilvo.log");
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "[quilvo_lib][WARN] SIGTERM received but the event loop did not take it; exiting without it"));
  EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] app exiting cleanly"));
  EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
}

// Output into a pipe whose reader has stopped: full before the start (the
// first log line would hold the main thread before its loop), or full once
// the program runs (the signal's own log line would hold the loop, then the
// stand-in behind the console's lock). Qt's debug lines go there too. A
// write that finds the pipe full is dropped at once: SIGTERM ends the
// program as always, and the log file misses nothing.
TEST_F(ExitProcess, AStalledOutputPipeHoldsNeitherTheProgramNorItsExit) {
  for (const bool full_at_start : {true, false}) {
    SCOPED_TRACE(full_at_start ? "pipe full before the start" : "pipe filled while it runs");
    fs::remove_all(home_ / ".local");
    fs::remove(home_ / "probe.log");
    int out[2] = {-1, -1};
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    if (full_at_start) fill(out[1]);
    Process app(QUILVO_PROBE_BIN, env("probe.log", {kMuteSpotify, "QT_LOGGING_RULES=qt.*.debug=true"}),
                "/proc/self/fd/" + std::to_string(out[1]));
    if (!eventually([&] { return probe_log("probe.log").find("\nsent\n") != std::string::npos; })) {
      ADD_FAILURE() << "the change was never made";
      continue;
    }
    if (!full_at_start) fill(out[1]);
    ASSERT_TRUE(fs::exists(log_dir() / "run-marker"));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    const std::string log = read_file(log_dir() / "quilvo.log");
    EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] quilvo "));
    EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] SIGTERM received, exiting"));
    EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] app exiting cleanly"));
    EXPECT_THAT(read_file(home_ / ".local" / "share" / "com.morrant.quilvo" / "settings.toml"),
                ::testing::HasSubstr("com.spotify.client"));
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
    ::close(out[0]);
    ::close(out[1]);
  }
}

// Users quiet Qt with logging rules, in the environment or in qtlogging.ini.
// Qt then drops its xcb platform's word that the connection broke before any
// handler sees it, and calls exit(1). Losing the X server must still be a
// clean exit, and what the rules silence stays silent.
TEST_F(ExitProcess, LosingTheXServerIsACleanExitWhateverTheLoggingRules) {
  const struct {
    const char* what;
    std::string env_rules;  // QT_LOGGING_RULES, when not empty
    std::string ini_rules;  // qtlogging.ini's rules, when not empty
  } cases[] = {
      {"all warnings off in the environment", "*.warning=false", ""},
      {"default warnings off in the environment", "default.warning=false", ""},
      {"all warnings off in qtlogging.ini", "", "*.warning=false"},
  };
  const fs::path config = home_ / "config";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::keys::testing::XvfbServer xvfb;
    if (!xvfb.available()) GTEST_SKIP() << xvfb.reason();
    fs::remove_all(home_ / ".local");
    fs::remove_all(config);
    fs::remove(home_ / "probe.log");
    fs::remove(home_ / "app.out");
    if (!c.ini_rules.empty()) {
      fs::create_directories(config / "QtProject");
      std::ofstream(config / "QtProject" / "qtlogging.ini") << "[Rules]\n" << c.ini_rules << "\n";
    }
    std::vector<std::string> environment;
    for (const auto& kv : env("probe.log", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + xvfb.display(),
                                            "XDG_CONFIG_HOME=" + config.string(), kMuteSpotify}))
      if (!kv.starts_with("QT_LOGGING_RULES=")) environment.push_back(kv);
    if (!c.env_rules.empty()) environment.push_back("QT_LOGGING_RULES=" + c.env_rules);
    Process app(QUILVO_PROBE_BIN, environment, home_ / "app.out");
    ASSERT_TRUE(eventually([&] { return probe_log("probe.log").find("\nsent\n") != std::string::npos; }))
        << read_file(home_ / "app.out");
    ASSERT_TRUE(fs::exists(log_dir() / "run-marker"));
    xvfb.stop();
    EXPECT_EQ(app.wait(), 0) << read_file(home_ / "app.out");
    EXPECT_THAT(read_file(home_ / ".local" / "share" / "com.morrant.quilvo" / "settings.toml"),
                ::testing::HasSubstr("com.spotify.client"));
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
    EXPECT_THAT(read_file(home_ / "app.out"), ::testing::Not(::testing::HasSubstr("The X11 connection broke")));
  }
}

// A start with no settings folder but a fresh one "for this run only", and
// the world's fresh folder, both in the temporary folder: SIGTERM at any
// point of the start leaves neither behind, whether the loop ends the
// program or, with the start held, the thread that stands in for it does.
TEST_F(ExitProcess, AnEndSignalAnywhereInTheStartLeavesNoFolderMadeForTheRun) {
  const fs::path tmp = home_ / "tmp";
  const fs::path open = home_ / "open";  // the settings folder's place, refused
  const std::string taken = "com.morrant.quilvo-" + std::to_string(::geteuid());
  const auto made_for_run = [&](const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with(prefix) && e.path().filename() != taken) return true;
    return false;
  };
  const struct {
    const char* what;
    std::function<bool()> ready;  // when to send the signal
    const char* hold = "";        // a UI command the probe's main thread never returns from
  } cases[] = {
      {"once the signal is caught", [] { return true; }},
      {"once the settings folder is made", [&] { return made_for_run("com.morrant.quilvo-"); }},
      {"once the world's folder is made", [&] { return made_for_run("quilvo-world-"); }},
      {"once started", [&] { return has_document("probe.log", 0ms); }},
      {"while the start is held, after both are made",
       [&] { return probe_log("probe.log").find("\nheld\n") != std::string::npos; }, "applicationsFolder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {tmp, open, home_ / ".local", home_ / "probe.log"}) fs::remove_all(p);
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 0700);
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    std::ofstream(tmp / taken) << "not a folder\n";
    Process app(QUILVO_PROBE_BIN,
                env("probe.log", {"TMPDIR=" + tmp.string(), "XDG_DATA_HOME=" + open.string(),
                                  std::string("QUILVO_PROBE_HOLD=") + c.hold}),
                home_ / "app.out");
    ASSERT_TRUE(eventually([&] { return quilvo_process_test::catches_sigterm(app.pid()); }));
    // A point the start may be past already: the signal then comes later.
    EXPECT_TRUE(eventually(c.ready));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << read_file(home_ / "app.out");
    for (const auto& e : fs::directory_iterator(tmp))
      EXPECT_EQ(e.path().filename(), taken) << read_file(home_ / "app.out");
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
    if (*c.hold) {
      EXPECT_THAT(read_file(log_dir() / "quilvo.log"),
                  ::testing::HasSubstr("SIGTERM received but the event loop did not take it"));
    }
  }
}

}  // namespace
