/*
 * Connects a platform key grabber to the key tap's backend interface. install stores the handler
 * and then applies whatever setWanted asked for earlier. setWanted takes or releases the
 * volume-key grab only once a handler exists, and keeps the wish in wanted_ until then. The grab
 * id held in grab_ is released on setWanted(false) and in the destructor.
 */
#include "chrome/grabber_key_backend.hpp"

#include "model/store.hpp"
#include "platform_keys/key_grabber.hpp"

namespace quilvo_ui {

GrabberKeyBackend::GrabberKeyBackend(std::unique_ptr<platform::keys::KeyGrabber> grabber, std::function<bool()> trusted)
    : grabber_(std::move(grabber)), trusted_(std::move(trusted)) {}

GrabberKeyBackend::~GrabberKeyBackend() {
  if (grab_) grabber_->ungrab(*grab_);
}

// Trusted only when the grabber gives no reason it is unavailable and, if a check function was
// given, that check passes; an empty check counts as passing.
bool GrabberKeyBackend::trusted() { return grabber_->unavailable_reason().empty() && (!trusted_ || trusted_()); }

bool GrabberKeyBackend::install(Handler handler) {
  handler_ = std::move(handler);
  setWanted(wanted_);
  return true;
}

void GrabberKeyBackend::setWanted(bool on) {
  wanted_ = on;
  if (!handler_) return;  // not installed yet
  if (on && !grab_) {
    auto result = grabber_->grab_volume_keys([this](std::int32_t code, bool down) {
      // Whatever the callback answers, a grabbed key cannot pass on.
      if (handler_) handler_(volumeKeyEvent(code, down));
    });
    // A failed grab leaves grab_ empty, so the next setWanted(true) tries again.
    if (result) grab_ = *result.id;
  } else if (!on && grab_) {
    grabber_->ungrab(*grab_);
    grab_.reset();
  }
}

std::unique_ptr<KeyTapBackend> makeDesktopKeyBackend() {
  return std::make_unique<GrabberKeyBackend>(
      platform::keys::make_key_grabber(platform::keys::session_from_environment()), [] {
        const auto& view = Store::shared().view();
        return view && view->permission.accessibility;
      });
}

}  // namespace quilvo_ui
