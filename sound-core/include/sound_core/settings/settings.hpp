#pragma once
// The user's settings: one plain value record with nested records, their
// defaults, and the clamp that forces numbers into their bounds. Records are
// copied whole; nothing is shared.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sound_core {

// Look of the user interface; stored in one byte, written by name.
enum class Appearance : std::uint8_t { automatic = 0, light = 1, dark = 2 };

// "automatic", "light" or "dark".
std::string_view appearance_name(Appearance appearance);
// The variant of an exact (case-sensitive) name; absent for any other text.
std::optional<Appearance> appearance_from_name(std::string_view name);

// Per-application preferences; default values are those a reader puts in
// place of a missing key.
struct AppPref {
  std::string name;
  std::uint16_t percent = 100;  // 100 = unity; at most 200 after clamping
  bool muted = false;
  std::optional<std::string> route;  // output device UID; absent: default output
  bool hidden = false;

  bool operator==(const AppPref&) const = default;
};

// One entry of a ranked device list (`outputs`, `inputs`).
struct Ranked {
  std::string uid;
  std::string name;
  bool never = false;
  bool calls = false;

  bool operator==(const Ranked&) const = default;
};

using RankedList = std::vector<Ranked>;

// An application that counts as a call application.
struct CallApp {
  std::string bundle_id;
  std::string name;
  bool enabled = false;  // a read entry without the key is disabled

  bool operator==(const CallApp&) const = default;
};

// The nine built-in call applications, in their fixed order, all enabled.
std::vector<CallApp> default_call_apps();

struct Calls {
  bool duck = true;
  std::uint8_t duck_percent = 30;  // at most 100 after clamping
  std::vector<CallApp> apps = default_call_apps();
  bool airpods_hq = true;
  bool keep_builtin_mic = true;

  bool operator==(const Calls&) const = default;
};

inline constexpr std::size_t eq_band_count = 10;

// An equaliser curve of one output device.
struct Curve {
  std::string preset = "Flat";
  float preamp_db = 0.0f;
  std::array<float, eq_band_count> bands_db{};  // lowest band first

  bool operator==(const Curve&) const = default;
};

// Sorted maps are ordered by the bytes of their UTF-8 keys, which is
// std::string's ordering.
using CurveMap = std::map<std::string, Curve>;

struct Equalizer {
  bool enabled = false;
  CurveMap curves;  // device UID -> curve

  bool operator==(const Equalizer&) const = default;
};

using AppPrefMap = std::map<std::string, AppPref>;
using SoftVolumeMap = std::map<std::string, float>;

// The whole record, fields in declaration order (the order of keys when
// written as text and of values in array form). Default-constructed, it holds
// the defaults.
struct Settings {
  Appearance appearance = Appearance::automatic;
  bool open_at_login = true;
  bool show_in_dock = false;
  bool group_helpers = true;
  bool remember_levels = true;
  bool show_silent_apps = false;
  bool display_volume_keys = true;
  bool show_indicator = true;
  std::optional<std::string> shortcut_panel;
  std::optional<std::string> shortcut_mic = std::string("Control+Alt+Super+KeyM");
  AppPrefMap apps;  // application key -> preferences
  RankedList outputs;
  RankedList inputs;
  bool fallback_to_system = true;
  bool alerts_follow_output = true;
  Calls calls;
  Equalizer eq;
  SoftVolumeMap soft_volume;  // device UID -> level 0..1
  bool check_updates = true;

  // Field by field; floats compare numerically (-0 equals 0, NaN equals
  // nothing).
  bool operator==(const Settings&) const = default;
};

// Bounds applied by clamp_settings.
// The longest key or text (application key, device UID, name) an event or
// a world may bring into the settings: a path fits, a runaway value does not.
inline constexpr std::size_t max_settings_text_bytes = 4096;
inline constexpr std::uint16_t max_app_percent = 200;
inline constexpr std::uint8_t max_duck_percent = 100;
inline constexpr float min_eq_db = -12.0f;
inline constexpr float max_eq_db = 12.0f;
// The level a device without a softVolume entry counts as.
inline constexpr float default_soft_volume = 0.5f;

Settings default_settings();

// Forces every number into its bound, in place. A non-finite float (NaN or
// an infinity) takes the field's default (0 dB for the curve, 0.5 for a soft
// volume level), so no later JSON or view of the record meets a non-number.
void clamp_settings(Settings& settings);

// Field-by-field equality with numeric float comparison.
bool settings_eq(const Settings& a, const Settings& b);

// A deep copy; the record shares nothing, so this is a plain copy.
Settings clone_settings(const Settings& settings);

// What a settings reader gives: the record, or the first error met.
struct SettingsResult {
  std::optional<Settings> settings;
  std::string error;

  bool ok() const { return settings.has_value(); }
};

}  // namespace sound_core
