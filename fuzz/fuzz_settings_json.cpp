// The JSON settings reader and the "setting" event on arbitrary bytes: no
// crash, no exception, and an accepted record survives both written forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sound_core/log.hpp"
#include "sound_core/settings/settings_file.hpp"
#include "sound_core/settings/settings_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sound_core;
  static const bool quiet = (log::set_stdout(false), true);
  (void)quiet;
  // Read in the document's own member order, as a document from outside is.
  const nlohmann::ordered_json value =
      nlohmann::ordered_json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  // As a whole record.
  SettingsResult read = settings_from_json(value);
  if (read.ok()) {
    Settings s = std::move(*read.settings);
    clamp_settings(s);
    const SettingsResult via_json = settings_from_json(settings_to_json(s));
    if (!via_json.ok() || !settings_eq(*via_json.settings, s)) std::abort();
    const SettingsResult via_toml = settings_from_toml_text(settings_to_toml(s));
    if (!via_toml.ok()) std::abort();
  }

  // As a "setting" event against the defaults.
  Settings live = default_settings();
  const nlohmann::json event = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  const SettingEventResult r = apply_setting_event(live, event);
  if (r.outcome == SettingOutcome::accepted) {
    const SettingsResult again = settings_from_json(settings_to_json(live));
    if (!again.ok()) std::abort();
  } else if (!settings_eq(live, default_settings())) {
    std::abort();
  }
  return 0;
}
