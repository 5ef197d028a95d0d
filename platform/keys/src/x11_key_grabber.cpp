#include "x11_key_grabber.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <utility>

// Qt before Xlib: Xlib's macros (Bool, Status) break Qt's headers.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace platform::keys {

namespace {

// Xlib reports a refused grab (BadAccess: another client holds the key)
// through the process-wide error handler, after a round trip. The handler is
// swapped in only for that round trip, on the main thread.
int g_trap_error = 0;
int trap_errors(Display*, XErrorEvent* e) {
  if (g_trap_error == 0) g_trap_error = e->error_code;
  return 0;
}

std::atomic<void (*)()> g_display_lost{nullptr};

// A lost connection would make Xlib call exit(1) and skip the program's exit
// steps; the program's own handler ends it instead.
[[noreturn]] void display_lost() {
  if (auto* handler = g_display_lost.load()) handler();
  std::exit(1);
}
// Process-wide: it also covers the X connections Qt opens through Xlib.
int on_io_error(Display*) { display_lost(); }
#ifdef QUILVO_HAVE_XIO_EXIT_HANDLER
void on_io_error_exit(Display*, void*) { display_lost(); }
#endif

KeySym keysym_for_code(std::string_view code) {
  std::string name;
  if (code.size() == 4 && code.starts_with("Key")) {
    name = std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
  } else if (code.size() == 6 && code.starts_with("Digit")) {
    name = std::string(1, code[5]);
  } else if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
    name = std::string(code);
  } else if (auto it = std::ranges::find(named_keys(), code, &NamedKey::code); it != named_keys().end()) {
    name = it->x_keysym;
  } else {
    return NoSymbol;
  }
  return XStringToKeysym(name.c_str());
}

}  // namespace

struct X11KeyGrabber::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  unsigned alt_mask = Mod1Mask;
  unsigned super_mask = Mod4Mask;
  unsigned num_lock_mask = 0;
  std::unique_ptr<QSocketNotifier> notifier;
  QMetaObject::Connection before_sleep;

  struct Key {
    KeyCode keycode;
    unsigned mods;
    std::int32_t volume_code;  // for volume keys
  };
  struct Grab {
    GrabId id;
    std::vector<Key> keys;
    ShortcutHandler shortcut_handler;
    VolumeKeyHandler volume_handler;
    bool down = false;
  };
  std::vector<Grab> grabs;
  GrabId next = 1;

  // The modifier bit that holds `keysym`, or 0.
  unsigned mask_of(KeySym keysym) const {
    const KeyCode code = XKeysymToKeycode(dpy, keysym);
    if (code == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return 0;
    unsigned mask = 0;
    for (int m = 0; m < 8 && mask == 0; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == code) {
          mask = 1u << m;
          break;
        }
      }
    }
    XFreeModifiermap(map);
    return mask;
  }

  unsigned mods_of(std::uint8_t modifiers) const {
    unsigned mods = 0;
    if (modifiers & Control) mods |= ControlMask;
    if (modifiers & Shift) mods |= ShiftMask;
    if (modifiers & Alt) mods |= alt_mask;
    if (modifiers & Super) mods |= super_mask;
    return mods;
  }

  std::vector<unsigned> lock_variants() const {
    std::vector<unsigned> v{0, LockMask};
    if (num_lock_mask != 0) {
      v.push_back(num_lock_mask);
      v.push_back(num_lock_mask | LockMask);
    }
    return v;
  }

  void ungrab_keys(const std::vector<Key>& keys) {
    for (const auto& k : keys) {
      for (unsigned lock : lock_variants()) XUngrabKey(dpy, k.keycode, k.mods | lock, root);
    }
  }

  // Grabs every key with every lock variant; all or nothing.
  std::string grab_keys(const std::vector<Key>& keys) {
    auto* previous = XSetErrorHandler(trap_errors);
    g_trap_error = 0;
    for (const auto& k : keys) {
      for (unsigned lock : lock_variants()) {
        XGrabKey(dpy, k.keycode, k.mods | lock, root, False, GrabModeAsync, GrabModeAsync);
      }
    }
    XSync(dpy, False);
    const int error = g_trap_error;
    if (error != 0) {
      ungrab_keys(keys);
      XSync(dpy, False);
    }
    XSetErrorHandler(previous);
    // Replies may have brought events into Xlib's queue.
    schedule_pump();
    if (error == BadAccess) return "key combination is held by another program";
    if (error != 0) return "X11 error " + std::to_string(error) + " while grabbing";
    return {};
  }

  bool overlaps(const std::vector<Key>& keys) const {
    return std::ranges::any_of(grabs, [&](const Grab& g) {
      return std::ranges::any_of(g.keys, [&](const Key& a) {
        return std::ranges::any_of(keys, [&](const Key& b) { return a.keycode == b.keycode && a.mods == b.mods; });
      });
    });
  }

  GrabResult add(std::vector<Key> keys, ShortcutHandler sh, VolumeKeyHandler vh) {
    if (overlaps(keys)) return {std::nullopt, "key combination already grabbed"};
    if (auto error = grab_keys(keys); !error.empty()) return {std::nullopt, error};
    grabs.push_back({next, std::move(keys), std::move(sh), std::move(vh)});
    return {next++, {}};
  }

  void schedule_pump();
  X11KeyGrabber* owner = nullptr;

  void dispatch(const XKeyEvent& e, bool press) {
    const unsigned relevant = ControlMask | ShiftMask | alt_mask | super_mask;
    for (auto& g : grabs) {
      const auto key = std::ranges::find_if(g.keys, [&](const Key& k) {
        // A release may come after a modifier was let go: match the key alone
        // for a grab that is down.
        return k.keycode == e.keycode && (press ? k.mods == (e.state & relevant) : g.down);
      });
      if (key == g.keys.end()) continue;
      const bool was_down = g.down;
      g.down = press;
      if (g.volume_handler) {
        auto handler = g.volume_handler;
        handler(key->volume_code, press);
      } else if (g.shortcut_handler && press != was_down) {
        // Detectable auto-repeat sends presses only: one Pressed per press.
        auto handler = g.shortcut_handler;
        handler(press ? KeyState::Pressed : KeyState::Released);
      }
      return;  // handlers may have changed `grabs`
    }
  }
};

