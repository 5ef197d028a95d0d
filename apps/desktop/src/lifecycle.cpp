#include "quilvo/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "modules/settings_hook/autostart.hpp"
#include "quilvo/crash/crash_capture.hpp"
#include "quilvo/crash/panic.hpp"
#include "quilvo/display_check.hpp"
#include "quilvo/display_lost.hpp"
#include "quilvo/pixmap_cache.hpp"
#include "quilvo/modules/bundle_install.hpp"
#include "quilvo/modules/updates.hpp"
#include "modules/settings_hook/settings_hook.hpp"
#include "platform/console.hpp"
#include "platform/desktop/single_instance.hpp"
#include "platform/private_dir.hpp"
#include "platform/signal_stack.hpp"
#include "quilvo/audio_host.hpp"
#include "quilvo/modules/app_menu.hpp"
#include "quilvo/modules/ui.hpp"
#include "quilvo/plugins.hpp"
#include "quilvo/run_folders.hpp"
#include "quilvo/session_bus.hpp"
#include "quilvo/signal_exit.hpp"
#include "quilvo/start_threads.hpp"
#include "quilvo_ui.h"
#include "sound_core/log.hpp"
#include "sound_core/settings/settings_file.hpp"

namespace quilvo {
namespace {

using platform::desktop::RunEvent;

auto logger() { return sound_core::log::get("quilvo_lib"); }

[[noreturn]] void fatal(const std::string& what, crash::SourceLocation where = crash::SourceLocation::current()) {
  crash::panic(what, where);
}

struct ConfigJob {
  AppConfig config;
  bool failed = false;
};

extern "C" void* build_config(void* arg) {
  const platform::SignalStack signal_stack;
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->config = make_app_config();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "application configuration: %s\n", e.what());
    job->failed = true;
  }
  return nullptr;
}

// A start the desktop leaves no room for: before anything has started, so
// one line and the exit are all.
[[noreturn]] void refuse_start(const std::string& why) {
  // Unless an end signal's stand-in is ending the program already (it may
  // have removed a folder this start was using): that end is the one.
  if (!take_exit_without_loop())
    for (;;) ::pause();
  std::fprintf(stderr, "Quilvo: %s\n", sound_core::log::outside(why, 1024).c_str());
  std::fflush(stderr);
  platform::end_process(1);
}

// Without a home folder of the user's own, and with no temporary folder that
// only the user and root can change (or no room there for a fresh folder
// when the per-user one is taken), every save would go where another user
// can take it, or nowhere: nothing has started yet, so one line and the exit
// are all.
void require_settings_place(const AppConfig& config) {
  FolderResult dir = resolve_settings_dir(config, FolderEnv::from_process());
  if (dir) return;
  if (dir.temp_place) {
    // The per-user folder is taken: a fresh one serves, made in setup. Tried
    // here, where one line can still say so; made now, a launch that the
    // running instance takes would leave it behind.
    std::string error;
    if (const auto tried = platform::make_temp_dir(*dir.temp_place, config.identifier + "-", error)) {
      std::error_code ec;
      std::filesystem::remove(*tried, ec);
      return;
    }
    dir.error += "; " + error;
  }
  refuse_start("no safe settings folder: " + dir.error);
}

}  // namespace

bool AppHandleCell::set(const AppHandle& app) {
  std::lock_guard lk(mu_);
  if (cell_.load(std::memory_order_relaxed) != nullptr) return false;
  // Never freed: the cell is never emptied.
  cell_.store(new AppHandle(app), std::memory_order_release);
  return true;
}

AppHandleCell& app_handle_cell() {
  static AppHandleCell cell;  // one of the process-wide set-once cells
  return cell;
}

platform::desktop::AppInfo app_info(const AppConfig& config) {
  return {config.identifier, config.product_name, config.version.to_string(), config.authors, config.description,
          config.package_name};
}

AppConfig build_config_on_large_stack(StartThread start) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t(8) * 1024 * 1024);
  ConfigJob job;
  pthread_t thread;
  const int rc = start(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) end_short_of_threads(rc);
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fflush(stderr);
    platform::end_process(101);
  }
  return std::move(job.config);
}

