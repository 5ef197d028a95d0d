/*
 * Carries a settings change out to the desktop: the activation policy (Dock presence), the
 * launch-at-login entry and the two global shortcuts. sync_desktop_settings queries and switches
 * the LaunchAgent directly on the calling thread, but posts the activation policy and shortcut
 * work as jobs through env->post_to_main; each job holds its own copy of the shared env pointer,
 * so the environment outlives the call. apply_shortcuts clears the registry, then registers the
 * mic and panel shortcuts, each routed to a handler that acts on Pressed only.
 */
#include "modules/settings_hook/settings_hook.hpp"

#include <string_view>

#include "sound_core/log.hpp"

namespace quilvo {

namespace {

auto logger() { return sound_core::log::get("quilvo_lib"); }

// Shortcut texts come from the settings file: escaped and cut for the log.
std::string log_text(std::string_view text) {
  // Only the first 80 bytes are looked at. A 100-byte text gives its first 80 bytes, escaped,
  // followed by "...".
  constexpr std::size_t limit = 80;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Control bytes, DEL and every non-ASCII byte become \xNN. A two-byte UTF-8 character
    // therefore shows as two escapes, for example byte 0xC3 as "\xc3".
    if (c < 0x20 || c == 0x7f || c >= 0x80) {
      // Bytes above ASCII are kept only as escapes: no invalid UTF-8 in a line.
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      // High nibble first, then low: 0x1b gives "1" and then "b".
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

void register_one(platform::keys::ShortcutRegistry& registry, const std::optional<std::string>& text,
                  std::string_view which, std::function<void(platform::keys::KeyState)> handler) {
  // An unset or empty text registers nothing and logs nothing. Because apply_shortcuts has already
  // unregistered everything, this is what turns a shortcut off.
  if (!text || text->empty()) return;
  const auto error = registry.register_shortcut(
      *text, [handler = std::move(handler)](const platform::keys::Shortcut&, platform::keys::KeyState state) {
        handler(state);
      });
  // A failure is only logged; the caller goes on to register the other shortcut.
  if (!error.empty()) logger()->warn("{} shortcut {} not registered: {}", which, log_text(*text), error);
}

}  // namespace

void sync_desktop_settings(const std::shared_ptr<const SettingsHookEnv>& env,
                           const std::optional<sound_core::Settings>& old, const sound_core::Settings& now) {
  if (!env) return;
  const auto post = [&](std::function<void()> job) {
    if (env->post_to_main) (void)env->post_to_main(std::move(job));  // a job that cannot be posted is dropped
  };

  // With no old settings (the first call), the policy is always applied.
  if (!old || old->show_in_dock != now.show_in_dock) {
    const auto policy = now.show_in_dock ? ActivationPolicy::Regular : ActivationPolicy::Accessory;
    // The job copies the env pointer, so the environment is still alive when the main thread runs
    // it.
    post([env, policy] {
      if (env->set_activation_policy) env->set_activation_policy(policy);
    });
  }

  // On every call: an entry removed by hand comes back while the setting is on.
  if (env->launch_agent) {
    const auto query = env->launch_agent->is_enabled();
    // An unknown state (enabled empty) leaves the entry alone. Example: the setting is on but the
    // entry was deleted, so enabled is false and enable() recreates it.
    if (query.enabled && *query.enabled != now.open_at_login) {
      const auto error = now.open_at_login ? env->launch_agent->enable() : env->launch_agent->disable();
      if (!error.empty()) logger()->warn("launch at login change failed: {}", error);
    }
  }

  // When neither shortcut text changed, nothing is posted; otherwise the whole set is re-applied.
  if (old && old->shortcut_panel == now.shortcut_panel && old->shortcut_mic == now.shortcut_mic) return;
  // Settings are copied by value, because `now` is a reference that may be gone when the job runs.
  post([env, settings = now] {
    if (env->shortcuts) apply_shortcuts(*env->shortcuts, env->actions, settings);
  });
}

void apply_shortcuts(platform::keys::ShortcutRegistry& registry, const ShortcutActions& actions,
                     const sound_core::Settings& settings) {
  // Clearing first keeps a changed or removed combination from staying registered.
  registry.unregister_all();
  // The microphone first: when both name one combination, it keeps it.
  register_one(registry, settings.shortcut_mic, "mic",
               [actions](platform::keys::KeyState state) { on_mic_shortcut(actions, state); });
  register_one(registry, settings.shortcut_panel, "panel",
               [actions](platform::keys::KeyState state) { on_panel_shortcut(actions, state); });
}

// Released and any other state are ignored, as is an unbound action.
void on_panel_shortcut(const ShortcutActions& actions, platform::keys::KeyState state) {
  if (state == platform::keys::KeyState::Pressed && actions.toggle_panel) actions.toggle_panel();
}

void on_mic_shortcut(const ShortcutActions& actions, platform::keys::KeyState state) {
  if (state == platform::keys::KeyState::Pressed && actions.toggle_mic) actions.toggle_mic();
}

}  // namespace quilvo
