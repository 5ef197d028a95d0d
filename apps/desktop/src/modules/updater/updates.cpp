/*
 * Starts and stops the background update work and handles the two update actions from the shell.
 * start_update_tasks puts the bundle watcher (only when a fingerprint can be taken), the periodic
 * checks and the release gate on app.tasks, then publishes once. The check handler sets and
 * publishes the note before spawning, so "checking" shows at once.
 */
#include "quilvo/modules/updates.hpp"

#include "sound_core/log.hpp"

namespace quilvo::modules {

void start_update_tasks(UpdatesApp& app) {
  auto self = app.shared_from_this();
  // No watcher when the executable's path or metadata cannot be had.
  if (!app.executable.empty()) {
    if (const auto first = bundle_fingerprint(app.executable)) {
      app.tasks.spawn([self, path = app.executable, fp = *first](std::stop_token) { watch_bundle(*self, path, fp); });
    }
  }
  app.tasks.spawn([self](std::stop_token) { run_update_checks(*self); });
  app.tasks.spawn([self](std::stop_token) { run_release_gate(*self); });
  publish_shell_status(app);
}

void handle_check_updates(UpdatesApp& app) {
  set_update_note(updater_state(app), kNoteChecking);
  publish_shell_status(app);
  spawn_ui_check(app);
}

void handle_install_update(UpdatesApp& app) {
  // The bundle on disk was already replaced, so a restart alone brings in the new build.
  if (app.bundle_replaced.load()) {
    if (app.seams.restart) app.seams.restart();
    return;
  }
  spawn_ui_install(app);
}

bool stop_update_tasks(UpdatesApp& app, std::chrono::milliseconds bound) {
  // Waits at most `bound`; false means tasks were still running when it gave up.
  const bool ended = app.tasks.stop(bound);
  if (!ended) sound_core::log::get("quilvo_lib::modules::updater")->warn("update tasks still running at exit");
  return ended;
}

}  // namespace quilvo::modules
