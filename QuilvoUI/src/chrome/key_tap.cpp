/*
 * Connects system-defined key events to a key callback. KeyTap keeps a backend, which is simulated
 * until setBackend swaps in another before install. It installs the backend only when the backend
 * reports trusted, and retries every 5 s until installed. Once installed, handle narrows events
 * down to three key codes, asks the callback, and returns whether the event may pass on.
 */
#include "chrome/key_tap.hpp"

#include <QPointer>

#include "bridge/bridge.hpp"
#include "chrome/grabber_key_backend.hpp"

namespace quilvo_ui {

bool SimulatedKeyBackend::install(Handler handler) {
  if (failInstall) return false;
  handler_ = std::move(handler);
  return true;
}

// Without a handler, every event passes through.
bool SimulatedKeyBackend::deliver(const SystemDefinedEvent& event) { return handler_ ? handler_(event) : true; }

KeyTap& KeyTap::shared() {
  // Lives until exit; takes the desktop's key grabs (inert without X11).
  static KeyTap* tap = [] {
    auto* t = new KeyTap();
    t->setBackend(makeDesktopKeyBackend());
    return t;
  }();
  return *tap;
}

KeyTap::KeyTap() : backend_(std::make_unique<SimulatedKeyBackend>()) {
  retry_.setInterval(5000);
  connect(&retry_, &QTimer::timeout, this, [this] {
    if (installed_) {
      retry_.stop();
      return;
    }
    install();
  });
}

void KeyTap::setBackend(std::unique_ptr<KeyTapBackend> backend) {
  // The backend cannot change once installed, and a null backend is ignored.
  if (installed_ || !backend) return;
  backend_ = std::move(backend);
}

void KeyTap::start() {
  if (installed_) return;
  install();
  if (installed_) return;
  if (!retry_.isActive()) retry_.start();
}

void KeyTap::install() {
  if (!backend_ || !backend_->trusted()) return;  // no prompt here
  QPointer<KeyTap> self(this);
  // The handler holds a QPointer, so an event that arrives after the tap is gone passes through
  // without touching it.
  const bool ok = backend_->install([self](const SystemDefinedEvent& e) { return self ? self->handle(e) : true; });
  if (!ok) return;
  installed_ = true;
  backend_->enable();
}

void KeyTap::setWanted(bool on) {
  if (backend_) backend_->setWanted(on);
}

bool KeyTap::handle(const SystemDefinedEvent& event) {
  if (event.type == kTapDisabledByTimeout || event.type == kTapDisabledByUserInput) {
    QPointer<KeyTap> self(this);
    // Re-enabling is posted to the main thread and happens only if the tap is still alive and
    // installed.
    postToMain([self] {
      if (self && self->installed_) self->backend_->enable();
    });
    return true;
  }
  if (!event.readable) return true;
  if (event.subtype != 8) return true;
  // The code is bits 16–31 of data1's low 32 bits; e.g. data1 0x00010A00 gives code 1 with state
  // 0x0A, down.
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(event.data1) & 0xFFFFFFFFu);
  const auto code = static_cast<std::int32_t>(low >> 16);
  if (code != 0 && code != 1 && code != 7) return true;
  const KeyCallback callback = useStored_ ? storedKeyCallback() : callback_;
  if (!callback) return true;
  // Key state 0x0A is down; every other state (0x0B up) is not. Repeats of a
  // held key come as further downs.
  const bool down = (event.data1 & 0xFF00) == 0x0A00;
  // A true answer from the callback returns false, so the event does not pass on.
  return !callback(code, down);
}

}  // namespace quilvo_ui
