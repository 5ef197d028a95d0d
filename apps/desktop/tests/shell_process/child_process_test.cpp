// What a program the shell starts inherits from it. The shell catches
// SIGPIPE (a write to a closed pipe fails at that write); a program it starts
// must get the default action back, as from any other parent: `yes | head`
// inside an opened program still ends `yes`. Nor does it get the shell's
// private non-blocking standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "process_fixture.hpp"

namespace {

using namespace quilvo_process_test;
using ChildProcess = ShellProcess;

// The signal set on line `field` ("SigIgn:", ...) of a status report.
std::uint64_t signal_set(const std::string& status, const std::string& field) {
  const auto at = status.find(field);
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(status.substr(at + field.size()), nullptr, 16);
}

// The opener the panel's links go through: the program started from the
// shell neither ignores nor blocks SIGPIPE (its handler goes at the exec).
TEST_F(ChildProcess, AnOpenedProgramGetsSigpipesDefaultActionAndTheOutputItWasGiven) {
  const fs::path opener = home_ / "opener";
  {
    std::ofstream script(opener);
    // Its own signal sets, as the kernel reports them. Perl (always there on
    // Debian) keeps what it was started with; a shell would clear the mask.
    script << R"(#!/usr/bin/perl
open(my $in, '<', '/proc/self/status') or die;
open(my $out, '>', "$ENV{HOME}/opener.tmp") or die;
print $out grep { /^Sig/ } <$in>;
open(my $fdinfo, '<', '/proc/self/fdinfo/1') or die;
print $out grep { /^flags/ } <$fdinfo>;
close($out) or die;
rename("$ENV{HOME}/opener.tmp", "$ENV{HOME}/opener.status") or die;
)";
  }
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  // Its output a pipe, which the shell writes through a non-blocking
  // description of its own; read here so nothing waits on it.
  const fs::path output = home_ / "app.out";
  ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
  const int reader = ::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Process app(QUILVO_PROBE_BIN,
              env("probe.log", {"QUILVO_OPENER=" + opener.string(),
                                R"(QUILVO_PROBE_EVENT={"type":"openUrl","url":"https://example.com/"})"}),
              output);
  ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "opener.status"); }));
  ::close(reader);
  const std::string status = read_file(home_ / "opener.status");
  const std::uint64_t sigpipe = std::uint64_t{1} << (SIGPIPE - 1);
  EXPECT_EQ(signal_set(status, "SigIgn:") & sigpipe, 0u) << status;
  EXPECT_EQ(signal_set(status, "SigBlk:") & sigpipe, 0u) << status;
  // ... and writes to the output it was given as programs expect: blocking.
  const auto flags = status.find("flags:");
  ASSERT_NE(flags, std::string::npos) << status;
  EXPECT_EQ(std::stoul(status.substr(flags + 6), nullptr, 8) & O_NONBLOCK, 0u) << status;
}

}  // namespace
