/*
 * Turns UI events, which are JSON objects with a "type" text, into changes to the engine state.
 * The event_field readers pull typed values out of an event and fall back to a default when a
 * member is missing or of the wrong kind. handle_ui_event first refuses any event holding an
 * oversized text, then dispatches on the type to small handlers. Most handlers edit state.settings
 * and then call mark_changed, while accepted "setting" events are also saved at once.
 * fraction_to_percent and fraction_to_db map slider fractions to percents and decibels, and
 * curve_name labels an EQ curve by the preset it matches.
 */
#include "sound_core/engine/events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sound_core/apps/apps.hpp"
#include "sound_core/devices/device_priority.hpp"
#include "sound_core/devices/devices.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"
#include "sound_core/audio/eq.hpp"
#include "sound_core/log.hpp"
#include "sound_core/engine/mic.hpp"
#include "sound_core/engine/permissions.hpp"
#include "sound_core/devices/priority.hpp"
#include "sound_core/apps/proc.hpp"
#include "sound_core/settings/settings_json.hpp"
#include "sound_core/engine/volume.hpp"

namespace sound_core {

using nlohmann::json;

namespace event_field {

namespace {

// Returns null when the event is not an object or has no such member; the pointer points into the
// event, so it lives only as long as the event.
const json* member(const json& event, std::string_view name) {
  if (!event.is_object()) return nullptr;
  const auto it = event.find(std::string(name));
  return it == event.end() ? nullptr : &*it;
}

}  // namespace

// A missing or non-string member reads as the empty string.
std::string text(const json& event, std::string_view name) { return optional_text(event, name).value_or(""); }

std::optional<std::string> optional_text(const json& event, std::string_view name) {
  const json* m = member(event, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get_ref<const std::string&>();
}

// Integers are widened through 64-bit types to double before narrowing. Booleans and strings are
// not JSON numbers, so they read as 0.
float number(const json& event, std::string_view name) {
  const json* m = member(event, name);
  if (!m || !m->is_number()) return 0.0f;
  double d = 0.0;
  if (m->is_number_unsigned())
    d = static_cast<double>(m->get<std::uint64_t>());
  else if (m->is_number_integer())
    d = static_cast<double>(m->get<std::int64_t>());
  else
    d = m->get<double>();
  // A double beyond the float's range is an infinity, never an undefined
  // conversion; a NaN (only possible in a value built in code) reads as 0.
  if (std::isnan(d)) return 0.0f;
  // For example, 1e39 is beyond the float's maximum and returns +infinity, and -1e39 returns
  // -infinity.
  constexpr double max = std::numeric_limits<float>::max();
  if (d > max) return std::numeric_limits<float>::infinity();
  if (d < -max) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Accepts only non-negative integers: -1, 2.0 (a JSON float) or "2" all give nullopt, so callers
// apply their own default.
std::optional<std::uint64_t> index(const json& event, std::string_view name) {
  const json* m = member(event, name);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer()) {
    const auto v = m->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Only a real JSON boolean counts; 1 or "true" give the fallback.
bool flag(const json& event, std::string_view name, bool fallback) {
  const json* m = member(event, name);
  if (!m || !m->is_boolean()) return fallback;
  return m->get<bool>();
}

}  // namespace event_field

namespace {

auto logger() { return log::get("sound_core::engine"); }

// Raised to 0 first, then lowered to 1; a NaN becomes 0.
float clamp_fraction(float f) {
  // Written as "not greater than zero" because a NaN fails every comparison and so also lands
  // here.
  if (!(f > 0.0f)) return 0.0f;
  return f < 1.0f ? f : 1.0f;
}

// The device of the current default output, as the last tick listed it.
std::optional<Device> eq_target(const EngineState& state) {
  const auto id = default_output_device(state.platform.audio);
  if (!id) return std::nullopt;
  return find_device_by_id(state.devices, *id);
}

// The result is a reference into the settings, so handlers edit the stored list in place.
RankedList& ranked_list(EngineState& state, const json& event) {
  // Only a real true picks the inputs; anything else is the output list.
  return event_field::flag(event, "input") ? state.settings.inputs : state.settings.outputs;
}

// Does nothing when no default output is known. A missing or out-of-range band index leaves the
// bands as they were, but the preset name is still recomputed and the change still marked.
void eq_slider(EngineState& state, const json& event, bool band) {
  const auto target = eq_target(state);
  if (!target) return;
  const float db = fraction_to_db(event_field::number(event, "fraction"));
  Curve curve = device_curve(state.settings.eq.curves, target->uid);
  if (!band) {
    curve.preamp_db = db;
  } else if (const auto i = event_field::index(event, "index"); i && *i < eq_band_count) {
    curve.bands_db[static_cast<std::size_t>(*i)] = db;
  }
  // Renaming after every edit means that a slider landing back on a preset's exact values shows
  // that preset's name again, and any other value shows "Custom".
  curve.preset = curve_name(curve);
  state.settings.eq.curves[target->uid] = std::move(curve);
  mark_changed(state);
}

// An unknown preset name changes nothing. Choosing a preset also switches the equaliser on.
void eq_preset_event(EngineState& state, const json& event) {
  const auto preset = eq_preset(event_field::text(event, "name"));
  if (!preset) return;
  const auto target = eq_target(state);
  if (!target) return;
  state.settings.eq.curves[target->uid] = *preset;
  state.settings.eq.enabled = true;
  mark_changed(state);
}

// Removes the stored curve of the current default output, so that device no longer has a curve of
// its own in the settings.
void eq_reset(EngineState& state) {
  const auto target = eq_target(state);
  if (!target) return;
  state.settings.eq.curves.erase(target->uid);
  mark_changed(state);
}

// The callback lets the settings code switch the resolver's group helpers while the event is
// applied. Only an accepted outcome marks the change and saves immediately.
void setting_event(EngineState& state, const json& event) {
  const auto result = apply_setting_event(state.settings, event,
                                          [&state](bool on) { set_group_helpers(state.resolver, on); });
  if (result.outcome != SettingOutcome::accepted) return;
  mark_changed(state);
  save_engine_settings(state, state.clock.now(), true);
}

// A nonzero level also unmutes the app; a level of 0 leaves the mute flag as it was.
void set_app_fraction(EngineState& state, const json& event) {
  const std::uint16_t percent = fraction_to_percent(event_field::number(event, "fraction"));
  AppPref& entry = app_pref_entry(state, event_field::text(event, "key"));
  entry.percent = percent;
  if (percent != 0) entry.muted = false;
  mark_changed(state);
}

// Restores full level, unmuted, with no route; the hidden flag and the name are kept.
void reset_app(EngineState& state, const json& event) {
  AppPref& entry = app_pref_entry(state, event_field::text(event, "key"));
  entry.percent = 100;
  entry.muted = false;
  entry.route.reset();
  mark_changed(state);
}

// Applies to every entry with that UID. An unknown UID changes nothing, but the change is still
// marked.
void device_never(EngineState& state, const json& event) {
  const std::string uid = event_field::text(event, "uid");
  const bool on = event_field::flag(event, "on");
  for (auto& r : ranked_list(state, event))
    if (r.uid == uid) r.never = on;
  mark_changed(state);
}

// Turning a device on makes it the only calls device in its list. Turning it off clears only that
// device.
void device_calls(EngineState& state, const json& event) {
  const std::string uid = event_field::text(event, "uid");
  const bool on = event_field::flag(event, "on");
  for (auto& r : ranked_list(state, event)) {
    if (r.uid == uid)
      r.calls = on;
    else if (on)
      r.calls = false;
  }
  mark_changed(state);
}

void move_device(EngineState& state, const json& event) {
  // A missing or negative index becomes 0, so a malformed event moves to or from the top of the
  // list.
  const auto from = event_field::index(event, "from").value_or(0);
  const auto to = event_field::index(event, "to").value_or(0);
  move_ranked(ranked_list(state, event), static_cast<std::size_t>(from), static_cast<std::size_t>(to));
  mark_changed(state);
}

// An unknown bundle ID is ignored; a missing "enabled" member gives the flag's fallback.
void call_app(EngineState& state, const json& event) {
  const std::string bundle_id = event_field::text(event, "bundleId");
  auto& apps = state.settings.calls.apps;
  const auto it = std::find_if(apps.begin(), apps.end(), [&](const CallApp& a) { return a.bundle_id == bundle_id; });
  if (it == apps.end()) return;
  it->enabled = event_field::flag(event, "enabled");
  mark_changed(state);
}

void remove_call_app(EngineState& state, const json& event) {
  const std::string bundle_id = event_field::text(event, "bundleId");
  // Removes every matching entry, and marks the change even when none matched.
  std::erase_if(state.settings.calls.apps, [&](const CallApp& a) { return a.bundle_id == bundle_id; });
  mark_changed(state);
}

// The path must resolve to an app with a bundle identifier. An app already listed is skipped
// without a log, and a new row starts enabled.
void add_call_app(EngineState& state, const json& event) {
  const std::string path = event_field::text(event, "path");
  const auto identity = resolve_app(state.resolver, path);
  if (!identity || !identity->bundle_id) {
    // Said, not dropped: the user chose something and expects a row.
    logger()->warn("call app not added: \"{}\" is not an app bundle with an identifier", log::outside(path));
    return;
  }
  auto& apps = state.settings.calls.apps;
  const std::string& bundle_id = *identity->bundle_id;
  if (std::any_of(apps.begin(), apps.end(), [&](const CallApp& a) { return a.bundle_id == bundle_id; })) return;
  apps.push_back(CallApp{bundle_id, identity->name, true});
  mark_changed(state);
}

}  // namespace

// The first three quarters of the slider cover 0 to 100 percent and the last quarter covers 100 to
// 200. For example, 0.5 gives 66.67, which rounds to 67, and 0.875 gives 100 + 0.125 × 400 = 150.
std::uint16_t fraction_to_percent(float fraction) {
  const float f = clamp_fraction(fraction);
  const float p = f <= 0.75f ? f / 0.75f * 100.0f : 100.0f + (f - 0.75f) * 4.0f * 100.0f;
  // Half away from zero, as the slider has always rounded; p is 0..200.
  const float r = std::trunc(p + std::copysign(0.49999997f, p));
  // Clamping before the cast keeps the conversion defined.
  const auto rounded = static_cast<std::uint16_t>(std::clamp(r, 0.0f, 65535.0f));
  // A detent around unity: 0.74 gives 98.67, which rounds to 99 and is then returned as 100.
  if (rounded >= 98 && rounded <= 102) return 100;
  return std::min<std::uint16_t>(rounded, max_app_percent);
}

// Maps 0..1 to -12..+12 dB in half-decibel steps. For example, 0.6 gives 2.4 dB, which doubles to
// 4.8, rounds to 5 and halves to 2.5 dB.
float fraction_to_db(float fraction) {
  const float f = clamp_fraction(fraction);
  return std::round((f * 24.0f - 12.0f) * 2.0f) / 2.0f;
}

// The first preset in eq_presets whose preamp and every band all lie within 0.05 dB of the curve
// wins.
std::string curve_name(const Curve& curve) {
  // Written as "less than" so a NaN value matches no preset.
  const auto near = [](float a, float b) { return std::fabs(a - b) < 0.05f; };
  for (const auto& preset : eq_presets) {
    bool all = near(curve.preamp_db, preset.preamp_db);
    for (std::size_t i = 0; all && i < eq_band_count; ++i) all = near(curve.bands_db[i], preset.bands_db[i]);
    if (all) return std::string(preset.name);
  }
  return "Custom";
}

AppPref& app_pref_entry(EngineState& state, const std::string& key) {
  // The lookup creates a default entry when the key is new, including the empty key of an event
  // without one.
  AppPref& entry = state.settings.apps[key];
  for (const auto& g : state.groups) {
    if (g.identity.key != key) continue;
    // The name is refreshed from the first group with the same key, and only when that group's
    // name is non-empty.
    if (!g.identity.name.empty()) entry.name = g.identity.name;
    break;
  }
  return entry;
}

namespace {

// The longest text anywhere in the event, keys included. Walked without
// recursion: an event built in code may nest without bound.
std::size_t longest_text(const json& event) {
  std::size_t longest = 0;
  // An explicit stack of pointers; the visiting order does not matter because only the maximum is
  // kept.
  std::vector<const json*> pending{&event};
  while (!pending.empty()) {
    const json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      longest = std::max(longest, value->get_ref<const std::string&>().size());
    } else if (value->is_object()) {
      for (const auto& [k, v] : value->items()) {
        longest = std::max(longest, k.size());
        pending.push_back(&v);
      }
    } else if (value->is_array()) {
      for (const auto& v : *value) pending.push_back(&v);
    }
  }
  return longest;
}

}  // namespace

void handle_ui_event(EngineState& state, const json& event) {
  // The type is read before the size check so that the refusal can name it, cut to 64 characters.
  const std::string type = event_field::text(event, "type");
  // Every text of an event may end up in the settings file: one oversized
  // key or UID would make the file too large to read back.
  if (const std::size_t longest = longest_text(event); longest > max_settings_text_bytes) {
    logger()->warn("UI event {} refused: a text of {} bytes (at most {})", log::outside(type, 64), longest,
                   max_settings_text_bytes);
    return;
  }
  if (type == "panel") {
    state.panel_open = event_field::flag(event, "open");
  } else if (type == "setting") {
    setting_event(state, event);
  } else if (type == "openPane") {
    open_pane(state.platform.opener, event);
  } else if (type == "requestAudio") {
    request_audio(state, state.platform.permissions);
  } else if (type == "requestAccessibility") {
    request_accessibility(state, state.platform.permissions);
  } else if (type == "setMaster") {
    set_master_volume(state, event_field::number(event, "fraction"));
  } else if (type == "toggleMasterMute") {
    toggle_master_mute(state);
  } else if (type == "setOutput") {
    choose_default_device(state, Scope::Output, event_field::text(event, "uid"));
  } else if (type == "setInput") {
    choose_default_device(state, Scope::Input, event_field::text(event, "uid"));
  } else if (type == "setAppFraction") {
    set_app_fraction(state, event);
  } else if (type == "toggleAppMute") {
    // Flips the stored flag, creating the entry first when the key is new.
    AppPref& entry = app_pref_entry(state, event_field::text(event, "key"));
    entry.muted = !entry.muted;
    mark_changed(state);
  } else if (type == "resetApp") {
    reset_app(state, event);
  } else if (type == "setAppRoute") {
    // A missing or non-string "uid" clears the route.
    app_pref_entry(state, event_field::text(event, "key")).route = event_field::optional_text(event, "uid");
    mark_changed(state);
  } else if (type == "hideApp") {
    // "hidden" defaults to true when it is absent.
    app_pref_entry(state, event_field::text(event, "key")).hidden = event_field::flag(event, "hidden", true);
    mark_changed(state);
  } else if (type == "forgetApp") {
    // Drops the whole entry, including level, route and name; the change is marked even if the key
    // was unknown.
    state.settings.apps.erase(event_field::text(event, "key"));
    mark_changed(state);
  } else if (type == "toggleMic") {
    toggle_mic_mute(state);
  } else if (type == "eqEnabled") {
    state.settings.eq.enabled = event_field::flag(event, "on");
    mark_changed(state);
  } else if (type == "eqPreset") {
    eq_preset_event(state, event);
  } else if (type == "eqBand") {
    eq_slider(state, event, true);
  } else if (type == "eqPreamp") {
    eq_slider(state, event, false);
  } else if (type == "eqReset") {
    eq_reset(state);
  } else if (type == "moveDevice") {
    move_device(state, event);
  } else if (type == "deviceNever") {
    device_never(state, event);
  } else if (type == "deviceCalls") {
    device_calls(state, event);
  } else if (type == "callApp") {
    call_app(state, event);
  } else if (type == "removeCallApp") {
    remove_call_app(state, event);
  } else if (type == "addCallApp") {
    add_call_app(state, event);
  } else {
    // An unknown type is logged and leaves the state untouched.
    logger()->warn("unknown UI event {}", log::outside(type));
  }
}

}  // namespace sound_core
