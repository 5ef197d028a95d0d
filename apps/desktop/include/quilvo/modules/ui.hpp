#pragma once
// The bridge to the user-interface module: its two C callbacks, the view
// hook, and the UiCommand objects the shell sends it.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/app.hpp"
#include "sound_core/view/view.hpp"

namespace quilvo {

using platform::desktop::AppHandle;

// The CommandCallback: one UiEvent as NUL-terminated UTF-8 JSON (or null).
// "quit", "openUrl", "checkUpdates" and "installUpdate" are the shell's;
// every other event goes to the engine unchanged.
extern "C" void on_ui_command(const char* text);
// The KeyCallback: true when the volume key is consumed.
extern "C" bool on_volume_key(std::int32_t code, bool down);

// The same with the application handle passed in (null: not yet set).
void handle_ui_command(const AppHandle* app, const char* text);
bool handle_volume_key(const AppHandle* app, std::int32_t code, bool down);

// The ViewHook's body: the state document to quilvo_ui_update.
void on_view_changed(const sound_core::SoundView& view);

// Sends a UiCommand: compact JSON, keys in byte order, to
// quilvo_ui_command. A text holding a NUL byte is dropped silently.
void send_ui_command(const nlohmann::json& command);
void send_ui_command_text(const std::string& text);

// {"cmd":"togglePanel"}: second launch, Reopen, the panel shortcut.
void toggle_panel();

// The single-instance callback: the arguments and folder change nothing.
void on_second_instance(const AppHandle& app, std::vector<std::string> arguments, std::string working_dir);

}  // namespace quilvo
