#pragma once
// A private Xvfb for tests that need an X server: it picks a free display
// number itself (-displayfd) and is killed with the fixture. `available()` is
// false when no Xvfb is installed, so the test can skip.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include "quilvo_test/wait.hpp"

namespace platform::keys::testing {

inline std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

class XvfbServer {
 public:
  XvfbServer() {
    const std::string xvfb = find_in_path("Xvfb");
    if (xvfb.empty()) {
      reason_ = "Xvfb is not installed";
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      reason_ = "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // -displayfd 3: dup2 clears close-on-exec, a descriptor already at 3 keeps it.
      if (fds[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(fds[1], 3);
      }
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execl(xvfb.c_str(), "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      reason_ = "fork failed";
      return;
    }
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + quilvo_test::kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      const auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) {
      reason_ = "Xvfb did not start";
      stop();
      return;
    }
    display_ = ":" + number;
  }
  ~XvfbServer() { stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool available() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  const std::string& reason() const { return reason_; }
  // Ends the server under its clients, as a crash of it would.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string reason_;
};

// Presses keys on a display through XTest, as a user at the keyboard would.
class FakeKeyboard {
 public:
  explicit FakeKeyboard(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~FakeKeyboard() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  FakeKeyboard(const FakeKeyboard&) = delete;
  FakeKeyboard& operator=(const FakeKeyboard&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  Display* display() const { return dpy_; }

  // A held key repeats after 100 ms, every 20 ms.
  void fast_repeat() {
    XkbSetAutoRepeatRate(dpy_, XkbUseCoreKbd, 100, 20);
    XSync(dpy_, False);
  }

  // `keysym` is an X keysym name ("Control_L", "m", "XF86AudioMute").
  bool key(const char* keysym, bool down) {
    const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysym));
    if (code == 0) return false;
    XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
    XSync(dpy_, False);
    return true;
  }

 private:
  Display* dpy_;
};

}  // namespace platform::keys::testing
