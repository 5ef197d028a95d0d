// The real program as separate processes in a scratch home: one instance
// per user, a stale socket after kill -9, signals as a clean exit, and
// folders another user planted in the temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process_fixture.hpp"
#include "xvfb_server.hpp"
#include "quilvo_test/wait.hpp"

namespace {

using quilvo_test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace quilvo_process_test;

TEST_F(ShellProcess, ASecondLaunchTogglesTheFirstOnesPanelAndEndsAtOnce) {
  Process first(QUILVO_PROBE_BIN, env("first.log"), home_ / "first.out");
  ASSERT_TRUE(has_document("first.log")) << read_file(home_ / "first.out");

  Process second(QUILVO_PROBE_BIN, env("second.log"), home_ / "second.out");
  EXPECT_EQ(second.wait(), 0);
  // It ends at once: it never got as far as logging or starting the UI module.
  EXPECT_EQ(read_file(home_ / "second.out"), "");
  EXPECT_FALSE(fs::exists(home_ / "second.log"));

  EXPECT_TRUE(eventually(
      [&] { return probe_log("first.log").find("command {\"cmd\":\"togglePanel\"}\n") != std::string::npos; }));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// A launch the running instance cannot take ends with one clear line and
// status 1, never an abort; the running one is not disturbed and does not
// act on it late.
TEST_F(ShellProcess, ALaunchTheRunningInstanceCannotTakeEndsWithAClearError) {
  Process first(QUILVO_PROBE_BIN, env("first.log"), home_ / "first.out");
  ASSERT_TRUE(has_document("first.log")) << read_file(home_ / "first.out");
  const struct {
    const char* what;
    std::vector<std::string> argv;
    bool stop_first;
    const char* said;
  } cases[] = {
      {"an argument over 64 KiB",
       {QUILVO_PROBE_BIN, std::string(65 * 1024, 'x')},
       false,
       "Quilvo: the launch's arguments are too long to hand to the running instance ("},
      {"a stopped instance", {QUILVO_PROBE_BIN}, true, "Quilvo: an instance is running but did not take this launch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stop_first) first.signal(SIGSTOP);
    fs::remove(home_ / "second.out");
    Process second(c.argv, env("second.log"), home_ / "second.out");
    const auto code = second.wait();
    if (c.stop_first) first.signal(SIGCONT);
    EXPECT_EQ(code, 1);
    const std::string out = read_file(home_ / "second.out");
    EXPECT_THAT(out, ::testing::StartsWith(c.said));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_FALSE(fs::exists(home_ / "second.log"));
  }
  // The next launch is taken, and it is the only one the first acted on.
  Process next(QUILVO_PROBE_BIN, env("next.log"), home_ / "next.out");
  EXPECT_EQ(next.wait(), 0) << read_file(home_ / "next.out");
  const std::string toggle = "command {\"cmd\":\"togglePanel\"}\n";
  ASSERT_TRUE(eventually([&] { return probe_log("first.log").find(toggle) != std::string::npos; }));
  const std::string log = probe_log("first.log");
  EXPECT_EQ(log.find(toggle), log.rfind(toggle)) << "acted on a launch it did not take";
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(ShellProcess, ASocketLeftByAKilledInstanceDoesNotBlockTheNextStart) {
  {
    Process killed(QUILVO_PROBE_BIN, env("killed.log"), home_ / "killed.out");
    ASSERT_TRUE(has_document("killed.log"));
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(home_ / "run" / "com.morrant.quilvo.sock"));
  Process next(QUILVO_PROBE_BIN, env("next.log"), home_ / "next.out");
  EXPECT_TRUE(has_document("next.log")) << read_file(home_ / "next.out");
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0);
}

TEST_F(ShellProcess, EndSignalsAreACleanExitWithCodeZero) {
  fs::create_directories(log_dir());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // What an earlier run left; a clean exit removes it.
    std::ofstream(log_dir() / "run-marker") << "pid 1 started at unix 1";
    fs::remove(log_dir() / "quilvo.log");
    Process app(QUILVO_BIN, env(), home_ / "app.out");
    ASSERT_TRUE(eventually([&] { return read_file(log_dir() / "quilvo.log").find("started") != std::string::npos; }))
        << read_file(home_ / "app.out");
    app.signal(sig);
    EXPECT_EQ(app.wait(), 0);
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

// Something other than a regular file where the program appends its log
// lines or crash entries is left alone: a FIFO would block the open for
// ever, a link would send the lines into the user's file it points at. The
// program goes on without that file and says so once (the fatal-signal
// writer included).
TEST_F(ShellProcess, AFifoOrALinkInPlaceOfALogFileIsLeftAlone) {
  const struct {
    const char* file;
    int signal;
    int code;
    const char* said;
  } files[] = {
      {"quilvo.log", SIGTERM, 0, "quilvo.log not used: not a regular file"},
      {"crash.log", SIGSEGV, 128 + SIGSEGV, "crash.log is not a regular file; crashes are not recorded"},
  };
  const fs::path notes = home_ / "notes.txt";
  for (const bool link : {false, true}) {
    for (const auto& c : files) {
      SCOPED_TRACE(std::string(c.file) + (link ? " as a link" : " as a FIFO"));
      fs::remove_all(log_dir());
      fs::create_directories(log_dir());
      if (link) {
        std::ofstream(notes, std::ios::trunc) << "my notes\n";
        fs::create_symlink(notes, log_dir() / c.file);
      } else {
        ASSERT_EQ(::mkfifo((log_dir() / c.file).c_str(), 0600), 0);
      }
      // The child truncates its output only once it runs: the last case's
      // "started" must not count for this one.
      fs::remove(home_ / "app.out");
      Process app(QUILVO_BIN, env(), home_ / "app.out");
      ASSERT_TRUE(eventually([&] { return read_file(home_ / "app.out").find("started") != std::string::npos; }))
          << read_file(home_ / "app.out");
      app.signal(c.signal);
      EXPECT_EQ(app.wait(), c.code);
      if (link) {
        EXPECT_EQ(read_file(notes), "my notes\n");
        EXPECT_TRUE(fs::is_symlink(log_dir() / c.file));
      }
      const std::string out = read_file(home_ / "app.out");
      EXPECT_THAT(out, ::testing::HasSubstr(c.said));
      EXPECT_EQ(out.find(c.said), out.rfind(c.said)) << "said more than once";
    }
  }
}

// A FIFO where a start used to write its run marker's temporary file
// ("run-marker.<pid>.tmp") does not hold the start: the program comes up,
// writes its marker and ends cleanly on SIGTERM.
TEST_F(ShellProcess, AFifoAtTheRunMarkersTemporaryNameDoesNotHoldTheStart) {
  fs::create_directories(log_dir());
  const std::string prefix = (log_dir() / "run-marker.").string();
  Process app({QUILVO_BIN}, env(), home_ / "app.out", [&prefix] {
    char fifo[4096];
    std::snprintf(fifo, sizeof fifo, "%s%d.tmp", prefix.c_str(), static_cast<int>(::getpid()));
    ::mkfifo(fifo, 0600);
  });
  ASSERT_TRUE(eventually([&] { return read_file(home_ / "app.out").find("started") != std::string::npos; }))
      << read_file(home_ / "app.out");
  EXPECT_THAT(read_file(log_dir() / "run-marker"), ::testing::StartsWith("pid " + std::to_string(app.pid()) + " "));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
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
                                  quilvo_process_test::kMuteSpotify}),
                home_ / "app.out");
    const auto ready = [&] {
      return c.changes ? probe_log("probe.log").find("\nsent\n") != std::string::npos
                       : read_file(home_ / "app.out").find("started") != std::string::npos;
    };
    ASSERT_TRUE(eventually(ready)) << read_file(home_ / "app.out");
    ASSERT_TRUE(fs::exists(log_dir() / "run-marker"));
    xvfb.stop();
    EXPECT_EQ(app.wait(), 0) << read_file(home_ / "app.out");
    if (c.changes) {
      EXPECT_THAT(read_file(home_ / ".local" / "share" / "com.morrant.quilvo" / "settings.toml"),
                  ::testing::HasSubstr("com.spotify.client"));
    }
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
  }
}

