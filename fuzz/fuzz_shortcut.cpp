// Shortcut texts from the settings file: parsing never fails hard, and a
// parsed shortcut's text reads back to the same shortcut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform_keys/shortcut.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::keys::parse_shortcut(text);
  if (parsed) {
    const auto again = platform::keys::parse_shortcut(platform::keys::format_shortcut(*parsed.shortcut));
    if (!again || !(*again.shortcut == *parsed.shortcut)) std::abort();
  } else if (parsed.error.empty()) {
    std::abort();
  }
  return 0;
}
