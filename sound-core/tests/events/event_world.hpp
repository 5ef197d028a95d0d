#pragma once
// A simulated machine with two outputs, the engine state on it, and the
// settings file in a folder of its own. "Speakers" has a hardware volume,
// "BtSpeaker" none (soft volume); "Speakers" is the default output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sim_platform.hpp"
#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "platform/platform.hpp"
#include "platform/sim_audio.hpp"
#include "platform/sim_world.hpp"
#include "platform/system.hpp"
#include "sound_core/devices/devices.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"
#include "sound_core/log.hpp"

namespace sound_core::test {

namespace sim = platform::sim;

class EventWorld : public sim::SimPlatform {
 public:
  EngineState state{plat};
  std::filesystem::path dir;
  platform::AudioObjectID speakers = 0;
  platform::AudioObjectID bt = 0;

  explicit EventWorld(const std::string& name) {
    log::set_stdout(false);
    dir = std::filesystem::temp_directory_path() / ("quilvo-events-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    state.settings_path = dir / "settings.toml";

    sim::SimDeviceSpec hw;
    hw.uid = "Speakers";
    hw.name = "MacBook Speakers";
    hw.output = sim::SimScope::stereo(0.5f);
    speakers = audio.add_device(hw);

    sim::SimDeviceSpec soft;
    soft.uid = "BtSpeaker";
    soft.name = "Bluetooth Speaker";
    soft.transport = platform::kAudioDeviceTransportTypeBluetooth;
    soft.output.streams = {2};  // no volume and no mute control
    bt = audio.add_device(soft);

    use_output(speakers);
  }
  ~EventWorld() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The system's default output changes and a tick lists the devices.
  void use_output(platform::AudioObjectID id) {
    EXPECT_TRUE(audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, id));
    state.devices = list_devices(audio);
    audio.clear_journal();
  }

  void send(const nlohmann::json& event) { handle_ui_event(state, event); }
  void send_text(const char* text) { handle_ui_event(state, nlohmann::json::parse(text)); }
};

// The demo world loaded below `root` and an engine state on it, with the
// settings file in the same folder; the folder is removed at the end.
struct DemoEngine {
  DemoEngine(std::filesystem::path root_dir, std::unique_ptr<sim::SimWorld> loaded)
      : root(std::move(root_dir)), world(std::move(loaded)) {
    state.settings_path = root / "settings.toml";
  }
  ~DemoEngine() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root;
  std::unique_ptr<sim::SimWorld> world;
  platform::RecordingOpener opener;
  platform::ManualClock clock;
  platform::Platform plat{world->audio(), world->processes(), world->permissions(), opener, clock};
  EngineState state{plat};
};

}  // namespace sound_core::test
