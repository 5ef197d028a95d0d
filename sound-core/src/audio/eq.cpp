/*
 * Holds the built-in equaliser presets and turns a preset name or a device UID into a Curve.
 * eq_preset matches names exactly, and device_curve falls back to the default curve.
 */
#include "sound_core/audio/eq.hpp"

#include <string>

namespace sound_core {

// Each row holds a name, a preamp in dB, then ten band gains in dB. Every row with a boosted band
// has a negative preamp.
const std::array<EqPreset, 8> eq_presets{{
    {"Flat", 0.0f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Bass Boost", -3.0f, {6, 5.5f, 4.5f, 2.5f, 0.5f, 0, 0, 0, 0, 0}},
    {"Bass Cut", 0.0f, {-6, -5, -3.5f, -1.5f, 0, 0, 0, 0, 0, 0}},
    {"Vocal", -2.0f, {-2, -2, -1, 1, 3, 3.5f, 3, 1.5f, 0, -1}},
    {"Treble Boost", -3.0f, {0, 0, 0, 0, 0, 0.5f, 2, 4, 5.5f, 6}},
    {"Loudness", -4.0f, {5, 4, 2, 0, -1, 0, 0.5f, 2, 4, 4.5f}},
    {"Podcast", -2.0f, {-4, -3, -1, 1, 2.5f, 3, 2.5f, 1, -1, -3}},
    {"Small Speakers", -4.0f, {0, 3, 4, 3, 1, 0, 0, 1, 1.5f, 1}},
}};

Curve default_curve() { return Curve{}; }

// The match is exact; "Custom" has no row and gives nothing.
std::optional<Curve> eq_preset(std::string_view name) {
  for (const EqPreset& row : eq_presets) {
    if (row.name == name) return Curve{std::string(row.name), row.preamp_db, row.bands_db};
  }
  return std::nullopt;
}

// A UID with no stored curve gets a default-constructed Curve.
Curve device_curve(const CurveMap& curves, std::string_view uid) {
  auto it = curves.find(std::string(uid));
  return it == curves.end() ? default_curve() : it->second;
}

}  // namespace sound_core
