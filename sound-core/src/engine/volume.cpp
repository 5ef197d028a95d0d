#include "sound_core/engine/volume.hpp"

#include <atomic>
#include <cmath>

#include "sound_core/devices/devices.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"
#include "sound_core/view/view_text.hpp"

namespace sound_core {

namespace {

constexpr std::string_view caption_prefix = "Display volume · ";

// The default output as the last tick listed it; its scope information is
// not read anew.
std::optional<Device> target_device(const EngineState& state) {
  const auto id = default_output_device(state.platform.audio);
  if (!id) return std::nullopt;
  return find_device_by_id(state.devices, *id);
}

// A NaN level would be kept by the settings' clamp and then refuse every
// later "setting" event, so it becomes silence here.
float clamp_level(float level) {
  if (!(level > 0.0f)) return 0.0f;
  return level < 1.0f ? level : 1.0f;
}

// Writes the output mute and, when the device took it, shows it in the
// engine's own record at once: a second toggle in the same drain must see
// the new state, not the one of the last tick.
void write_output_mute(EngineState& state, const Device& device, bool muted) {
  if (!set_device_mute(state.platform.audio, device.id, Scope::Output, muted)) return;
  for (auto& d : state.devices)
    if (d.id == device.id) d.output.muted = muted;
}

void set_soft_level(EngineState& state, const std::string& uid, float level) {
  state.settings.soft_volume[uid] = level;
  mark_changed(state);
}

}  // namespace

float soft_level(const Settings& settings, std::string_view uid) {
  const auto it = settings.soft_volume.find(std::string(uid));
  if (it == settings.soft_volume.end() || !std::isfinite(it->second)) return default_soft_volume;
  return it->second;
}

void set_master_volume(EngineState& state, float level) {
  const auto device = target_device(state);
  if (!device) return;
  level = clamp_level(level);
  if (device->output.volume_settable) {
    set_device_volume(state.platform.audio, device->id, Scope::Output, level);
    if (level > 0.0f && device->output.muted) write_output_mute(state, *device, false);
    return;
  }
  state.soft_mute_levels.erase(device->uid);
  set_soft_level(state, device->uid, level);
}

void toggle_master_mute(EngineState& state) {
  const auto device = target_device(state);
  if (!device) return;
  if (device->output.volume_settable) {
    write_output_mute(state, *device, !device->output.muted);
    return;
  }
  const float current = soft_level(state.settings, device->uid);
  float level = 0.0f;
  if (auto it = state.soft_mute_levels.find(device->uid); it != state.soft_mute_levels.end()) {
    const float remembered = it->second;
    state.soft_mute_levels.erase(it);
    // Written so that a NaN remembered level also gives the floor.
    level = remembered > min_unmute_level ? remembered : min_unmute_level;
  } else {
    state.soft_mute_levels[device->uid] = current;
  }
  set_soft_level(state, device->uid, level);
}

std::string indicator_caption(float level) {
  if (!(level > 0.0f)) return std::string(view_text::kMuted);
  return std::string(caption_prefix) + view_text::percent_text(view_text::round_count(level * 100.0f));
}

void handle_volume_key(EngineState& state, std::int32_t code) {
  const auto device = target_device(state);
  if (!device) return;
  // Keys for a device with its own volume are the system's.
  if (device->output.volume_settable) return;
  const float steps = std::round(soft_level(state.settings, device->uid) * volume_key_steps);
  switch (code) {
    case 0:
      set_master_volume(state, (steps + 1.0f) / volume_key_steps);
      break;
    case 1:
      set_master_volume(state, (steps - 1.0f) / volume_key_steps);
      break;
    case 7:
      toggle_master_mute(state);
      break;
    default:
      return;
  }
  save_engine_settings(state, state.clock.now(), true);
  if (!state.settings.show_indicator) return;
  ++state.indicator_seq;
  const float level = soft_level(state.settings, device->uid);
  const bool muted = !(level > 0.0f);
  state.indicator = Indicator{state.indicator_seq, device->name, indicator_caption(level), level, muted};
}

void update_volume_keys_active(EngineState& state) {
  bool active = false;
  if (state.settings.display_volume_keys && state.accessibility_trusted) {
    if (const auto device = target_device(state)) active = !device->output.volume_settable;
  }
  if (state.volume_keys_active) state.volume_keys_active->store(active, std::memory_order_relaxed);
}

}  // namespace sound_core
