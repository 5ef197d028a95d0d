#pragma once
// One simulated machine's stand-ins wired into a Platform, for tests,
// benchmarks and tools that drive the engine without a world file.
#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "platform/platform.hpp"
#include "platform/sim_audio.hpp"
#include "platform/system.hpp"

namespace platform::sim {

struct SimPlatform {
  SimAudioSystem audio;
  SimProcessTable system;
  SimPermissions permissions;
  RecordingOpener opener;
  ManualClock clock;
  Platform plat{audio, system, permissions, opener, clock};
};

}  // namespace platform::sim
