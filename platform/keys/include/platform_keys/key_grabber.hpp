#pragma once
// Global key grabs: the shortcuts of the settings and the keyboard's volume
// keys, for the whole desktop. A KeyGrabber lives on the main thread and calls
// its handlers there. Backends: X11 grabs on the root window, or an inert one
// (no X11 display, Wayland) that refuses every grab with its reason, or the
// simulated one for tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform_keys/shortcut.hpp"

namespace platform::keys {

enum class KeyState { Pressed, Released };

// Volume key codes, as the volume-key tap passes them on.
inline constexpr std::int32_t volume_up = 0;
inline constexpr std::int32_t volume_down = 1;
inline constexpr std::int32_t volume_mute = 7;

inline constexpr bool is_volume_key(std::int32_t code) {
  return code == volume_up || code == volume_down || code == volume_mute;
}

using GrabId = std::uint64_t;

// One Pressed per press (auto-repeat does not press again), one Released.
using ShortcutHandler = std::function<void(KeyState)>;
// (code, down) for every press, each auto-repeat of a held key, and release.
using VolumeKeyHandler = std::function<void(std::int32_t code, bool down)>;

struct GrabResult {
  std::optional<GrabId> id;
  std::string error;  // why nothing was grabbed; empty on success
  explicit operator bool() const { return id.has_value(); }
};

class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;

  // Empty when grabs can work here; otherwise why they cannot, for the log.
  virtual std::string unavailable_reason() const = 0;

  // Grabs the combination for the whole desktop; fails when another program
  // (or this one) holds it already.
  virtual GrabResult grab(const Shortcut& shortcut, ShortcutHandler handler) = 0;

  // Grabs the three volume keys together (all or none). X11 cannot hand a
  // grabbed key on to another program, so grab them only while they should
  // be consumed and ungrab them otherwise.
  virtual GrabResult grab_volume_keys(VolumeKeyHandler handler) = 0;

  // Releases one grab; an unknown id is ignored.
  virtual void ungrab(GrabId id) = 0;
};

// Where the program runs, as far as the choice of backend goes.
struct KeySession {
  std::string display;          // $DISPLAY
  std::string wayland_display;  // $WAYLAND_DISPLAY
  std::string session_type;     // $XDG_SESSION_TYPE
};
KeySession session_from_environment();

// X11 on an X11 session with a display that opens; the inert backend
// otherwise. Call on the main thread with a QCoreApplication running.
std::unique_ptr<KeyGrabber> make_key_grabber(const KeySession& session);

// Called on the thread that finds an Xlib connection of this process lost
// (a key grabber's, or one Qt opened; the main thread); it must not return.
// Without one, Xlib ends the process with code 1, as it does by default.
void set_display_lost_handler(void (*handler)());

// A backend that grabs nothing and gives `reason` for every refusal.
std::unique_ptr<KeyGrabber> make_inert_key_grabber(std::string reason);

// In-process backend for tests: keeps its grabs and delivers presses it is
// told about.
class SimKeyGrabber final : public KeyGrabber {
 public:
  std::string unavailable_reason() const override { return {}; }
  GrabResult grab(const Shortcut& shortcut, ShortcutHandler handler) override;
  GrabResult grab_volume_keys(VolumeKeyHandler handler) override;
  void ungrab(GrabId id) override;

  // The next grabs fail with this error (until cleared with an empty text).
  void fail_grabs(std::string error) { fail_ = std::move(error); }

  // Delivers a key event as the X server would; false when nothing holds it.
  bool press(const Shortcut& shortcut, KeyState state);
  bool volume_key(std::int32_t code, bool down);

  std::vector<Shortcut> grabbed() const;
  bool volume_keys_grabbed() const { return volume_.has_value(); }

 private:
  struct Grab {
    GrabId id;
    Shortcut shortcut;
    ShortcutHandler handler;
  };
  struct VolumeGrab {
    GrabId id;
    VolumeKeyHandler handler;
  };
  GrabId next_ = 1;
  std::string fail_;
  std::vector<Grab> grabs_;
  std::optional<VolumeGrab> volume_;
};

// The global-shortcut facility over a grabber: shortcuts by their text, each
// combination at most once. Main thread; the grabber outlives the registry.
class ShortcutRegistry {
 public:
  using Handler = std::function<void(const Shortcut&, KeyState)>;

  explicit ShortcutRegistry(KeyGrabber& grabber) : grabber_(grabber) {}
  ShortcutRegistry(const ShortcutRegistry&) = delete;
  ShortcutRegistry& operator=(const ShortcutRegistry&) = delete;
  ~ShortcutRegistry() { unregister_all(); }

  // Empty on success; otherwise why the text is not registered: it is no
  // shortcut, its combination is registered already, or the grab failed.
  std::string register_shortcut(std::string_view text, Handler handler);
  void unregister_all();

  std::vector<Shortcut> registered() const;

 private:
  struct Entry {
    Shortcut shortcut;
    GrabId id;
  };
  KeyGrabber& grabber_;
  std::vector<Entry> entries_;
};

}  // namespace platform::keys
