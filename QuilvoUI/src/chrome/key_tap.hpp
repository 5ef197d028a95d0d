#pragma once
// The volume-key tap. A backend delivers the desktop's system-defined key
// events (the X11 grabber where a display exists, the simulated one
// elsewhere and in tests); the tap hands each volume key to the shell's key
// callback and swallows it when the callback consumes it. Without trust or a
// backend that installs, it retries every 5 s.
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

#include "quilvo_ui.h"

namespace quilvo_ui {

struct SystemDefinedEvent {
  std::uint32_t type = 14;  // 14: system-defined; 0xFFFFFFFE/0xFFFFFFFF: the tap was disabled
  int subtype = 8;          // 8: auxiliary control buttons
  std::int64_t data1 = 0;   // key code in bits 16-31 of the low word, key state in bits 8-15
  bool readable = true;     // false: the event could not be read
};

inline constexpr std::uint32_t kTapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr std::uint32_t kTapDisabledByUserInput = 0xFFFFFFFFu;

// Builds the event a volume key makes: code 0 up, 1 down, 7 mute.
inline SystemDefinedEvent volumeKeyEvent(int code, bool down) {
  SystemDefinedEvent e;
  e.data1 = (static_cast<std::int64_t>(code) << 16) | (down ? 0x0A00 : 0x0B00);
  return e;
}

class KeyTapBackend {
 public:
  // Returns true to let the event pass on, false to swallow it.
  using Handler = std::function<bool(const SystemDefinedEvent&)>;
  virtual ~KeyTapBackend() = default;
  // The Accessibility stand-in: may keys be taken at all.
  virtual bool trusted() = 0;
  // Starts delivering events to `handler`; false when it cannot.
  virtual bool install(Handler handler) = 0;
  virtual void enable() {}
  // A grab cannot pass a key on, so the X11 backend grabs only while the
  // shell takes the keys over (the state says so); others may ignore it.
  virtual void setWanted(bool) {}
};

// A backend driven by hand: tests and desktops without X11.
class SimulatedKeyBackend : public KeyTapBackend {
 public:
  bool trusted() override { return trusted_; }
  bool install(Handler handler) override;
  void enable() override { ++enables; }
  void setWanted(bool on) override { wanted = on; }
  void setTrusted(bool on) { trusted_ = on; }
  bool installed() const { return static_cast<bool>(handler_); }
  // Delivers one event; returns whether it passed on (true when not installed).
  bool deliver(const SystemDefinedEvent& event);

  bool failInstall = false;
  int enables = 0;
  bool wanted = false;

 private:
  bool trusted_ = false;
  Handler handler_;
};

class KeyTap : public QObject {
  Q_OBJECT
 public:
  static KeyTap& shared();
  KeyTap();

  // Replaces the backend (before start; the shell plugs the X11 one in).
  void setBackend(std::unique_ptr<KeyTapBackend> backend);
  KeyTapBackend* backend() const { return backend_.get(); }
  // Test seam: the callback asked about keys (default: the stored one).
  void setKeyCallback(KeyCallback callback) { callback_ = callback; useStored_ = false; }

  void start();
  bool installed() const { return installed_; }
  bool retrying() const { return retry_.isActive(); }
  void setRetryInterval(int ms) { retry_.setInterval(ms); }
  // Whether the keys are taken over by the state now in force.
  void setWanted(bool on);

  // The tap's callback: true lets the event pass, false swallows it.
  bool handle(const SystemDefinedEvent& event);

 private:
  void install();

  std::unique_ptr<KeyTapBackend> backend_;
  bool installed_ = false;
  QTimer retry_;
  KeyCallback callback_ = nullptr;
  bool useStored_ = true;
};

}  // namespace quilvo_ui
