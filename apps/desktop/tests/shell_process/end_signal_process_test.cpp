// End signals as separate processes: one that comes again while the exit
// runs cuts nothing short, while a stuck exit still ends; one during an
// update's restart still ends the program; one ignored at start stays
// ignored; a fresh runtime folder goes with every exit, also one the start
// is still making.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process_fixture.hpp"
#include "quilvo_test/wait.hpp"

namespace {

namespace fs = std::filesystem;
using quilvo_process_test::catches_sigterm;
using quilvo_process_test::kMuteSpotify;
using quilvo_process_test::Process;
using quilvo_process_test::read_file;
using quilvo_test::eventually;
using EndSignals = quilvo_process_test::ShellProcess;
using namespace std::chrono_literals;

const std::string kStandInLine = "received but the event loop did not take it";

// What `dir` holds whose name starts with `prefix`, but for `except`.
std::vector<fs::path> left_in(const fs::path& dir, const std::string& prefix, const std::string& except = "") {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix) && e.path().filename() != except) out.push_back(e.path());
  return out;
}

// An interactive shell in a terminal of its own (a pseudo-terminal whose
// other side the test holds, as a terminal window does), running a command
// line as its foreground job. Closing the window hangs the terminal up: the
// kernel signals the foreground job, then the shell signals its jobs as it
// goes.
class TerminalSession {
 public:
  explicit TerminalSession(const std::vector<std::string>& env) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      error_ = std::string("no pseudo-terminal: ") + std::strerror(errno);
      return;
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    const std::string slave = ::ptsname(master_);
    shell_.emplace(std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}, env, fs::path(), [slave] {
      // A session of its own, with the terminal as its controlling one.
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);
      ::ioctl(fd, TIOCSCTTY, 0);
      for (int std_fd : {0, 1, 2}) ::dup2(fd, std_fd);
      if (fd > 2) ::close(fd);
    });
  }
  ~TerminalSession() { close(); }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  const std::string& error() const { return error_; }
  void type(const std::string& line) const { (void)!::write(master_, line.data(), line.size()); }
  // Reads what the terminal shows, as its window would.
  void drain() const {
    char buf[4096];
    while (master_ >= 0 && ::read(master_, buf, sizeof buf) > 0) {
    }
  }
  // The window closes.
  void close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  Process& shell() { return *shell_; }

 private:
  int master_ = -1;
  std::optional<Process> shell_;
  std::string error_;
};

// The end signals' bits of line `field` ("SigIgn:", ...) of `pid`'s status
// report, as a set of signal numbers ({-1} when there is no such report).
std::vector<int> end_signals_in(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) {
      const unsigned long long set = std::stoull(line.substr(field.size()), nullptr, 16);
      std::vector<int> out;
      for (int sig : {SIGHUP, SIGINT, SIGTERM})
        if ((set >> (sig - 1)) & 1) out.push_back(sig);
      return out;
    }
  return {-1};
}

// How many times the program started, by the probe's log.
std::size_t starts(const std::string& probe_log) {
  std::size_t n = 0;
  for (auto at = probe_log.find("start "); at != std::string::npos; at = probe_log.find("start ", at + 1))
    if (at == 0 || probe_log[at - 1] == '\n') ++n;
  return n;
}

