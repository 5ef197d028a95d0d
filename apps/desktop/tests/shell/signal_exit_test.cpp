// Who runs the exit steps on an end signal: once the thread that stands in
// for the loop has them, the loop's own exit (a second signal let the loop
// leave) waits for the end for good instead of running them beside it.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quilvo/signal_exit.hpp"
#include "quilvo_test/wait.hpp"

namespace shell_test {
namespace {

// Whether thread `tid` of this process waits in pause().
bool waits_in_pause(pid_t tid) {
#ifdef SYS_pause
  const long pause_call = SYS_pause;
#else
  const long pause_call = SYS_rt_sigsuspend;  // glibc's pause() where there is no such call
#endif
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return syscall >> number && number == pause_call;
}

// In a process of its own (the death test's fresh one): the takers are
// process-wide and taken for good.
TEST(SignalExitDeathTest, OnceTheStandInHasTheStepsTheLoopsExitWaitsForGood) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!quilvo::take_exit_without_loop()) std::_Exit(2);
        const pid_t loop = ::gettid();
        std::thread([loop] { std::_Exit(quilvo_test::eventually([loop] { return waits_in_pause(loop); }) ? 0 : 3); })
            .detach();
        quilvo::take_exit_for_loop();
        std::_Exit(1);  // the loop's exit steps would run now, beside the stand-in's
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace shell_test
