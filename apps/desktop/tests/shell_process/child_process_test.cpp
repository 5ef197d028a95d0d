// What a program the shell starts inherits from it. The shell catches
// SIGPIPE (a write to a closed pipe fails at that write); a program it starts
// must get the default action back, as from any other parent: `yes | head`
// inside an opened program still ends `yes`.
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
TEST_F(ChildProcess, AnOpenedProgramGetsSigpipesDefaultAction) {
  const fs::path opener = home_ / "opener";
  {
    std::ofstream script(opener);
    // Its own signal sets, as the kernel reports them. Perl (always there on
    // Debian) keeps what it was started with; a shell would clear the mask.
    script << R"(#!/usr/bin/perl
open(my $in, '<', '/proc/self/status') or die;
open(my $out, '>', "$ENV{HOME}/opener.tmp") or die;
print $out grep { /^Sig/ } <$in>;
close($out) or die;
rename("$ENV{HOME}/opener.tmp", "$ENV{HOME}/opener.status") or die;
)";
  }
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  Process app(QUILVO_PROBE_BIN,
              env("probe.log", {"QUILVO_OPENER=" + opener.string(),
                                R"(QUILVO_PROBE_EVENT={"type":"openUrl","url":"https://example.com/"})"}),
              home_ / "app.out");
  ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "opener.status"); })) << read_file(home_ / "app.out");
  const std::string status = read_file(home_ / "opener.status");
  const std::uint64_t sigpipe = std::uint64_t{1} << (SIGPIPE - 1);
  EXPECT_EQ(signal_set(status, "SigIgn:") & sigpipe, 0u) << status;
  EXPECT_EQ(signal_set(status, "SigBlk:") & sigpipe, 0u) << status;
}

}  // namespace