// A change made a second before, still inside the engine's save delay, then
// an end signal that comes twice a moment apart: the second comes as the
// first one's exit begins or runs, and cuts none of it. Each way: status 0,
// the change saved, the run marker gone and the world's folder removed.
TEST_F(EndSignals, OneThatComesAgainWhileTheExitRunsCutsNothing) {
  const fs::path tmp = home_ / "tmp";
  const fs::path settings = home_ / ".local" / "share" / "com.morrant.quilvo" / "settings.toml";
  const struct {
    const char* what;
    int signal;  // sent twice 1 ms apart; 0: a terminal closed instead
  } cases[] = {
      {"SIGHUP twice", SIGHUP},
      {"SIGTERM twice", SIGTERM},
      {"SIGINT twice", SIGINT},
      {"the terminal closed under an interactive shell whose foreground job it is", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {tmp, home_ / ".local", home_ / "probe.log", home_ / "app.out", home_ / "status"})
      fs::remove_all(p);
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 0700);
    const auto environment = env("probe.log", {kMuteSpotify, "TMPDIR=" + tmp.string()});
    const auto sent = [&] { return probe_log("probe.log").find("\nsent\n") != std::string::npos; };
    std::optional<int> status;
    if (c.signal != 0) {
      Process app(QUILVO_PROBE_BIN, environment, home_ / "app.out");
      ASSERT_TRUE(eventually(sent)) << read_file(home_ / "app.out");
      ASSERT_TRUE(fs::exists(log_dir() / "run-marker"));
      std::this_thread::sleep_for(1s);
      app.signal(c.signal);
      std::this_thread::sleep_for(1ms);
      app.signal(c.signal);
      status = app.wait();
    } else {
      TerminalSession terminal(environment);
      ASSERT_EQ(terminal.error(), "");
      // The shell waits for its job; what the job ends with is written down
      // by a shell of its own in the job, which outlives the terminal.
      terminal.type("sh -c 'trap : HUP INT TERM; \"$0\"; echo $? > \"$1\"' \"" + std::string(QUILVO_PROBE_BIN) +
                    "\" \"" + (home_ / "status").string() + "\"\n");
      ASSERT_TRUE(eventually([&] {
        terminal.drain();
        return sent();
      }));
      ASSERT_TRUE(fs::exists(log_dir() / "run-marker"));
      (void)eventually(
          [&] {
            terminal.drain();
            return false;
          },
          1s);
      terminal.close();
      if (eventually([&] { return read_file(home_ / "status").ends_with("\n"); }))
        status = std::stoi(read_file(home_ / "status"));
      EXPECT_TRUE(terminal.shell().wait().has_value());
    }
    EXPECT_EQ(status, 0) << read_file(log_dir() / "quilvo.log");
    EXPECT_THAT(read_file(settings), ::testing::HasSubstr("com.spotify.client"));
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
    EXPECT_THAT(left_in(tmp, ""), ::testing::IsEmpty());
  }
}

// The thread that stands in for a held start runs the exit steps: here the
// probe holds the start inside the making of the world's folder, which the
// exit's removal waits for. An end signal again a moment into those steps
// cuts nothing (they end once the making is let go); if it is never let go,
// the exit is stuck, and a signal some seconds after the first, once the
// steps have run as long, ends it by the signal's default action.
TEST_F(EndSignals, WhileTheStandInsExitRunsAnotherSignalCutsNothingUnlessTheExitIsStuck) {
  const fs::path tmp = home_ / "tmp";
  const fs::path release = home_ / "release";
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "the making never let go" : "the making let go after another signal");
    for (const fs::path& p : {tmp, home_ / ".local", home_ / "probe.log", home_ / "app.out", release})
      fs::remove_all(p);
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 0700);
    std::vector<std::string> extra{"TMPDIR=" + tmp.string(), "QUILVO_PROBE_HOLD_RUN_FOLDER=quilvo-world-"};
    if (!stuck) extra.push_back("QUILVO_PROBE_RELEASE=" + release.string());
    Process app(QUILVO_PROBE_BIN, env("probe.log", extra), home_ / "app.out");
    ASSERT_TRUE(eventually([&] { return probe_log("probe.log").find("held /") != std::string::npos; }))
        << read_file(home_ / "app.out");
    const auto first = std::chrono::steady_clock::now();
    app.signal(SIGTERM);
    // The stand-in's exit begins, then waits for the making.
    ASSERT_TRUE(eventually([&] { return read_file(home_ / "app.out").find(kStandInLine) != std::string::npos; }))
        << read_file(home_ / "app.out");
    std::optional<int> status;
    if (!stuck) {
      // The stand-in waits 5 s for the loop before its steps begin, so a
      // signal within 7 s of the first is well inside their first 3 s.
      app.signal(SIGTERM);
      if (std::chrono::steady_clock::now() - first > 7s) GTEST_SKIP() << "too slow here to tell";
      std::ofstream(release) << "go\n";
      status = app.wait();
      EXPECT_THAT(read_file(log_dir() / "quilvo.log"), ::testing::HasSubstr("[quilvo_lib][INFO] app exiting cleanly"));
      EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
      EXPECT_THAT(left_in(tmp, ""), ::testing::IsEmpty());
    } else {
      EXPECT_TRUE(eventually(
          [&] {
            app.signal(SIGTERM);
            return (status = app.wait(0ms)).has_value();
          },
          quilvo_test::kWaitLimit, 250ms));
    }
    EXPECT_EQ(status, stuck ? 128 + SIGTERM : 0) << read_file(home_ / "app.out");
  }
}

