/*
 * Bridges the UI and the engine. Incoming UI events are parsed as JSON; quit, openUrl,
 * checkUpdates and installUpdate are handled here, and every other event's text goes to the engine
 * unchanged. Volume keys are taken from the UI while the engine's volume_keys_active flag is set.
 * Outgoing, view changes become a state document and commands become JSON, both passed to the UI
 * as C strings. The extern "C" entry points find the app through app_handle_cell().
 */
#include "quilvo/modules/ui.hpp"

#include <cstring>
#include <exception>
#include <string_view>

#include "platform/desktop/app.hpp"
#include "platform_keys/key_grabber.hpp"
#include "quilvo/app.hpp"
#include "quilvo/audio_host.hpp"
#include "quilvo/state_document.hpp"
#include "quilvo_ui.h"
#include "sound_core/apps/apps.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/log.hpp"
#include "sound_core/apps/proc.hpp"

namespace quilvo {
namespace {

auto ui_logger() { return sound_core::log::get("quilvo_lib::modules::ui"); }

// A parse error quotes a little of the text; keep log lines short.
std::string cut(std::string text, std::size_t max = 200) {
  // A cut can fall inside a multi-byte character, which is why the shortened text passes through
  // utf8_lossy before the ellipsis. Example: a 250-byte message is cut to 200 bytes.
  if (text.size() > max) {
    text.resize(max);
    text = sound_core::utf8_lossy(text) + "…";
  }
  return text;
}

void run_update_hook(const AppHandle& app, bool install) {
  auto hooks = app.state<UpdateHooks>();
  if (!hooks) return;
  std::function<void(const AppHandle&)> hook;
  {
    // The hook is copied under the lock and called after the lock is released, so a hook that
    // takes hooks->mu itself cannot deadlock.
    std::lock_guard lk(hooks->mu);
    hook = install ? hooks->install_update : hooks->check_updates;
  }
  if (hook) hook(app);
}

}  // namespace

void handle_ui_command(const AppHandle* app, const char* text) {
  if (text == nullptr) return;
  // The text is copied at once, so nothing later reads the caller's buffer.
  const std::string event_text = sound_core::utf8_lossy(std::string_view(text, std::strlen(text)));
  if (app == nullptr) return;

  nlohmann::json event;
  try {
    event = nlohmann::json::parse(event_text);
  } catch (const nlohmann::json::exception& e) {
    ui_logger()->warn("bad UI event: {}", cut(e.what()));
    return;
  }

  // A non-object, or a missing or non-string "type", falls through to the engine.
  if (event.is_object()) {
    if (auto type = event.find("type"); type != event.end() && type->is_string()) {
      const std::string& name = type->get_ref<const std::string&>();
      if (name == "quit") {
        app->exit(0);
        return;
      }
      if (name == "openUrl") {
        auto url = event.find("url");
        if (url != event.end() && url->is_string()) {
          const std::string& target = url->get_ref<const std::string&>();
          if (target.size() >= 8 && target.compare(0, 8, "https://") == 0) {
            if (auto host = app->state<AudioHost>(); host && host->opener)
              sound_core::open_external(*host->opener, target);
          }
        }
        // openUrl is consumed here even when it is refused; it never reaches the engine.
        return;
      }
      if (name == "checkUpdates") {
        run_update_hook(*app, false);
        return;
      }
      if (name == "installUpdate") {
        run_update_hook(*app, true);
        return;
      }
    }
  }
  // Everything else is the engine's, as the text came (it parses it again).
  if (auto state = app->state<AppState>()) sound_core::send_ui_event(state->engine_handle, event_text);
}

bool handle_volume_key(const AppHandle* app, std::int32_t code, bool down) {
  if (app == nullptr) return false;
  auto state = app->state<AppState>();
  // Returning false means "not handled", so the key acts as usual: no app state, no flag, or the
  // flag is off.
  if (!state || !state->engine_handle.volume_keys_active || !state->engine_handle.volume_keys_active->load())
    return false;
  if (!platform::keys::is_volume_key(code)) return false;
  // The press and its release are both consumed, but only the press sends VolumeKey. The send
  // result is ignored.
  if (!down) return true;  // the release is swallowed with its press
  (void)state->engine_handle.tx.send(sound_core::EngineMessage::VolumeKey{code});
  return true;
}

extern "C" void on_ui_command(const char* text) { handle_ui_command(app_handle_cell().get(), text); }

extern "C" bool on_volume_key(std::int32_t code, bool down) {
  return handle_volume_key(app_handle_cell().get(), code, down);
}

void on_view_changed(const sound_core::SoundView& view) {
  std::string text;
  try {
    text = write_state_document(view);
  } catch (const std::exception& e) {
    sound_core::log::get("quilvo_lib")->warn("view model did not serialise: {}", e.what());
    return;
  }
  // An embedded NUL would silently cut the C string, so such text is dropped rather than sent
  // truncated.
  if (text.find('\0') != std::string::npos) return;
  quilvo_ui_update(text.c_str());
}

void send_ui_command_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) return;
  quilvo_ui_command(text.c_str());
}

void send_ui_command(const nlohmann::json& command) {
  // nlohmann's objects keep their keys in byte order.
  std::string text;
  try {
    // Compact output. Invalid UTF-8 inside strings is replaced rather than thrown, and any other
    // exception drops the command.
    text = command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  send_ui_command_text(text);
}

void toggle_panel() { send_ui_command(nlohmann::json{{"cmd", "togglePanel"}}); }

// The second launch's arguments and working folder are ignored; it only toggles the panel.
void on_second_instance(const AppHandle&, std::vector<std::string>, std::string) { toggle_panel(); }

}  // namespace quilvo
