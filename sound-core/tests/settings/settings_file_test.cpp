#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "settings_test_util.hpp"
#include "sound_core/log.hpp"
#include "sound_core/settings/settings_file.hpp"

using namespace sound_core;
using namespace std::chrono_literals;
using settings_test::read_file;
using settings_test::TempDir;
using settings_test::write_file;

TEST(LoadSettings, MissingOrBrokenFilesGiveTheDefaultsAndAreLeftAlone) {
  TempDir dir;
  const auto path = dir.path() / "settings.toml";
  LoadedSettings loaded = load_settings(dir.path());
  EXPECT_EQ(loaded.path, path);
  EXPECT_TRUE(settings_eq(loaded.settings, default_settings()));
  EXPECT_FALSE(std::filesystem::exists(path));  // loading writes nothing

  for (const std::string& text : {std::string("\xEF\xBB\xBF"), std::string(""), std::string("showInDock = \xFF\n"),
                                 std::string("showInDock = true\n[apps.A]\npercent = 100.0\n"),
                                 std::string("[calls\n")}) {
    write_file(path, text);
    EXPECT_TRUE(settings_eq(load_settings(dir.path()).settings, default_settings())) << text;
    EXPECT_EQ(read_file(path), text);
  }
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // unreadable as a file
  EXPECT_TRUE(settings_eq(load_settings(dir.path()).settings, default_settings()));
}

