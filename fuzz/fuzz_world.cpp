// The simulated world file on arbitrary bytes: a developer's input, but a bad
// one must be refused with a message, never a crash, a throw or a write
// outside the bundle folder. Bundles go to one fixed folder, emptied after
// every input so the disk stays small and runs stay repeatable.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/sim_world.hpp"

namespace {

namespace fs = std::filesystem;

// The bundle folder sits one level down, so the folder above it is ours too
// and a bundle written beside it (an escape) shows.
struct Folders {
  fs::path dir;
  fs::path bundles;
  Folders() {
    // A fresh private folder: a name another user could guess would let
    // them plant links for the loader to write through.
    std::string tmpl = (fs::temp_directory_path() / "quilvo-fuzz-world-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) __builtin_trap();
    dir = tmpl;
    bundles = dir / "bundles";
    fs::create_directories(bundles);
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folders folders;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  platform::sim::WorldLoad load = platform::sim::load_world(text, folders.bundles);
  // Exactly one of a world and an error.
  if ((load.world == nullptr) == load.error.empty()) __builtin_trap();
  load.world.reset();

  // Nothing but the bundle folder beside it.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folders.dir, ec)) {
    if (entry.path().filename() != "bundles") __builtin_trap();
  }
  fs::remove_all(folders.bundles, ec);
  fs::create_directories(folders.bundles, ec);
  return 0;
}