// Another user's trap in the shared temporary folder: links from the
// folders named after our pid into the user's files.
void plant_bundle_links(const fs::path& scratch, const fs::path& victim) {
  const fs::path contents = scratch / "bundles/Applications/Firefox.app/Contents";
  fs::create_directories(contents / "MacOS");
  for (fs::path p = contents / "MacOS"; p != scratch.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0777);
  fs::create_symlink(victim / "notes.txt", contents / "Info.plist");
  fs::create_symlink(victim / ".profile", contents / "MacOS" / "firefox");
}

// Every regular file under `dir`, with its bytes and mode.
std::map<fs::path, std::string> files_under(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0)
      out[it->path()] = std::to_string(st.st_mode) + ":" + (S_ISREG(st.st_mode) ? read_file(it->path()) : "");
  }
  return out;
}

TEST_F(ShellProcess, FoldersAnotherUserPlantedNeitherStopTheStartNorReachTheUsersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant as one user and run the program as a second";
  const uid_t user = 4242;  // runs the program; root plays the other user
  // The per-user fallback and the shared folder used before it.
  const std::string shared_settings[] = {"com.morrant.quilvo-" + std::to_string(user), "com.morrant.quilvo"};
  ::chmod(home_.c_str(), 0755);
  struct Case {
    const char* what;
    std::function<void(const fs::path& tmp, pid_t pid)> plant;  // as the other user, before the start
    std::optional<std::string> runtime;                          // XDG_RUNTIME_DIR below tmp
    bool home_is_tmp = false;  // HOME is the shared temporary folder, as for a service account
    // How the log line on the settings folder starts: the user has no home
    // (none in the user database), or the one in HOME was refused; then
    // whether the per-user fallback was taken, so a fresh folder serves.
    const char* settings_line = "no home folder: ";
    bool fresh_settings = false;
  } cases[] = {
      {"world folder named after the pid, with links into the home",
       [&](const fs::path& tmp, pid_t pid) {
         plant_bundle_links(tmp / ("quilvo-world-" + std::to_string(pid)), home_ / "user");
       },
       std::nullopt},
      {"runtime folder that is a file", [](const fs::path& tmp, pid_t) { std::ofstream(tmp / "run") << "x"; }, "run"},
      {"runtime folder that is missing", [](const fs::path&, pid_t) {}, "missing"},
      {"runtime folder shared with everyone",
       [](const fs::path& tmp, pid_t) {
         fs::create_directory(tmp / "shared");
         ::chmod((tmp / "shared").c_str(), 01777);
       },
       "shared"},
      {"per-user fallback folder of another user, and the shared settings folder",
       [&](const fs::path& tmp, pid_t) {
         for (const std::string& name : shared_settings) {
           fs::create_directory(tmp / name);
           ::chmod((tmp / name).c_str(), 0777);
           std::ofstream(tmp / name / "settings.toml") << "startHidden = true\n";
           ::chmod((tmp / name / "settings.toml").c_str(), 0666);
         }
       },
       std::nullopt, false, "settings folder: no home folder; ", true},
      {"settings folder made first in a shared home, its lock a hard link and its file a link to the user's",
       [&](const fs::path& tmp, pid_t) {
         const fs::path settings = tmp / ".local/share/com.morrant.quilvo";
         fs::create_directories(settings);
         fs::create_hard_link(home_ / "user" / "notes.txt", settings / "com.morrant.quilvo.lock");
         fs::create_symlink(home_ / "user" / ".profile", settings / "settings.toml");
         for (const fs::path& p : {tmp / ".local", tmp / ".local/share", settings}) {
           ::chmod(p.c_str(), 0777);
           (void)::chown(p.c_str(), 65534, 65534);
         }
       },
       std::nullopt, true, "settings folder refused: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tmp = home_ / "tmp";
    const fs::path victim = home_ / "user";
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fs::remove_all(victim, ec);
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 01777);
    fs::create_directory(victim);
    std::ofstream(victim / "notes.txt") << "the user's notes\n";
    std::ofstream(victim / ".profile") << "export PATH\n";
    for (const fs::path& p : {victim, victim / "notes.txt", victim / ".profile"}) (void)::chown(p.c_str(), user, user);
    const auto users_files = files_under(victim);

    std::vector<std::string> environment;
    for (const auto& kv : env())
      if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_") && !kv.starts_with("TMPDIR="))
        environment.push_back(kv);
    environment.push_back("TMPDIR=" + tmp.string());
    if (c.runtime) environment.push_back("XDG_RUNTIME_DIR=" + (tmp / *c.runtime).string());
    if (c.home_is_tmp) environment.push_back("HOME=" + tmp.string());

    // Planted after the fork, so that names can carry the program's pid.
    fs::remove(home_ / "app.out");  // the last case's lines must not count
    Process app({"/usr/bin/setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                 "--clear-groups", QUILVO_BIN},
                environment, home_ / "app.out", [&] { c.plant(tmp, ::getpid()); });
    ASSERT_TRUE(eventually([&] { return read_file(home_ / "app.out").find("started (") != std::string::npos; }))
        << read_file(home_ / "app.out");
    const std::string out = read_file(home_ / "app.out");
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << out;

    EXPECT_EQ(files_under(victim), users_files);
    // The settings are in a folder of the user's own that no one else can
    // enter; what the other user planted is as it was.
    const auto at = out.find("settings in ");
    ASSERT_NE(at, std::string::npos);
    const fs::path settings = out.substr(at + 12, out.find(')', at) - at - 12);
    struct stat st {};
    if (::lstat(settings.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, user) << settings;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << settings;
    }
    for (const std::string& name : shared_settings) {
      if (::lstat((tmp / name).c_str(), &st) != 0 || st.st_uid == user) continue;
      EXPECT_EQ(read_file(tmp / name / "settings.toml"), "startHidden = true\n");
      EXPECT_EQ(fs::status(tmp / name / "settings.toml").permissions(), fs::perms(0666));
    }
    // Nor did the socket go into a folder shared with everyone.
    EXPECT_FALSE(fs::exists(tmp / "shared" / "com.morrant.quilvo.sock"));
    // Without a home folder of the user's own the settings go to the
    // per-user folder in the temporary folder, which the next run finds
    // again, else to a fresh one for this run; one line says which.
    const std::string kept = "settings are kept in " + settings.string();
    const auto said = out.find(kept);
    ASSERT_NE(said, std::string::npos) << out;
    EXPECT_EQ(said, out.rfind("settings are kept")) << out;
    const auto begins = out.rfind('\n', said) + 1;  // npos + 1: the first line
    const std::string line = out.substr(begins, out.find('\n', said) - begins);
    EXPECT_NE(line.find(std::string("[WARN] ") + c.settings_line), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(c.fresh_settings ? " for this run only: it is removed at exit"
                                                : ", until the temporary folder is cleared"))
        << line;
    EXPECT_EQ(fs::is_directory(settings), !c.fresh_settings) << settings;
    // A folder made for this run alone went with it.
    for (const auto& e : fs::directory_iterator(tmp))
      EXPECT_FALSE(e.path().filename().string().starts_with("com.morrant.quilvo-") &&
                   e.path().filename() != shared_settings[0])
          << e.path();
  }
  // Where the runtime folder went when the temporary folder's place was taken.
  std::error_code ec;
  fs::remove_all(fs::path("/tmp") / shared_settings[0], ec);
}

// No runtime folder, and another user holds this user's folder in both
// temporary folders: each launch's socket lands in a fresh folder of its
// own, yet the settings are one. The lock beside them makes the second
// launch a hand-over, and the fresh folders go at exit.
TEST_F(ShellProcess, WithBothTemporaryFoldersTakenASecondLaunchStillReachesTheFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant as one user and run the program as a second";
  const uid_t user = 4243;  // runs the program; root plays the other user
  const std::string name = "com.morrant.quilvo-" + std::to_string(user);
  const fs::path tmp = home_ / "tmp";
  const fs::path user_home = home_ / "user";
  ::chmod(home_.c_str(), 0755);
  fs::create_directory(tmp);
  ::chmod(tmp.c_str(), 01777);
  fs::create_directory(user_home);
  (void)::chown(user_home.c_str(), user, user);
  std::error_code ec;
  fs::remove_all(fs::path("/tmp") / name, ec);
  for (const fs::path& taken : {tmp / name, fs::path("/tmp") / name}) {
    fs::create_directory(taken);
    ::chmod(taken.c_str(), 0777);
  }
  const auto environment = [&](const std::string& probe_log) {
    std::vector<std::string> out;
    for (const auto& kv : env())
      if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_") && !kv.starts_with("TMPDIR=")) out.push_back(kv);
    out.push_back("HOME=" + user_home.string());
    out.push_back("TMPDIR=" + tmp.string());
    out.push_back("QUILVO_PROBE_LOG=" + (user_home / probe_log).string());
    return out;
  };
  const std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                                      "--regid=" + std::to_string(user), "--clear-groups", QUILVO_PROBE_BIN};
  Process first(argv, environment("first.log"), home_ / "first.out");
  ASSERT_TRUE(eventually([&] { return read_file(user_home / "first.log").find("\nupdate ") != std::string::npos; }))
      << read_file(home_ / "first.out");

  Process second(argv, environment("second.log"), home_ / "second.out");
  EXPECT_EQ(second.wait(), 0) << read_file(home_ / "second.out");
  EXPECT_FALSE(fs::exists(user_home / "second.log"));
  EXPECT_TRUE(eventually([&] {
    return read_file(user_home / "first.log").find("command {\"cmd\":\"togglePanel\"}\n") != std::string::npos;
  }));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << read_file(home_ / "first.out");

  // Of ours, only the other user's folder is left in the temporary folder
  // (Qt keeps a runtime folder of its own there).
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("com.morrant.quilvo")) left.push_back(e.path());
  EXPECT_THAT(left, ::testing::ElementsAre(tmp / name));
  fs::remove_all(fs::path("/tmp") / name, ec);
}

