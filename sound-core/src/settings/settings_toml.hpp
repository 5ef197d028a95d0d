#pragma once
// Private: the toml++ side of the settings file. toml++ is used with its
// default (throwing) build everywhere, matching the shared library; callers
// catch its parse errors.
#include <toml++/toml.h>

#include "sound_core/settings/settings.hpp"

namespace sound_core {

// Reads a Settings from a parsed document by the file's reading rules. Does
// not clamp. The error text is for diagnosis only.
SettingsResult settings_from_toml(const toml::table& document);

}  // namespace sound_core
