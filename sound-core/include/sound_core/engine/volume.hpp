#pragma once
// The master level of the default output: the device's own volume and mute
// when it has a settable volume, otherwise the soft volume kept per device
// UID in the settings, stepped by the keyboard's volume keys with the
// on-screen indicator. The volume-key handler and the tick's volume-keys
// flag are declared with the other engine steps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sound_core/settings/settings.hpp"
#include "sound_core/view/view.hpp"

namespace sound_core {

struct EngineState;

// One key press moves the soft volume by 1/16.
inline constexpr float volume_key_steps = 16.0f;
// Unmuting a toggled mute never returns to silence: at least one step.
inline constexpr float min_unmute_level = 1.0f / volume_key_steps;

// The soft volume of `uid`; a missing or non-finite entry counts as 0.5.
float soft_level(const Settings& settings, std::string_view uid);

// "setMaster" and the volume keys. Hardware volume: written (and the device
// unmuted for a level above 0); otherwise the soft volume, which also ends
// a toggled mute. The level is clamped to 0..1 (NaN gives 0).
void set_master_volume(EngineState& state, float level);

// "toggleMasterMute" and the mute key.
void toggle_master_mute(EngineState& state);

// The indicator's caption for a soft level: "Muted" at 0 or below, else
// "Display volume · {}%".
std::string indicator_caption(float level);

}  // namespace sound_core
