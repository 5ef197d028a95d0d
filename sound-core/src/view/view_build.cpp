/*
 * Builds the SoundView the interface draws from an EngineState and the current instant, without
 * changing the state. build_view is the entry point. It reads the default output once, for both
 * the master and equaliser parts. It then lists the saved outputs and inputs as device rows and
 * turns application groups into rows with their saved preferences applied. Microphone, call,
 * indicator, settings and remembered-app parts come last. Every shown text, number and symbol
 * comes from the view_text helpers, which also replace levels and gains that are not finite with
 * defaults.
 */
#include "sound_core/view/view_build.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"
#include "sound_core/audio/eq.hpp"
#include "sound_core/engine/permissions.hpp"
#include "sound_core/view/view_text.hpp"

namespace sound_core {

namespace vt = view_text;

namespace {

// An application that stopped playing this recently still has its row.
constexpr auto kRecentlyPlaying = std::chrono::seconds(30);

// Picks the input or the output half of a device's description by direction.
const ScopeInfo& scope_of(const Device& d, bool input) { return input ? d.input : d.output; }

// The id of the system default for one direction, read from the platform audio object on every
// call; it can name a device that is absent from the listed devices.
std::optional<platform::AudioObjectID> default_id(const EngineState& state, bool input) {
  auto& audio = state.platform.audio;
  return input ? default_input_device(audio) : default_output_device(audio);
}

// The system's current default of one direction, as a listed device. A
// default that is not in the list (a hidden device) counts as none.
std::optional<Device> default_device(const EngineState& state, bool input) {
  const auto id = default_id(state, input);
  if (!id) return std::nullopt;
  return find_device_by_id(state.devices, *id);
}

// A key never recorded counts as not playing. Example: an app last played at 100 s is still shown
// at now = 125 s, since 25 s is below 30 s, but not at 130 s.
bool recently_playing(const EngineState& state, const std::string& key, platform::Instant now) {
  const auto it = state.recently_playing.find(key);
  if (it == state.recently_playing.end()) return false;
  // Whole seconds below 30; an instant after `now` counts as playing.
  return now - it->second < kRecentlyPlaying;
}

// Compares only level, mute, route and hidden; a preference that differs only by its stored name
// is still at its defaults.
bool at_defaults(const AppPref& p) { return p.percent == 100 && !p.muted && !p.route && !p.hidden; }

// The rows to list, plus how many of them differ from the defaults in level, mute or route; the
// footer text uses this count.
struct AppRows {
  std::vector<AppRow> rows;
  std::size_t adjusted = 0;
};

// Makes one row per application group, in the state's group order. It uses the saved preference,
// or a default one when none is stored. Hidden apps are always skipped. An app with no output is
// skipped unless silent apps are shown or it played recently.
AppRows app_rows(const EngineState& state, platform::Instant now) {
  const Settings& s = state.settings;
  // A shared default preference, so a missing entry can be referenced without adding one to the
  // settings.
  static const AppPref kDefaults{};
  AppRows out;
  for (const AppGroup& g : state.groups) {
    const std::string& k = g.identity.key;
    const auto pref = s.apps.find(k);
    const AppPref& p = pref != s.apps.end() ? pref->second : kDefaults;
    if (p.hidden) continue;
    if (!g.runs_output && !s.show_silent_apps && !recently_playing(state, k, now)) continue;

    AppRow row;
    row.key = k;
    row.name = g.identity.name;
    row.bundle_path = g.identity.bundle_path;
    row.percent = p.percent;
    row.muted = p.muted;
    row.ducked = state.ducked_apps.contains(k);
    // The level actually heard: the saved percent, scaled by the duck percent while the app is
    // ducked. Example: 150 ducked to 20 gives 30; shown_percent then caps the label at 200.
    const std::uint32_t effective = vt::effective_percent(p.percent, row.ducked, s.calls.duck_percent);
    const std::uint32_t shown = vt::shown_percent(effective);
    row.label = vt::app_label(p.muted, shown);
    // The fill is computed from the saved percent when muted, so a muted row keeps its slider
    // position.
    row.fill = vt::app_row_fill(p.percent, p.muted, shown);
    row.boost = vt::app_boost(p.muted, effective);
    // Only the app whose key equals the current call key is marked as on the call.
    row.on_call = state.call_key && *state.call_key == k;
    row.playing = g.runs_output;
    if (p.route) {
      const std::string& r = *p.route;
      // With the fallback on, an application whose output is gone plays on
      // the default output, so no route is shown.
      const bool present = std::any_of(state.devices.begin(), state.devices.end(),
                                       [&](const Device& d) { return d.uid == r && d.output.channels > 0; });
      // With the fallback off, the route is shown even while its device is missing.
      if (present || !s.fallback_to_system) row.route = r;
      // The route's name comes from the listed device with this uid, even one without output
      // channels. Otherwise it comes from the saved outputs list, marked as disconnected. An
      // unknown uid sets no name.
      if (auto d = find_device(state.devices, r)) {
        row.route_name = d->name;
      } else {
        const auto entry = std::find_if(s.outputs.begin(), s.outputs.end(), [&](const Ranked& e) { return e.uid == r; });
        if (entry != s.outputs.end()) row.route_name = vt::disconnected_name(entry->name);
      }
    }
    // Counted even when the route is not shown because of the fallback; hidden apps never reach
    // this point.
    if (p.percent != 100 || p.muted || p.route) ++out.adjusted;
    out.rows.push_back(std::move(row));
  }
  return out;
}

// The microphone part is named after the default input when that input is listed. It is "in use"
// by the first group, in state order, that runs input. Live means some group uses the input while
// the mic is unmuted. Available means a listed default input exists.
Mic mic_view(const EngineState& state) {
  const auto input = default_device(state, true);
  const auto user = std::find_if(state.groups.begin(), state.groups.end(), [](const AppGroup& g) { return g.runs_input; });
  std::optional<std::string> user_name;
  if (user != state.groups.end()) user_name = user->identity.name;
  Mic m;
  m.name = vt::mic_name(input ? std::optional<std::string>(input->name) : std::nullopt);
  m.muted = state.mic_muted;
  m.live = user_name.has_value() && !state.mic_muted;
  m.label = vt::mic_label(state.mic_muted, user_name);
  m.hint = vt::mic_hint(state.mic_muted, state.settings.shortcut_mic);
  m.available = input.has_value();
  return m;
}

// The equaliser part for the current default output uses that device's saved curve, or the default
// curve when there is no output. Each gain passes through shown_db, so a non-finite stored gain
// shows as the default gain. Each band also gets a label and a slider fraction.
EqView eq_view(const Settings& s, const std::optional<Device>& output) {
  // The preset names are built once, on the first call, and copied into every view.
  static const std::vector<std::string> kPresets = vt::eq_preset_names();
  const Curve curve = output ? device_curve(s.eq.curves, output->uid) : default_curve();
  EqView e;
  e.enabled = s.eq.enabled;
  e.device_name = output ? output->name : std::string();
  e.preset = curve.preset;
  e.presets = kPresets;
  e.preamp_db = vt::shown_db(curve.preamp_db);
  e.preamp_label = vt::gain_label(e.preamp_db);
  for (std::size_t i = 0; i < eq_band_count; ++i) {
    EqBand& b = e.bands[i];
    b.label = std::string(vt::kBandLabels[i]);
    b.db = vt::shown_db(curve.bands_db[i]);
    b.db_label = vt::gain_label(b.db);
    b.fraction = vt::band_fraction(b.db);
  }
  return e;
}

// Lists every saved app preference that differs from the defaults, in the app map's iteration
// order. Hidden apps are included, flagged as hidden.
std::vector<Remembered> remembered_view(const Settings& s) {
  std::vector<Remembered> out;
  for (const auto& [k, p] : s.apps) {
    if (at_defaults(p)) continue;  // the stored name alone does not count
    out.push_back({k, vt::remembered_name(k, p.name), vt::remembered_label(p.muted, p.percent), p.hidden});
  }
  return out;
}

}  // namespace

// Makes one row per saved ranked entry, keeping the saved order, with ranks counted from 1. A row
// is connected only when a listed device has the entry's uid and channels in the asked direction.
// A connected row is selected when its device id equals the given default id. A disconnected row
// keeps the stored name and gets the not-connected caption and symbol.
std::vector<DeviceRow> device_rows(const RankedList& entries, bool input, const std::vector<Device>& devices,
                                   std::optional<platform::AudioObjectID> default_id) {
  std::vector<DeviceRow> rows;
  rows.reserve(entries.size());
  std::uint64_t rank = 0;
  for (const Ranked& e : entries) {
    DeviceRow row;
    row.uid = e.uid;
    row.name = e.name;
    row.never = e.never;
    row.calls = e.calls;
    row.rank = ++rank;
    const auto d = find_device(devices, e.uid);
    if (d && scope_of(*d, input).channels > 0) {
      row.connected = true;
      row.caption = std::string(transport_caption(d->transport));
      // The device's current name, not the stored one.
      row.symbol = vt::device_symbol(d->transport, d->name, input);
      row.selected = default_id && *default_id == d->id;
    } else {
      row.caption = std::string(vt::kNotConnected);
      row.symbol = std::string(vt::kNotConnectedSymbol);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The master part for the default output. A device with settable hardware volume shows its own
// volume and mute. Otherwise the view shows the saved software level for its uid, or the default
// software level, and that level counts as muted at zero or below. With no output, the part
// returns early with only a placeholder name and symbol.
Master master_view(const Settings& settings, const std::optional<Device>& out) {
  Master m;
  if (!out) {
    m.device_name = std::string(vt::kNoOutputDevice);
    m.device_symbol = std::string(vt::kNoOutputSymbol);
    return m;
  }
  const ScopeInfo& scope = out->output;
  if (scope.volume_settable) {
    m.muted = scope.muted;
    // A muted device shows an empty bar whatever its volume. An unreadable volume shows as full.
    m.fraction = scope.muted ? 0.0f : vt::shown_level(scope.volume.value_or(1.0f));
    m.hardware = true;
  } else {
    const auto soft = settings.soft_volume.find(out->uid);
    m.fraction = vt::shown_level(soft != settings.soft_volume.end() ? soft->second : default_soft_volume);
    m.muted = m.fraction <= 0.0f;
    m.hardware = false;
  }
  m.settable = true;
  m.device_uid = out->uid;
  m.device_name = out->name;
  m.device_caption = std::string(transport_caption(out->transport));
  m.device_symbol = vt::device_symbol(out->transport, out->name, false);
  m.label = vt::master_label(m.fraction, m.muted);
  return m;
}

// Makes a display copy of the settings in which non-finite soft volumes and EQ gains are replaced
// by the shown defaults; the engine's own settings are left untouched.
Settings view_settings(const Settings& settings) {
  Settings s = settings;
  for (auto& [uid, level] : s.soft_volume) level = vt::shown_level(level);
  for (auto& [uid, curve] : s.eq.curves) {
    curve.preamp_db = vt::shown_db(curve.preamp_db);
    for (float& db : curve.bands_db) db = vt::shown_db(db);
  }
  return s;
}

// Capture denial is passed to the empty text and the footer only. App rows are still built and
// listed while capture is denied.
SoundView build_view(const EngineState& state, platform::Instant now) {
  const Settings& s = state.settings;
  const bool denied = state.capture_permission == CapturePermission::Denied;
  SoundView v;
  v.appearance = std::string(appearance_name(s.appearance));
  v.permission.audio = std::string(capture_permission_text(state.capture_permission));
  v.permission.accessibility = state.accessibility_trusted;

  // The defaults are read anew for each part, so the view shows the system's
  // defaults as they are now, not as the tick saw them.
  const auto output = default_device(state, false);
  v.master = master_view(s, output);
  v.outputs = device_rows(s.outputs, false, state.devices, default_id(state, false));
  v.inputs = device_rows(s.inputs, true, state.devices, default_id(state, true));

  AppRows apps = app_rows(state, now);
  // While denied, the permission message is shown even when rows exist.
  v.empty = vt::empty_reason(denied, apps.rows.size());
  v.footer = vt::footer_text(denied, apps.adjusted);
  v.apps = std::move(apps.rows);

  v.mic = mic_view(state);
  // The call part appears only while a call key is set.
  if (state.call_key) v.call = Call{vt::call_title(state.call_title), vt::call_detail(s.calls.duck, s.calls.duck_percent)};
  v.eq = eq_view(s, output);
  // The indicator is copied so that its level can be sanitised without touching the state.
  if (state.indicator) {
    v.indicator = *state.indicator;
    v.indicator->fraction = vt::shown_level(v.indicator->fraction);
  }
  v.settings = view_settings(s);

  SettingsExtra& x = v.settings_extra;
  x.version = state.shell_status.version;
  x.duck_label = vt::duck_label(s.calls.duck_percent);
  x.shortcut_mic_label = vt::shortcut_label(s.shortcut_mic);
  x.shortcut_panel_label = vt::shortcut_label(s.shortcut_panel);
  x.privacy_note = std::string(vt::privacy_note());
  x.update = state.shell_status.update;
  x.update_note = state.shell_status.update_note;
  x.blocked = state.shell_status.blocked;

  // Remembered apps come from the settings alone, so an app with no running group still appears
  // here.
  v.remembered = remembered_view(s);
  return v;
}

}  // namespace sound_core
