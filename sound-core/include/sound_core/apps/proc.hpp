#pragma once
// Web links and System Settings panes are handed to the system's opener;
// a short-lived thread of ours reaps each child.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/opener.hpp"

namespace sound_core {

inline constexpr std::string_view kPaneAudioCapture =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture";
inline constexpr std::string_view kPaneAccessibility =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr std::string_view kPaneSound = "x-apple.systempreferences:com.apple.Sound-Settings.extension";

// Starts the opener with `target` as its only argument and returns once the
// child has started (or failed, which is logged). Any thread.
void open_external(platform::Opener& opener, const std::string& target);

// The address an "openPane" event asks for, from its "pane" field.
std::string pane_address(const nlohmann::json& event);

// The "openPane" event.
void open_pane(platform::Opener& opener, const nlohmann::json& event);

}  // namespace sound_core
