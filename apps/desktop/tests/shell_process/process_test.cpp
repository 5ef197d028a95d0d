// The real program as separate processes in a scratch home: one instance
// per user, a stale socket after kill -9, and signals as a clean exit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xvfb_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& env, const fs::path& output) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status once the process ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        limit);
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class ShellProcess : public ::testing::Test {
 protected:
  ShellProcess() {
    char tmpl[] = "/tmp/quilvo-proc-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::mkdir((home_ / "run").c_str(), 0700);
  }
  ~ShellProcess() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // The environment with a scratch home and runtime folder; the log and
  // data folders are the home's defaults.
  std::vector<std::string> env(const std::string& probe_log = "", const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("QUILVO_") ||
          kv.starts_with("QT_QPA_PLATFORM="))
        continue;
      out.push_back(kv);
    }
    out.push_back("HOME=" + home_.string());
    out.push_back("XDG_RUNTIME_DIR=" + (home_ / "run").string());
    out.push_back("QT_QPA_PLATFORM=offscreen");
    if (!probe_log.empty()) out.push_back("QUILVO_PROBE_LOG=" + (home_ / probe_log).string());
    for (const auto& kv : extra) {
      std::erase_if(out, [&](const std::string& e) { return e.starts_with(kv.substr(0, kv.find('=') + 1)); });
      out.push_back(kv);
    }
    return out;
  }
  fs::path log_dir() const { return home_ / ".local" / "state" / "com.morrant.quilvo"; }
  std::string probe_log(const std::string& name) const { return read_file(home_ / name); }
  bool has_document(const std::string& name, std::chrono::milliseconds limit = 15s) const {
    return eventually([&] { return probe_log(name).find("\nupdate ") != std::string::npos; }, limit);
  }

  fs::path home_;
};

TEST_F(ShellProcess, ASecondLaunchTogglesTheFirstOnesPanelAndEndsAtOnce) {
  Process first(QUILVO_PROBE_BIN, env("first.log"), home_ / "first.out");
  ASSERT_TRUE(has_document("first.log")) << read_file(home_ / "first.out");

  const auto start = std::chrono::steady_clock::now();
  Process second(QUILVO_PROBE_BIN, env("second.log"), home_ / "second.out");
  EXPECT_EQ(second.wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // It never got as far as logging or starting the UI module.
  EXPECT_EQ(read_file(home_ / "second.out"), "");
  EXPECT_FALSE(fs::exists(home_ / "second.log"));

  EXPECT_TRUE(eventually(
      [&] { return probe_log("first.log").find("command {\"cmd\":\"togglePanel\"}\n") != std::string::npos; }, 3s));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(10s), 0);
}

TEST_F(ShellProcess, ASocketLeftByAKilledInstanceDoesNotBlockTheNextStart) {
  {
    Process killed(QUILVO_PROBE_BIN, env("killed.log"), home_ / "killed.out");
    ASSERT_TRUE(has_document("killed.log"));
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(5s), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(home_ / "run" / "com.morrant.quilvo.sock"));
  Process next(QUILVO_PROBE_BIN, env("next.log"), home_ / "next.out");
  EXPECT_TRUE(has_document("next.log")) << read_file(home_ / "next.out");
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(10s), 0);
}

TEST_F(ShellProcess, EndSignalsAreACleanExitWithCodeZero) {
  fs::create_directories(log_dir());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // What an earlier run left; a clean exit removes it.
    std::ofstream(log_dir() / "run-marker") << "pid 1 started at unix 1";
    fs::remove(log_dir() / "quilvo.log");
    Process app(QUILVO_BIN, env(), home_ / "app.out");
    ASSERT_TRUE(eventually([&] { return read_file(log_dir() / "quilvo.log").find("started") != std::string::npos; },
                           15s))
        << read_file(home_ / "app.out");
    app.signal(sig);
    EXPECT_EQ(app.wait(10s), 0);
    const std::string log = read_file(log_dir() / "quilvo.log");
    // The earlier run's marker was seen at start-up.
    EXPECT_THAT(log, ::testing::HasSubstr(
                         "[quilvo_lib][WARN] previous run exited uncleanly (pid 1 started at unix 1); check crash.log"));
    EXPECT_THAT(log, ::testing::HasSubstr("[quilvo_lib][INFO] app exiting cleanly"));
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
    // Standard output carries the same lines.
    EXPECT_THAT(read_file(home_ / "app.out"), ::testing::HasSubstr("app exiting cleanly"));
  }
}

