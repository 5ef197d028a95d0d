#pragma once
// What the shell calls of the update module: at start-up, for the two UI
// events it handles for the updates, and at exit.
#include <chrono>
#include <memory>

#include "quilvo/modules/gate.hpp"
#include "quilvo/modules/stale_bundle.hpp"
#include "quilvo/modules/update_state.hpp"
#include "quilvo/modules/updater.hpp"

namespace quilvo::modules {

// Start-up, after the app menu: the bundle watcher (when the executable's
// fingerprint can be read), the periodic update check, the release gate,
// then the first status.
void start_update_tasks(UpdatesApp& app);

// "checkUpdates": note "Checking…", publish, start the user's check.
void handle_check_updates(UpdatesApp& app);

// "installUpdate": restart at once when the bundle was replaced on disk,
// else start the install (one at a time).
void handle_install_update(UpdatesApp& app);

// Exit: stops every task and waits for them, at most `bound`. True when all
// ended.
bool stop_update_tasks(UpdatesApp& app, std::chrono::milliseconds bound = std::chrono::seconds(3));

}  // namespace quilvo::modules
