/*
 * Records each request to open the settings window: the page last asked for, and how many requests
 * came.
 */
#include "chrome/settings_placeholder.hpp"

namespace quilvo_ui {

SettingsController& SettingsController::shared() {
  // Made on first use and never deleted, so the reference stays valid until the program exits.
  static SettingsController* c = new SettingsController();
  return *c;
}

void SettingsController::show(const std::optional<QString>& page) {
  // An empty page overwrites the one kept before, so lastPage() reflects only the latest request.
  lastPage_ = page;
  ++shown_;
}

}  // namespace quilvo_ui
