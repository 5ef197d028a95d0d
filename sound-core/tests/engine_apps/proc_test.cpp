/*
 * Tests the process-launch helpers. open_pane maps a UI event to a settings address and hands it
 * to an opener. open_external passes a target through unchanged, refuses targets that begin with
 * '-', and logs each failure as a proc warning. Each launched child gets its own reaper thread.
 * Two helpers read /proc to count those threads and any children not yet reaped.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/opener.hpp"
#include "sound_core/log.hpp"
#include "sound_core/apps/proc.hpp"
#include "quilvo_test/wait.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The three addresses open_pane may hand to the opener. The sound address is the fallback.
const std::string kAudio = "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture";
const std::string kAccessibility = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
const std::string kSound = "x-apple.systempreferences:com.apple.Sound-Settings.extension";

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  int count = 0;
  // Each /proc/self/task entry is one thread, and its comm file holds the thread name.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Children of this process that have not been reaped yet.
int unreaped_children() {
  int count = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can exit between listing and reading, so an unreadable stat file is skipped.
    if (!std::getline(stat, line)) continue;
    // The name in parentheses may contain spaces or ')', so the last ')' ends it, and close + 2
    // skips ") ". For "42 (a) b) Z 7 …" this yields state "Z" and ppid "7".
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // Running children and zombies both count, since both still have a /proc entry.
    if (ppid == me) ++count;
  }
  return count;
}

}  // namespace

TEST(OpenPane, PaneTable) {
  // Only exact lowercase "audio" and "accessibility" pick their panes. A wrong case, an empty or
  // non-string pane, a missing pane or a non-object event all fall back to the sound address.
  const std::pair<json, std::string> cases[] = {
      {{{"type", "openPane"}, {"pane", "audio"}}, kAudio},
      {{{"type", "openPane"}, {"pane", "accessibility"}}, kAccessibility},
      {{{"type", "openPane"}, {"pane", "Audio"}}, kSound},
      {{{"type", "openPane"}, {"pane", "sound"}}, kSound},
      {{{"type", "openPane"}, {"pane", ""}}, kSound},
      {{{"type", "openPane"}, {"pane", 7}}, kSound},
      {{{"type", "openPane"}}, kSound},
      {json::array({"pane", "audio"}), kSound},
  };
  platform::RecordingOpener opener;
  std::vector<std::string> want;
  for (const auto& [event, address] : cases) {
    sound_core::open_pane(opener, event);
    want.push_back(address);
  }
  // One launch per event, in event order.
  EXPECT_EQ(opener.targets(), want);
  EXPECT_TRUE(opener.wait_reaped(static_cast<int>(want.size()), 5000));
}

TEST(OpenExternal, TargetReachesOpenerUnchanged) {
  platform::RecordingOpener opener;
  // Spaces, quotes and shell metacharacters must arrive byte for byte, so the target is not split
  // or quoted.
  const std::string target = "https://example.com/a b?q=$(rm -rf ~);x|y&z 'q' \"d\"";
  sound_core::open_external(opener, target);
  EXPECT_EQ(opener.targets(), std::vector<std::string>{target});
  EXPECT_TRUE(opener.wait_reaped(1, 5000));
}

TEST(OpenExternal, FailuresAreLoggedAndOptionLikeTargetsRefused) {
  sound_core::log::Capture cap;
  platform::RecordingOpener opener;
  // Option-like targets never reach the opener, but each refusal is still logged as a failure.
  sound_core::open_external(opener, "--help");
  sound_core::open_external(opener, "-a Calculator");
  EXPECT_TRUE(opener.targets().empty());
  EXPECT_TRUE(cap.contains("open --help failed: "));
  EXPECT_TRUE(cap.contains("open -a Calculator failed: "));

  // The opener's reported error text ends up after "failed: " in the log line.
  opener.set_failure("No such file or directory");
  sound_core::open_external(opener, "https://example.com");
  EXPECT_TRUE(cap.contains("open https://example.com failed: No such file or directory"));

  // The real opener with a program that does not exist.
  platform::ProgramOpener missing("/nonexistent/quilvo-open");
  // The launch error for the missing program reaches the log the same way as a scripted failure.
  sound_core::open_external(missing, "https://example.com/x");
  EXPECT_TRUE(cap.contains("open https://example.com/x failed: No such file or directory"));
  for (const auto& line : cap.lines()) {
    if (line.find("failed") != std::string::npos) {
      // Every failure line must begin with the proc warning prefix, not just contain it.
      EXPECT_EQ(line.rfind("[sound_core::proc][WARN]", 0), 0u) << line;
    }
  }
}

TEST(OpenExternal, EachChildGetsItsOwnReaperThread) {
  platform::RecordingOpener opener;
  // Held children cannot exit, so their reapers stay blocked and the thread count can be checked.
  opener.hold_children();
  for (int i = 0; i < 10; ++i) sound_core::open_pane(opener, {{"type", "openPane"}, {"pane", "sound"}});
  // The reapers are blocked in wait() until the children are released.
  quilvo_test::eventually([] { return threads_named("quilvo-reap") >= 10; });
  // Exactly ten: one reaper per child, with no thread shared between children.
  EXPECT_EQ(threads_named("quilvo-reap"), 10);
  EXPECT_EQ(opener.reaped(), 0);
  opener.release_children();
  EXPECT_TRUE(opener.wait_reaped(10, quilvo_test::kWaitLimit.count()));
}

TEST(OpenExternal, RealChildrenLeaveNoZombies) {
  // Each child exits at once, so any child left in /proc after the wait has not been reaped.
  platform::ProgramOpener opener("true");
  for (int i = 0; i < 10; ++i) sound_core::open_external(opener, "https://example.com/" + std::to_string(i));
  EXPECT_TRUE(quilvo_test::eventually([] { return unreaped_children() == 0; }));
}
