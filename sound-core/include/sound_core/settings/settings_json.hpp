#pragma once
// Settings as JSON, both ways, and the "setting" UI event that changes one
// setting through that form.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sound_core/settings/settings.hpp"

namespace sound_core {

// One member per field; absent optional texts and non-finite floats as null.
// Cannot fail.
nlohmann::json settings_to_json(const Settings& settings);

// Reads a whole record from an object or an array, or gives the first error
// met in the reader's message form ("invalid type: null, expected a boolean").
// Does not clamp. Members are read in the value's own order: a document
// parsed as ordered_json reports its first bad member as written, while
// nlohmann::json has already sorted its members by name.
SettingsResult settings_from_json(const nlohmann::json& value);
SettingsResult settings_from_json(const nlohmann::ordered_json& value);

// The keys the "setting" event accepts, exact and case-sensitive.
extern const std::array<std::string_view, 17> settable_keys;
bool is_settable_key(std::string_view key);

enum class SettingOutcome {
  refused,   // key not settable: nothing changed
  failed,    // the value did not read: nothing changed
  accepted,  // `settings` replaced by the clamped result
};

struct SettingEventResult {
  SettingOutcome outcome = SettingOutcome::refused;
  std::string key;    // the event's key, or empty when it had none
  std::string error;  // the reader's message when failed
};

// Handles the UiEvent {"type": "setting", "key": ..., "value": ...} against
// the live settings and logs the outcome's warning under
// "sound_core::engine". When the accepted result changes `groupHelpers`,
// `set_group_helpers` (when given) is called with the new value before the
// settings are replaced. The caller marks the change and runs the forced
// save after an accepted outcome.
SettingEventResult apply_setting_event(Settings& settings, const nlohmann::json& event,
                                       const std::function<void(bool)>& set_group_helpers = {});

}  // namespace sound_core