void X11KeyGrabber::Impl::schedule_pump() {
  // The notifier is the context: a pump queued before the grabber is
  // destroyed is dropped with it.
  if (!owner || !notifier) return;
  QMetaObject::invokeMethod(
      notifier.get(), [this] { owner->pump(); }, Qt::QueuedConnection);
}

void set_display_lost_handler(void (*handler)()) {
  g_display_lost.store(handler);
  XSetIOErrorHandler(handler ? on_io_error : nullptr);
}

std::unique_ptr<X11KeyGrabber> X11KeyGrabber::open(const std::string& display_name, std::string& error) {
  if (!QCoreApplication::instance()) {
    error = "no Qt event loop for X11 key events";
    return nullptr;
  }
  Display* dpy = XOpenDisplay(display_name.c_str());
  if (!dpy) {
    error = "cannot open X11 display " + display_name;
    return nullptr;
  }
#ifdef QUILVO_HAVE_XIO_EXIT_HANDLER
  XSetIOErrorExitHandler(dpy, on_io_error_exit, nullptr);
#endif
  auto impl = std::make_unique<Impl>();
  impl->dpy = dpy;
  impl->root = DefaultRootWindow(dpy);
  if (auto m = impl->mask_of(XK_Alt_L)) impl->alt_mask = m;
  if (auto m = impl->mask_of(XK_Super_L)) impl->super_mask = m;
  impl->num_lock_mask = impl->mask_of(XK_Num_Lock);
  // Held keys repeat as presses only, so a release is a real release.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(dpy, True, &supported);
  return std::unique_ptr<X11KeyGrabber>(new X11KeyGrabber(std::move(impl)));
}

X11KeyGrabber::X11KeyGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
  impl_->notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(impl_->dpy), QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, impl_->notifier.get(), [this] { pump(); });
  // Events Xlib already read into its queue (during another call's reply)
  // leave nothing on the socket for the notifier: drain them before the loop
  // sleeps. Only the queue is looked at here, no I/O: socket data wakes the
  // notifier.
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
    impl_->before_sleep = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                           impl_->notifier.get(), [this] {
                                             if (XEventsQueued(impl_->dpy, QueuedAlready) > 0) pump();
                                           });
  }
}

X11KeyGrabber::~X11KeyGrabber() {
  QObject::disconnect(impl_->before_sleep);
  impl_->owner = nullptr;
  impl_->notifier.reset();
  for (const auto& g : impl_->grabs) impl_->ungrab_keys(g.keys);
  XCloseDisplay(impl_->dpy);
}

GrabResult X11KeyGrabber::grab(const Shortcut& shortcut, ShortcutHandler handler) {
  const KeySym sym = is_key_code(shortcut.code) ? keysym_for_code(shortcut.code) : NoSymbol;
  if (sym == NoSymbol || shortcut.modifiers == 0) return {std::nullopt, "not a key combination"};
  const KeyCode code = XKeysymToKeycode(impl_->dpy, sym);
  if (code == 0) return {std::nullopt, "key " + shortcut.code + " is not on this keyboard"};
  return impl_->add({{code, impl_->mods_of(shortcut.modifiers), 0}}, std::move(handler), {});
}

GrabResult X11KeyGrabber::grab_volume_keys(VolumeKeyHandler handler) {
  std::vector<Impl::Key> keys;
  const std::array<std::pair<const char*, std::int32_t>, 3> volume{{
      {"XF86AudioRaiseVolume", volume_up},
      {"XF86AudioLowerVolume", volume_down},
      {"XF86AudioMute", volume_mute},
  }};
  for (const auto& [name, vc] : volume) {
    const KeySym sym = XStringToKeysym(name);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(impl_->dpy, sym);
    if (code == 0) return {std::nullopt, std::string("key ") + name + " is not on this keyboard"};
    keys.push_back({code, 0, vc});
  }
  return impl_->add(std::move(keys), {}, std::move(handler));
}

void X11KeyGrabber::ungrab(GrabId id) {
  auto& grabs = impl_->grabs;
  const auto it = std::ranges::find(grabs, id, &Impl::Grab::id);
  if (it == grabs.end()) return;
  impl_->ungrab_keys(it->keys);
  XFlush(impl_->dpy);
  grabs.erase(it);
}

void X11KeyGrabber::pump() {
  if (!impl_->owner) return;
  while (XPending(impl_->dpy) > 0) {
    XEvent event;
    XNextEvent(impl_->dpy, &event);
    if (event.type == KeyPress || event.type == KeyRelease) {
      impl_->dispatch(event.xkey, event.type == KeyPress);
    }
  }
}

}  // namespace platform::keys
