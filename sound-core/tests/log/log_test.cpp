#include <gtest/gtest.h>

#include <regex>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include "sound_core/log.hpp"

TEST(Log, LinesCarryUtcStampTargetAndLevel) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(sound_core::log::make_formatter());
  sound_core::log::set_stdout(false);
  sound_core::log::add_sink(sink);
  sound_core::log::get("sound_core::engine")->info("settings save failed: {}", "disk full");
  sound_core::log::get("sound_core::mixer")->warn("tap for {} failed: {}", "a", "b");
  sound_core::log::remove_sink(sink);
  std::regex line(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(\S+)\]\[(INFO|WARN)\] (.*))");
  std::istringstream in(out.str());
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l1, m, line)) << l1;
  EXPECT_EQ(m[1], "sound_core::engine");
  EXPECT_EQ(m[3], "settings save failed: disk full");
  ASSERT_TRUE(std::regex_match(l2, m, line)) << l2;
  EXPECT_EQ(m[2], "WARN");
}

TEST(Log, CaptureSeesEveryTarget) {
  sound_core::log::Capture cap;
  sound_core::log::get("sound_core::proc")->info("open {} failed: {}", "x", "y");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "[sound_core::proc][INFO] open x failed: y");
  EXPECT_TRUE(cap.contains("open x failed"));
}
