// The update path of the real program, installed with cmake --install into a
// prefix it shares with another program: an update is installed, the program
// restarts into it, and only the program's own folder changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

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

TEST(UpdateProcess, AnUpdateIntoASharedPrefixReplacesOnlyTheProgramsFolderAndRestartsIntoIt) {
  TempDir home;
  const fs::path prefix = home.path() / ".local";
  const fs::path stage = home.path() / "stage";
  const fs::path cmake_log = home.path() / "cmake.log";
  const std::string install = std::string("'") + QUILVO_CMAKE + "' --install '" + QUILVO_BUILD_DIR + "' --prefix '";
  ASSERT_TRUE(run_logged(install + prefix.string() + "'", cmake_log)) << text_of(cmake_log);
  ASSERT_TRUE(run_logged(install + stage.string() + "'", cmake_log)) << text_of(cmake_log);

  // The release, made as the README says: the staged installation, with a
  // new build that says where it runs from in place of the executable.
  const fs::path staged_exe = fs::canonical(stage / "bin" / "quilvo");
  fs::remove(staged_exe);
  write_file(staged_exe, bytes_of("#!/bin/sh\necho \"quilvo 1.0.3 from $0\" > \"$HOME/new-build\"\n"), fs::perms(0755));
  const fs::path archive_file = home.path() / "quilvo-1.0.3.tar.gz";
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
  ::mkdir((home.path() / "run").c_str(), 0700);
  for (const std::string& kv : {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                                std::string("QT_QPA_PLATFORM=offscreen"),
                                std::string(R"(QUILVO_PROBE_EVENT={"type":"installUpdate"})"),
                                "QUILVO_TEST_UPDATE_ENDPOINT=" + server.url("/quilvo/latest.json"),
                                "QUILVO_TEST_MINISIGN_PUBKEY=" + material().good.pub_base64,
                                "QUILVO_TEST_UPDATE_CA=" + material().cert.string()})
    env.push_back(kv);

  // Started as a user would, through bin/quilvo; "Restart" is clicked at once.
  const fs::path log = prefix / "state" / "com.morrant.quilvo" / "quilvo.log";
  const fs::path out = home.path() / "out";
  Program program(prefix / "bin" / "quilvo", env, out);
  const bool done = eventually([&] {
    return program.ended() || text_of(log).find("update install failed") != std::string::npos;
  });
  const std::string said = "output:\n" + text_of(out) + "\nlog:\n" + text_of(log);
  ASSERT_TRUE(done) << said;
  ASSERT_TRUE(program.ended()) << said;
  EXPECT_EQ(program.status(), 0) << said;

  // The new build runs, from the folder that was swapped.
  EXPECT_EQ(text_of(home.path() / "new-build"), "quilvo 1.0.3 from " + installed_exe.string() + "\n") << said;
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
}

#else

TEST(UpdateProcess, AnUpdateIntoASharedPrefixReplacesOnlyTheProgramsFolderAndRestartsIntoIt) {
  GTEST_SKIP() << "this build installs no program (it has no user interface)";
}

#endif

}  // namespace
}  // namespace quilvo::modules::test
