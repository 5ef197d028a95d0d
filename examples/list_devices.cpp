// Prints the engine's device list of a simulated machine as JSON: the
// built-in demo world, or the world file given as the only argument.
//
//   list_devices [world.json]
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/private_dir.hpp"
#include "platform/sim_world.hpp"
#include "sound_core/devices/devices.hpp"

namespace {

nlohmann::ordered_json scope_json(const sound_core::ScopeInfo& s) {
  nlohmann::ordered_json j;
  j["volume"] = s.volume ? nlohmann::ordered_json(*s.volume) : nlohmann::ordered_json(nullptr);
  j["channels"] = s.channels;
  j["volumeSettable"] = s.volume_settable;
  j["muted"] = s.muted;
  j["muteSettable"] = s.mute_settable;
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [world.json]\n", argv[0]);
    return 2;
  }
  // The world writes its application bundles to disk; they are not needed
  // here beyond the run. A fresh folder of our own: under a name another
  // user could guess, they could plant links for the bundles to be written
  // through.
  std::string scratch_error;
  const auto scratch = platform::make_temp_dir(platform::temp_base(), "quilvo-list-devices-", scratch_error);
  if (!scratch) {
    std::fprintf(stderr, "scratch folder: %s\n", scratch_error.c_str());
    return 1;
  }
  const auto bundles = *scratch / "bundles";
  std::error_code ec;
  auto loaded = argc == 2 ? platform::sim::load_world_file(argv[1], bundles) : platform::sim::load_demo_world(bundles);
  if (!loaded.world) {
    std::fprintf(stderr, "world: %s\n", loaded.error.c_str());
    std::filesystem::remove_all(*scratch, ec);
    return 1;
  }
  auto& audio = loaded.world->audio();
  const auto devices = sound_core::list_devices(audio);

  auto uid_of = [&](std::optional<platform::AudioObjectID> id) -> nlohmann::ordered_json {
    if (!id) return nullptr;
    auto d = sound_core::find_device_by_id(devices, *id);
    return d ? nlohmann::ordered_json(d->uid) : nlohmann::ordered_json(nullptr);
  };

  nlohmann::ordered_json out;
  out["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json j;
    j["uid"] = d.uid;
    j["name"] = d.name;
    j["id"] = d.id;
    j["transport"] = sound_core::transport_name(d.transport);
    j["caption"] = sound_core::transport_caption(d.transport);
    j["canBeDefault"] = d.can_be_default;
    j["output"] = scope_json(d.output);
    j["input"] = scope_json(d.input);
    out["devices"].push_back(std::move(j));
  }
  out["defaultOutput"] = uid_of(sound_core::default_output_device(audio));
  out["defaultInput"] = uid_of(sound_core::default_input_device(audio));
  // A device name is outside text: never let a bad byte end the listing.
  std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';

  loaded.world.reset();
  std::filesystem::remove_all(*scratch, ec);
  return 0;
}
