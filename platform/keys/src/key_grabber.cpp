/*
 * Picks the key-grab backend for the session and implements the two backends that need no X11: an
 * inert one that refuses everything with a fixed reason, and the simulated one for tests.
 * make_key_grabber checks the session in order: Wayland first, then an empty display, then an
 * attempt to open X11. If that attempt fails, it falls back to the inert backend and passes on the
 * open error. ShortcutRegistry parses each text, refuses a combination it already holds, grabs
 * through the grabber, and keeps the grab id so that unregister_all can release every grab it
 * made.
 */
#include "platform_keys/key_grabber.hpp"

#include <algorithm>
#include <cstdlib>

#include "x11_key_grabber.hpp"

namespace platform::keys {

namespace {

// Every grab fails with the reason the backend was made with, such as "no X11 display", so the log
// shows why; ungrab has nothing to release.
class InertKeyGrabber final : public KeyGrabber {
 public:
  explicit InertKeyGrabber(std::string reason) : reason_(std::move(reason)) {}
  std::string unavailable_reason() const override { return reason_; }
  GrabResult grab(const Shortcut&, ShortcutHandler) override { return {std::nullopt, reason_}; }
  GrabResult grab_volume_keys(VolumeKeyHandler) override { return {std::nullopt, reason_}; }
  void ungrab(GrabId) override {}

 private:
  std::string reason_;
};

// An unset variable reads as empty, the same as one set to an empty text, so make_key_grabber
// treats both alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

KeySession session_from_environment() {
  return {env("DISPLAY"), env("WAYLAND_DISPLAY"), env("XDG_SESSION_TYPE")};
}

std::unique_ptr<KeyGrabber> make_inert_key_grabber(std::string reason) {
  return std::make_unique<InertKeyGrabber>(std::move(reason));
}

// A non-empty WAYLAND_DISPLAY alone picks the inert backend, even when DISPLAY is also set.
std::unique_ptr<KeyGrabber> make_key_grabber(const KeySession& session) {
  // Under Wayland an X11 grab through XWayland only sees keys while one of
  // its own windows has the focus: no global shortcut at all.
  if (session.session_type == "wayland" || !session.wayland_display.empty()) {
    return make_inert_key_grabber("global key grabs are not available in a Wayland session");
  }
  if (session.display.empty()) return make_inert_key_grabber("no X11 display");
  std::string error;
  if (auto x11 = X11KeyGrabber::open(session.display, error)) return x11;
  return make_inert_key_grabber(error);
}

// fail_ is checked first, so a failure set by fail_grabs wins even over a duplicate; ids come from
// the counter shared with grab_volume_keys, so no two grabs of either kind get the same id.
GrabResult SimKeyGrabber::grab(const Shortcut& shortcut, ShortcutHandler handler) {
  if (!fail_.empty()) return {std::nullopt, fail_};
  if (std::ranges::any_of(grabs_, [&](const Grab& g) { return g.shortcut == shortcut; })) {
    return {std::nullopt, "key combination already grabbed"};
  }
  grabs_.push_back({next_, shortcut, std::move(handler)});
  return {next_++, {}};
}

// Only one volume grab exists at a time; a second is refused until the first is ungrabbed by its
// id.
GrabResult SimKeyGrabber::grab_volume_keys(VolumeKeyHandler handler) {
  if (!fail_.empty()) return {std::nullopt, fail_};
  if (volume_) return {std::nullopt, "volume keys already grabbed"};
  volume_ = VolumeGrab{next_, std::move(handler)};
  return {next_++, {}};
}

// Both kinds of grab are searched because they share one id space; an unknown id changes nothing.
void SimKeyGrabber::ungrab(GrabId id) {
  std::erase_if(grabs_, [&](const Grab& g) { return g.id == id; });
  if (volume_ && volume_->id == id) volume_.reset();
}

bool SimKeyGrabber::press(const Shortcut& shortcut, KeyState state) {
  const auto it = std::ranges::find(grabs_, shortcut, &Grab::shortcut);
  if (it == grabs_.end()) return false;
  // A copy: the handler may ungrab (and so destroy) itself.
  auto handler = it->handler;
  if (handler) handler(state);
  return true;
}

// Codes other than the three volume codes are not delivered even while the keys are grabbed; the
// handler is copied for the same reason as in press.
bool SimKeyGrabber::volume_key(std::int32_t code, bool down) {
  if (!volume_ || !is_volume_key(code)) return false;
  auto handler = volume_->handler;
  if (handler) handler(code, down);
  return true;
}

std::vector<Shortcut> SimKeyGrabber::grabbed() const {
  std::vector<Shortcut> out;
  for (const auto& g : grabs_) out.push_back(g.shortcut);
  return out;
}

// An entry is recorded only after the grab succeeds, so a failed grab leaves nothing for
// unregister_all to release.
std::string ShortcutRegistry::register_shortcut(std::string_view text, Handler handler) {
  auto parsed = parse_shortcut(text);
  if (!parsed) return parsed.error;
  const Shortcut shortcut = *parsed.shortcut;
  // Duplicates are compared on the parsed shortcut, so "Alt+Control+KeyM" and "Control+Alt+KeyM"
  // count as the same combination.
  if (std::ranges::any_of(entries_, [&](const Entry& e) { return e.shortcut == shortcut; })) {
    return "key combination already registered";
  }
  // The parsed shortcut is captured by value, so the registry's handler learns which shortcut
  // fired even though the grabber only passes the key state.
  auto grabbed = grabber_.grab(shortcut, [shortcut, handler = std::move(handler)](KeyState state) {
    if (handler) handler(shortcut, state);
  });
  if (!grabbed) return grabbed.error;
  entries_.push_back({shortcut, *grabbed.id});
  return {};
}

// Runs from the destructor too, which is why the grabber must outlive the registry.
void ShortcutRegistry::unregister_all() {
  for (const auto& e : entries_) grabber_.ungrab(e.id);
  entries_.clear();
}

std::vector<Shortcut> ShortcutRegistry::registered() const {
  std::vector<Shortcut> out;
  for (const auto& e : entries_) out.push_back(e.shortcut);
  return out;
}

}  // namespace platform::keys