TEST_F(ShellProcess, TheRunnerNeverWritesThroughLinksAtItsFolderAndRemovesItOnEndSignals) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path tmp = home_ / "tmp";
    const fs::path victim = home_ / "user";
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fs::remove_all(victim, ec);
    fs::create_directories(tmp);
    fs::create_directories(victim);
    std::ofstream(victim / "notes.txt") << "the user's notes\n";
    std::ofstream(victim / ".profile") << "export PATH\n";
    std::vector<std::string> environment = env();
    environment.push_back("TMPDIR=" + tmp.string());
    fs::path planted;
    fs::remove(home_ / "runner.out");  // the last signal's lines must not count
    Process runner({QUILVO_HEADLESS_BIN}, environment, home_ / "runner.out",
                   [&] { plant_bundle_links(tmp / ("quilvo-headless-" + std::to_string(::getpid())), victim); },
                   true);
    planted = tmp / ("quilvo-headless-" + std::to_string(runner.pid()));
    ASSERT_TRUE(eventually([&] { return read_file(home_ / "runner.out").find("# engine started") != std::string::npos; }))
        << read_file(home_ / "runner.out");
    runner.signal(sig);
    EXPECT_EQ(runner.wait(), 128 + sig);
    EXPECT_EQ(read_file(victim / "notes.txt"), "the user's notes\n");
    EXPECT_EQ(read_file(victim / ".profile"), "export PATH\n");
    // Only the other user's folder is left in the temporary folder.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path());
    EXPECT_THAT(left, ::testing::ElementsAre(planted));
  }
}

TEST_F(ShellProcess, IdleConnectionsUnderALowDescriptorLimitDoNotEndTheInstanceServer) {
  Process first({QUILVO_PROBE_BIN}, env("first.log"), home_ / "first.out", [] {
    const rlimit low{256, 256};
    ::setrlimit(RLIMIT_NOFILE, &low);
  });
  ASSERT_TRUE(has_document("first.log")) << read_file(home_ / "first.out");

  std::vector<int> idle;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (home_ / "run" / "com.morrant.quilvo.sock").string();
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) idle.push_back(fd);
    else ::close(fd);
  }

  Process second(QUILVO_PROBE_BIN, env("second.log"), home_ / "second.out");
  EXPECT_EQ(second.wait(), 0) << read_file(home_ / "second.out");
  EXPECT_TRUE(eventually(
      [&] { return probe_log("first.log").find("command {\"cmd\":\"togglePanel\"}\n") != std::string::npos; }));
  for (int fd : idle) ::close(fd);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// With a tray on X11, Qt opens the session bus on the main thread as the
// loop starts and waits for it without a bound. A bus that does not answer
// is left alone for the run, and the program gets into its loop: it takes a
// second launch and ends on SIGTERM. A bus that answers is used.
TEST_F(ShellProcess, ASessionBusThatDoesNotAnswerIsLeftOffAndTheProgramStillRuns) {
  using platform::keys::testing::find_in_path;
  platform::keys::testing::XvfbServer xvfb;
  if (!xvfb.available()) GTEST_SKIP() << xvfb.reason();
  const std::string trayer = find_in_path("trayer"), dbus_daemon = find_in_path("dbus-daemon");
  if (trayer.empty() || dbus_daemon.empty()) GTEST_SKIP() << "needs trayer and dbus-daemon (scripts/deps)";
  Process tray({trayer}, {"DISPLAY=" + xvfb.display()}, home_ / "trayer.out");
  ASSERT_TRUE(tray_comes_up(xvfb.display())) << read_file(home_ / "trayer.out");

  // Accepts connections (the kernel queues them) and never reads one.
  const fs::path silent = home_ / "silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, silent.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);

  const std::string off = "session bus not reachable (";
  const struct {
    const char* what;
    bool daemon;
    bool stop_daemon;
  } cases[] = {
      {"a socket that never answers", false, false},
      {"a stopped dbus-daemon", true, true},
      {"a running dbus-daemon", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string address = "unix:path=" + silent.string();
    std::optional<Process> daemon;
    if (c.daemon) {
      const fs::path socket = home_ / "bus";
      fs::remove(socket);
      fs::remove(home_ / "dbus.out");
      daemon.emplace(std::vector<std::string>{dbus_daemon, "--session", "--nofork", "--print-address=1",
                                              "--address=unix:path=" + socket.string()},
                     env(), home_ / "dbus.out");
      // The address is printed once the daemon listens.
      ASSERT_TRUE(eventually([&] { return read_file(home_ / "dbus.out").find("unix:") != std::string::npos; }));
      address = "unix:path=" + socket.string();
      if (c.stop_daemon) daemon->signal(SIGSTOP);
    }
    fs::remove_all(home_ / ".local");
    fs::remove(home_ / "app.out");
    const auto environment = env("", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + xvfb.display(),
                                      "DBUS_SESSION_BUS_ADDRESS=" + address});
    Process app(QUILVO_BIN, environment, home_ / "app.out");
    ASSERT_TRUE(eventually([&] { return read_file(home_ / "app.out").find("started") != std::string::npos; }))
        << read_file(home_ / "app.out");
    // Taken only by an instance in its loop.
    Process second(QUILVO_BIN, environment, home_ / "second.out");
    EXPECT_EQ(second.wait(), 0) << read_file(home_ / "second.out");
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    const std::string out = read_file(home_ / "app.out");
    if (c.stop_daemon || !c.daemon) {
      EXPECT_THAT(out, ::testing::HasSubstr(off + "did not answer in time); desktop accessibility and the colour "
                                                  "scheme are off for this run"));
      EXPECT_EQ(out.find(off), out.rfind(off)) << "said more than once";
    } else {
      EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(off)));
    }
    if (daemon && c.stop_daemon) daemon->signal(SIGCONT);
  }
  ::close(listener);
}

// Qt reaches any bus through a thread of its own and waits for it without a
// bound; under a tight process limit that thread could not start once the
// program's other threads had taken the room, and the accessibility bridge
// held the main thread as the loop started. The limit counts every process
// of the user, so the program runs as a user of its own (root only: root is
// exempt from the limit).
TEST_F(ShellProcess, UnderATightProcessLimitTheProgramStillGetsIntoItsLoop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as a user of its own";
  using platform::keys::testing::find_in_path;
  platform::keys::testing::XvfbServer xvfb;
  if (!xvfb.available()) GTEST_SKIP() << xvfb.reason();
  const std::string trayer = find_in_path("trayer");
  if (trayer.empty()) GTEST_SKIP() << "needs trayer (scripts/deps)";
  Process tray({trayer}, {"DISPLAY=" + xvfb.display()}, home_ / "trayer.out");
  ASSERT_TRUE(tray_comes_up(xvfb.display())) << read_file(home_ / "trayer.out");

  const uid_t user = 20000 + static_cast<uid_t>(::getpid() % 10000);
  for (const fs::path& p : {home_, home_ / "run"}) ASSERT_EQ(::chown(p.c_str(), user, user), 0);
  const auto environment = env("", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + xvfb.display(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string()});
  const std::vector<std::string> as_user{"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                                         "--regid=" + std::to_string(user), "--clear-groups", QUILVO_BIN};
  Process app(as_user, environment, home_ / "app.out", [] {
    const rlimit tight{7, 7};
    ::setrlimit(RLIMIT_NPROC, &tight);
  });
  ASSERT_TRUE(eventually([&] { return read_file(home_ / "app.out").find("started (") != std::string::npos; }))
      << read_file(home_ / "app.out");
  // Taken only by an instance in its loop; this launch has no limit of its own.
  Process second(as_user, environment, home_ / "second.out");
  EXPECT_EQ(second.wait(), 0) << read_file(home_ / "second.out");
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0) << read_file(home_ / "app.out");
}

// A display that never answers (a stopped X server) holds the start before
// the loop; a signal still ends the program, with code 0.
TEST_F(ShellProcess, ASignalEndsTheProgramWhileAFrozenDisplayHoldsItsStart) {
  platform::keys::testing::XvfbServer xvfb;
  if (!xvfb.available()) GTEST_SKIP() << xvfb.reason();
  ::kill(xvfb.pid(), SIGSTOP);
  Process app(QUILVO_BIN, env("", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + xvfb.display()}), home_ / "app.out");
  ASSERT_TRUE(eventually([&] { return catches_sigterm(app.pid()); }));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  ::kill(xvfb.pid(), SIGCONT);
  EXPECT_THAT(read_file(home_ / "app.out"),
              ::testing::HasSubstr("[quilvo_lib][WARN] SIGTERM received but the event loop did not take it"));
}

// Without a display the program says so in one line and ends with status 1,
// not Qt's abort.
TEST_F(ShellProcess, WithoutADisplayItSaysSoInOneLineAndEndsWithStatusOne) {
  // A display number nothing serves.
  int free_display = 7301;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(free_display))) ++free_display;
  const struct {
    const char* what;
    std::vector<std::string> set;
  } cases[] = {
      {"no display named", {}},
      {"a display nothing serves", {"DISPLAY=:" + std::to_string(free_display)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> environment;
    for (const auto& kv : env())
      if (!kv.starts_with("QT_QPA_PLATFORM=") && !kv.starts_with("DISPLAY=") && !kv.starts_with("WAYLAND_DISPLAY="))
        environment.push_back(kv);
    environment.insert(environment.end(), c.set.begin(), c.set.end());
    fs::remove(home_ / "app.out");
    Process app(QUILVO_BIN, environment, home_ / "app.out");
    EXPECT_EQ(app.wait(), 1);
    EXPECT_EQ(read_file(home_ / "app.out"),
              "Quilvo: needs a display (DISPLAY or WAYLAND_DISPLAY); scripts/run or tools/quilvo_headless serve "
              "without one\n");
    EXPECT_FALSE(fs::exists(log_dir() / "run-marker"));
  }
}

// Runs the program in a mount namespace of its own where `cover` (run in
// the child) puts another folder in place of /tmp; gives its status (126:
// /tmp could not be replaced) and all it printed into `out`.
std::pair<int, std::string> run_with_tmp_covered(const std::vector<std::string>& environment, const fs::path& out,
                                                 const std::function<bool()>& cover) {
  Process app({QUILVO_BIN}, environment, {}, [&] {
    // The output first: its folder may be out of sight once /tmp is replaced.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !cover()) {
      std::fprintf(stderr, "cannot replace /tmp: %s\n", std::strerror(errno));
      ::_exit(126);
    }
  });
  const auto code = app.wait();
  return {code.value_or(-1), read_file(out)};
}

// With the settings folder refused and no temporary folder that only the
// user and root can change, or no room in the one there is for a fresh
// folder, settings would go where another user can take them, or nowhere:
// the program says so in one line and ends before anything starts. The
// child sees another folder in place of /tmp, in a mount namespace of its
// own; it was started through a descriptor opened before, as the checkout
// may lie under /tmp too.
TEST_F(ShellProcess, WithNoSafeTemporaryFolderForTheSettingsItSaysSoAndEndsWithStatusOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to put another folder in place of /tmp";
  const fs::path open_tmp = home_ / "open-tmp";
  fs::create_directory(open_tmp);
  ::chmod(open_tmp.c_str(), 0777);
  const std::string taken = "/tmp/com.morrant.quilvo-" + std::to_string(::geteuid());
  const struct {
    const char* what;
    std::function<bool()> cover;  // in the child: puts the other folder in place
    std::string said;
  } cases[] = {
      {"/tmp open to all",
       [&] { return ::mount(open_tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) == 0; },
       "Quilvo: no safe settings folder: /tmp can be written by other users; /tmp refused: /tmp can be written by "
       "other users\n"},
      // Sticky and root's, as /tmp is, but the per-user name is another
      // user's and nothing more fits.
      {"/tmp full, the per-user folder another user's",
       [&] {
         return ::mount("tmpfs", "/tmp", "tmpfs", 0, "nr_inodes=2,mode=1777") == 0 &&
                ::mkdir(taken.c_str(), 0700) == 0 && ::chown(taken.c_str(), 65534, 65534) == 0;
       },
       "Quilvo: no safe settings folder: cannot create /tmp/com.morrant.quilvo: No space left on device; " + taken +
           " is owned by another user; cannot create a folder in /tmp: No space left on device\n"},
  };
  std::vector<std::string> environment;
  for (const auto& kv : env({}, {"XDG_DATA_HOME=/tmp"}))
    if (!kv.starts_with("TMPDIR=")) environment.push_back(kv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [code, said] = run_with_tmp_covered(environment, home_ / "app.out", c.cover);
    if (code == 126) GTEST_SKIP() << said;
    EXPECT_EQ(code, 1);
    EXPECT_EQ(said, c.said);
  }
  // Nothing was made in the open folder, nor did the program get as far as
  // its log folder.
  for (const auto& e : fs::directory_iterator(open_tmp)) ADD_FAILURE() << e.path();
  EXPECT_FALSE(fs::exists(log_dir()));
}

// With no private runtime folder to be had (the one named unusable, the
// per-user one in /tmp another user's, no room for a fresh one) the start
// ends the same way: one line and status 1, no crash.
TEST_F(ShellProcess, WithNoPrivateRuntimeFolderItSaysSoAndEndsWithStatusOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to put another folder in place of /tmp";
  // Settings and the log outside /tmp, which the child covers.
  char made[] = "/run/quilvo-proc-XXXXXX";
  if (::mkdtemp(made) == nullptr) GTEST_SKIP() << "no folder of root's to keep the settings in";
  const fs::path kept(made);
  const std::string taken = "/tmp/com.morrant.quilvo-" + std::to_string(::geteuid());
  std::ofstream(kept / "run") << "a file, not a folder";
  std::vector<std::string> environment;
  for (const auto& kv : env({}, {"XDG_DATA_HOME=" + (kept / "data").string(),
                                 "XDG_STATE_HOME=" + (kept / "state").string(),
                                 "XDG_RUNTIME_DIR=" + (kept / "run").string()}))
    if (!kv.starts_with("TMPDIR=")) environment.push_back(kv);
  const auto [code, said] = run_with_tmp_covered(environment, home_ / "app.out", [&] {
    return ::mount("tmpfs", "/tmp", "tmpfs", 0, "nr_inodes=2,mode=1777") == 0 &&
           ::mkdir(taken.c_str(), 0700) == 0 && ::chown(taken.c_str(), 65534, 65534) == 0;
  });
  const bool crash_log = fs::exists(kept / "state" / "com.morrant.quilvo" / "crash.log");
  std::error_code ec;
  fs::remove_all(kept, ec);
  if (code == 126) GTEST_SKIP() << said;
  EXPECT_EQ(code, 1);
  // Qt's own warnings on the runtime folder may come before it.
  EXPECT_THAT(said, testing::EndsWith("\nQuilvo: cannot start: plugin single-instance: XDG_RUNTIME_DIR refused: " +
                                      (kept / "run").string() + " is not a directory: Not a directory; " + taken +
                                      " is owned by another user; cannot create a folder in /tmp: No space left on "
                                      "device\n"));
  EXPECT_FALSE(crash_log);
}

}  // namespace
