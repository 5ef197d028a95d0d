// Microphone mute: every input device muted at once, newly plugged ones muted
// while the switch is on, and each one put back as it was.
#include "sound_core/engine/mic.hpp"

#include "platform/core_audio.hpp"
#include "platform/core_audio_types.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"

namespace sound_core {

namespace {

bool is_input(const Device& d) { return d.input.channels > 0; }

// Writes one volume element back; the other elements keep their own values.
void write_volume_element(platform::CoreAudio& audio, platform::AudioObjectID device,
                          platform::AudioObjectPropertyElement element, float value) {
  const platform::AudioObjectPropertyAddress address{platform::kAudioDevicePropertyVolumeScalar,
                                                     scope_code(Scope::Input), element};
  bool settable = false;
  if (audio.AudioObjectIsPropertySettable(device, &address, &settable) != 0 || !settable) return;
  (void)audio.AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof(value), &value);
}

}  // namespace

void mute_input_device(EngineState& state, const Device& device) {
  if (state.saved_mic_state.count(device.uid)) return;
  auto& audio = state.platform.audio;
  SavedMicState saved;
  saved.volume = device.input.volume;
  saved.muted = device.input.muted;
  // The record holds only the channels' mean; keep each element's own value
  // in case the volume has to go to 0.
  for (auto element : volume_channels(audio, device.id, Scope::Input))
    if (auto v = read_volume_scalar(audio, device.id, Scope::Input, element))
      saved.element_volumes.emplace_back(element, *v);

  bool muted = false;
  if (device.input.mute_settable) muted = set_device_mute(audio, device.id, Scope::Input, true);
  if (!muted && device.input.volume_settable) {
    set_device_volume(audio, device.id, Scope::Input, 0.0f);
    saved.volume_zeroed = true;
  }
  state.saved_mic_state.emplace(device.uid, std::move(saved));
}

void restore_input_devices(EngineState& state, const std::vector<Device>& devices) {
  state.mic_muted = false;
  auto& audio = state.platform.audio;
  for (const auto& device : devices) {
    if (!is_input(device)) continue;
    auto it = state.saved_mic_state.find(device.uid);
    if (it == state.saved_mic_state.end()) continue;
    const SavedMicState saved = std::move(it->second);
    state.saved_mic_state.erase(it);
    if (device.input.mute_settable) (void)set_device_mute(audio, device.id, Scope::Input, saved.muted);
    // A device muted by its mute property never had its volume touched.
    if (!saved.volume_zeroed || !device.input.volume_settable) continue;
    for (auto element : volume_channels(audio, device.id, Scope::Input)) {
      // An element that could not be read at mute time gets the saved mean.
      std::optional<float> value = saved.volume;
      for (const auto& [e, v] : saved.element_volumes)
        if (e == element) value = v;
      if (value) write_volume_element(audio, device.id, element, *value);
    }
  }
  // Devices that are gone keep whatever state they have.
  state.saved_mic_state.clear();
}

void toggle_mic_mute(EngineState& state) {
  const auto devices = list_devices(state.platform.audio);
  if (state.mic_muted) {
    restore_input_devices(state, devices);
    return;
  }
  state.mic_muted = true;
  for (const auto& d : devices)
    if (is_input(d)) mute_input_device(state, d);
}

void reapply_mic_mute(EngineState& state) {
  if (!state.mic_muted) return;
  for (const auto& d : state.devices)
    if (is_input(d)) mute_input_device(state, d);
}

}  // namespace sound_core
