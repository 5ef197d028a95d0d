// The update path of the real program, installed with cmake --install into a
// prefix it shares with another program: an update is installed, the program
// restarts into it, and only the program's own folder changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>  // renameat2

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "quilvo/modules/bundle_install.hpp"
#include "quilvo/modules/manifest.hpp"
#include "update_fixture.hpp"

extern char** environ;

namespace quilvo::modules::test {
namespace {

#ifdef QUILVO_UPDATE_PROBE_BIN

// A command's output goes to `log`; true when it ended with status 0.
bool run_logged(const std::string& cmd, const fs::path& log) {
  return std::system((cmd + " >>'" + log.string() + "' 2>&1").c_str()) == 0;
}

// The program started from `argv0` with `env`, output into `out`; killed
// when the test ends before it does.
class Program {
 public:
  Program(const fs::path& argv0, const std::vector<std::string>& env, const fs::path& out) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      char* args[] = {const_cast<char*>(argv0.c_str()), nullptr};
      ::execve(args[0], args, envp.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ended() {
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  std::optional<int> status() const { return status_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Every file and link under `root` with what it holds (a link: "-> target"),
// but the program's own: its folder, its link, its settings and its log.
std::map<std::string, std::string> others_in(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    if (rel == "bin/quilvo" || rel.starts_with("lib/quilvo") || rel.starts_with("share/com.morrant.quilvo") ||
        rel.starts_with("state/com.morrant.quilvo"))
      continue;
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = text_of(it->path());
  }
  return out;
}

// Looks at `path` in a tight loop on a thread of its own until it goes, and
// counts the looks that found nothing there: a program replaced in two steps
// is missing for a moment.
class Watcher {
 public:
  explicit Watcher(fs::path path)
      : thread_([this, path = std::move(path)] {
          while (!stop_.load()) {
            struct stat st {};
            ++looks_;
            if (::lstat(path.c_str(), &st) != 0) ++missing_;
          }
        }) {}
  ~Watcher() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long looks() const { return looks_.load(); }
  long missing() const { return missing_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> looks_{0};
  std::atomic<long> missing_{0};
  std::thread thread_;
};

// Looks at the program while it ran, and those that found nothing there.
struct Looks {
  long looks = 0;
  long missing = 0;
};

// Installs the build into `home`/.local beside another program's files,
// starts it, lets it install an update and checks the restart into it, and
// that nothing else under the prefix changed. The single-instance socket
// goes in `runtime`; the program is looked at in `home_on_disk`, the folder
// `home` shows, all the while (into `looks`).
void update_into_home(const fs::path& home, const fs::path& runtime, const fs::path& home_on_disk, Looks& looks) {
  const fs::path prefix = home / ".local";
  const fs::path stage = home / "stage";
  const fs::path cmake_log = home / "cmake.log";
  const std::string install = std::string("'") + QUILVO_CMAKE + "' --install '" + QUILVO_BUILD_DIR + "' --prefix '";
  ASSERT_TRUE(run_logged(install + prefix.string() + "'", cmake_log)) << text_of(cmake_log);
  ASSERT_TRUE(run_logged(install + stage.string() + "'", cmake_log)) << text_of(cmake_log);

  // The release, made as the README says: the staged installation, with a
  // new build that says where it runs from in place of the executable.
  const fs::path staged_exe = fs::canonical(stage / "bin" / "quilvo");
  fs::remove(staged_exe);
  write_file(staged_exe, bytes_of("#!/bin/sh\necho \"quilvo 1.0.3 from $0\" > \"$HOME/new-build\"\n"), fs::perms(0755));
  const fs::path archive_file = home / "quilvo-1.0.3.tar.gz";
  ASSERT_TRUE(run_logged("tar -czf '" + archive_file.string() + "' -C '" + stage.string() + "' .", cmake_log));
  const Bytes archive = read_file(archive_file);
  Server server;
  server.serve("/quilvo/quilvo-1.0.3.tar.gz", archive);
  const nlohmann::json manifest = {
      {"version", "1.0.3"},
      {"platforms",
       {{current_platform(),
         {{"url", server.url("/quilvo/quilvo-1.0.3.tar.gz")}, {"signature", sign(material().good, archive)}}}}}};
  server.serve("/quilvo/latest.json", bytes_of(manifest.dump()));

  // The installed program is the test build with the test's update settings.
  const fs::path installed_exe = fs::canonical(prefix / "bin" / "quilvo");
  fs::remove(installed_exe);
  fs::copy_file(QUILVO_UPDATE_PROBE_BIN, installed_exe);
  // Beside it, another program's files and the program's own settings.
  write_file(prefix / "bin" / "other-tool", bytes_of("#!/bin/sh\n"), fs::perms(0755));
  write_file(prefix / "lib" / "other" / "libother.so.1", bytes_of("another program's library"));
  write_file(prefix / "share" / "other" / "data.txt", bytes_of("another program's data"));
  const fs::path settings = prefix / "share" / "com.morrant.quilvo" / "settings.toml";
  write_file(settings, bytes_of("appearance = \"dark\"\nopenAtLogin = false\n"), fs::perms(0600));
  fs::permissions(settings.parent_path(), fs::perms(0700));
  const auto others = others_in(prefix);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_") && !kv.starts_with("QUILVO_") &&
        !kv.starts_with("QT_QPA_PLATFORM="))
      env.push_back(kv);
  }
  ::mkdir(runtime.c_str(), 0700);
  for (const std::string& kv : {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                std::string("QT_QPA_PLATFORM=offscreen"),
                                std::string(R"(QUILVO_PROBE_EVENT={"type":"installUpdate"})"),
                                "QUILVO_TEST_UPDATE_ENDPOINT=" + server.url("/quilvo/latest.json"),
                                "QUILVO_TEST_MINISIGN_PUBKEY=" + material().good.pub_base64,
                                "QUILVO_TEST_UPDATE_CA=" + material().cert.string()})
    env.push_back(kv);

  // Started as a user would, through bin/quilvo; "Restart" is clicked at once.
  const fs::path log = prefix / "state" / "com.morrant.quilvo" / "quilvo.log";
  const fs::path out = home / "out";
  Watcher watcher(home_on_disk / ".local" / "lib" / "quilvo" / "quilvo");
  Program program(prefix / "bin" / "quilvo", env, out);
  const bool done = eventually([&] {
    return program.ended() || text_of(log).find("update install failed") != std::string::npos;
  });
  const std::string said = "output:\n" + text_of(out) + "\nlog:\n" + text_of(log);
  ASSERT_TRUE(done) << said;
  ASSERT_TRUE(program.ended()) << said;
  EXPECT_EQ(program.status(), 0) << said;

  // The new build runs, from the folder that was swapped.
  EXPECT_EQ(text_of(home / "new-build"), "quilvo 1.0.3 from " + installed_exe.string() + "\n") << said;
  EXPECT_NE(text_of(prefix / "bin" / "quilvo").find("quilvo 1.0.3"), std::string::npos);
  // Everything else under the prefix is as it was: the other program's files
  // and the program's own settings, and the log goes on.
  EXPECT_EQ(others_in(prefix), others);
  EXPECT_NE(text_of(settings).find("appearance = \"dark\""), std::string::npos) << text_of(settings);
  for (const char* line : {"quilvo 1.0.2 started", "update 1.0.3 installed — restarting"})
    EXPECT_NE(text_of(log).find(line), std::string::npos) << line << "\n" << said;
  std::vector<std::string> in_lib;
  std::error_code ec;
  for (fs::directory_iterator it(prefix / "lib", ec), end; !ec && it != end; it.increment(ec))
    in_lib.push_back(it->path().filename().string());
  std::sort(in_lib.begin(), in_lib.end());
  EXPECT_EQ(in_lib, (std::vector<std::string>{"other", "quilvo"}));  // no copy left behind
  // Nor a file of the old build in the program's folder, once it has gone.
  const auto in_folder = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(prefix / "lib" / "quilvo", ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  };
  EXPECT_TRUE(eventually([&] { return in_folder() == std::vector<std::string>{"quilvo"}; }))
      << ::testing::PrintToString(in_folder());
  watcher.stop();
  looks = {watcher.looks(), watcher.missing()};
}

TEST(UpdateProcess, AnUpdateIntoASharedPrefixReplacesOnlyTheProgramsFolderAndRestartsIntoIt) {
  TempDir home;
  Looks looks;
  update_into_home(home.path(), home.path() / "run", home.path(), looks);
  EXPECT_EQ(looks.missing, 0) << "of " << looks.looks << " looks at the program while it ran";
}

// A home on a filesystem that cannot swap two folders in one step (NFS, SMB,
// most FUSE filesystems): here a bindfs view of a folder.
TEST(UpdateProcess, AnUpdateIntoAHomeWithoutTheOneStepSwapInstallsAndRestarts) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  const fs::path view = dir.path() / "home";
  fs::create_directories(real);
  fs::create_directories(view);
  if (std::system(("bindfs '" + real.string() + "' '" + view.string() + "' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no FUSE mount can be had here (bindfs and /dev/fuse)";
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (std::system(("fusermount -u '" + at.string() + "' 2>/dev/null || umount -l '" + at.string() + "'").c_str()) != 0)
        ADD_FAILURE() << "cannot unmount " << at;
    }
  } unmount{view};
  {
    // The point of the test: this filesystem refuses the one-step swap.
    fs::create_directories(view / "a");
    fs::create_directories(view / "b");
    if (::renameat2(AT_FDCWD, (view / "a").c_str(), AT_FDCWD, (view / "b").c_str(), RENAME_EXCHANGE) == 0)
      GTEST_SKIP() << "this FUSE mount swaps folders in one step";
    fs::remove(view / "a");
    fs::remove(view / "b");
  }
  // Not whether the program was there at every look: the FUSE library itself
  // renames a file still open (the running build) aside before another is
  // renamed over it, so no install can keep it there throughout.
  Looks looks;
  update_into_home(view, dir.path() / "run", real, looks);
  RecordProperty("looks", std::to_string(looks.looks));
  RecordProperty("missing", std::to_string(looks.missing));
}

// Where bin/ under the prefix is itself a link (GNU stow folds it into the
// one dotfiles package that has one; ~/.local/bin -> ~/bin), the installed
// command must still lead to the program; a staged install must not name its
// staging folder in it. Started without a display, the program says so.
TEST(UpdateProcess, TheInstalledCommandLeadsToTheProgramWhateverBinIs) {
  struct Row {
    const char* name;
    const char* bin_link;  // what <prefix>/bin is a link to; null: a real folder
    bool staged;           // DESTDIR=<home>/stage, prefix /usr/local
  };
  const Row rows[] = {
      {"a real folder", nullptr, false},
      {"a relative link to ~/bin", "../bin", false},
      {"an absolute link into a dotfiles package", "@/dotfiles/local/bin", false},
      {"a staged install", nullptr, true},
      {"a staged install whose bin is a link", "../../bin", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    const fs::path root = row.staged ? home.path() / "stage" : home.path();
    const fs::path prefix = row.staged ? root / "usr" / "local" : root / ".local";
    fs::create_directories(prefix);
    if (row.bin_link) {
      std::string target = row.bin_link;
      if (target.starts_with('@')) target = home.path().string() + target.substr(1);
      const fs::path real = (prefix / target).lexically_normal();
      fs::create_directories(target.starts_with('/') ? fs::path(target) : real);
      fs::create_directory_symlink(target, prefix / "bin");
    }
    const fs::path cmake_log = home.path() / "cmake.log";
    std::string install = std::string("'") + QUILVO_CMAKE + "' --install '" + QUILVO_BUILD_DIR + "' --prefix '" +
                          (row.staged ? std::string("/usr/local") : prefix.string()) + "'";
    if (row.staged) install = "DESTDIR='" + root.string() + "' " + install;
    ASSERT_TRUE(run_logged(install, cmake_log)) << text_of(cmake_log);

    const fs::path command = prefix / "bin" / "quilvo";
    const fs::path link_target = fs::read_symlink(command);
    EXPECT_TRUE(link_target.is_relative()) << link_target;
    EXPECT_EQ(link_target.string().find("stage"), std::string::npos) << link_target;
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(command, prefix / "lib" / "quilvo" / "quilvo", ec)) << link_target;
    // Updates find the program's own folder through the command too.
    EXPECT_EQ(bundle_dir_for_executable(command), fs::canonical(prefix / "lib" / "quilvo"));

    const fs::path out = home.path() / "out";
    const std::string run = "cd / && env -i HOME='" + home.path().string() + "' PATH='" +
                            command.parent_path().string() + ":/usr/bin:/bin' quilvo >'" + out.string() + "' 2>&1";
    const int status = std::system(run.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << text_of(out);
    EXPECT_NE(text_of(out).find("Quilvo: needs a display"), std::string::npos) << text_of(out);
  }
}

#else

TEST(UpdateProcess, TheInstalledCommandLeadsToTheProgramWhateverBinIs) {
  GTEST_SKIP() << "this build installs no program (it has no user interface)";
}

TEST(UpdateProcess, AnUpdateIntoASharedPrefixReplacesOnlyTheProgramsFolderAndRestartsIntoIt) {
  GTEST_SKIP() << "this build installs no program (it has no user interface)";
}

TEST(UpdateProcess, AnUpdateIntoAHomeWithoutTheOneStepSwapInstallsAndRestarts) {
  GTEST_SKIP() << "this build installs no program (it has no user interface)";
}

#endif

}  // namespace
}  // namespace quilvo::modules::test
