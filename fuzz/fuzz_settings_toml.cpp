// The settings-file reader on arbitrary bytes: it must never crash or throw,
// and whatever it accepts must survive clamp, write and read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sound_core/settings/settings_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sound_core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SettingsResult read = settings_from_toml_text(text);
  if (!read.ok()) return 0;
  Settings s = std::move(*read.settings);
  clamp_settings(s);
  const SettingsResult back = settings_from_toml_text(settings_to_toml(s));
  if (!back.ok() || !settings_eq(*back.settings, s)) std::abort();
  return 0;
}
