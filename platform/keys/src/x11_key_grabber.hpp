#pragma once
// Key grabs on the X11 root window. Events are read on the Qt main thread:
// a socket notifier on the connection, and a look at Xlib's queue before the
// event loop sleeps (Xlib may have read events while waiting for a reply).
#include <memory>
#include <string>
#include <vector>

#include <QMetaObject>

#include "platform_keys/key_grabber.hpp"

class QSocketNotifier;

namespace platform::keys {

class X11KeyGrabber final : public KeyGrabber {
 public:
  // None, with `error` set, when the display cannot be opened.
  static std::unique_ptr<X11KeyGrabber> open(const std::string& display_name, std::string& error);
  ~X11KeyGrabber() override;
  X11KeyGrabber(const X11KeyGrabber&) = delete;
  X11KeyGrabber& operator=(const X11KeyGrabber&) = delete;

  std::string unavailable_reason() const override { return {}; }
  GrabResult grab(const Shortcut& shortcut, ShortcutHandler handler) override;
  GrabResult grab_volume_keys(VolumeKeyHandler handler) override;
  void ungrab(GrabId id) override;

  // Reads and dispatches whatever the server has sent.
  void pump();

 private:
  struct Impl;
  explicit X11KeyGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::keys
