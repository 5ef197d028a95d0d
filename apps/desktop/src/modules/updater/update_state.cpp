/*
 * Keeps the updater's shared state and turns it into the status the engine shows.
 * UpdatesApp::create builds the app object around shared updater and gate states. The setters
 * change the latest offer or the note, each under its own mutex. publish_shell_status then takes a
 * snapshot through current_shell_status and sends it. Callers change state first and publish
 * after, and no lock on that state is held while publishing.
 */
#include "quilvo/modules/update_state.hpp"

namespace quilvo::modules {

std::shared_ptr<UpdatesApp> UpdatesApp::create(AppConfig config, ShellSeams seams, std::filesystem::path executable,
                                               std::filesystem::path bundle_dir, UpdaterOptions options,
                                               UpdateTimings timings, std::shared_ptr<UpdaterState> updater_state,
                                               std::shared_ptr<GateState> gate_state) {
  // Built through make_shared: the task spawners call shared_from_this on it, which needs an
  // owning shared_ptr.
  auto app = std::make_shared<UpdatesApp>(std::move(updater_state), std::move(gate_state));
  app->config = std::move(config);
  app->seams = std::move(seams);
  app->executable = std::move(executable);
  app->bundle_dir = std::move(bundle_dir);
  app->options = std::move(options);
  app->timings = timings;
  return app;
}

// Takes each lock in turn, never two at once, so a field may change between the reads of two
// others.
sound_core::ShellStatus current_shell_status(UpdatesApp& app) {
  sound_core::ShellStatus status;
  {
    std::lock_guard lk(app.updater.last_mu);
    if (app.updater.last) {
      status.update = sound_core::UpdateView{app.updater.last->version, app.updater.last->ready};
    }
  }
  // An offer always wins over the replaced bundle.
  if (!status.update && app.bundle_replaced.load()) status.update = sound_core::UpdateView{"a new build", true};
  {
    std::lock_guard lk(app.gate.mu);
    if (app.gate.block) status.blocked = sound_core::BlockedView{app.gate.block->message, app.gate.block->url};
  }
  {
    std::lock_guard lk(app.updater.note_mu);
    status.update_note = app.updater.note;
  }
  status.version = app.config.version.to_string();
  return status;
}

void publish_shell_status(UpdatesApp& app) {
  std::optional<sound_core::EngineSender> tx;
  // With no sender seam, or none to give, nothing is sent; the changed state shows at the next
  // publish.
  if (app.seams.engine_sender) tx = app.seams.engine_sender();
  if (!tx) return;
  // Building and sending under one lock: two publishes that race reach the
  // engine in the order of their snapshots.
  std::lock_guard lk(app.publish_mu);
  sound_core::ShellStatus status = current_shell_status(app);
  // Called after the snapshot and before the send, still under publish_mu.
  if (app.seams.status_built) app.seams.status_built();
  (void)tx->send(std::move(status));
}

void set_last_update(UpdatesApp& app, UpdateOffer offer) {
  {
    std::lock_guard lk(app.updater.last_mu);
    // last_mu is released before publishing, since current_shell_status takes it again and a
    // std::mutex cannot be locked twice by one thread.
    app.updater.last = std::move(offer);
  }
  publish_shell_status(app);
}

// Does not publish: callers publish themselves once everything they change is in place.
void set_update_note(UpdaterState& state, std::optional<std::string> note) {
  std::lock_guard lk(state.note_mu);
  state.note = std::move(note);
}

UpdaterState& updater_state(UpdatesApp& app) { return app.updater; }

// A unique_lock so that a caller can unlock early, as check_for_update does.
std::unique_lock<std::mutex> lock_staging(UpdaterState& state) { return std::unique_lock(state.staging_mu); }

}  // namespace quilvo::modules
