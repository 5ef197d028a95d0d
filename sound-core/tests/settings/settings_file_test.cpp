#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "quilvo_test/child.hpp"
#include "settings_test_util.hpp"
#include "sound_core/log.hpp"
#include "sound_core/settings/settings_file.hpp"

using namespace sound_core;
using namespace std::chrono_literals;
using settings_test::read_file;
using settings_test::TempDir;
using settings_test::write_file;

namespace {

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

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
      SaveSeams seams;
      seams.fail = [step](SaveStep s, const std::filesystem::path&) { return s == step ? EIO : 0; };
      return write_settings_file(p, text, seams);
    };
    cap.clear();
    change([](Settings& s) { s.apps["A"].name = std::string(5000, 'x'); });
    save(true);
    EXPECT_EQ(read_file(path), old_text);
    EXPECT_TRUE(cap.contains("settings save failed: "));
    EXPECT_TRUE(settings_eq(settings, saved));
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"settings.toml"}) << "no temporary file left";
  }
  writer = {};
  change([](Settings& s) { s.apps["A"].name = "done"; });
  save(true);
  EXPECT_EQ(read_file(path), settings_to_toml(settings));
}

// Whatever lies at the very name a save picks for its temporary file
// neither redirects nor blocks nor stops the save: the file is created
// fresh, and a taken name is passed over. The save runs in a child so that a
// FIFO opened for writing cannot hang the suite.
TEST(WriteSettingsFile, NothingPlantedAtTheTemporaryNameRedirectsBlocksOrStopsASave) {
  TempDir dir;
  const auto path = dir.path() / "settings.toml";
  const auto planted = dir.path() / ".quilvo-Plant0.tmp";
  const auto notes = dir.path() / "notes.txt";
  const std::string text = settings_to_toml(settings_test::populated_settings());
  SaveSeams seams;
  seams.temp_chars = [](int attempt) { return attempt == 0 ? std::string("Plant0") : std::string("Fresh1"); };
  struct Case {
    const char* label;
    std::function<void()> plant;
    std::filesystem::file_type stays;
  };
  const std::vector<Case> cases{
      {"hard link to the user's notes", [&] { std::filesystem::create_hard_link(notes, planted); },
       std::filesystem::file_type::regular},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); }, std::filesystem::file_type::fifo},
      {"folder", [&] { std::filesystem::create_directory(planted); }, std::filesystem::file_type::directory},
      {"symbolic link to the user's notes", [&] { std::filesystem::create_symlink(notes, planted); },
       std::filesystem::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(planted);
    write_file(notes, "my notes\n");
    c.plant();
    const std::optional<int> code =
        quilvo_test::in_child([&] { return write_settings_file(path, text, seams) ? 1 : 0; });
    EXPECT_EQ(code, 0) << "the save failed or hung";
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(read_file(notes), "my notes\n");
    EXPECT_EQ(std::filesystem::symlink_status(planted).type(), c.stays);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".quilvo-Plant0.tmp", "notes.txt", "settings.toml"}));
  }
}

