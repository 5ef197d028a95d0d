#pragma once
// The audio system the engine runs on here: the simulated machine in
// real-time mode, from the built-in demo world or from the world file named
// by $QUILVO_WORLD, and the opener ($QUILVO_OPENER, else xdg-open).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/opener.hpp"
#include "platform/platform.hpp"
#include "platform/sim_world.hpp"

namespace quilvo {

struct AudioHost {
  std::filesystem::path scratch;  // the world's bundles; removed at exit
  std::unique_ptr<platform::sim::SimWorld> world;
  std::shared_ptr<platform::Opener> opener;
  std::unique_ptr<platform::Platform> platform;  // null: no engine can run on it
  std::string world_name;  // "demo world" or the file

  // Where the world's applications lie: its "Applications" folder, else the
  // folder of all its bundles; empty without a world.
  std::string applications_folder() const;
};

struct AudioHostResult {
  std::shared_ptr<AudioHost> host;
  std::string warning;  // a refused world file: why, the demo world serves
};

// `world_file` none: the demo world.
AudioHostResult make_audio_host(const std::optional<std::filesystem::path>& world_file);
// From the environment ($QUILVO_WORLD, $QUILVO_OPENER).
AudioHostResult make_audio_host_from_env();

}  // namespace quilvo