// An update's restart is an exit under way until the new program runs: the
// loop ends, the exit steps run, then the exec. An end signal in that
// window ends the program all the same, in the old program or in the new
// one: status 0, the change saved, the run marker gone, no folder left.
// Sent a few milliseconds after the line that announces the restart (a
// session that ends sends one, then kills); while the exec waits on an
// output no one reads (a journal's socket, say), once the program holds its
// end signals for the new one; and in the new program's first moments,
// before its handlers are set (the probe holds it there).
TEST_F(EndSignals, OneDuringAnUpdatesRestartEndsTheProgramThroughItsExitSteps) {
  const fs::path tmp = home_ / "tmp";
  const fs::path settings = home_ / ".local" / "share" / "com.morrant.quilvo" / "settings.toml";
  const fs::path release = home_ / "release";
  const std::string restarting = "installed — restarting";
  enum class When { AfterTheLine, WhileTheExecWaits, InTheNewProgramsFirstMoments };
  const struct {
    const char* what;
    int signal;
    When when;
    std::chrono::microseconds after = 0us;
  } cases[] = {
      {"SIGTERM as the line comes", SIGTERM, When::AfterTheLine},
      {"SIGTERM 500 us after it", SIGTERM, When::AfterTheLine, 500us},
      {"SIGTERM 1 ms after it", SIGTERM, When::AfterTheLine, 1ms},
      {"SIGHUP 2 ms after it", SIGHUP, When::AfterTheLine, 2ms},
      {"SIGINT 3 ms after it", SIGINT, When::AfterTheLine, 3ms},
      {"SIGTERM 5 ms after it", SIGTERM, When::AfterTheLine, 5ms},
      {"SIGTERM 8 ms after it", SIGTERM, When::AfterTheLine, 8ms},
      {"SIGTERM while the exec waits on a stalled output", SIGTERM, When::WhileTheExecWaits},
      {"SIGTERM before the new program's handlers are set", SIGTERM, When::InTheNewProgramsFirstMoments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {tmp, home_ / ".local", home_ / "probe.log", release}) fs::remove_all(p);
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 0700);
    std::vector<std::string> extra{kMuteSpotify, "TMPDIR=" + tmp.string(), "QUILVO_PROBE_RESTART=1"};
    if (c.when == When::InTheNewProgramsFirstMoments)
      extra.push_back("QUILVO_PROBE_HOLD_RESTARTED=" + release.string());
    // Its output: read as it comes (the restart's line is the moment), or a
    // socket filled to the brim that no one reads.
    const bool stalled = c.when == When::WhileTheExecWaits;
    int out[2] = {-1, -1};
    if (stalled) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
      const std::string page(4096, 'x');
      for (std::size_t size : {page.size(), std::size_t{1}})
        while (::send(out[1], page.data(), size, MSG_DONTWAIT) > 0) {
        }
    } else {
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    }
    const int given = out[1];
    Process app({QUILVO_PROBE_BIN}, env("probe.log", extra),
                stalled ? fs::path() : fs::path("/proc/self/fd/" + std::to_string(given)), [given, stalled] {
                  if (!stalled) return;
                  ::dup2(given, 1);
                  ::dup2(given, 2);
                });
    ::close(out[1]);
    std::string output;
    const auto read_output = [&] {
      char buffer[4096];
      for (pollfd p{out[0], POLLIN, 0}; !stalled && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
      }
    };
    switch (c.when) {
      case When::AfterTheLine:
        ASSERT_TRUE(eventually(
            [&] {
              pollfd p{out[0], POLLIN, 0};
              if (::poll(&p, 1, 100) > 0) read_output();
              return output.find(restarting) != std::string::npos;
            },
            quilvo_test::kWaitLimit, 0ms))
            << output;
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + c.after);
        break;
      case When::WhileTheExecWaits:
        // The restart's line in the log file, then its main thread holds the
        // end signals: the exec is near, and waits a while for the output (a
        // test held off that long finds the new program started instead).
        ASSERT_TRUE(eventually([&] { return read_file(log_dir() / "quilvo.log").find(restarting) != std::string::npos; }));
        ASSERT_TRUE(eventually(
            [&] {
              return end_signals_in(app.pid(), "SigBlk:") == std::vector<int>{SIGHUP, SIGINT, SIGTERM} ||
                     starts(probe_log("probe.log")) == 2;
            },
            quilvo_test::kWaitLimit, 1ms));
        break;
      case When::InTheNewProgramsFirstMoments:
        ASSERT_TRUE(eventually([&] {
          read_output();
          return probe_log("probe.log").find("\nrestarted\n") != std::string::npos;
        })) << output;
        break;
    }
    app.signal(c.signal);
    if (c.when == When::InTheNewProgramsFirstMoments) std::ofstream(release) << "go\n";
    std::optional<int> status;
    (void)eventually([&] {
      read_output();
      return (status = app.wait(0ms)).has_value();
    });
    ::close(out[0]);
    EXPECT_EQ(status, 0) << output << read_file(log_dir() / "quilvo.log");
    EXPECT_THAT(read_file(settings), ::testing::HasSubstr("com.spotify.client"));
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
    EXPECT_THAT(left_in(tmp, ""), ::testing::IsEmpty());
  }
}