// A FIFO planted where the program writes a file would block its open for
// ever: the program goes on without that file and says so once.
TEST_F(ShellProcess, AFifoInPlaceOfALogFileIsLeftAlone) {
  const struct {
    const char* file;
    int signal;
    int code;
    const char* said;
  } cases[] = {
      {"quilvo.log", SIGTERM, 0, "quilvo.log not used: not a regular file"},
      // The fatal-signal writer must not wait on it either.
      {"crash.log", SIGSEGV, 128 + SIGSEGV, "crash.log is not a regular file; crashes are not recorded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(log_dir());
    fs::create_directories(log_dir());
    ASSERT_EQ(::mkfifo((log_dir() / c.file).c_str(), 0600), 0);
    Process app(QUILVO_BIN, env(), home_ / "app.out");
    ASSERT_TRUE(eventually([&] { return read_file(home_ / "app.out").find("started") != std::string::npos; }, 60s))
        << read_file(home_ / "app.out");
    app.signal(c.signal);
    EXPECT_EQ(app.wait(60s), c.code);
    const std::string out = read_file(home_ / "app.out");
    EXPECT_THAT(out, ::testing::HasSubstr(c.said));
    EXPECT_EQ(out.find(c.said), out.rfind(c.said)) << "said more than once";
  }
}

// The X server going away ends the program as "quit" does, whichever X
// connection notices first: Qt's own (xcb) or one through Xlib (the key
// grabber's, the offscreen platform's). The probe makes a change the engine
// saves only after its debounce, or at exit; the real program shows its UI.
TEST_F(ShellProcess, LosingTheXServerIsACleanExit) {
  const struct {
    const char* binary;
    const char* platform;
    bool changes;
  } cases[] = {
      {QUILVO_PROBE_BIN, "xcb", true},
      {QUILVO_PROBE_BIN, "offscreen", true},
      {QUILVO_BIN, "xcb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.binary) + " on " + c.platform);
    platform::keys::testing::XvfbServer xvfb;
    if (!xvfb.available()) GTEST_SKIP() << xvfb.reason();
    fs::remove_all(home_ / ".local");
    fs::remove(home_ / "probe.log");
    fs::remove(home_ / "app.out");
    Process app(c.binary,
                env("probe.log", {std::string("QT_QPA_PLATFORM=") + c.platform, "DISPLAY=" + xvfb.display(),
                                  R"(QUILVO_PROBE_EVENT={"type":"toggleAppMute","key":"com.spotify.client"})"}),
                home_ / "app.out");
    const auto ready = [&] {
      return c.changes ? probe_log("probe.log").find("\nsent\n") != std::string::npos
                       : read_file(home_ / "app.out").find("started") != std::string::npos;
    };
    ASSERT_TRUE(eventually(ready, 60s)) << read_file(home_ / "app.out");
    ASSERT_TRUE(fs::exists(log_dir() / "run-marker"));
    xvfb.stop();
    EXPECT_EQ(app.wait(60s), 0) << read_file(home_ / "app.out");
    if (c.changes)
      EXPECT_THAT(read_file(home_ / ".local" / "share" / "com.morrant.quilvo" / "settings.toml"),
                  ::testing::HasSubstr("com.spotify.client"));
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
  }
}

}  // namespace