// Whatever lies at the settings path, the load gives the defaults promptly:
// no hang on a FIFO, no endless read from a device, no huge file taken in.
TEST(LoadSettings, AnythingButASmallRegularFileReadsAsTheDefaults) {
  TempDir dir;
  const auto path = dir.path() / "settings.toml";
  std::string deep_key = "[a";
  for (int i = 0; i < 8000; ++i) deep_key += ".a";
  deep_key += "]\n";
  struct Case {
    const char* label;
    std::function<void()> make;
  };
  const std::vector<Case> cases{
      {"deep dotted key", [&] { write_file(path, deep_key); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }},
      {"over the cap", [&] { write_file(path, "showInDock = true\n" + std::string(settings_file_max_bytes, '#')); }},
      {"a folder", [&] { std::filesystem::create_directory(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(path);
    c.make();
    const LoadedSettings loaded = load_settings(dir.path());
    EXPECT_TRUE(settings_eq(loaded.settings, default_settings()));
    EXPECT_TRUE(loaded.unreadable);
  }
  std::filesystem::remove_all(path);
  EXPECT_FALSE(load_settings(dir.path()).unreadable);  // missing is not unreadable
  write_file(path, "\xEF\xBB\xBF");
  EXPECT_FALSE(load_settings(dir.path()).unreadable);  // empty but well-formed
}

TEST(LoadSettings, ClampsAndDropsRememberedLevelsWhenAsked) {
  TempDir dir;
  const auto path = dir.path() / "settings.toml";
  const std::string text =
      "rememberLevels = false\n[apps.A]\nname = \"A\"\npercent = 500\n[apps.B]\nname = \"B\"\nhidden = true\n"
      "percent = 500\n";
  write_file(path, text);
  const Settings s = load_settings(dir.path()).settings;
  ASSERT_EQ(s.apps.size(), 1u);
  EXPECT_EQ(s.apps.at("B").percent, 200);
  EXPECT_EQ(read_file(path), text);  // values stay as they are until a later save

  write_file(path, "[apps.A]\npercent = 500\n");
  EXPECT_EQ(load_settings(dir.path()).settings.apps.at("A").percent, 200);
}

// The engine's save, with an injected clock and a recording hook.
class SaveSettings : public ::testing::Test {
 protected:
  SaveSettings() { log::set_stdout(false); }

  void change(const std::function<void(Settings&)>& edit) {
    edit(settings);
    if (!dirty_since) dirty_since = clock.now();  // the engine's mark_changed
  }
  void save(bool force = false) {
    save_settings(path, saved, settings, dirty_since, hook, clock.now(), force, writer);
  }
  bool file_exists() const { return std::filesystem::exists(path); }

  TempDir dir;
  std::filesystem::path path = dir.path() / "sub" / "settings.toml";
  platform::ManualClock clock;
  Settings saved = default_settings();
  Settings settings = default_settings();
  std::optional<platform::Instant> dirty_since;
  struct Call {
    std::optional<Settings> old;
    Settings now;
  };
  std::vector<Call> calls;
  SettingsHook hook = [this](const Settings* old, const Settings& now) {
    calls.push_back({old ? std::optional<Settings>(*old) : std::nullopt, now});
  };
  SettingsWriter writer;  // empty: the real file writer
  log::Capture cap;
};

TEST_F(SaveSettings, DebounceCountsFromTheFirstUnsavedChange) {
  save(true);
  EXPECT_TRUE(calls.empty());  // nothing pending: no write, no hook

  change([](Settings& s) { s.show_in_dock = true; });
  const auto first = clock.now();
  for (auto step : {500ms, 299ms}) {
    clock.advance(step);
    save();
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(dirty_since, first);
  }
  change([](Settings& s) { s.apps["A"].percent = 150; });  // does not push the save later
  clock.advance(1ms);                                       // exactly 800 ms after the first change
  save();
  ASSERT_TRUE(file_exists());
  EXPECT_FALSE(dirty_since);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].old && settings_eq(*calls[0].old, default_settings()));
  EXPECT_TRUE(calls[0].now.show_in_dock);
  EXPECT_TRUE(settings_eq(saved, settings));
  EXPECT_EQ(read_file(path), settings_to_toml(settings));
}

TEST_F(SaveSettings, ForcedSaveWritesAtOnceAndAClockGoingBackCountsAsZero) {
  change([](Settings& s) { s.show_in_dock = true; });
  clock.set(clock.now() - 10s);
  save();
  EXPECT_FALSE(file_exists());
  clock.advance(10s + 300ms);
  save(true);
  EXPECT_TRUE(file_exists());
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(SaveSettings, WritesTheClampedValuesAndKeepsThemLive) {
  change([](Settings& s) {
    s.apps["A"].percent = 900;
    s.soft_volume["d"] = std::numeric_limits<float>::quiet_NaN();
    s.eq.curves["d"].preamp_db = -40;
  });
  save(true);
  const SettingsResult on_disk = settings_from_toml_text(read_file(path));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk.settings->apps.at("A").percent, 200);
  EXPECT_EQ(on_disk.settings->soft_volume.at("d"), 0.5f);
  EXPECT_EQ(on_disk.settings->eq.curves.at("d").preamp_db, -12.0f);
  EXPECT_TRUE(settings_eq(settings, *on_disk.settings));
  EXPECT_TRUE(settings_eq(saved, *on_disk.settings));
}

TEST_F(SaveSettings, NothingToWriteSkipsTheFileButStillCallsTheHook) {
  change([](Settings& s) { s.show_in_dock = true; });
  change([](Settings& s) { s.show_in_dock = false; });
  clock.advance(800ms);
  save();
  EXPECT_FALSE(file_exists());
  EXPECT_FALSE(dirty_since);
  ASSERT_EQ(calls.size(), 1u);

  // An unchanged file keeps its modification time.
  change([](Settings& s) { s.show_in_dock = true; });
  save(true);
  const auto mtime = std::filesystem::last_write_time(path);
  change([](Settings&) {});
  save(true);
  EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(SaveSettings, AFailedSaveRevertsLogsOnceAndDoesNotRetry) {
  // A file where the folder should be: creating the folder fails, even as root.
  std::filesystem::create_directories(dir.path());
  write_file(dir.path() / "sub", "not a folder");
  saved.show_indicator = false;
  settings = saved;
  change([](Settings& s) { s.show_in_dock = true; });
  save(true);
  EXPECT_EQ(cap.messages().size(), 1u);
  EXPECT_TRUE(cap.contains("settings save failed: ")) << cap.messages().at(0);
  EXPECT_TRUE(cap.lines().at(0).rfind("[sound_core::engine][WARN] settings save failed: ", 0) == 0)
      << cap.lines().at(0);
  EXPECT_FALSE(settings.show_in_dock);  // back to the last saved state
  EXPECT_FALSE(settings.show_indicator);
  EXPECT_FALSE(dirty_since);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(settings_eq(*calls[0].old, calls[0].now));

  clock.advance(5s);
  save();
  save(true);
  EXPECT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(calls.size(), 1u);
}

// Settings whose text would pass what the reader takes are not written: the
// old file stays readable, and the next start keeps every setting.
TEST_F(SaveSettings, ASaveTheReaderCouldNotReadBackLeavesTheOldFile) {
  change([](Settings& s) { s.apps["A"].name = "before"; });
  save(true);
  const std::string old_text = read_file(path);
  change([](Settings& s) { s.apps["A"].route = std::string(settings_file_max_bytes, 'u'); });
  save(true);
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_TRUE(cap.contains("settings save failed: ")) << cap.messages().back();
  EXPECT_FALSE(settings.apps.at("A").route.has_value());  // back to the last saved state
  EXPECT_EQ(load_settings(path.parent_path()).settings.apps.at("A").name, "before");
}

// A save that stops at any step leaves the whole old file in place; one that
// completes leaves the whole new one.
TEST_F(SaveSettings, AnInterruptedSaveLeavesTheOldFile) {
  change([](Settings& s) { s.show_in_dock = true; });
  save(true);
  const std::string old_text = read_file(path);
  for (SaveStep step : {SaveStep::create_folder, SaveStep::open_temp, SaveStep::write_temp, SaveStep::sync_temp,
                        SaveStep::rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    writer = [step](const std::filesystem::path& p, std::string_view text) {
      return write_settings_file(p, text, [step](SaveStep s) { return s == step; });
    };
    cap.clear();
    change([](Settings& s) { s.apps["A"].name = std::string(5000, 'x'); });
    save(true);
    EXPECT_EQ(read_file(path), old_text);
    EXPECT_TRUE(cap.contains("settings save failed: "));
    EXPECT_TRUE(settings_eq(settings, saved));
  }
  writer = {};
  change([](Settings& s) { s.apps["A"].name = "done"; });
  save(true);
  EXPECT_EQ(read_file(path), settings_to_toml(settings));
  EXPECT_TRUE(std::filesystem::exists(settings_temp_path(path)) == false);
}

TEST(WriteSettingsFile, NeverWritesThroughALinkInPlaceOfTheTemporaryFile) {
  TempDir dir;
  const auto path = dir.path() / "settings.toml";
  const auto target = dir.path() / "elsewhere";
  write_file(target, "keep");
  std::filesystem::create_symlink(target, settings_temp_path(path));
  EXPECT_TRUE(write_settings_file(path, "x = 1\n").has_value());
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A process killed at a random moment while saving over and over: the file
// always holds one whole version.
TEST(WriteSettingsFile, AKilledWriterLeavesAWholeFile) {
  TempDir dir;
  const auto path = dir.path() / "settings.toml";
  Settings a, b;
  b.apps["A"].name = std::string(200000, 'b');
  const std::string text_a = settings_to_toml(a), text_b = settings_to_toml(b);
  ASSERT_FALSE(write_settings_file(path, text_a));
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)write_settings_file(path, i % 2 ? text_a : text_b);
    }
    ::usleep(1000 + rng() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = read_file(path);
    EXPECT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
  }
}

// The first save over a file that could not be read keeps it beside the new
// one (replacing an older copy), with one warning naming it; later saves
// keep nothing more.
TEST_F(SaveSettings, AnUnreadableFileIsKeptBeforeTheFirstSaveReplacesIt) {
  std::filesystem::create_directories(path.parent_path());
  const std::string hand_edited = "showInDock = true\npreampDb = \"oops\n";
  write_file(path, hand_edited);
  write_file(settings_broken_path(path), "an older copy");
  LoadedSettings loaded = load_settings(path.parent_path());
  ASSERT_TRUE(loaded.unreadable);
  bool keep = loaded.unreadable;

  change([](Settings& s) { s.show_in_dock = true; });
  save_settings(path, saved, settings, dirty_since, hook, clock.now(), true, {}, &keep);
  EXPECT_FALSE(keep);
  EXPECT_EQ(read_file(settings_broken_path(path)), hand_edited);
  EXPECT_EQ(read_file(path), settings_to_toml(settings));
  const auto kept_warnings = [&] {
    const auto messages = cap.messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.starts_with("settings file could not be read; kept as ") && m.ends_with("settings.toml.broken");
    });
  };
  EXPECT_EQ(kept_warnings(), 1);

  change([](Settings& s) { s.show_in_dock = false; });
  save_settings(path, saved, settings, dirty_since, hook, clock.now(), true, {}, &keep);
  EXPECT_EQ(read_file(settings_broken_path(path)), hand_edited);
  EXPECT_EQ(kept_warnings(), 1);
}

TEST_F(SaveSettings, KeepsTheFilesPermissionBits) {
  const auto old_mask = ::umask(022);
  change([](Settings& s) { s.show_in_dock = true; });
  save(true);
  const auto mode = [&] { return std::filesystem::status(path).permissions() & std::filesystem::perms::mask; };
  EXPECT_EQ(mode(), std::filesystem::perms(0644));  // a new file: 0666 less the umask
  std::filesystem::permissions(path, std::filesystem::perms(0600));
  change([](Settings& s) { s.show_in_dock = false; });
  save(true);
  EXPECT_EQ(read_file(path), settings_to_toml(settings));
  EXPECT_EQ(mode(), std::filesystem::perms(0600));
  ::umask(old_mask);
}
