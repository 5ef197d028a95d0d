#include "quilvo/audio_host.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/clock.hpp"

namespace quilvo {

namespace sim = platform::sim;

AudioHostResult make_audio_host(const std::optional<std::filesystem::path>& world_file) {
  AudioHostResult result;
  auto host = std::make_shared<AudioHost>();
  host->scratch = std::filesystem::temp_directory_path() / ("quilvo-world-" + std::to_string(::getpid()));
  sim::WorldLoad loaded;
  if (world_file) {
    loaded = sim::load_world_file(*world_file, host->scratch / "bundles");
    host->world_name = world_file->string();
    if (!loaded.world) {
      result.warning = loaded.error;
      std::error_code ec;
      std::filesystem::remove_all(host->scratch, ec);
    }
  }
  if (!loaded.world) {
    loaded = sim::load_demo_world(host->scratch / "bundles");
    host->world_name = "demo world";
  }
  if (!loaded.world) {
    // The built-in world always loads; if it ever did not, no engine runs.
    result.warning += (result.warning.empty() ? "" : "; ") + loaded.error;
    result.host = std::move(host);
    return result;
  }
  host->world = std::move(loaded.world);
  host->world->audio().set_drive_mode(sim::DriveMode::RealTime);
  const char* opener = std::getenv("QUILVO_OPENER");
  host->opener = std::make_shared<platform::ProgramOpener>(opener && *opener ? opener : "xdg-open");
  host->platform = std::make_unique<platform::Platform>(platform::Platform{
      host->world->audio(), host->world->processes(), host->world->permissions(), *host->opener,
      platform::system_clock()});
  result.host = std::move(host);
  return result;
}

AudioHostResult make_audio_host_from_env() {
  const char* world = std::getenv("QUILVO_WORLD");
  if (world && *world) return make_audio_host(std::filesystem::path(world));
  return make_audio_host(std::nullopt);
}

}  // namespace quilvo
