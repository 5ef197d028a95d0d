#include "quilvo/audio_host.hpp"

#include <cstdlib>

#include "platform/clock.hpp"
#include "platform/private_dir.hpp"
#include "quilvo/run_folders.hpp"

namespace quilvo {

namespace sim = platform::sim;

AudioHostResult make_audio_host(const std::optional<std::filesystem::path>& world_file) {
  AudioHostResult result;
  auto host = std::make_shared<AudioHost>();
  // A fresh folder of our own: a name another user could guess and plant
  // links under would have us write through them. Removed at exit.
  std::string scratch_error;
  sim::WorldLoad loaded;
  // The world's bundles are written as the folder is made: an exit under
  // way waits for them and then removes it all, and nothing is written into
  // it later.
  const auto scratch =
      make_run_folder(platform::temp_base(), "quilvo-world-", scratch_error, [&](const std::filesystem::path& made) {
        const std::filesystem::path bundles = made / "bundles";
        if (world_file) {
          loaded = sim::load_world_file(*world_file, bundles);
          host->world_name = world_file->string();
          if (!loaded.world) {
            result.warning = loaded.error;
            // The folder itself stays ours for the demo world.
            std::error_code ec;
            std::filesystem::remove_all(bundles, ec);
          }
        }
        if (!loaded.world) {
          loaded = sim::load_demo_world(bundles);
          host->world_name = "demo world";
        }
      });
  if (!scratch) {
    result.warning = "no scratch folder for the world's bundles: " + scratch_error;
    result.host = std::move(host);
    return result;
  }
  host->scratch = *scratch;
  if (!loaded.world) {
    // The built-in world always loads; if it ever did not, no engine runs.
    result.warning += (result.warning.empty() ? "" : "; ") + loaded.error;
    result.host = std::move(host);
    return result;
  }
  host->world = std::move(loaded.world);
  host->world->audio().set_drive_mode(sim::DriveMode::RealTime);
  host->world->audio().keep_journal(false);
  const char* opener = std::getenv("QUILVO_OPENER");
  host->opener = std::make_shared<platform::ProgramOpener>(opener && *opener ? opener : "xdg-open");
  host->platform = std::make_unique<platform::Platform>(platform::Platform{
      host->world->audio(), host->world->processes(), host->world->permissions(), *host->opener,
      platform::system_clock()});
  result.host = std::move(host);
  return result;
}

std::string AudioHost::applications_folder() const {
  if (!world) return {};
  std::error_code ec;
  const auto apps = world->bundle_root() / "Applications";
  return (std::filesystem::is_directory(apps, ec) ? apps : world->bundle_root()).string();
}

AudioHostResult make_audio_host_from_env() {
  const char* world = std::getenv("QUILVO_WORLD");
  if (world && *world) return make_audio_host(std::filesystem::path(world));
  return make_audio_host(std::nullopt);
}

}  // namespace quilvo
