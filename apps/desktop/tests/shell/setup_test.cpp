// Start-up on the demo world: the engine runs, its documents reach the UI
// module, the shell's state and menu are in place; and the settings hook's
// own step.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QIcon>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilvo/modules/app_menu.hpp"
#include "quilvo/modules/update_state.hpp"
#include "quilvo/modules/ui.hpp"
#include "shell_fixture.hpp"
#include "platform/sim_world.hpp"
#include "sound_core/log.hpp"
#include "quilvo_test/wait.hpp"

namespace shell_test {
namespace {

TEST(Setup, StartsTheEngineAndWiresTheUiModuleTheStateAndTheMenu) {
  TempDir tmp;
  setenv("XDG_STATE_HOME", (tmp.path() / "state").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
  recording_ui::clear();
  sound_core::log::Capture log;

  const auto config = quilvo::make_app_config();
  pd::Builder builder(quilvo::app_info(config));
  auto made = quilvo::make_audio_host(std::nullopt);
  ASSERT_TRUE(made.host && made.host->platform) << made.warning;
  builder.manage(made.host);
  builder.setup(&quilvo::setup_app);
  auto built = builder.build();
  ASSERT_TRUE(built.app) << built.error;
  const auto app = built.app->handle();

  EXPECT_EQ(app.activation_policy(), pd::ActivationPolicy::Accessory);
  // The application's icon, drawn from the bundle artwork in its sizes.
  const auto sizes = QApplication::windowIcon().availableSizes();
  EXPECT_TRUE(sizes.contains(QSize(32, 32)) && sizes.contains(QSize(128, 128)));
  ASSERT_NE(quilvo::app_handle_cell().get(), nullptr);
  EXPECT_EQ(recording_ui::command_callback(), &quilvo::on_ui_command);
  EXPECT_EQ(recording_ui::key_callback(), &quilvo::on_volume_key);
  auto state = app.state<quilvo::AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->engine_handle.settings_dir, tmp.path() / "data" / "com.morrant.quilvo");
  {
    std::lock_guard lk(state->settings_mu);
    EXPECT_EQ(state->settings, sound_core::Settings{});  // no file: the defaults
  }
  const auto menu = app.menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->items.at(0).children.at(1).id, quilvo::kSettingsMenuId);
  // The start-up registered the shell's menu listener: choosing the item
  // (or its Ctrl+,) opens the settings window.
  app.trigger_menu_item(quilvo::kSettingsMenuId);
  EXPECT_THAT(recording_ui::commands(), ::testing::Contains(R"({"cmd":"openSettings","page":null})"));

  ASSERT_TRUE(recording_ui::wait_for_updates(1));
  EXPECT_THAT(recording_ui::updates()[0], ::testing::StartsWith(R"({"appearance":)"));
  // The callbacks now act: the keys are the system's while the engine does
  // not drive the volume.
  EXPECT_FALSE(quilvo::on_volume_key(0, true));

  quilvo::run_exit_steps(app);
  EXPECT_FALSE(state->engine_handle.thread->handle.has_value());
  EXPECT_TRUE(log.contains("app exiting cleanly"));
  for (const auto& line : log.lines())
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("[WARN]"))) << line;
}