// A temporary file a killed save left behind is removed by a later save in
// the folder it writes to once it is old enough; nothing that may not be
// ours is touched: here settings.toml links to the user's "notes", whose
// folder holds the user's own "notes-backup.tmp" and "notes-draft1.tmp", and
// "mynotes-Draft1.tmp", of our name's length and form but for its prefix.
TEST(WriteSettingsFile, LaterSavesRemoveOnlyStaleTemporaryFilesOfTheirOwn) {
  TempDir dir, dotfiles;
  const auto path = dir.path() / "settings.toml";
  const auto notes = dotfiles.path() / "notes";
  write_file(notes, "x = 0\n");
  std::filesystem::create_symlink(notes, path);
  const auto at = [&](const char* name) { return dotfiles.path() / name; };
  const auto age = [](const std::filesystem::path& p) {
    const std::time_t then = std::time(nullptr) - 3600;
    const timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  std::vector<std::string> stay{"notes"};
  const auto plant_old = [&](const char* name, const char* text, bool stays) {
    write_file(at(name), text);
    age(at(name));
    if (stays) stay.emplace_back(name);
  };
  plant_old(".quilvo-Ab3xYz.tmp", "left by a killed save", false);
  plant_old("notes-backup.tmp", "the user's backup", true);
  plant_old("notes-draft1.tmp", "the user's draft", true);
  plant_old("mynotes-Draft1.tmp", "the user's other draft", true);
  plant_old(".quilvo-toolong.tmp", "not of our name form", true);
  write_file(at(".quilvo-Fresh1.tmp"), "another save in progress");
  stay.emplace_back(".quilvo-Fresh1.tmp");
  std::filesystem::create_symlink(notes, at(".quilvo-Link01.tmp"));
  age(at(".quilvo-Link01.tmp"));
  stay.emplace_back(".quilvo-Link01.tmp");
  std::filesystem::create_hard_link(at("notes-backup.tmp"), at(".quilvo-Hard01.tmp"));
  stay.emplace_back(".quilvo-Hard01.tmp");
  if (::geteuid() == 0) {
    // Root may remove anyone's file: another user's is still not ours.
    plant_old(".quilvo-Other1.tmp", "another user's save", true);
    ASSERT_EQ(::chown(at(".quilvo-Other1.tmp").c_str(), 65534, 65534), 0);
  }

  ASSERT_FALSE(write_settings_file(path, "x = 1\n"));
  std::sort(stay.begin(), stay.end());
  EXPECT_EQ(names_in(dotfiles.path()), stay);
  EXPECT_EQ(read_file(notes), "x = 1\n");
  EXPECT_EQ(read_file(at("notes-backup.tmp")), "the user's backup");
}

// settings.toml kept as a link into the user's dotfiles: the save writes the
// file it points at, through a temporary file beside that file, and the link
// stays a link.
TEST_F(SaveSettings, ASettingsFileThatIsALinkIsSavedToItsTarget) {
  TempDir dotfiles;
  const auto target = dotfiles.path() / "quilvo.toml";
  std::filesystem::create_directories(path.parent_path());
  write_file(target, "showInDock = true\n");
  std::filesystem::permissions(target, std::filesystem::perms(0600));
  // A relative link through a second one: each is read from its own folder.
  std::filesystem::create_symlink(target, dir.path() / "via");
  std::filesystem::create_symlink("../via", path);

  change([](Settings& s) { s.apps["A"].name = "linked"; });
  save(true);
  EXPECT_TRUE(cap.messages().empty()) << cap.messages().front();
  EXPECT_EQ(read_file(target), settings_to_toml(settings));
  ASSERT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(std::filesystem::read_symlink(path), "../via");
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0600));
  EXPECT_EQ(names_in(dotfiles.path()), std::vector<std::string>{"quilvo.toml"});
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"settings.toml"});
  EXPECT_EQ(load_settings(path.parent_path()).settings.apps.at("A").name, "linked");
}