// An end signal ignored when the program started stays ignored: SIGHUP, as
// nohup leaves it, also across an update's restart; SIGINT, as a script's
// background job has it. SIGTERM still ends the program cleanly.
TEST_F(EndSignals, OneIgnoredAtStartStaysIgnored) {
  const fs::path tmp = home_ / "tmp";
  const fs::path settings = home_ / ".local" / "share" / "com.morrant.quilvo" / "settings.toml";
  const struct {
    const char* what;
    int ignored;
    const char* name;
    bool restart = false;
  } cases[] = {
      {"SIGHUP ignored", SIGHUP, "SIGHUP"},
      {"SIGINT ignored", SIGINT, "SIGINT"},
      {"SIGHUP ignored, then a restart", SIGHUP, "SIGHUP", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {tmp, home_ / ".local", home_ / "probe.log", home_ / "app.out", home_ / "status"})
      fs::remove_all(p);
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 0700);
    std::vector<std::string> extra{kMuteSpotify, "TMPDIR=" + tmp.string()};
    if (c.restart) extra.push_back("QUILVO_PROBE_RESTART=1");
    const auto environment = env("probe.log", extra);
    // Up and running: the change sent, or the new program's first document.
    const auto up = [&] {
      const std::string log = probe_log("probe.log");
      if (!c.restart) return log.find("\nsent\n") != std::string::npos;
      return starts(log) == 2 && log.find("\nupdate ", log.rfind("start ")) != std::string::npos;
    };
    // As a login session starts its programs, but for the one ignored:
    // whatever this test was started with (a script's background job
    // ignores SIGINT) is not what is looked at.
    const int ignored = c.ignored;
    Process app({QUILVO_PROBE_BIN}, environment, home_ / "app.out", [ignored] {
      for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, sig == ignored ? SIG_IGN : SIG_DFL);
    });
    ASSERT_TRUE(eventually(up)) << read_file(home_ / "app.out");
    const pid_t pid = app.pid();
    EXPECT_EQ(end_signals_in(pid, "SigIgn:"), std::vector<int>{c.ignored});
    EXPECT_THAT(end_signals_in(pid, "SigBlk:"), ::testing::IsEmpty());
    EXPECT_TRUE(catches_sigterm(pid));
    ::kill(pid, c.ignored);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(app.wait(), 0) << read_file(home_ / "app.out");
    const std::string log = read_file(log_dir() / "quilvo.log");
    EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] SIGTERM received, exiting"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(std::string(c.name) + " received")));
    EXPECT_THAT(read_file(settings), ::testing::HasSubstr("com.spotify.client"));
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
    EXPECT_THAT(left_in(tmp, ""), ::testing::IsEmpty());
  }
}