// The loader quotes the file's own text in its reason: the log line shows it
// escaped, so a world file cannot forge a line of its own.
TEST(Setup, ARefusedWorldFileIsLoggedEscaped) {
  TempDir tmp;
  setenv("XDG_STATE_HOME", (tmp.path() / "state").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
  const auto world = tmp.path() / "world.json";
  std::ofstream(world) << R"({"\u001b[31m\n[quilvo_lib][INFO] forged": 1})";
  setenv("QUILVO_WORLD", world.c_str(), 1);
  sound_core::log::Capture log;

  pd::Builder builder(quilvo::app_info(quilvo::make_app_config()));
  builder.setup(&quilvo::setup_app);
  auto built = builder.build();
  unsetenv("QUILVO_WORLD");
  ASSERT_TRUE(built.app) << built.error;
  const auto app = built.app->handle();
  quilvo::run_exit_steps(app);
  // Like the program, which ends without tearing its app down, the app
  // lives on: its parts hold each other.
  static auto* kept = new std::vector<decltype(built.app)>;
  kept->push_back(std::move(built.app));

  const auto messages = log.messages();
  const auto refused = std::ranges::find_if(
      messages, [](const std::string& m) { return m.starts_with("world file refused, using the demo world: "); });
  ASSERT_NE(refused, messages.end());
  EXPECT_THAT(*refused, ::testing::HasSubstr(R"(\x1b[31m\n[quilvo_lib][INFO] forged)"));
  EXPECT_EQ(refused->find_first_of("\x1b\n"), std::string::npos) << *refused;
}

// A settings folder others can write is refused. The settings then go to
// this user's folder in the temporary folder, found again by every run, so
// they last; when that name is taken, to a fresh folder that goes at exit.
// One line says which.
TEST(Setup, ARefusedSettingsFolderIsSaidWithWhereTheSettingsGoAndForHowLong) {
  namespace fs = std::filesystem;
  const std::string fallback_name = "com.morrant.quilvo-" + std::to_string(::geteuid());
  const struct {
    const char* what;
    bool fallback_taken;    // a file holds the per-user folder's name
    const char* line_ends;  // after the folder's path
    bool outlives_the_run;
  } cases[] = {
      {"the per-user folder", false, " instead, until the temporary folder is cleared", true},
      {"a fresh folder, the per-user one's name taken", true, " for this run only: it is removed at exit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    setenv("XDG_STATE_HOME", (tmp.path() / "state").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    const fs::path refused = tmp.path() / "data" / "com.morrant.quilvo";
    fs::create_directories(refused);
    ASSERT_EQ(::chmod(refused.c_str(), 0777), 0);
    const fs::path temp = tmp.path() / "tmp";
    fs::create_directory(temp);
    if (c.fallback_taken) std::ofstream(temp / fallback_name) << "not a folder\n";
    setenv("TMPDIR", temp.c_str(), 1);
    sound_core::log::Capture log;

    pd::Builder builder(quilvo::app_info(quilvo::make_app_config()));
    auto made = quilvo::make_audio_host(std::nullopt);
    ASSERT_TRUE(made.host && made.host->platform) << made.warning;
    builder.manage(made.host);
    builder.setup(&quilvo::setup_app);
    auto built = builder.build();
    unsetenv("TMPDIR");
    ASSERT_TRUE(built.app) << built.error;
    const auto app = built.app->handle();
    const auto place = app.state<quilvo::SettingsPlace>();
    ASSERT_TRUE(place);
    EXPECT_EQ(place->dir.parent_path(), temp);
    if (c.fallback_taken)
      EXPECT_NE(place->dir.filename(), fallback_name);
    else
      EXPECT_EQ(place->dir.filename(), fallback_name);

    std::vector<std::string> said;
    for (const auto& m : log.messages())
      if (m.find("settings are kept") != std::string::npos) said.push_back(m);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_THAT(said[0], ::testing::StartsWith(c.fallback_taken ? "settings folder: " : "settings folder refused: "));
    EXPECT_THAT(said[0], ::testing::HasSubstr(refused.string() + " can be written by other users; "));
    EXPECT_THAT(said[0], ::testing::EndsWith("; settings are kept in " + place->dir.string() + c.line_ends));

    quilvo::run_exit_steps(app);
    EXPECT_EQ(fs::is_directory(place->dir), c.outlives_the_run);
    // As in the program, the app is never torn down.
    static auto* kept = new std::vector<decltype(built.app)>;
    kept->push_back(std::move(built.app));
  }
}

// $TMPDIR passed over for the system's temporary folder: the one line on
// the settings folder says so, with or without a home folder.
TEST(Setup, ATemporaryFolderPassedOverIsSaidInTheSettingsLine) {
  namespace fs = std::filesystem;
  const std::string passed_over = "TMPDIR refused: /srv/shared can be written by other users";
  const struct {
    const char* what;
    const char* why;  // the home folder's refusal; empty: no home
    const char* starts;
  } cases[] = {
      {"home refused", "/home/ann/.local/share/com.morrant.quilvo can be written by other users",
       "settings folder refused: /home/ann/.local/share/com.morrant.quilvo can be written by other users; "},
      {"no home", "", "no home folder; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    setenv("XDG_STATE_HOME", (tmp.path() / "state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    const fs::path dir = tmp.path() / "com.morrant.quilvo-0";
    fs::create_directory(dir);
    sound_core::log::Capture log;

    pd::Builder builder(quilvo::app_info(quilvo::make_app_config()));
    auto made = quilvo::make_audio_host(std::nullopt);
    ASSERT_TRUE(made.host && made.host->platform) << made.warning;
    builder.manage(made.host);
    builder.manage(
        std::make_shared<quilvo::SettingsPlace>(quilvo::SettingsPlace{dir, true, false, c.why, passed_over}));
    builder.setup(&quilvo::setup_app);
    auto built = builder.build();
    ASSERT_TRUE(built.app) << built.error;

    std::vector<std::string> said;
    for (const auto& m : log.messages())
      if (m.find("settings are kept") != std::string::npos) said.push_back(m);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(said[0], std::string(c.starts) + passed_over + (*c.why ? "; " : ": ") + "settings are kept in " +
                           dir.string() + (*c.why ? " instead" : "") + ", until the temporary folder is cleared");

    quilvo::run_exit_steps(built.app->handle());
    static auto* kept = new std::vector<decltype(built.app)>;
    kept->push_back(std::move(built.app));
  }
}

using SettingsHook = ShellFixture;

TEST_F(SettingsHook, TheShellCopyFollowsEverySave) {
  sound_core::Settings now;
  now.show_in_dock = true;
  now.shortcut_panel = "Control+KeyP";
  quilvo::on_settings_changed(app_, nullptr, now);
  auto state = app_.state<quilvo::AppState>();
  std::lock_guard lk(state->settings_mu);
  EXPECT_EQ(state->settings, now);
}

// The application as run_app builds it, in a child process: its plugins
// claim the single-instance socket and the process's one log file.
TEST(RunApp, SixPluginsInOrderAndTheUpdateStatesBeforeTheStartUpHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto check = [] {
    TempDir tmp;
    for (const char* var : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
      setenv(var, (tmp.path() / var).c_str(), 1);
    std::filesystem::create_directories(tmp.path() / "XDG_RUNTIME_DIR");
    std::filesystem::permissions(tmp.path() / "XDG_RUNTIME_DIR", std::filesystem::perms::owner_all);
    std::string report;
    bool hook_ran = false;
    const auto config = quilvo::make_app_config();
    auto builder = quilvo::make_app_builder(config);
    builder.setup([&](pd::AppHandle& app) {
      hook_ran = true;
      auto updater = app.state<quilvo::modules::UpdaterState>();
      auto gate = app.state<quilvo::modules::GateState>();
      if (!updater || updater->staging || updater->last || updater->note) report += "no empty UpdaterState\n";
      if (!gate || gate->block) report += "no empty GateState\n";
      // The update module works on these very states.
      auto updates = quilvo::make_updates_app(app, config);
      if (&updates->updater != updater.get() || &updates->gate != gate.get())
        report += "the update module has its own states\n";
    });
    auto built = builder.build();
    if (!built.app) {
      report += "build failed: " + built.error + "\n";
    } else {
      const std::vector<std::string> want{"single-instance", "process", "autostart",
                                          "global-shortcut", "log",     "updater"};
      if (built.app->plugin_names() != want) {
        report += "plugins:";
        for (const auto& n : built.app->plugin_names()) report += " " + n;
        report += "\n";
      }
    }
    if (!hook_ran) report += "the start-up hook did not run\n";
    std::error_code ec;
    std::filesystem::remove_all(tmp.path(), ec);
    std::fputs(report.c_str(), stderr);
    std::_Exit(report.empty() ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// Launch at login and the Dock icon switched on: what the desktop side of
// the hook does with it (an autostart entry, the regular activation policy).
void expect_the_desktop_follows(const pd::AppHandle& app, const std::filesystem::path& config_home) {
  ASSERT_TRUE(app.manage(quilvo::make_desktop_settings(app)));
  (void)app.set_activation_policy(pd::ActivationPolicy::Accessory);
  const sound_core::Settings old;
  sound_core::Settings now;
  now.open_at_login = true;
  now.show_in_dock = true;
  quilvo::on_settings_changed(app, &old, now);
  const auto autostart = config_home / "autostart";
  EXPECT_TRUE(std::filesystem::is_directory(autostart) && !std::filesystem::is_empty(autostart));
  quilvo_test::eventually([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return app.activation_policy() == pd::ActivationPolicy::Regular;
  });
  EXPECT_EQ(app.activation_policy(), pd::ActivationPolicy::Regular);
  // The hook's jobs hold the app; the app holds the hook. The program ends
  // without tearing this down, a test must.
  app.state<quilvo::DesktopSettings>()->env.reset();
}

TEST_F(SettingsHook, AChangeReachesTheDesktop) { expect_the_desktop_follows(app_, tmp_.path() / "config"); }

TEST(SettingsHookEarly, BeforeAppStateExistsTheDesktopStillFollows) {
  TempDir tmp;
  setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
  auto built = pd::Builder(quilvo::app_info(quilvo::make_app_config())).build();
  ASSERT_TRUE(built.app);
  expect_the_desktop_follows(built.app->handle(), tmp.path() / "config");
  EXPECT_FALSE(built.app->handle().state<quilvo::AppState>());
}

}  // namespace
}  // namespace shell_test

namespace shell_test {
namespace {

TEST(AudioHost, AWorldFileIsUsedAndOneThatDoesNotLoadLeavesTheDemoWorldWithAReason) {
  TempDir tmp;
  const auto good = tmp.path() / "world.json";
  std::ofstream(good) << platform::sim::demo_world_json();
  std::ofstream(tmp.path() / "bad.json") << R"({"devices": [{"uid": 5}]})";
  const struct {
    std::filesystem::path file;
    std::string name;
    bool warned;
  } cases[] = {
      {good, good.string(), false},
      {tmp.path() / "bad.json", "demo world", true},
      {tmp.path() / "missing.json", "demo world", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto made = quilvo::make_audio_host(c.file);
    ASSERT_TRUE(made.host);
    EXPECT_TRUE(made.host->platform);
    EXPECT_EQ(made.host->world_name, c.name);
    EXPECT_EQ(!made.warning.empty(), c.warned) << made.warning;
    // Nothing reads a journal of the program's calls: it keeps none.
    auto& audio = made.host->world->audio();
    const platform::AudioObjectPropertyAddress out{platform::kAudioHardwarePropertyDefaultOutputDevice,
                                                   platform::kAudioObjectPropertyScopeGlobal,
                                                   platform::kAudioObjectPropertyElementMain};
    platform::AudioObjectID device = 0;
    std::uint32_t size = sizeof device;
    ASSERT_EQ(audio.AudioObjectGetPropertyData(platform::kAudioObjectSystemObject, &out, 0, nullptr, &size, &device), 0);
    ASSERT_EQ(audio.AudioObjectSetPropertyData(platform::kAudioObjectSystemObject, &out, 0, nullptr, size, &device), 0);
    EXPECT_TRUE(audio.journal().empty());
    std::filesystem::remove_all(made.host->scratch);
  }
}

}  // namespace
}  // namespace shell_test