// settings.toml is read and written through its link only where no other
// user could have pointed it: every link met on the way the user's or
// root's, and the folder the chain ends in the user's own and closed to
// other writers, sticky or not. Otherwise the load gives the defaults and
// says why, and the first save keeps the link as settings.toml.broken and
// writes the file in its place: what the link points at is neither read nor
// written. (The tests run as root; 65534 plays the other user.)
TEST_F(SaveSettings, ASettingsFileLinkIsFollowedOnlyWhereNoOtherUserCouldHavePointedIt) {
  namespace fs = std::filesystem;
  const bool root = ::geteuid() == 0;
  const uid_t other = 65534;
  const std::string stored = "showInDock = true\n";
  struct Case {
    const char* what;
    // Makes the link at `link` to `dotfiles`/quilvo.toml, in a folder `box`
    // of the case's own.
    std::function<void(const fs::path& box, const fs::path& dotfiles, const fs::path& link)> plant;
    const char* refused;  // what the reason says; none: followed
    bool needs_root = false;
  } cases[] = {
      {"into a folder of the user's own",
       [](const fs::path&, const fs::path& d, const fs::path& l) { fs::create_symlink(d / "quilvo.toml", l); },
       nullptr},
      {"into a folder others can write",
       [](const fs::path&, const fs::path& d, const fs::path& l) {
         ::chmod(d.c_str(), 0777);
         fs::create_symlink(d / "quilvo.toml", l);
       },
       "dotfiles can be written by other users"},
      {"into a sticky folder others can write",
       [](const fs::path&, const fs::path& d, const fs::path& l) {
         ::chmod(d.c_str(), 01777);
         fs::create_symlink(d / "quilvo.toml", l);
       },
       "dotfiles can be written by other users"},
      {"into another user's folder",
       [&](const fs::path&, const fs::path& d, const fs::path& l) {
         (void)::chown(d.c_str(), other, other);
         fs::create_symlink(d / "quilvo.toml", l);
       },
       "dotfiles is owned by another user", true},
      {"through another user's link to the folder",
       [&](const fs::path& b, const fs::path& d, const fs::path& l) {
         fs::create_directory_symlink(d, b / "theirs");
         (void)::lchown((b / "theirs").c_str(), other, other);
         fs::create_symlink(b / "theirs/quilvo.toml", l);
       },
       "theirs is a link of another user", true},
      {"by a link of the user's to another user's link to the file",
       [&](const fs::path& b, const fs::path& d, const fs::path& l) {
         fs::create_symlink(d / "quilvo.toml", b / "theirs");
         (void)::lchown((b / "theirs").c_str(), other, other);
         fs::create_symlink("theirs", b / "mine");
         fs::create_symlink(b / "mine", l);
       },
       "theirs is a link of another user", true},
  };
  fs::create_directories(path.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    TempDir box;
    const fs::path dotfiles = box.path() / "dotfiles";
    fs::create_directory(dotfiles);
    ::chmod(dotfiles.c_str(), 0700);
    const fs::path target = dotfiles / "quilvo.toml";
    write_file(target, stored);
    fs::remove(path);
    fs::remove(settings_broken_path(path));
    c.plant(box.path(), dotfiles, path);
    const fs::path link = fs::read_symlink(path);
    cap.clear();

    LoadedSettings loaded = load_settings(path.parent_path());
    saved = settings = loaded.settings;
    bool keep = loaded.unreadable;
    change([](Settings& s) { s.apps["A"].name = "saved"; });
    save_settings(path, saved, settings, dirty_since, hook, clock.now(), true, {}, &keep);
    if (!c.refused) {
      EXPECT_TRUE(loaded.settings.show_in_dock);
      EXPECT_FALSE(loaded.unreadable);
      EXPECT_EQ(loaded.link_refused, "");
      EXPECT_TRUE(cap.messages().empty()) << cap.messages().front();
      EXPECT_EQ(read_file(target), settings_to_toml(settings));
      EXPECT_EQ(fs::read_symlink(path), link);
      continue;
    }
    EXPECT_TRUE(settings_eq(loaded.settings, default_settings()));
    EXPECT_TRUE(loaded.unreadable);
    EXPECT_NE(loaded.link_refused.find(c.refused), std::string::npos) << loaded.link_refused;
    EXPECT_EQ(read_file(target), stored);
    EXPECT_EQ(names_in(dotfiles), std::vector<std::string>{"quilvo.toml"});
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(path), settings_to_toml(settings));
    EXPECT_TRUE(fs::is_symlink(settings_broken_path(path)) && fs::read_symlink(settings_broken_path(path)) == link);
    EXPECT_FALSE(keep);
    const std::string said = "settings file " + path.string() + " is a link that is not followed (" +
                             loaded.link_refused + "); the link is kept as " +
                             settings_broken_path(path).string() + " and the settings are saved in its place";
    EXPECT_EQ(cap.messages(), std::vector<std::string>{said});
  }
}

