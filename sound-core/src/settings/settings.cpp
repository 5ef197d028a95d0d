#include "sound_core/settings/settings.hpp"

#include <algorithm>
#include <cmath>

namespace sound_core {

std::string_view appearance_name(Appearance appearance) {
  switch (appearance) {
    case Appearance::light:
      return "light";
    case Appearance::dark:
      return "dark";
    case Appearance::automatic:
      break;
  }
  return "automatic";
}

std::optional<Appearance> appearance_from_name(std::string_view name) {
  if (name == "automatic") return Appearance::automatic;
  if (name == "light") return Appearance::light;
  if (name == "dark") return Appearance::dark;
  return std::nullopt;
}

std::vector<CallApp> default_call_apps() {
  return {
      {"us.zoom.xos", "Zoom", true},
      {"com.microsoft.teams2", "Teams", true},
      {"com.microsoft.teams", "Teams (classic)", true},
      {"com.google.Chrome", "Meet (Chrome)", true},
      {"com.apple.Safari", "Meet (Safari)", true},
      {"com.apple.FaceTime", "FaceTime", true},
      {"com.tinyspeck.slackmacgap", "Slack", true},
      {"com.hnc.Discord", "Discord", true},
      {"com.cisco.webexmeetingsapp", "Webex", true},
  };
}

Settings default_settings() { return Settings{}; }

namespace {

// An infinity meets the bound on its side like any other value beyond it. A
// NaN takes the field's default: kept, it would be written as null in the
// record's JSON form, which no reader takes back, and poison every later
// state document.
float clamp_float(float value, float lo, float hi, float fallback) {
  if (std::isnan(value)) return fallback;
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

}  // namespace

void clamp_settings(Settings& settings) {
  for (auto& [key, pref] : settings.apps) {
    pref.percent = std::min(pref.percent, max_app_percent);
  }
  settings.calls.duck_percent = std::min(settings.calls.duck_percent, max_duck_percent);
  for (auto& [uid, curve] : settings.eq.curves) {
    curve.preamp_db = clamp_float(curve.preamp_db, min_eq_db, max_eq_db, 0.0f);
    for (float& band : curve.bands_db) band = clamp_float(band, min_eq_db, max_eq_db, 0.0f);
  }
  for (auto& [uid, level] : settings.soft_volume) {
    level = clamp_float(level, 0.0f, 1.0f, default_soft_volume);
  }
}

bool settings_eq(const Settings& a, const Settings& b) { return a == b; }

Settings clone_settings(const Settings& settings) { return settings; }

}  // namespace sound_core
