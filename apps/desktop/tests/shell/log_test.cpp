// The log file and standard output: the line form in UTC, debug nowhere,
// and one file that never grows past its size.
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilvo/plugins.hpp"
#include "shell_fixture.hpp"
#include "sound_core/log.hpp"

namespace shell_test {
namespace {

// Splits on newlines. A trailing newline adds no empty line, and a last line without one is kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the UTC date and hour as "[date][hour:". The test takes it before and after logging, so
// lines written across an hour change still match one of the two.
std::string utc_hour_prefix() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "[%Y-%m-%d][%H:", &tm);
  return buf;
}

TEST(Log, InfoAndAboveOnStandardOutputAndInOneBoundedFile) {
  TempDir tmp;
  const auto file = tmp.path() / "quilvo.log";
  ASSERT_TRUE(quilvo::add_log_file(file, quilvo::LogOptions{}));
  const auto logger = sound_core::log::get("quilvo_lib");
  const std::string before = utc_hour_prefix();

  testing::internal::CaptureStdout();
  // Debug is below the level kept, so it must appear in neither output.
  logger->debug("debug goes nowhere");
  logger->info("settings in {}", "/x");
  sound_core::log::get("quilvo_lib::modules::ui")->warn("bad UI event: {}", "oops");
  const auto out = lines_of(testing::internal::GetCapturedStdout());
  const auto in_file = lines_of(read_file(file));
  const std::string after = utc_hour_prefix();

  // Date, time, a logger name of lowercase letters, underscores and colons, then the level and the
  // message.
  const std::regex form(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[a-z_:]+\]\[(INFO|WARN|ERROR)\] .+)");
  for (const auto* lines : {&out, &in_file}) {
    // Exactly two lines in each output: the debug line is dropped.
    ASSERT_EQ(lines->size(), 2u);
    for (const auto& l : *lines) {
      EXPECT_TRUE(std::regex_match(l, form)) << l;
      EXPECT_TRUE(l.starts_with(before) || l.starts_with(after)) << l << " is not in UTC";
    }
    EXPECT_THAT((*lines)[0], ::testing::EndsWith("[quilvo_lib][INFO] settings in /x"));
    EXPECT_THAT((*lines)[1], ::testing::EndsWith("[quilvo_lib::modules::ui][WARN] bad UI event: oops"));
  }

  // About 100 kB of lines: still one file, never above 40000 bytes, and
  // starting on a whole line.
  sound_core::log::set_stdout(false);
  const std::string filler(90, 'x');
  // Each line is roughly 100 bytes, so 1000 lines reach about 100 kB. The size is checked after
  // every write.
  for (int i = 0; i < 1000; ++i) {
    logger->info("line {} {}", i, filler);
    ASSERT_LE(std::filesystem::file_size(file), 40000u) << "after line " << i;
  }
  sound_core::log::set_stdout(true);
  // Only the log file is in the folder, so trimming left no rotated copies.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()), 1);
  const auto kept = lines_of(read_file(file));
  ASSERT_FALSE(kept.empty());
  // The first kept line matches the full form, so trimming cut on a line boundary.
  EXPECT_TRUE(std::regex_match(kept.front(), form)) << kept.front();
  EXPECT_THAT(kept.back(), ::testing::HasSubstr("line 999 "));
}

}  // namespace
}  // namespace shell_test