SettingsPlace settings_place(const AppConfig& config) {
  const FolderResult dir = resolve_settings_dir(config, FolderEnv::from_process());
  if (dir) return {*dir.path, dir.temporary, false, dir.refused, dir.passed_over};
  std::string error = "no temporary folder only this user and root can change";
  // Where the per-user folder would have been: a place checked safe.
  if (dir.temp_place)
    if (auto made = make_run_folder(*dir.temp_place, config.identifier + "-", error))
      return {*made, true, true, dir.refused.empty() ? "no home folder; " + dir.error : dir.error};
  fatal("no private settings folder: " + dir.error + "; " + error);
}

void on_settings_changed(const AppHandle& app, const sound_core::Settings* old, const sound_core::Settings& now) {
  // (1) The shell's copy. The engine's first call may come before AppState
  // exists; setup_app then loads the same file itself.
  if (auto state = app.state<AppState>()) {
    std::lock_guard lk(state->settings_mu);
    state->settings = sound_core::clone_settings(now);
  }
  // (2)-(4) Dock icon, launch at login and the global shortcuts.
  if (auto desktop = app.state<DesktopSettings>()) {
    std::optional<sound_core::Settings> previous;
    if (old) previous = sound_core::clone_settings(*old);
    sync_desktop_settings(desktop->env, previous, now);
  }
}

std::shared_ptr<DesktopSettings> make_desktop_settings(const AppHandle& app) {
  auto desktop = std::make_shared<DesktopSettings>();
  desktop->grabber = platform::keys::make_key_grabber(platform::keys::session_from_environment());
  auto shortcuts = std::make_shared<platform::keys::ShortcutRegistry>(*desktop->grabber);
  std::vector<std::string> arguments{"--login"};
  if (auto autostart = app.state<AutostartSettings>()) arguments = autostart->arguments;

  auto env = std::make_shared<SettingsHookEnv>();
  env->post_to_main = [app](std::function<void()> job) { return app.run_on_main_thread(std::move(job)); };
  env->set_activation_policy = [app](ActivationPolicy policy) {
    (void)app.set_activation_policy(policy == ActivationPolicy::Regular
                                        ? platform::desktop::ActivationPolicy::Regular
                                        : platform::desktop::ActivationPolicy::Accessory);
  };
  env->launch_agent = std::make_shared<XdgAutostart>(default_autostart_dir(), app.executable_path(), arguments);
  env->shortcuts = shortcuts;
  env->actions.toggle_panel = [] { toggle_panel(); };
  env->actions.toggle_mic = [app] {
    if (auto state = app.state<AppState>()) sound_core::toggle_mic(state->engine_handle);
  };
  desktop->env = std::move(env);
  return desktop;
}

std::shared_ptr<modules::UpdatesApp> make_updates_app(const AppHandle& app, const AppConfig& config) {
  modules::ShellSeams seams;
  seams.engine_sender = [app]() -> std::optional<sound_core::EngineSender> {
    if (auto state = app.state<AppState>()) return state->engine_handle.tx;
    return std::nullopt;
  };
  seams.check_updates_enabled = [app] {
    if (auto state = app.state<AppState>()) {
      std::lock_guard lk(state->settings_mu);
      return state->settings.check_updates;
    }
    return sound_core::default_settings().check_updates;
  };
  // Called from a task thread: the restart itself runs on the main thread.
  seams.restart = [app] { (void)app.run_on_main_thread([app] { app.restart(); }); };
  modules::UpdaterOptions options;
  options.ca_file = built_in_update_settings().ca_file;
  const std::filesystem::path executable = app.executable_path();
  return modules::UpdatesApp::create(config, std::move(seams), executable,
                                     modules::bundle_dir_for_executable(executable), std::move(options), {},
                                     app.state<modules::UpdaterState>(), app.state<modules::GateState>());
}

void setup_app(AppHandle& app) {
  const auto registered = app.state<AppConfig>();
  const AppConfig config = registered ? *registered : make_app_config();

  // 1. Crash capture (run marker, panic hook, crash reports), before
  // anything else.
  {
    const auto log_dir = app.app_log_dir();
    FolderResult folder;
    if (log_dir.path) folder.path = *log_dir.path;
    else folder.error = log_dir.error;
    crash::init_crash_capture(folder);
  }

  // 2. A menu-bar application: no Dock icon.
  (void)app.set_activation_policy(platform::desktop::ActivationPolicy::Accessory);

  // Here no bundle hands the application its icon: it is drawn from the
  // bundle's own artwork, so windows and the settings header show it.
  if (const auto set = platform::desktop::set_application_icon(window_icon_images()); !set.ok())
    logger()->warn("application icon not set: {}", set.error);

  // 3. The C callbacks find the application through the cell from here on.
  (void)app_handle_cell().set(app);

  // 4. The UI module sets itself up on the main queue, after this returns.
  quilvo_ui_start(&on_ui_command, &on_volume_key);

  // What the settings hook needs on the desktop (key grabs, autostart); made
  // here, on the main thread, before the engine's first call of the hook.
  (void)app.manage(make_desktop_settings(app));

  // 5. and 6. The place the single-instance lock was taken beside, when
  // there is one.
  auto place = app.state<SettingsPlace>();
  if (!place) {
    place = std::make_shared<SettingsPlace>(settings_place(config));
    (void)app.manage(place);
  }
  // The per-user folder in the temporary folder is the same on every run, so
  // its settings last until the system clears that folder; a fresh one goes
  // at exit.
  const std::string passed_over = place->passed_over.empty() ? "" : "; " + place->passed_over;
  if (place->fresh)
    logger()->warn("settings folder: {}; settings are kept in {} for this run only: it is removed at exit",
                   place->why, place->dir.string());
  else if (place->temporary && !place->why.empty())
    logger()->warn(
        "settings folder refused: {}{}; settings are kept in {} instead, until the temporary folder is cleared",
        place->why, passed_over, place->dir.string());
  else if (place->temporary)
    logger()->warn("no home folder{}: settings are kept in {}, until the temporary folder is cleared", passed_over,
                   place->dir.string());
  const std::filesystem::path settings_dir = place->dir;
  const std::string version = app.info().version;

  // 7. The engine, on the audio system this machine offers.
  auto host = app.state<AudioHost>();
  if (!host) {
    AudioHostResult made = make_audio_host_from_env();
    if (!made.warning.empty())
      logger()->warn("world file refused, using the demo world: {}", sound_core::log::outside(made.warning, 512));
    host = made.host;
    app.manage(host);
    host = app.state<AudioHost>();
  }
  if (!host || !host->platform) fatal("engine thread: no audio system");
  // "Add App…" offers the applications of the audio system it runs on.
  if (const std::string apps = host->applications_folder(); !apps.empty())
    send_ui_command(nlohmann::json{{"cmd", "applicationsFolder"}, {"path", apps}});
  const AppHandle hook_app = app;
  sound_core::EngineHandle engine = sound_core::spawn_engine(
      settings_dir, version, [](const sound_core::SoundView& view) { on_view_changed(view); },
      [hook_app](const sound_core::Settings* old, const sound_core::Settings& now) {
        on_settings_changed(hook_app, old, now);
      },
      *host->platform);

  // 8. The shell's own copy of the settings, and AppState. A second
  // AppState is dropped: the first stays.
  sound_core::Settings settings = sound_core::load_settings(settings_dir).settings;
  (void)app.manage(std::make_shared<AppState>(std::move(engine), std::move(settings)));

  // The update module's hold on the shell, over the UpdaterState and
  // GateState registered before the build; its tasks start below, after
  // the menu.
  (void)app.manage(make_updates_app(app, config));
  if (auto hooks = app.state<UpdateHooks>()) {
    std::lock_guard lk(hooks->mu);
    hooks->check_updates = [](const AppHandle& a) {
      if (auto updates = a.state<modules::UpdatesApp>()) modules::handle_check_updates(*updates);
    };
    hooks->install_update = [](const AppHandle& a) {
      if (auto updates = a.state<modules::UpdatesApp>()) modules::handle_install_update(*updates);
    };
  }

  // 9. and 10. The app menu, and its listener whether or not the menu was
  // set up.
  install_app_menu(app);
  app.on_menu_event(&on_menu_event);

  // 11.-13. The bundle watcher, the periodic update check, the release
  // gate, and the first shell status (which also wakes the engine for its
  // first view).
  if (auto updates = app.state<modules::UpdatesApp>()) modules::start_update_tasks(*updates);

  logger()->info("quilvo {} started ({}; settings in {})", version, host->world_name, settings_dir.string());
}

