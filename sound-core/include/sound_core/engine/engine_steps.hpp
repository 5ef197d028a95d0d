#pragma once
// Tick steps and handlers that live in modules of their own. The engine loop
// calls them in its fixed order; each has exactly one definition, in the
// module that owns it.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "sound_core/devices/devices.hpp"
#include "sound_core/view/view.hpp"

namespace sound_core {

struct EngineState;

// Tick step 5: seen devices merged into the ranked `outputs` and `inputs`.
void merge_seen_devices_step(EngineState& state);
// The devices of the last tick merged into the live lists again, without
// marking a change: after a failed save reverted them.
void keep_seen_devices(EngineState& state);
// Tick step 6: device priority, hand picks, calls, the built-in microphone
// rule and the alert output.
void priority_step(EngineState& state);
// Tick step 7: while the microphones are muted, mute newly seen inputs too.
void reapply_mic_mute(EngineState& state);
// Tick step 8: the mixer reconcile.
void reconcile_taps(EngineState& state, platform::Instant now);
// Drops every tap and the rest tap (teardown, and the reconcile's gate).
void clear_taps(EngineState& state);
// Tick step 9: whether the shell may take the volume keys.
void update_volume_keys_active(EngineState& state);
// Puts muted microphones back (teardown with the microphones muted).
void restore_input_devices(EngineState& state, const std::vector<Device>& devices);

// Message handlers.
void handle_ui_event(EngineState& state, const nlohmann::json& event);
void handle_volume_key(EngineState& state, std::int32_t code);

// Tick step 11's view, built at the tick's instant.
SoundView build_view(const EngineState& state, platform::Instant now);

}  // namespace sound_core
