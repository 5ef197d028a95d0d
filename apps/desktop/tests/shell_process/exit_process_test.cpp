// How the program ends, as separate processes: a closed pipe or a stalled
// output ends and holds nothing, a main thread that never takes a signal still
// gets its exit steps, and the user's logging rules do not decide whether
// losing the X server is a clean exit.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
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
using quilvo_process_test::kMuteSpotify;
using quilvo_process_test::Process;
using quilvo_process_test::read_file;
using quilvo_test::eventually;
using ExitProcess = quilvo_process_test::ShellProcess;
using namespace std::chrono_literals;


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

// An output whose reader never reads, and the test's way of filling it.
// A pipe or terminal the program opens again through /proc; a socket (a
// journal's stream), or a pipe of another user that the program may not
// open again, it cannot.
class StalledOutput {
 public:
  enum class Kind { Pipe, Socket, OtherUsersPipe, Terminal };

  explicit StalledOutput(Kind kind) : kind_(kind) {
    switch (kind) {
      case Kind::Pipe:
      case Kind::OtherUsersPipe: {
        int ends[2] = {-1, -1};
        // The pipe's inode is its maker's: root then makes one of nobody's.
        const uid_t was = kind == Kind::OtherUsersPipe ? ::setfsuid(kNobody) : 0;
        const int made = ::pipe2(ends, O_CLOEXEC);
        if (kind == Kind::OtherUsersPipe) ::setfsuid(was);
        if (made != 0) {
          error_ = std::string("pipe: ") + std::strerror(errno);
          return;
        }
        fds_ = {ends[0], ends[1]};
        fill_ = ends[1];
        struct stat st {};
        if (kind == Kind::OtherUsersPipe && (::fstat(ends[1], &st) != 0 || st.st_uid != kNobody)) {
          skip_ = "needs root, to make a pipe of another user";
          return;
        }
        // The child opens a description of its own, as a shell's `|` gives.
        path_ = "/proc/self/fd/" + std::to_string(ends[1]);
        // Root without its override of file modes: like any other user, it
        // cannot open another user's pipe again.
        if (kind == Kind::OtherUsersPipe)
          in_child_ = [] {
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
          };
        break;
      }
      case Kind::Socket: {
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
          error_ = std::string("socketpair: ") + std::strerror(errno);
          return;
        }
        fds_ = {ends[0], ends[1]};
        fill_ = ends[1];
        const int out = ends[1];
        in_child_ = [out] {
          ::dup2(out, 1);
          ::dup2(out, 2);
        };
        break;
      }
      case Kind::Terminal: {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
          skip_ = "no terminals here";
          if (master >= 0) ::close(master);
          return;
        }
        fds_ = {master};
        path_ = ::ptsname(master);
        fill_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fill_ < 0) error_ = path_.string() + ": " + std::strerror(errno);
        else fds_.push_back(fill_);
        break;
      }
    }
  }
  ~StalledOutput() {
    for (int fd : fds_) ::close(fd);
  }
  StalledOutput(const StalledOutput&) = delete;
  StalledOutput& operator=(const StalledOutput&) = delete;

  // Why it could not be made: not here (a skip), or a fault (a failure).
  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return path_; }
  const std::function<void()>& in_child() const { return in_child_; }

  // Fills it to the brim: through the test's own description of a pipe or
  // terminal; a socket's is the program's, so no flag is changed on it.
  void fill() const {
    const std::string page(4096, 'x');
    if (kind_ == Kind::Socket) {
      for (std::size_t size : {page.size(), std::size_t{1}})
        while (::send(fill_, page.data(), size, MSG_DONTWAIT) > 0) {
        }
      return;
    }
    ::fcntl(fill_, F_SETFL, ::fcntl(fill_, F_GETFL) | O_NONBLOCK);
    const auto pass = [&] {
      bool took = false;
      for (std::size_t size : {page.size(), std::size_t{1}})
        while (::write(fill_, page.data(), size) > 0) took = true;
      return took;
    };
    // A terminal makes room again as its line discipline takes in what
    // waits: filled once a pass a moment later finds none.
    int quiet = 0;
    (void)eventually(
        [&] {
          quiet = pass() ? 0 : quiet + 1;
          return quiet >= 3;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(20));
  }

 private:
  static constexpr uid_t kNobody = 65534;
  Kind kind_;
  std::vector<int> fds_;
  int fill_ = -1;
  fs::path path_;
  std::function<void()> in_child_;
  std::string skip_, error_;
};

