#pragma once
// What the settings hook does outside the engine: the Dock (task bar)
// presence, launch at login and the two global shortcuts. The shell's
// `on_settings_changed` refreshes its own copy of the settings and then calls
// `sync_desktop_settings`, on the engine thread; everything that touches the
// desktop goes to the main thread as a posted job that is never waited for.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform_keys/key_grabber.hpp"
#include "sound_core/settings/settings.hpp"

namespace quilvo {

// Regular shows the settings window in the task bar (the Dock icon);
// accessory keeps the program in the menu bar / tray alone.
enum class ActivationPolicy { Regular, Accessory };

// The launch-at-login facility. Called on the engine thread.
class LaunchAgent {
 public:
  struct Query {
    std::optional<bool> enabled;
    std::string error;  // set when the state cannot be read
  };
  virtual ~LaunchAgent() = default;
  virtual Query is_enabled() = 0;
  // Empty on success, else the error.
  virtual std::string enable() = 0;
  virtual std::string disable() = 0;
};

// What the two shortcut handlers do; bound by the shell. `toggle_mic` sends
// "toggleMic" on the engine handle of AppState and does nothing without it.
struct ShortcutActions {
  std::function<void()> toggle_panel;
  std::function<void()> toggle_mic;
};

struct SettingsHookEnv {
  // Queues a job for the main thread (jobs run in the order posted); false
  // when it cannot be posted. Safe to call from any thread.
  std::function<bool(std::function<void()>)> post_to_main;
  // Main thread; an error is ignored.
  std::function<void(ActivationPolicy)> set_activation_policy;
  // Engine thread.
  std::shared_ptr<LaunchAgent> launch_agent;
  // Main thread only (touched from the posted jobs alone).
  std::shared_ptr<platform::keys::ShortcutRegistry> shortcuts;
  ShortcutActions actions;
};

// The Dock icon, launch at login and the shortcuts, each as far as it changed
// from `old` (none on the engine's first call). Posted jobs hold `env`.
void sync_desktop_settings(const std::shared_ptr<const SettingsHookEnv>& env,
                           const std::optional<sound_core::Settings>& old, const sound_core::Settings& now);

// The main-thread job of the shortcuts: everything unregistered, then the
// microphone shortcut, then the panel shortcut, from `settings`.
void apply_shortcuts(platform::keys::ShortcutRegistry& registry, const ShortcutActions& actions,
                     const sound_core::Settings& settings);

// The handlers: each acts on Pressed only.
void on_panel_shortcut(const ShortcutActions& actions, platform::keys::KeyState state);
void on_mic_shortcut(const ShortcutActions& actions, platform::keys::KeyState state);

}  // namespace quilvo
