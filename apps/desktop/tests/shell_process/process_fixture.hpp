#pragma once
// The real program as a separate process in a scratch home: the process
// handle and the fixture the shell's process tests share.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xvfb_server.hpp"
#include "quilvo_test/wait.hpp"

extern char** environ;

namespace quilvo_process_test {

namespace fs = std::filesystem;
using quilvo_test::eventually;

// The probe's one change, whose saving the exit tests look for.
inline const std::string kMuteSpotify =
    R"(QUILVO_PROBE_EVENT={"type":"toggleAppMute","key":"com.spotify.client"})";

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& env, const fs::path& output)
      : Process(std::vector<std::string>{binary}, env, output) {}
  // `in_child` runs in the new process before it becomes `argv`, which keeps
  // its pid (with an empty `output` it puts standard output and error in
  // place itself); with `piped_input` its standard input stays open until the
  // end. The program is opened before `in_child` runs and started through
  // that descriptor: `in_child` may cover the folder it lies in (/tmp, say,
  // with the checkout or the build below it).
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output,
          const std::function<void()>& in_child = {}, bool piped_input = false) {
    int input[2] = {-1, -1};
    if (piped_input && ::pipe2(input, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int program = ::open(argv[0].c_str(), O_PATH | O_CLOEXEC);
      if (in_child) in_child();
      if (!output.empty()) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (out > 2) ::close(out);
      }
      if (piped_input) ::dup2(input[0], 0);
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      if (program >= 0) ::execveat(program, "", args.data(), envp.data(), AT_EMPTY_PATH);
      ::execve(args[0], args.data(), envp.data());  // a script, which needs its path
      ::_exit(127);
    }
    if (piped_input) {
      ::close(input[0]);
      input_ = input[1];
    }
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status once the process ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = quilvo_test::kWaitLimit) {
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
  int input_ = -1;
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
  bool has_document(const std::string& name, std::chrono::milliseconds limit = quilvo_test::kWaitLimit) const {
    return eventually([&] { return probe_log(name).find("\nupdate ") != std::string::npos; }, limit);
  }

  fs::path home_;
};

// Whether `pid` has a handler for SIGTERM: from then on the program acts on it.
inline bool catches_sigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

// Whether a tray host comes to hold the system-tray selection of screen 0.
inline bool tray_comes_up(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
  const bool up = eventually([&] { return XGetSelectionOwner(dpy, selection) != None; });
  XCloseDisplay(dpy);
  return up;
}

}  // namespace quilvo_process_test
