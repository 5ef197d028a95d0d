// A folder for the run is noted within its making: an exit on another thread
// that removes the noted folders waits for a making under way, so none is
// left behind however the two meet.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quilvo/run_folders.hpp"
#include "quilvo_test/wait.hpp"
#include "temp_dir.hpp"

namespace shell_test {
namespace {

std::atomic<pid_t> g_exit_thread{0};
std::atomic<bool> g_exit_done{false};

// The system call `tid` of this process waits in, or -1 while it runs.
long waiting_in(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return syscall >> number ? number : -1;
}

// Waits until `child` ends (`ended`, with its `status`) or waits in pause()
// for good (a making the end came too late for); false when it does neither.
bool ends_or_pauses(pid_t child, int& status, bool& ended) {
#ifdef SYS_pause
  const long waits = SYS_pause;
#else
  const long waits = SYS_ppoll;  // glibc's pause() where there is no such call
#endif
  ended = false;
  return quilvo_test::eventually([&] {
    if (::waitpid(child, &status, WNOHANG) == child) ended = true;
    std::ifstream syscall("/proc/" + std::to_string(child) + "/syscall");
    long number = -1;
    return ended || (syscall >> number && number == waits);
  });
}

// Between the making of a folder and its noting: the exit begins on a thread
// of its own, and the making goes on once that exit is done or waits for it.
void exit_in_the_gap(const std::filesystem::path&) {
  std::thread([] {
    g_exit_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    quilvo::remove_run_folders(true);
    g_exit_done = true;
  }).detach();
  (void)quilvo_test::eventually([] {
    const pid_t tid = g_exit_thread.load();
    return g_exit_done.load() || (tid != 0 && waiting_in(tid) == SYS_futex);
  });
}

// In a child process, as the end is for good.
TEST(RunFolders, AnExitDuringAMakingRemovesThatFolderToo) {
  const TempDir base("quilvo-run-folders");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    quilvo::set_run_folder_seam(&exit_in_the_gap);
    std::string error;
    (void)quilvo::make_run_folder(base.path(), "made-", error);
    ::_exit(quilvo_test::eventually([] { return g_exit_done.load(); }) ? 0 : 2);
  }
  int status = 0;
  bool ended = false;
  EXPECT_TRUE(ends_or_pauses(child, status, ended));
  if (ended) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  } else {
    ADD_FAILURE() << "the making waits for the end: the exit missed its folder";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  for (const auto& e : std::filesystem::directory_iterator(base.path())) ADD_FAILURE() << "left: " << e.path();
}

// The thread that ends the program when the loop never takes a signal runs
// while the start may still be making folders for the run: it removes those
// made so far, and one asked for afterwards is never made (the asking
// thread waits for the end instead), so none outlives the process. In a
// child process, as the end is for good.
TEST(RunFolders, TheEndRemovesThemAndAStartStillUnderWayMakesNoMore) {
  const TempDir base("quilvo-run-folders");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    const auto made = quilvo::make_run_folder(base.path(), "made-", error);
    if (!made || !std::filesystem::is_directory(*made)) ::_exit(2);
    quilvo::remove_run_folders(true);
    (void)quilvo::make_run_folder(base.path(), "after-", error);
    ::_exit(3);
  }
  int status = 0;
  bool ended = false;
  const bool waiting = ends_or_pauses(child, status, ended);
  EXPECT_TRUE(waiting && !ended) << "ended with status " << status;
  for (const auto& e : std::filesystem::directory_iterator(base.path())) ADD_FAILURE() << e.path();
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

}  // namespace
}  // namespace shell_test
