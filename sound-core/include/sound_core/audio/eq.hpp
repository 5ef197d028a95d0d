#pragma once
// The built-in equaliser presets and the lookups every user of curves goes
// through.
#include <array>
#include <optional>
#include <string_view>

#include "sound_core/settings/settings.hpp"

namespace sound_core {

struct EqPreset {
  std::string_view name;
  float preamp_db;
  std::array<float, eq_band_count> bands_db;
};

// In the order the presets are offered.
extern const std::array<EqPreset, 8> eq_presets;

// "Flat", 0 dB preamp, ten bands of 0 dB.
Curve default_curve();

// The preset whose name matches exactly (case-sensitive, no trimming).
std::optional<Curve> eq_preset(std::string_view name);

// A copy of the curve stored under `uid`, or default_curve().
Curve device_curve(const CurveMap& curves, std::string_view uid);

}  // namespace sound_core