void run_exit_steps(const AppHandle& app, ExitThread thread) {
  logger()->info("app exiting cleanly");
  // First: a launch from here on starts a new instance instead of waiting
  // on this one, which no longer reads.
  if (thread == ExitThread::Main) platform::desktop::close_instance(app);
  // Background update tasks end first (bounded), so none touches the engine
  // or the bundle while they go away.
  if (auto updates = app.state<modules::UpdatesApp>()) (void)modules::stop_update_tasks(*updates);
  if (auto state = app.state<AppState>()) {
    // The engine handles what is queued, tears down (listeners, taps,
    // muted microphones, pending settings), and only then is joined.
    sound_core::shutdown_engine(state->engine_handle);
  }
  // Only this run's own marker goes (a newer process's stays).
  crash::remove_run_marker();
  // A fresh settings folder and the world's scratch folder: no later run can
  // find them, they would only pile up in the temporary folder.
  remove_run_folders();
}

void on_run_event(const AppHandle& app, RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::ExitRequested:
      // Only an explicit exit (quit, restart, a signal) ends the program.
      if (!event.code) event.prevent_exit();
      break;
    case RunEvent::Kind::Exit:
      take_exit_for_loop();
      run_exit_steps(app);
      break;
    case RunEvent::Kind::Reopen:
      toggle_panel();
      break;
  }
}

platform::desktop::Builder make_app_builder(const AppConfig& config) {
  platform::desktop::Builder builder(app_info(config));
  // The instance's lock goes beside the settings, which no other user can
  // reach, so two instances never run on one settings file even when their
  // runtime folders differ. A fresh folder guards nothing: it is made later.
  const FolderResult lasting = resolve_settings_dir(config, FolderEnv::from_process());
  if (lasting)
    builder.manage(std::make_shared<SettingsPlace>(
        SettingsPlace{*lasting.path, lasting.temporary, false, lasting.refused, lasting.passed_over}));
  // A fresh runtime folder is one of the run's: every exit removes it.
  builder.plugin(platform::desktop::single_instance_plugin(
                     &on_second_instance, lasting.path,
                     [](const std::filesystem::path& base, const std::string& prefix, std::string& error) {
                       return make_run_folder(base, prefix, error);
                     }))
      .plugin(process_plugin())
      .plugin(autostart_plugin({"--login"}))
      .plugin(global_shortcut_plugin())
      .plugin(log_plugin(LogOptions{}))
      .plugin(updater_plugin());
  builder.setup(&setup_app);
  // Before the build, so that the start-up hook finds them from its first
  // step on.
  builder.manage(std::make_shared<modules::UpdaterState>());
  builder.manage(std::make_shared<modules::GateState>());
  builder.manage(std::make_shared<AppConfig>(config));
  builder.manage(std::make_shared<UpdateHooks>());
  return builder;
}

void run_app() {
  // Before anything writes: a stalled reader of its output must hold neither
  // the start nor the exit.
  platform::keep_console_from_blocking();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // First: a signal ends the program from here on, even while the main
  // thread waits on a display or a bus that does not answer.
  (void)install_exit_signals();
  require_display();
  // Before anything waits on a thread: Qt's bus calls wait for theirs for ever.
  require_start_threads();
  start_qt_bus_thread();
  crash::route_terminate_to_panic();
  const AppConfig config = build_config_on_large_stack();
  require_settings_place(config);
  // Before Qt first reaches for the bus, within the bound the colour-scheme
  // read has too.
  const std::optional<std::string> no_bus = keep_off_silent_session_bus(std::chrono::seconds(1));

  platform::desktop::BuildResult built = [&] {
    const PlatformFailureGuard guard;
    return make_app_builder(config).build();
  }();
  // Only a plugin's setup fails a build, and only for want of a place on
  // this desktop (no private runtime folder, say): not a fault of ours.
  if (!built.app) refuse_start("cannot start: " + built.error);
  if (no_bus)
    logger()->warn("session bus not reachable ({}); desktop accessibility and the colour scheme are off for this run",
                   sound_core::log::outside(*no_bus, 256));
  watch_exit_signals(built.app->handle());
  watch_display_loss(built.app->handle());
  limit_pixmap_cache();

  const platform::desktop::RunOutcome outcome = built.app->run(&on_run_event);
  flush_logs();
  if (outcome.restart) {
    if (!hold_exit_signals_for_restart()) {
      flush_logs();
      platform::end_process(0);
    }
    const std::string error = built.app->restart_process();
    logger()->error("restart failed: {}", error);
    flush_logs();
    platform::end_process(1);
  }
  // No static destructors: nothing may race threads that are still around.
  platform::end_process(outcome.code);
}

}  // namespace quilvo