// Output whose reader has stopped: full before the start (the first log
// line would hold the main thread before its loop), or full once the
// program runs (the signal's own log line would hold the loop, then the
// stand-in behind the console's lock). Qt's debug lines go there too. A
// write that finds it full is dropped at once, whatever the output is and
// whether or not the program can open it again: SIGTERM ends the program as
// always, and the log file misses nothing. Where the program writes through
// a pipe of its own, more lines than that pipe holds are dropped as well.
TEST_F(ExitProcess, AStalledOutputHoldsNeitherTheProgramNorItsExit) {
  using Kind = StalledOutput::Kind;
  // Lines of about 120 bytes: more than a pipe holds (64 KiB), and more than
  // the relay has in hand besides.
  constexpr int kChatter = 2000;
  const struct {
    const char* what;
    Kind kind;
    bool full_at_start;
    int chatter = 0;  // lines the program logs before its change
  } cases[] = {
      {"pipe full before the start", Kind::Pipe, true},
      {"pipe filled while it runs", Kind::Pipe, false},
      {"unix socket full before the start", Kind::Socket, true},
      {"unix socket filled while it runs", Kind::Socket, false},
      {"another user's pipe, full before the start", Kind::OtherUsersPipe, true},
      {"terminal full before the start", Kind::Terminal, true},
      {"unix socket full before the start, more lines than a pipe holds", Kind::Socket, true, kChatter},
      {"another user's pipe full before the start, more lines than a pipe holds", Kind::OtherUsersPipe, true,
       kChatter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_ / ".local");
    fs::remove(home_ / "probe.log");
    const StalledOutput out(c.kind);
    if (!out.skip().empty()) {
      std::cout << "[ SKIPPED  ] " << c.what << ": " << out.skip() << "\n";
      continue;
    }
    ASSERT_EQ(out.error(), "");
    if (c.full_at_start) out.fill();
    Process app({QUILVO_PROBE_BIN},
                env("probe.log", {kMuteSpotify, "QT_LOGGING_RULES=qt.*.debug=true",
                                  "QUILVO_PROBE_CHATTER=" + std::to_string(c.chatter)}),
                out.path(), out.in_child());
    if (!eventually([&] { return probe_log("probe.log").find("\nsent\n") != std::string::npos; })) {
      ADD_FAILURE() << "the change was never made";
      continue;
    }
    if (!c.full_at_start) out.fill();
    ASSERT_TRUE(fs::exists(log_dir() / "run-marker"));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    const std::string log = read_file(log_dir() / "quilvo.log");
    if (c.chatter == 0) {
      EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] quilvo "));
    } else {
      // The file, which starts afresh when full, went on to the last of the
      // lines, and they were more than a pipe holds.
      const std::string last = "chatter " + std::to_string(c.chatter) + " of " + std::to_string(c.chatter) + " ";
      const auto at = log.find(last);
      ASSERT_NE(at, std::string::npos);
      const std::size_t begin = log.rfind('\n', at) + 1;  // 0 at the file's start
      const std::size_t line_bytes = log.find('\n', at) + 1 - begin;
      EXPECT_GT(line_bytes * c.chatter, std::size_t{64} * 1024);
    }
    EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] SIGTERM received, exiting"));
    EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] app exiting cleanly"));
    EXPECT_THAT(read_file(home_ / ".local" / "share" / "com.morrant.quilvo" / "settings.toml"),
                ::testing::HasSubstr("com.spotify.client"));
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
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