// A link that leads nowhere writable is a failed save: the link and what it
// points at stay as they were.
TEST_F(SaveSettings, ALinkToNoRegularFileIsAFailedSave) {
  TempDir elsewhere;
  const auto e = elsewhere.path();
  ASSERT_EQ(::mkfifo((e / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(e / "folder");
  std::filesystem::create_symlink(e / "loop-b", e / "loop-a");
  std::filesystem::create_symlink(e / "loop-a", e / "loop-b");
  const struct {
    const char* points_at;
    const char* said;
  } cases[] = {
      {"missing", "which does not exist"},
      {"fifo", "which is not a regular file"},
      {"folder", "which is not a regular file"},
      {"loop-a", "too many levels of symbolic links"},
  };
  std::filesystem::create_directories(path.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.points_at);
    std::filesystem::remove(path);
    std::filesystem::create_symlink(e / c.points_at, path);
    cap.clear();
    change([](Settings& s) { s.show_in_dock = !s.show_in_dock; });
    save(true);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_TRUE(cap.messages()[0].starts_with("settings save failed: ")) << cap.messages()[0];
    EXPECT_NE(cap.messages()[0].find(c.said), std::string::npos) << cap.messages()[0];
    EXPECT_EQ(std::filesystem::read_symlink(path), e / c.points_at);
    EXPECT_TRUE(settings_eq(settings, saved));
  }
  EXPECT_EQ(names_in(e), (std::vector<std::string>{"fifo", "folder", "loop-a", "loop-b"}));
  EXPECT_EQ(std::filesystem::symlink_status(e / "fifo").type(), std::filesystem::file_type::fifo);
}

// settings.toml linked into a place that refuses our files (a configuration
// manager's read-only store, a read-only mount; injected, as root writes
// anywhere): the save replaces the link by the saved file, says so once and
// leaves the store as it was. Any other failure there is a failed save.
TEST_F(SaveSettings, ALinkIntoAReadOnlyPlaceIsReplacedByTheSavedFile) {
  TempDir store;
  const auto target = store.path() / "quilvo.toml";
  const std::string stored = "showInDock = true\n";
  const struct {
    const char* label;
    SaveStep step;
    int error;
    bool replaced;
  } cases[] = {
      {"folder on a read-only mount", SaveStep::open_temp, EROFS, true},
      {"folder we may not write", SaveStep::open_temp, EACCES, true},
      {"rename refused", SaveStep::rename, EPERM, true},
      {"target we may not write", SaveStep::target_access, EACCES, true},
      {"disk full", SaveStep::open_temp, ENOSPC, false},
      {"flush failed", SaveStep::sync_temp, EIO, false},
  };
  std::filesystem::create_directories(path.parent_path());
  const auto store_folder = store.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(path);
    write_file(target, stored);
    // 0400: the bits the umask would give (0644) differ from the target's.
    std::filesystem::permissions(target, std::filesystem::perms(0400));
    std::filesystem::create_symlink(target, path);
    writer = [&c, store_folder](const std::filesystem::path& p, std::string_view text) {
      SaveSeams seams;
      seams.fail = [&c, store_folder](SaveStep step, const std::filesystem::path& folder) {
        return step == c.step && folder == store_folder ? c.error : 0;
      };
      return write_settings_file(p, text, seams);
    };
    cap.clear();
    change([](Settings& s) { s.apps["A"].name = "kept"; });
    save(true);
    EXPECT_EQ(read_file(target), stored);
    EXPECT_EQ(names_in(store.path()), std::vector<std::string>{"quilvo.toml"});
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"settings.toml"});
    ASSERT_EQ(cap.messages().size(), 1u);
    if (!c.replaced) {
      EXPECT_TRUE(cap.messages()[0].starts_with("settings save failed: ")) << cap.messages()[0];
      EXPECT_TRUE(std::filesystem::is_symlink(path));
      EXPECT_FALSE(settings.apps.count("A"));
      continue;
    }
    EXPECT_TRUE(cap.messages()[0].ends_with("cannot be written (" + std::system_category().message(c.error) +
                                            "); the link is replaced by the saved file"))
        << cap.messages()[0];
    ASSERT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_file(path), settings_to_toml(settings));
    // The file stays the user's to edit; others get no more than the store gave.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms(0600));

    change([](Settings& s) { s.apps["A"].name = "again"; });
    save(true);
    EXPECT_EQ(cap.messages().size(), 1u) << cap.messages().back();
    EXPECT_EQ(read_file(path), settings_to_toml(settings));
    EXPECT_EQ(settings.apps.at("A").name, "again");
    settings.apps.erase("A");
    saved = settings;
  }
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
