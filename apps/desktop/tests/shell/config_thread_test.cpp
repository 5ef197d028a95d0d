// The configuration thread is the last thread the start waits on before its
// loop: when it alone cannot start (the process limit reached after the
// start's threads were tried), the start still ends with its one line and
// status 1, not with a panic.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilvo/app.hpp"

namespace shell_test {
namespace {

template <int Error>
int failing_start(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  return Error;
}

// What the test binary's own start wrote (Qt's set-up) comes before this.
constexpr char kStepBegins[] = "-- the configuration step\n";

// The start's configuration step under the process limit `at`.
void build_config_at_limit(quilvo::StartThread start, rlimit at) {
  ::setrlimit(RLIMIT_NPROC, &at);
  std::fputs(kStepBegins, stderr);
  std::fflush(stderr);
  (void)quilvo::build_config_on_large_stack(start);
}

TEST(ConfigThreadDeathTest, AConfigurationThreadThatCannotStartEndsWithOneLineAndStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &limit), 0);
  // The line names the limit: a known one, within what the user may set.
  const rlim_t tight = std::min<rlim_t>(7, limit.rlim_max);
  const struct {
    const char* why;
    quilvo::StartThread start;
    std::string line;
  } cases[] = {
      {"the process limit reached", &failing_start<EAGAIN>,
       "Quilvo: the user's process limit is reached (RLIMIT_NPROC " + std::to_string(tight) +
           "); cannot start its threads\n"},
      {"no memory for its stack", &failing_start<ENOMEM>, "Quilvo: cannot start its threads (Cannot allocate memory)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EXIT(build_config_at_limit(c.start, rlimit{tight, limit.rlim_max}), ::testing::ExitedWithCode(1),
                ::testing::EndsWith(kStepBegins + c.line));
  }
}

}  // namespace
}  // namespace shell_test
