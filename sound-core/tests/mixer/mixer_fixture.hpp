#pragma once
// A simulated machine with two outputs (speakers, and a headset that also
// has a microphone stream), an engine state on a manual clock, and helpers to
// add playing applications and run the reconcile as the tick would.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_platform.hpp"
#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "platform/platform.hpp"
#include "platform/sim_audio.hpp"
#include "platform/system.hpp"
#include "sound_core/devices/devices.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"
#include "sound_core/log.hpp"
#include "sound_core/audio/mixer.hpp"
#include "sound_core/audio/tap.hpp"

#if defined(__has_include)
#if __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define QUILVO_HAVE_LSAN_INTERFACE 1
#endif
#endif

namespace sound_core::test {

using namespace std::chrono_literals;
namespace sim = platform::sim;

// Allocations made while it lives are not reported as leaks (a tap whose
// device could not be stopped keeps its render context on purpose).
struct LeakCheckPause {
#if defined(QUILVO_HAVE_LSAN_INTERFACE) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__))
  LeakCheckPause() { __lsan_disable(); }
  ~LeakCheckPause() { __lsan_enable(); }
#endif
};

inline sim::SimDeviceSpec sim_output(std::string uid, std::string name) {
  sim::SimDeviceSpec d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.output = sim::SimScope::stereo(1.0f);
  return d;
}

struct MixerFixture : ::testing::Test, sim::SimPlatform {
  std::unique_ptr<EngineState> state;

  platform::AudioObjectID speakers = 0;
  platform::AudioObjectID headset = 0;

  void SetUp() override {
    log::set_stdout(false);
    speakers = audio.add_device(sim_output("BuiltInSpeakers", "MacBook Speakers"));
    auto hs = sim_output("USBHeadset", "USB Headset");
    hs.transport = platform::kAudioDeviceTransportTypeUSB;
    hs.input.streams = {1};
    headset = audio.add_device(hs);
    audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, speakers);
    state = std::make_unique<EngineState>(plat);
    state->capture_permission = CapturePermission::Granted;
    state->settings.fallback_to_system = false;
  }

  void TearDown() override {
    if (state) clear_taps(*state);
    state.reset();
  }

  // A process playing a sine of its own, grouped alone under `key`.
  platform::AudioObjectID add_app(const std::string& key, double frequency, double level = 0.15,
                                  bool playing = true) {
    static std::int32_t next_pid = 1000;
    const std::int32_t pid = next_pid++;
    auto object = audio.add_process({pid, playing, false, sim::SimSignal::sine(frequency, level)});
    AppGroup g;
    g.identity.key = key;
    g.identity.name = key;
    g.identity.kind = AppKind::App;
    g.objects = {object};
    g.pids = {pid};
    g.runs_output = playing;
    state->groups.push_back(g);
    return object;
  }

  AppPref& pref(const std::string& key) { return state->settings.apps[key]; }

  // The reconcile as the tick runs it: devices listed afresh first.
  void reconcile() {
    state->devices = list_devices(audio);
    reconcile_taps(*state, clock.now());
  }
  void advance(std::chrono::nanoseconds d) { clock.advance(d); }

  const TapEntry* tap_of(const std::string& key) const {
    auto it = state->taps.find(key);
    return it == state->taps.end() ? nullptr : &it->second;
  }

  std::size_t journal_count(sim::SimCall call) const {
    std::size_t n = 0;
    for (const auto& e : audio.journal())
      if (e.call == call) ++n;
    return n;
  }

  std::size_t aggregate_count() const {
    std::size_t n = 0;
    for (auto id : audio.devices())
      if (audio.is_aggregate(id)) ++n;
    return n;
  }
};

}  // namespace sound_core::test
