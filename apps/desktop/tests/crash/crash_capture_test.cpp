// Start-up of crash capture in this process: what it reads and logs when the
// log folder or the DSN is missing or wrong.
#include <gtest/gtest.h>

#include <algorithm>

#include "crash_test_support.hpp"
#include "quilvo/crash/crash_capture.hpp"
#include "sound_core/log.hpp"

namespace quilvo::crash {
namespace {

namespace fs = std::filesystem;

class CrashCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { sound_core::log::set_stdout(false); }
  sound_core::log::Capture capture_;
};

TEST_F(CrashCaptureTest, NoLogFolderDisablesEverythingWithoutReadingTheDsn) {
  int dsn_reads = 0;
  init_crash_capture(FolderResult{std::nullopt, "no home folder"}, [&] {
    ++dsn_reads;
    return std::optional<std::string>("http://key@127.0.0.1:9/1");
  });
  EXPECT_EQ(dsn_reads, 0);
  EXPECT_EQ(capture_.lines(),
            std::vector<std::string>{"[quilvo_lib][WARN] app log dir unavailable, crash capture disabled: no home folder"});
}

TEST_F(CrashCaptureTest, MalformedDsnStartsNormallyAndNeverShowsTheDsn) {
  const fs::path dir = testing::make_scratch_dir();
  ASSERT_FALSE(dir.empty());
  const std::string key = "a1b2c3d4e5secret";
  init_crash_capture(FolderResult{dir, {}}, [&] { return std::optional<std::string>("https://" + key + "@:99999/42"); });

  EXPECT_TRUE(fs::exists(dir / "run-marker"));
  const auto lines = capture_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[quilvo_lib::modules::crash][WARN] crash reporting off: QUILVO_BUGSINK_DSN is not a valid DSN "
                      "(has no host)"),
            lines.end())
      << ::testing::PrintToString(lines);
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quilvo::crash
