/*
 * Builds a simulated platform and an engine state by hand, with many devices, applications and
 * stored preferences, so benchmarks can build and write views of a large state without running the
 * engine loop. The constructor adds devices to the simulated audio system and mirrors them into
 * the settings' ranked lists, equaliser curves and soft volumes. It then reads the devices back
 * with list_devices and fills the application groups and the per-application preferences. view()
 * builds a view from that state at the simulated clock's current time, so repeated calls on an
 * unchanged state do the same work.
 */
#pragma once
// A busy machine for the benchmarks: 16 devices, 64 applications, 20
// remembered applications, filled by hand as the tick would leave it.
#include <chrono>
#include <string>

#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "platform/platform.hpp"
#include "platform/sim_audio.hpp"
#include "platform/sim_platform.hpp"
#include "platform/system.hpp"
#include "sound_core/devices/devices.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/audio/eq.hpp"
#include "sound_core/view/view.hpp"
#include "sound_core/view/view_build.hpp"

namespace bench_machine {

namespace sim = platform::sim;
using sound_core::SoundView;

constexpr int kDevices = 16;
constexpr int kApps = 64;
constexpr int kRemembered = 20;

// 16 devices: outputs, inputs and headsets with both, of every transport; a
// third of the outputs have no volume control (soft volume). 64 application
// groups, most playing, two using the microphone, one on a call; 20 of them
// with stored preferences, some routed. The engine state is filled by hand,
// as the tick would leave it.
struct BusyMachine : sim::SimPlatform {
  // Built on the base's platform; the constructor then fills its fields directly instead of
  // ticking.
  sound_core::EngineState state{plat};

  BusyMachine() {
    static constexpr std::uint32_t kTransports[] = {
        platform::kAudioDeviceTransportTypeBuiltIn,     platform::kAudioDeviceTransportTypeUSB,
        platform::kAudioDeviceTransportTypeBluetooth,   platform::kAudioDeviceTransportTypeHDMI,
        platform::kAudioDeviceTransportTypeDisplayPort, platform::kAudioDeviceTransportTypeAirPlay,
        platform::kAudioDeviceTransportTypeThunderbolt, platform::kAudioDeviceTransportTypeVirtual};
    static constexpr const char* kNames[] = {"Speakers", "USB Headset", "AirPods Pro", "LG Display",
                                             "Dell Monitor", "Living Room", "Dock", "Loopback"};
    sound_core::Settings& s = state.settings;
    platform::AudioObjectID first_output = 0, first_input = 0;
    for (int i = 0; i < kDevices; ++i) {
      sim::SimDeviceSpec d;
      d.uid = "AppleUSBAudioEngine:Vendor:Device " + std::to_string(i) + ":1400000:" + std::to_string(i);
      d.name = std::string(kNames[i % 8]) + " " + std::to_string(i);
      d.transport = kTransports[i % 8];
      // Outputs are every i with i % 4 != 3 and inputs are i % 4 of 1 or 3, so devices 1, 5, 9 and
      // 13 have both.
      const bool output = i % 4 != 3;      // 12 outputs
      const bool input = i % 4 == 3 || i % 4 == 1;  // 8 inputs, 4 of them headsets
      if (output) {
        // Of the outputs, 2, 5, 8 and 14 take soft volume: device 14 stores 0.0625 × 14 = 0.875,
        // while device 13 gets a hardware volume of 0.04 × 14 = 0.56.
        if (i % 3 == 2) {
          d.output.streams = {2};  // no volume control: soft volume
          s.soft_volume[*d.uid] = 0.0625f * static_cast<float>(i);
        } else {
          d.output = sim::SimScope::stereo(0.04f * static_cast<float>(i + 1));
        }
      }
      if (input) d.input = sim::SimScope::stereo(0.8f);
      const auto id = audio.add_device(d);
      if (output) {
        // A zero id means none yet, so the first output added becomes the default output.
        if (!first_output) first_output = id;
        s.outputs.push_back({*d.uid, *d.name, i == 5, i == 1});
        if (i % 2 == 0) {
          // Even outputs take preset (i / 2) % 8, e.g. device 6 takes preset 3, with band 3 raised
          // by half a decibel so that the curve differs from the preset itself.
          auto curve = *sound_core::eq_preset(sound_core::eq_presets[static_cast<std::size_t>(i / 2) % 8].name);
          curve.bands_db[3] += 0.5f;
          s.eq.curves[*d.uid] = curve;
        }
      }
      if (input) {
        if (!first_input) first_input = id;
        s.inputs.push_back({*d.uid, *d.name, false, i == 1});
      }
    }
    // Ranked but gone.
    s.outputs.push_back({"Gone:output", "Desk DAC", false, false});
    audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, first_output);
    audio.set_default_device(platform::kAudioHardwarePropertyDefaultInputDevice, first_input);
    state.devices = sound_core::list_devices(audio);

    for (int i = 0; i < kApps; ++i) {
      sound_core::AppGroup g;
      g.identity.key = "com.example.application" + std::to_string(i);
      g.identity.name = "Application " + std::to_string(i);
      g.identity.bundle_path = "/Applications/Application " + std::to_string(i) + ".app";
      g.identity.kind = sound_core::AppKind::App;
      // Every eighth application (7, 15, … 63) is silent and gets a recently-playing time 0 to 39
      // s back, e.g. application 47 at 47 % 40 = 7 s.
      g.runs_output = i % 8 != 7;
      g.runs_input = i == 9 || i == 40;
      if (!g.runs_output) state.recently_playing[g.identity.key] = clock.now() - std::chrono::seconds(i % 40);
      if (i % 3 == 0) state.ducked_apps.insert(g.identity.key);
      if (i < kRemembered) {
        sound_core::AppPref p;
        p.name = g.identity.name;
        // Percents run 40 + 9 i, from 40 for application 0 up to 211 for application 19.
        p.percent = static_cast<std::uint16_t>(40 + 9 * i);
        p.muted = i % 5 == 0;
        p.hidden = i == 13;
        // Applications 0, 4, 8 and 12 are routed to ranked outputs 0 to 3; application 16's route
        // is then replaced by the gone output.
        if (i % 4 == 0) p.route = s.outputs[static_cast<std::size_t>(i / 4) % s.outputs.size()].uid;
        if (i == 16) p.route = "Gone:output";
        s.apps[g.identity.key] = p;
      } else if (i % 2 == 0) {
        s.apps[g.identity.key].name = g.identity.name;  // a name alone: not remembered
      }
      state.groups.push_back(std::move(g));
    }
    s.eq.enabled = true;
    state.capture_permission = sound_core::CapturePermission::Granted;
    state.accessibility_trusted = true;
    // Application 9 is the call, and it is also one of the two applications using the microphone.
    state.call_key = "com.example.application9";
    state.call_title = "Application 9";
    state.indicator = sound_core::Indicator{42, "Speakers 0", "Built-in", 0.625f, false};
    state.shell_status.version = "1.0.2";
    state.shell_status.update = sound_core::UpdateView{"1.0.3", false};
  }

  SoundView view() { return sound_core::build_view(state, clock.now()); }
};

}  // namespace bench_machine
