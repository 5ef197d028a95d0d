#pragma once
// The state view: everything the user interface shows, built by the engine at
// the end of a tick and published only when it differs from the last one.
// Every record is a plain value; nothing refers back into the engine.
//
// Equality is field by field in declaration order; floats compare
// numerically, so -0 equals 0 and a NaN equals nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sound_core/settings/settings.hpp"
#include "sound_core/engine/shell_status.hpp"

namespace sound_core {

struct PermissionView {
  std::string audio = "unknown";  // "granted", "denied" or "unknown"
  bool accessibility = false;

  friend bool operator==(const PermissionView&, const PermissionView&) = default;
};

struct Master {
  float fraction = 0.0f;
  bool muted = false;
  std::optional<std::string> device_uid;
  std::string device_name;
  std::string device_caption;
  std::string device_symbol;
  bool hardware = false;
  bool settable = false;
  std::string label;

  friend bool operator==(const Master&, const Master&) = default;
};

struct DeviceRow {
  std::string uid;
  std::string name;
  std::string caption;
  std::string symbol;
  bool selected = false;
  bool connected = false;
  bool never = false;
  bool calls = false;
  std::uint64_t rank = 0;

  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

struct AppRow {
  std::string key;
  std::string name;
  std::optional<std::string> bundle_path;
  std::uint16_t percent = 100;
  std::string label;
  float fill = 0.0f;
  bool boost = false;
  bool muted = false;
  bool ducked = false;
  bool on_call = false;
  bool playing = false;
  std::optional<std::string> route;
  std::optional<std::string> route_name;

  friend bool operator==(const AppRow&, const AppRow&) = default;
};

struct Mic {
  std::string name;
  bool muted = false;
  bool live = false;
  std::string label;
  std::optional<std::string> hint;
  bool available = false;

  friend bool operator==(const Mic&, const Mic&) = default;
};

struct Call {
  std::string title;
  std::string detail;

  friend bool operator==(const Call&, const Call&) = default;
};

struct EqBand {
  std::string label;
  float db = 0.0f;
  std::string db_label;
  float fraction = 0.0f;

  friend bool operator==(const EqBand&, const EqBand&) = default;
};

struct EqView {
  bool enabled = false;
  std::string device_name;
  std::string preset;
  std::vector<std::string> presets;
  float preamp_db = 0.0f;
  std::string preamp_label;
  std::array<EqBand, eq_band_count> bands{};

  friend bool operator==(const EqView&, const EqView&) = default;
};

// The last on-screen volume indicator; a new `seq` asks for it to be shown.
struct Indicator {
  std::uint64_t seq = 0;
  std::string device_name;
  std::string caption;
  float fraction = 0.0f;
  bool muted = false;

  friend bool operator==(const Indicator&, const Indicator&) = default;
};

struct SettingsExtra {
  std::string version;
  std::string duck_label;
  std::string shortcut_mic_label;
  std::string shortcut_panel_label;
  std::string privacy_note;
  std::optional<UpdateView> update;
  std::optional<std::string> update_note;
  std::optional<BlockedView> blocked;

  friend bool operator==(const SettingsExtra&, const SettingsExtra&) = default;
};

struct Remembered {
  std::string key;
  std::string name;
  std::string label;
  bool hidden = false;

  friend bool operator==(const Remembered&, const Remembered&) = default;
};

struct SoundView {
  std::string appearance = "automatic";
  PermissionView permission;
  Master master;
  std::vector<DeviceRow> outputs;
  std::vector<DeviceRow> inputs;
  std::vector<AppRow> apps;
  std::optional<std::string> empty;  // "permission" or "none"
  Mic mic;
  std::optional<Call> call;
  std::string footer;
  EqView eq;
  std::optional<Indicator> indicator;
  Settings settings;
  SettingsExtra settings_extra;
  std::vector<Remembered> remembered;

  friend bool operator==(const SoundView&, const SoundView&) = default;
};

// Field-by-field equality, as the tick uses it to decide whether to publish.
bool view_eq(const SoundView& a, const SoundView& b);

}  // namespace sound_core