// With no usable runtime folder and the per-user names in both temporary
// folders taken, the single instance's socket and lock go into a fresh
// folder for this run: like the run's other folders, every exit removes it,
// whether the loop takes the signal, the thread that stands in for a held
// start runs the exit steps, or that thread ends the program while the
// start is still making the folder (it waits for the making, then removes
// it). As a user of its own, whose per-user name root takes in /tmp.
TEST_F(EndSignals, AFreshRuntimeFolderGoesWithEveryExit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to take the per-user names as another user";
  const uid_t user = 30000 + static_cast<uid_t>(::getpid() % 10000);
  const std::string name = "com.morrant.quilvo-" + std::to_string(user);
  const fs::path tmp = home_ / "tmp";
  const fs::path user_home = home_ / "user";
  const fs::path taken_in_tmp = fs::path("/tmp") / name;
  const fs::path release = home_ / "release";
  ::chmod(home_.c_str(), 0755);
  // Planted for the test's run alone, however it ends.
  struct Planted {
    fs::path path;
    explicit Planted(fs::path p) : path(std::move(p)) {
      std::error_code ec;
      fs::remove_all(path, ec);
      std::ofstream(path) << "taken\n";
    }
    ~Planted() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } const planted(taken_in_tmp);
  const struct {
    const char* what;
    std::vector<std::string> env;
    const char* ready;  // in the probe's log: when to send SIGTERM
    bool let_go = false;  // creates the release file once the stand-in began
  } cases[] = {
      {"the loop takes the signal", {}, "\nupdate "},
      {"the start held after its folders are made", {"QUILVO_PROBE_HOLD=applicationsFolder"}, "\nheld\n"},
      {"the runtime folder's making held, let go once the stand-in began the exit",
       {"QUILVO_PROBE_HOLD_RUN_FOLDER=com.morrant.quilvo-", "QUILVO_PROBE_RELEASE=" + release.string()},
       "held /",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {tmp, user_home, release, home_ / "app.out"}) fs::remove_all(p);
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 01777);
    std::ofstream(tmp / name) << "taken\n";
    fs::create_directory(user_home);
    (void)::chown(user_home.c_str(), user, user);
    std::vector<std::string> environment;
    for (const auto& kv : env())
      if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_") && !kv.starts_with("TMPDIR=")) environment.push_back(kv);
    environment.push_back("HOME=" + user_home.string());
    environment.push_back("TMPDIR=" + tmp.string());
    environment.push_back("QUILVO_PROBE_LOG=" + (user_home / "probe.log").string());
    environment.insert(environment.end(), c.env.begin(), c.env.end());
    Process app({"/usr/bin/setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                 "--clear-groups", QUILVO_PROBE_BIN},
                environment, home_ / "app.out");
    ASSERT_TRUE(
        eventually([&] { return read_file(user_home / "probe.log").find(c.ready) != std::string::npos; }))
        << read_file(home_ / "app.out");
    // The socket and lock's fresh folder, the only one of its name made.
    EXPECT_THAT(left_in(tmp, "com.morrant.quilvo-", name), ::testing::SizeIs(1));
    app.signal(SIGTERM);
    if (c.let_go) {
      EXPECT_TRUE(
          eventually([&] { return read_file(home_ / "app.out").find(kStandInLine) != std::string::npos; }));
      std::ofstream(release) << "go\n";
    }
    EXPECT_EQ(app.wait(), 0) << read_file(home_ / "app.out");
    EXPECT_THAT(left_in(tmp, "com.morrant.quilvo-", name), ::testing::IsEmpty());
    EXPECT_THAT(left_in(tmp, "quilvo-world-"), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(user_home / ".local" / "state" / "com.morrant.quilvo" / "run-marker"));
  }
}

}  // namespace
