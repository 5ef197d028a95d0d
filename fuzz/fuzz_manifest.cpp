// The update manifest reader (latest.json from the update server).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quilvo/modules/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quilvo::modules::parse_manifest(text, "linux-x86_64");
  if (parsed) (void)parsed.manifest->version.to_string();
  return 0;
}
