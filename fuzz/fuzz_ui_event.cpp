// UI events as the interface sends them, on a small simulated machine: the
// handler must never crash or throw, and whatever it does to the live
// settings must leave no non-finite float, no value out of its bound, and a
// record that survives write and read unchanged. An array input is a
// sequence of events, so events that build on one another meet too.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/sim_audio.hpp"
#include "platform/sim_platform.hpp"
#include "sound_core/devices/devices.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"
#include "sound_core/log.hpp"
#include "sound_core/settings/settings.hpp"
#include "sound_core/settings/settings_json.hpp"

namespace {

namespace sim = platform::sim;
using namespace sound_core;

// Bounds the work of one input; longer sequences find nothing new.
constexpr std::size_t kMaxEvents = 32;

// One folder for the whole run, removed when the run ends normally.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    log::set_stdout(false);
    path = std::filesystem::temp_directory_path() / ("quilvo-fuzz-ui-event-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& settings_dir() {
  static const TempDir dir;
  return dir.path;
}

// Rebuilt per input: the handler changes the simulated devices as well as the
// settings, and a persistent world would make findings depend on history.
struct World : sim::SimPlatform {
  EngineState state{plat};

  World() {
    state.settings_path = settings_dir() / "settings.toml";

    sim::SimDeviceSpec hw;
    hw.uid = "Speakers";
    hw.name = "MacBook Speakers";
    hw.output = sim::SimScope::stereo(0.5f);
    const auto speakers = audio.add_device(hw);

    sim::SimDeviceSpec soft;
    soft.uid = "BtSpeaker";
    soft.name = "Bluetooth Speaker";
    soft.transport = platform::kAudioDeviceTransportTypeBluetooth;
    soft.output.streams = {2};  // no volume and no mute control: soft volume
    audio.add_device(soft);

    sim::SimDeviceSpec mic;
    mic.uid = "Mic";
    mic.name = "MacBook Microphone";
    mic.input = sim::SimScope::stereo(0.8f);
    const auto mic_id = audio.add_device(mic);

    audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, speakers);
    audio.set_default_device(platform::kAudioHardwarePropertyDefaultInputDevice, mic_id);
    state.devices = list_devices(audio);
    // Ranked lists filled as the first tick would, so device events have
    // entries to act on.
    merge_seen_devices_step(state);
  }
};

bool finite_floats(const Settings& s) {
  for (const auto& [uid, curve] : s.eq.curves) {
    if (!std::isfinite(curve.preamp_db)) return false;
    for (float b : curve.bands_db)
      if (!std::isfinite(b)) return false;
  }
  for (const auto& [uid, level] : s.soft_volume)
    if (!std::isfinite(level)) return false;
  return true;
}

void check(const Settings& live) {
  if (!finite_floats(live)) __builtin_trap();
  Settings clamped = live;
  clamp_settings(clamped);
  // Events store only values in their bounds, so the clamp has nothing to do.
  if (!settings_eq(clamped, live)) __builtin_trap();
  const SettingsResult back = settings_from_json(settings_to_json(clamped));
  if (!back.ok() || !settings_eq(*back.settings, clamped)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  World world;
  if (value.is_array()) {
    std::size_t n = 0;
    for (const auto& event : value) {
      if (n++ == kMaxEvents) break;
      handle_ui_event(world.state, event);
      check(world.state.settings);
    }
  } else {
    handle_ui_event(world.state, value);
    check(world.state.settings);
  }
  return 0;
}
