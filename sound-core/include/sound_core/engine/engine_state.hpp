#pragma once
// Everything the engine thread owns, from its start to its stop. Only the
// engine thread touches it; no lock guards it. Every instant is read from the
// one injected monotonic clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.hpp"
#include "platform/core_audio_types.hpp"
#include "platform/platform.hpp"
#include "sound_core/apps/apps.hpp"
#include "sound_core/devices/devices.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/audio/mixer.hpp"
#include "sound_core/engine/permissions.hpp"
#include "sound_core/settings/settings.hpp"
#include "sound_core/engine/shell_status.hpp"
#include "sound_core/view/view.hpp"

namespace sound_core {

// What the microphone mute saved of one input device, to put it back.
// Filled by the microphone toggle and its per-tick re-application.
struct SavedMicState {
  std::optional<float> volume;
  bool muted = false;
  // Each volume element's own value, so a restore puts back channels that
  // differed instead of their mean; only written back when the program set
  // the volume to 0 (a device muted by its mute property keeps its volume).
  std::vector<std::pair<std::uint32_t, float>> element_volumes;
  bool volume_zeroed = false;
};

// The permission and process records come from their own modules, so their
// steps take just their part of the state.
struct EngineState : PermissionState, ProcessState {
  EngineState(platform::Platform& platform_ref) : platform(platform_ref), clock(platform_ref.clock) {}
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  platform::Platform& platform;
  const platform::Clock& clock;

  // Settings and their save.
  Settings settings;
  Settings saved_settings;
  std::filesystem::path settings_path;
  std::optional<platform::Instant> dirty_since;
  // The file on disk could not be read at start: the first save keeps it
  // as "settings.toml.broken" before replacing it.
  bool settings_file_unreadable = false;

  // Devices and the listeners that wake the engine.
  std::vector<Device> devices;
  std::vector<ListenerRegistration> system_listeners;
  std::vector<ListenerRegistration> output_listeners;
  std::optional<platform::AudioObjectID> listened_output;
  // Boxed so its address can be handed to the listeners as client data.
  std::unique_ptr<EngineSender> listener_sender;

  // processes, groups, recently_playing, resolver: ProcessState.
  // capture_permission, accessibility_trusted, last_permission_poll:
  // PermissionState.

  // Device priority and calls.
  std::optional<std::vector<std::string>> last_connected_outputs;
  std::optional<std::vector<std::string>> last_connected_inputs;
  std::optional<std::string> last_default_output;
  std::optional<std::string> last_default_input;
  std::optional<std::string> own_output_choice;
  std::optional<std::string> own_input_choice;
  bool input_picked = false;
  std::optional<std::string> call_key;
  std::string call_title;
  std::optional<std::string> output_before_call;
  // This tick's merge saw an output (input) not yet ranked; the priority
  // step then switches nothing for that side.
  bool unranked_output_seen = false;
  bool unranked_input_seen = false;

  // Microphone mute.
  bool mic_muted = false;
  std::map<std::string, SavedMicState> saved_mic_state;

  // Taps.
  std::unordered_map<std::string, TapEntry> taps;
  std::optional<TapEntry> rest_tap;
  std::unordered_map<std::string, platform::Instant> retry_after;
  // The rest tap's retry instant, apart from every application key.
  std::optional<platform::Instant> rest_retry_after;
  std::unordered_map<std::string, TapFailure> tap_failures;
  std::optional<TapFailure> rest_failure;
  std::unordered_set<std::string> ducked_apps;
  std::chrono::nanoseconds tap_hold = std::chrono::seconds(8);

  // Master volume, soft volume and volume keys.
  std::unordered_map<std::string, float> soft_mute_levels;
  std::optional<Indicator> indicator;
  std::uint64_t indicator_seq = 0;
  std::shared_ptr<std::atomic<bool>> volume_keys_active;

  // The shell's side and the view.
  ShellStatus shell_status;
  bool panel_open = false;
  std::optional<SoundView> last_view;
  ViewHook view_hook;
  SettingsHook settings_hook;

  // Set by Shutdown; the loop stops once the queue is drained.
  bool quit_requested = false;
  // Ticks run so far, for tools and tests that follow the loop.
  std::uint64_t tick_count = 0;
};

// The tick's third step: keeps the volume and mute listeners on the current
// default output.
void follow_default_output(EngineState& state);

}  // namespace sound_core
