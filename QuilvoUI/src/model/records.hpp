/*
 * Declares the plain value records that one state document decodes into, nested from SoundView
 * down to rows, bands and settings. The decoder fills each field from the key of the same name. A
 * plain field needs its key present and not null. An optional field reads an absent or null key as
 * no value. A vector needs an array with no null elements. Every record has a defaulted ==, which
 * compares members in declaration order, so SoundView equality covers the whole tree.
 */
#pragma once
// The user-interface module's view of one state document: plain value
// records, decoded whole by decode_sound_view and compared field by field
// (floats numerically: 0.0 equals -0.0 and a NaN equals nothing). Field names
// are the document's keys, so a field and its key never drift apart.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quilvo_ui {

// The member defaults are only what a record holds before decoding. The decoder requires every
// non-optional key, so a decoded record never keeps a default for a missing key.
struct PermissionView {
  std::string audio;
  bool accessibility = false;
  friend bool operator==(const PermissionView&, const PermissionView&) = default;
};

struct Master {
  // Read as a float, so a number beyond float range refuses the whole document instead of reaching
  // the views.
  float fraction = 0.0f;
  bool muted = false;
  std::optional<std::string> deviceUid;
  std::string deviceName;
  std::string deviceCaption;
  std::string deviceSymbol;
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
  // Like every int64 field, rank also takes a whole JSON float: 2.0 decodes to 2, while 2.5
  // refuses the document.
  std::int64_t rank = 0;
  // Returns a reference into the row, so it is valid only as long as the row lives.
  const std::string& id() const { return uid; }
  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

struct AppRow {
  std::string key;
  std::string name;
  std::optional<std::string> bundlePath;
  std::int64_t percent = 0;
  std::string label;
  float fill = 0.0f;
  bool boost = false;
  bool muted = false;
  bool ducked = false;
  bool onCall = false;
  bool playing = false;
  std::optional<std::string> route;
  std::optional<std::string> routeName;
  const std::string& id() const { return key; }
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
  std::string dbLabel;
  float fraction = 0.0f;
  friend bool operator==(const EqBand&, const EqBand&) = default;
};

struct EqView {
  bool enabled = false;
  std::string deviceName;
  std::string preset;
  // Each preset name must be a string; a null entry refuses the document at "eq.presets[i]".
  std::vector<std::string> presets;
  float preampDb = 0.0f;
  std::string preampLabel;
  std::vector<EqBand> bands;
  friend bool operator==(const EqView&, const EqView&) = default;
};

struct Indicator {
  // Unsigned: a negative number refuses the document, and a whole float such as 7.0 is taken as 7.
  std::uint64_t seq = 0;
  std::string deviceName;
  std::string caption;
  float fraction = 0.0f;
  bool muted = false;
  friend bool operator==(const Indicator&, const Indicator&) = default;
};

struct CallAppSetting {
  std::string bundleId;
  std::string name;
  bool enabled = false;
  const std::string& id() const { return bundleId; }
  friend bool operator==(const CallAppSetting&, const CallAppSetting&) = default;
};

struct CallsSetting {
  bool duck = false;
  std::int64_t duckPercent = 0;
  std::vector<CallAppSetting> apps;
  bool airpodsHq = false;
  bool keepBuiltinMic = false;
  friend bool operator==(const CallsSetting&, const CallsSetting&) = default;
};

// The reader's part of the settings object; its apps, outputs, inputs, eq and
// softVolume members are skipped.
struct SettingsModel {
  std::string appearance;
  bool openAtLogin = false;
  bool showInDock = false;
  bool groupHelpers = false;
  bool rememberLevels = false;
  bool showSilentApps = false;
  bool displayVolumeKeys = false;
  bool showIndicator = false;
  std::optional<std::string> shortcutPanel;
  std::optional<std::string> shortcutMic;
  bool fallbackToSystem = false;
  bool alertsFollowOutput = false;
  CallsSetting calls;
  bool checkUpdates = false;
  friend bool operator==(const SettingsModel&, const SettingsModel&) = default;
};

struct UpdateView {
  std::string version;
  bool ready = false;
  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

struct BlockedView {
  std::string message;
  std::optional<std::string> url;
  friend bool operator==(const BlockedView&, const BlockedView&) = default;
};

struct SettingsExtra {
  std::string version;
  std::string duckLabel;
  std::string shortcutMicLabel;
  std::string shortcutPanelLabel;
  std::string privacyNote;
  // update and blocked are whole records when present. Absent or null gives none, but an object
  // that is present still needs all of its own keys.
  std::optional<UpdateView> update;
  std::optional<std::string> updateNote;
  std::optional<BlockedView> blocked;
  friend bool operator==(const SettingsExtra&, const SettingsExtra&) = default;
};

struct Remembered {
  std::string key;
  std::string name;
  std::string label;
  bool hidden = false;
  const std::string& id() const { return key; }
  friend bool operator==(const Remembered&, const Remembered&) = default;
};

struct SoundView {
  std::string appearance;
  PermissionView permission;
  Master master;
  std::vector<DeviceRow> outputs;
  std::vector<DeviceRow> inputs;
  std::vector<AppRow> apps;
  // empty, call and indicator may be absent or null. Every other key here must be present,
  // including the arrays, for which an empty [] is accepted.
  std::optional<std::string> empty;
  Mic mic;
  std::optional<Call> call;
  std::string footer;
  EqView eq;
  std::optional<Indicator> indicator;
  SettingsModel settings;
  SettingsExtra settingsExtra;
  std::vector<Remembered> remembered;
  friend bool operator==(const SoundView&, const SoundView&) = default;
};

}  // namespace quilvo_ui
