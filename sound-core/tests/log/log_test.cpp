/*
 * Checks the logging setup: a sink given make_formatter prints a bracketed date and time stamp,
 * then the logger's target and level, then the message. Capture collects lines from any named
 * logger without that stamp. outside escapes text so that it cannot forge or break a log line, and
 * shortens long text.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include "sound_core/log.hpp"

TEST(Log, LinesCarryUtcStampTargetAndLevel) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(sound_core::log::make_formatter());
  // Stdout output is switched off so the lines appear only in the sink added below.
  sound_core::log::set_stdout(false);
  sound_core::log::add_sink(sink);
  sound_core::log::get("sound_core::engine")->info("settings save failed: {}", "disk full");
  sound_core::log::get("sound_core::mixer")->warn("tap for {} failed: {}", "a", "b");
  // The sink writes into the local stream, so it is detached before reading and before that stream
  // goes out of scope.
  sound_core::log::remove_sink(sink);
  std::istringstream in(out.str());
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  // "[YYYY-MM-DD][HH:MM:SS]" then "[target][LEVEL] message".
  const auto stamp_ok = [](const std::string& l) {
    // The stamp is exactly 22 characters long: '[' at 0, ']' at 11, '[' at 12 and ']' at 21, with
    // digits at every other position except the dashes at 5 and 8 and the colons at 15 and 18.
    if (l.size() < 22 || l[0] != '[' || l[11] != ']' || l[12] != '[' || l[21] != ']') return false;
    for (int i : {1, 2, 3, 4, 6, 7, 9, 10, 13, 14, 16, 17, 19, 20})
      if (!std::isdigit(static_cast<unsigned char>(l[i]))) return false;
    return l[5] == '-' && l[8] == '-' && l[15] == ':' && l[18] == ':';
  };
  ASSERT_TRUE(stamp_ok(l1)) << l1;
  ASSERT_TRUE(stamp_ok(l2)) << l2;
  // substr(22) skips the stamp that the check above has already verified.
  EXPECT_EQ(l1.substr(22), "[sound_core::engine][INFO] settings save failed: disk full");
  EXPECT_EQ(l2.substr(22), "[sound_core::mixer][WARN] tap for a failed: b");
}

TEST(Log, CaptureSeesEveryTarget) {
  sound_core::log::Capture cap;
  sound_core::log::get("sound_core::proc")->info("open {} failed: {}", "x", "y");
  // Captured lines start directly at the target, with no stamp, so they can be compared whole.
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "[sound_core::proc][INFO] open x failed: y");
  EXPECT_TRUE(cap.contains("open x failed"));
}

namespace {

// The rows show the rules: well-formed multibyte UTF-8 is kept, while control bytes, DEL, NUL,
// malformed or disallowed sequences and backslashes are escaped. Text over 256 bytes keeps its
// first 256 bytes, then gets an ellipsis and its full length. A 255-byte run followed by a 2-byte
// character would cross 256, so the cut falls at 255.
TEST(LogOutside, EscapesWhatCouldForgeALineAndCutsLongText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA7", "caf\xC3\xA9 \xF0\x9F\x8E\xA7"},
      {"bad \xFF \xC3 \xED\xA0\x80", "bad \\xff \\xc3 \\xed\\xa0\\x80"},
      {std::string(300, 'x'), std::string(256, 'x') + "\u2026 (300 bytes)"},
      // Cut before a character that would straddle the limit.
      {std::string(255, 'x') + "\xC3\xA9", std::string(255, 'x') + "\u2026 (257 bytes)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sound_core::log::outside(in), want) << in;
}

}  // namespace
