#pragma once
// Field names of the settings records, in declaration order. Both readers
// (JSON and TOML) take a record as a keyed table or as a positional array,
// so they must agree on these names and on their order.
#include <array>
#include <string_view>

namespace sound_core::settings_fields {

inline constexpr std::array<std::string_view, 5> app_pref_keys{"name", "percent", "muted", "route", "hidden"};
inline constexpr std::array<std::string_view, 4> ranked_keys{"uid", "name", "never", "calls"};
inline constexpr std::array<std::string_view, 3> call_app_keys{"bundleId", "name", "enabled"};
inline constexpr std::array<std::string_view, 5> calls_keys{"duck", "duckPercent", "apps", "airpodsHq",
                                                            "keepBuiltinMic"};
inline constexpr std::array<std::string_view, 3> curve_keys{"preset", "preampDb", "bandsDb"};
inline constexpr std::array<std::string_view, 2> equalizer_keys{"enabled", "curves"};
inline constexpr std::array<std::string_view, 19> settings_keys{
    "appearance",     "openAtLogin",       "showInDock",    "groupHelpers",     "rememberLevels",
    "showSilentApps", "displayVolumeKeys", "showIndicator", "shortcutPanel",    "shortcutMic",
    "apps",           "outputs",           "inputs",        "fallbackToSystem", "alertsFollowOutput",
    "calls",          "eq",                "softVolume",    "checkUpdates"};

}  // namespace sound_core::settings_fields
