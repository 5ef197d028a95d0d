#pragma once
// One switch that mutes every microphone of the machine and later puts each
// one back as it was. Not part of the settings: the engine starts with the
// microphones as the system has them and restores them when it exits.
#include <vector>

#include "sound_core/devices/devices.hpp"

namespace sound_core {

struct EngineState;

// Saves and mutes one input device, once: a device already saved is left
// alone, even when something else unmuted it meanwhile.
void mute_input_device(EngineState& state, const Device& device);

// The "toggleMic" event: on a fresh device list, restores when the mute is
// on, otherwise turns it on and mutes every input device.
void toggle_mic_mute(EngineState& state);

// The tick step (reapply_mic_mute) and the restore
// (restore_input_devices) are declared with the other tick steps.

}  // namespace sound_core
