// One tap reconcile with 64 playing applications on the simulated system.
//   steady   every application already has its tap (the usual tick: gains,
//            glide times and equaliser fields written in place)
//   rebuild  every tick starts from no taps: 64 application taps and the
//            rest tap are created, then dropped again (untimed)
// The default output has an active curve, so the rest tap runs too.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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

namespace {

using namespace sound_core;
namespace sim = platform::sim;

constexpr int kApps = 64;

struct World : sim::SimPlatform {
  std::unique_ptr<EngineState> state;

  World() {
    log::set_stdout(false);
    sim::SimDeviceSpec spk;
    spk.uid = "BuiltInSpeakers";
    spk.name = "Speakers";
    spk.output = sim::SimScope::stereo(1.0f);
    auto speakers = audio.add_device(spk);
    audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, speakers);
    state = std::make_unique<EngineState>(plat);
    state->capture_permission = CapturePermission::Granted;
    state->settings.eq.enabled = true;
    state->settings.eq.curves["BuiltInSpeakers"].bands_db[5] = 3.0f;
    for (int i = 0; i < kApps; ++i) {
      const std::string key = "com.example.app" + std::to_string(i);
      auto object = audio.add_process({10000 + i, true, false, sim::SimSignal::sine(100.0 + 10 * i, 0.01)});
      AppGroup g;
      g.identity.key = key;
      g.identity.kind = AppKind::App;
      g.objects = {object};
      g.pids = {10000 + i};
      g.runs_output = true;
      state->groups.push_back(g);
      state->settings.apps[key].percent = static_cast<std::uint16_t>(50 + i % 40);
    }
    state->devices = list_devices(audio);
  }
  ~World() { clear_taps(*state); }
};

void BM_ReconcileSteady(benchmark::State& bs) {
  World w;
  reconcile_taps(*w.state, w.clock.now());
  if (w.state->taps.size() != kApps || !w.state->rest_tap) bs.SkipWithError("taps were not created");
  for (auto _ : bs) {
    w.clock.advance(std::chrono::milliseconds(1));
    reconcile_taps(*w.state, w.clock.now());
  }
}
BENCHMARK(BM_ReconcileSteady)->Unit(benchmark::kMicrosecond);

void BM_ReconcileRebuild(benchmark::State& bs) {
  World w;
  for (auto _ : bs) {
    reconcile_taps(*w.state, w.clock.now());
    bs.PauseTiming();
    clear_taps(*w.state);
    w.audio.clear_journal();
    bs.ResumeTiming();
  }
}
BENCHMARK(BM_ReconcileRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace
