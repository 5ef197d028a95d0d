#pragma once
// The application shell: run, start-up, the shared state, run events and
// exit. main() calls run_app() and nothing else.
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "modules/settings_hook/settings_hook.hpp"
#include "platform/desktop/app.hpp"
#include "platform_keys/key_grabber.hpp"
#include "quilvo/app_config.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/settings/settings.hpp"

namespace quilvo {

using platform::desktop::AppHandle;

// The shell's shared state: the hold on the engine and the shell's own copy
// of the settings. Registered once by setup_app and never replaced.
struct AppState {
  AppState(sound_core::EngineHandle handle, sound_core::Settings loaded)
      : engine_handle(std::move(handle)), settings(std::move(loaded)) {}

  sound_core::EngineHandle engine_handle;
  std::mutex settings_mu;
  sound_core::Settings settings;  // under settings_mu
};

// The two update actions of the UI bridge, filled in by the update module at
// start-up; while a slot is empty its event is ignored. Registered empty by
// run_app. Both run on the main thread and must return quickly.
struct UpdateHooks {
  std::mutex mu;
  // "checkUpdates": the "Checking…" note, the shell status, then the check.
  std::function<void(const AppHandle&)> check_updates;
  // "installUpdate": a restart when the bundle was replaced, else the
  // install task.
  std::function<void(const AppHandle&)> install_update;
};

// The settings hook's desktop side: the key grabber (which must outlive the
// shortcut registry in `env`) and what sync_desktop_settings is given.
struct DesktopSettings {
  std::unique_ptr<platform::keys::KeyGrabber> grabber;
  // Declared after the grabber, so destroyed first: the registry ungrabs through it.
  std::shared_ptr<const SettingsHookEnv> env;
};

// Built on the main thread with a QCoreApplication running.
std::shared_ptr<DesktopSettings> make_desktop_settings(const AppHandle& app);

namespace modules {
struct UpdatesApp;
}
// The update module bound to this application (engine sender, the shell's
// copy of checkUpdates, restart).
std::shared_ptr<modules::UpdatesApp> make_updates_app(const AppHandle& app, const AppConfig& config);

// The process-wide set-once cell with the application handle. The C
// callbacks do nothing until it is set; it is never emptied.
class AppHandleCell {
 public:
  // False (and `app` dropped) when already set.
  bool set(const AppHandle& app);
  // Null until set.
  const AppHandle* get() const { return cell_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<const AppHandle*> cell_{nullptr};
};
AppHandleCell& app_handle_cell();

// The desktop application's identity from the built-in configuration.
platform::desktop::AppInfo app_info(const AppConfig& config);

// How the configuration thread is started: pthread_create, unless a test
// makes that start fail.
using StartThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Builds the configuration on a short-lived thread with an 8 MiB stack; when
// that thread cannot start, the program ends as end_short_of_threads says.
AppConfig build_config_on_large_stack(StartThread start = &pthread_create);

// The application as run_app builds it: its six plugins in order, the
// start-up hook, and the managed state registered before the build
// (UpdaterState, GateState, the configuration, the update hooks).
platform::desktop::Builder make_app_builder(const AppConfig& config);

// Never returns: builds the application with its plugins, runs the loop and
// ends the process with the code of the exit that ended it (or restarts).
[[noreturn]] void run_app();

// The start-up hook: crash capture, activation policy, the handle cell, the
// UI module, the engine, AppState, the app menu, the update tasks.
void setup_app(AppHandle& app);

// The run-event handler: refuses exit requests without a code, runs the
// exit steps on Exit, toggles the panel on Reopen.
void on_run_event(const AppHandle& app, platform::desktop::RunEvent& event);

// The exit steps: "app exiting cleanly", Shutdown to the engine, join, then
// the run marker goes. From another thread than the main one the instance
// server, a main-thread object, is left to go with the process.
enum class ExitThread { Main, Other };
void run_exit_steps(const AppHandle& app, ExitThread thread = ExitThread::Main);

// The settings hook's own step: the shell's copy follows every save.
void on_settings_changed(const AppHandle& app, const sound_core::Settings* old, const sound_core::Settings& now);

// Where this run keeps its settings, decided once per process (managed
// state). Only the first two places below last, the second until the system
// clears its temporary folder; each but the first is said once in the log.
struct SettingsPlace {
  std::filesystem::path dir;
  bool temporary = false;  // in the temporary folder: kept until that is cleared
  bool fresh = false;      // made for this run alone: removed at exit
  std::string why;         // why the usual places were refused, when they were
  std::string passed_over = {};  // why $TMPDIR was passed over for the temporary folder, when it was
};

// The settings folder: the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share) under the identifier, else a private folder of this user
// in the temporary folder, else (that one taken) a fresh one for this run,
// in the same temporary folder: $TMPDIR, else /tmp, whichever only the user
// and root can change.
SettingsPlace settings_place(const AppConfig& config);

}  // namespace quilvo
