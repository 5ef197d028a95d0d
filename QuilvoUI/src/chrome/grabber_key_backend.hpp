#pragma once
// The key tap over the desktop's global key grabs (X11 where a display
// exists). A grab cannot hand a key on, so the volume keys are grabbed only
// while the state says the shell takes them over; every grabbed key goes to
// the tap as the system-defined event it stands for.
#include <functional>
#include <memory>
#include <optional>

#include "chrome/key_tap.hpp"

namespace platform::keys {
class KeyGrabber;
}

namespace quilvo_ui {

class GrabberKeyBackend : public KeyTapBackend {
 public:
  // `trusted` is the Accessibility stand-in (the state's permission).
  GrabberKeyBackend(std::unique_ptr<platform::keys::KeyGrabber> grabber, std::function<bool()> trusted);
  ~GrabberKeyBackend() override;

  bool trusted() override;
  bool install(Handler handler) override;
  void setWanted(bool on) override;
  bool grabbing() const { return grab_.has_value(); }

 private:
  std::unique_ptr<platform::keys::KeyGrabber> grabber_;
  std::function<bool()> trusted_;
  Handler handler_;
  bool wanted_ = false;
  std::optional<std::uint64_t> grab_;
};

// The grabber for this session, trusted when the state's Accessibility
// permission is granted.
std::unique_ptr<KeyTapBackend> makeDesktopKeyBackend();

}  // namespace quilvo_ui
