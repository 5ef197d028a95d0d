// The run marker: what a start finds and says, what it writes, and that the
// clean exit removes only the marker its own process wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "crash_test_support.hpp"
#include "quilvo_test/child.hpp"
#include "quilvo/crash/crash_capture.hpp"
#include "sound_core/log.hpp"

namespace quilvo::crash {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class RunMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sound_core::log::set_stdout(false);
    dir_ = testing::make_scratch_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::vector<std::string> unclean_warnings() {
    std::vector<std::string> out;
    for (const auto& line : capture_.lines()) {
      if (line.find("previous run exited uncleanly") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  fs::path dir_;
  sound_core::log::Capture capture_;
};

TEST_F(RunMarkerTest, StartFindsPreviousMarkerAndWritesItsOwn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> leave;  // what the previous run left
    std::optional<std::string> warning;         // the whole expected line
  };
  const std::vector<Case> cases = {
      {"no marker", [](const fs::path&) {}, std::nullopt},
      {"empty marker: a clean run", [](const fs::path& f) { write_text(f, ""); }, std::nullopt},
      {"killed run's marker",
       [](const fs::path& f) { write_text(f, "pid 4242 started at unix 1700000000"); },
       "[quilvo_lib][WARN] previous run exited uncleanly (pid 4242 started at unix 1700000000); check crash.log"},
      {"any other content counts, escaped in the log",
       [](const fs::path& f) { write_text(f, "half\nwritten"); },
       "[quilvo_lib][WARN] previous run exited uncleanly (half\\x0awritten); check crash.log"},
      {"not UTF-8", [](const fs::path& f) { write_text(f, "pid \xff\xfe"); }, std::nullopt},
      {"a FIFO does not block the start", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, std::nullopt},
      {"log folder not yet created", [](const fs::path& f) { fs::remove(f.parent_path()); }, std::nullopt},
  };
  const std::regex marker_form(R"(pid (\d+) started at unix (\d+))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    fs::create_directories(dir);
    c.leave(dir / "run-marker");
    capture_.clear();

    const auto before = unix_now();
    const RunMarkerCheck check = check_run_marker(dir);
    const auto after = unix_now();

    const auto warnings = unclean_warnings();
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{*c.warning});
      EXPECT_TRUE(check.previous.has_value());
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      EXPECT_FALSE(check.previous.has_value());
    }
    const std::string written = read_text(dir / "run-marker");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(written, m, marker_form)) << written;
    EXPECT_EQ(std::stol(m[1]), ::getpid());
    EXPECT_GE(std::stoull(m[2]), before);
    EXPECT_LE(std::stoull(m[2]), after);
    ASSERT_TRUE(check.written.has_value());
    EXPECT_EQ(check.written->text, written);
  }
}

// Whatever was planted where a start used to write its marker's temporary
// file ("run-marker.<pid>.tmp") neither redirects nor blocks nor stops
// writing the marker. Each start runs in a child that first plants at its
// own pid's name, so that a FIFO cannot hang the suite.
TEST_F(RunMarkerTest, NothingPlantedAtATemporaryNameRedirectsBlocksOrStopsTheMarker) {
  const struct {
    const char* name;
    std::function<bool(const fs::path& at, const fs::path& notes)> plant;
    fs::file_type stays;
  } cases[] = {
      {"hard link to the user's notes",
       [](const fs::path& at, const fs::path& notes) { return ::link(notes.c_str(), at.c_str()) == 0; },
       fs::file_type::regular},
      {"FIFO", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; },
       fs::file_type::fifo},
      {"folder", [](const fs::path& at, const fs::path&) { return ::mkdir(at.c_str(), 0700) == 0; },
       fs::file_type::directory},
      {"symbolic link to the user's notes",
       [](const fs::path& at, const fs::path& notes) { return ::symlink(notes.c_str(), at.c_str()) == 0; },
       fs::file_type::symlink},
  };
  const std::regex marker_form(R"(pid \d+ started at unix \d+)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    fs::create_directories(dir);
    const fs::path notes = dir / "notes.txt";
    write_text(notes, "my notes\n");
    const auto code = quilvo_test::in_child([&] {
      if (!c.plant(dir / ("run-marker." + std::to_string(::getpid()) + ".tmp"), notes)) return 2;
      return check_run_marker(dir).written ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "not written, or hung";
    EXPECT_TRUE(std::regex_match(read_text(dir / "run-marker"), marker_form)) << read_text(dir / "run-marker");
    EXPECT_EQ(read_text(notes), "my notes\n");
    std::vector<fs::file_type> others;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      if (name != "notes.txt" && name != "run-marker") others.push_back(fs::symlink_status(entry.path()).type());
    }
    EXPECT_EQ(others, std::vector<fs::file_type>{c.stays}) << "the planted entry alone, as it was";
  }
}

TEST_F(RunMarkerTest, StartAfterAKilledStartWarnsOnceQuotingIt) {
  const RunMarkerCheck first = check_run_marker(dir_);
  ASSERT_TRUE(first.written.has_value());
  EXPECT_TRUE(unclean_warnings().empty());
  // No clean exit in between, as after kill -9.
  const RunMarkerCheck second = check_run_marker(dir_);
  EXPECT_EQ(second.previous, first.written->text);
  EXPECT_EQ(unclean_warnings().size(), 1u);
}

TEST_F(RunMarkerTest, CleanExitRemovesOnlyItsOwnMarker) {
  const RunMarkerCheck check = check_run_marker(dir_);
  ASSERT_TRUE(check.written.has_value());
  const fs::path marker = dir_ / "run-marker";

  // Another process (a new start, a restart) has written its marker since.
  write_text(marker, "pid 4243 started at unix 1700000001");
  EXPECT_FALSE(remove_own_run_marker(*check.written));
  EXPECT_EQ(read_text(marker), "pid 4243 started at unix 1700000001");

  write_text(marker, check.written->text);
  EXPECT_TRUE(remove_own_run_marker(*check.written));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(remove_own_run_marker(*check.written)) << "already gone";
}

}  // namespace
}  // namespace quilvo::crash
