/*
 * A seeded Gen draws every value for random_view in one fixed sequence of calls, so a seed always
 * maps to the same SoundView. view_from_json then rebuilds a SoundView from the parsed document,
 * key by key. The finite flag decides whether Gen may produce NaN, infinities and ill-formed
 * UTF-8, which the writer turns into null and replacement characters and which therefore cannot be
 * read back equal. Seed 1 is special-cased to fill the optional records and most lists, so the
 * key-order tests have rows to inspect.
 */
#pragma once
// Random views for round-trip tests, and a plain reader that turns a parsed
// state document back into a SoundView.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "sound_core/view/view.hpp"

namespace view_fixtures {

// Wraps one mt19937 so every random choice comes from a single stream. The order of calls on it
// defines the view for a seed, and reordering them changes every seeded view.
class Gen {
 public:
  Gen(std::uint32_t seed, bool finite) : rng_(seed), finite_(finite) {}

  // Returns a value in [0, n). An n of zero gives 0 instead of a modulo by zero.
  std::uint32_t below(std::uint32_t n) { return n ? static_cast<std::uint32_t>(rng_() % n) : 0; }
  bool flag() { return below(2) == 1; }

  float number() {
    // With finite_ set the choice is among 0..7, so NaN and infinity (cases 8 and 9) never occur,
    // and 6 and 7 fall through to the random pattern.
    switch (below(finite_ ? 8 : 10)) {
      case 0: return 0.0f;
      case 1: return -0.0f;
      // Thousandths from 0 to 1 inclusive.
      case 2: return static_cast<float>(below(1001)) / 1000.0f;
      // Halves from -12 to +12: 0/2-12 is -12 and 48/2-12 is +12.
      case 3: return static_cast<float>(below(49)) / 2.0f - 12.0f;
      // Subnormal values from 1 to 100 times the smallest one.
      case 4: return std::numeric_limits<float>::denorm_min() * static_cast<float>(below(100) + 1);
      case 5: return std::numeric_limits<float>::max();
      case 8: return std::numeric_limits<float>::quiet_NaN();
      case 9: return below(2) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      default: {
        float v;
        do {
          // Random bit patterns are redrawn until finite, so this branch never yields NaN or
          // infinity.
          v = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
        } while (!std::isfinite(v));
        return v;
      }
    }
  }

  std::string text() {
    // Pieces that exercise escaping and multibyte output. Each is valid UTF-8, so joining them
    // stays valid.
    static const char* const pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f",
                                         "\xC3\xA9", "\xE2\x8C\x98", "\xF0\x9F\x8E\xA7", "Speakers", "+"};
    // Ill-formed sequences, used only when finite_ is off, for about one piece in eight.
    static const char* const bad[] = {"\xFF", "\xC3", "\xED\xA0\x80", "\x80"};
    std::string s;
    const std::uint32_t n = below(6);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Short-circuiting means the extra draw happens only when finite_ is off. Finite and
      // non-finite generators with the same seed therefore diverge after the first piece.
      if (!finite_ && below(8) == 0) s += bad[below(4)];
      else s += pieces[below(std::size(pieces))];
    }
    return s;
  }
  // Null half of the time. flag() is drawn first, and text() is drawn only when the flag is set.
  std::optional<std::string> opt_text() { return flag() ? std::optional<std::string>(text()) : std::nullopt; }

 private:
  std::mt19937 rng_;
  bool finite_;
};

inline sound_core::SoundView random_view(std::uint32_t seed, bool finite) {
  Gen g(seed, finite);
  sound_core::SoundView v;
  v.appearance = g.text();
  v.permission = {g.text(), g.flag()};
  // Braced lists fill members by position, so each draw lands on the field declared in that place.
  v.master = {g.number(), g.flag(), g.opt_text(), g.text(), g.text(), g.text(), g.flag(), g.flag(), g.text()};
  // The first view always has rows of every kind, so key-order tests see them.
  const bool full = seed == 1;
  for (auto* rows : {&v.outputs, &v.inputs}) {
    for (std::uint32_t i = 0, n = full ? 2 : g.below(4); i < n; ++i) {
      // The rank is either the largest 64-bit unsigned value, to check that big integers survive
      // JSON, or a number below 100.
      rows->push_back({g.text(), g.text(), g.text(), g.text(), g.flag(), g.flag(), g.flag(), g.flag(),
                       g.flag() ? std::numeric_limits<std::uint64_t>::max() : g.below(100)});
    }
  }
  for (std::uint32_t i = 0, n = full ? 2 : g.below(5); i < n; ++i) {
    // Percent is either 65535, the uint16 top, or 0 to 200.
    v.apps.push_back({g.text(), g.text(), g.opt_text(), static_cast<std::uint16_t>(g.flag() ? 65535 : g.below(201)),
                      g.text(), g.number(), g.flag(), g.flag(), g.flag(), g.flag(), g.flag(), g.opt_text(),
                      g.opt_text()});
  }
  v.empty = g.opt_text();
  v.mic = {g.text(), g.flag(), g.flag(), g.text(), g.opt_text(), g.flag()};
  if (full || g.flag()) v.call = sound_core::Call{g.text(), g.text()};
  v.footer = g.text();
  v.eq.enabled = g.flag();
  v.eq.device_name = g.text();
  v.eq.preset = g.text();
  for (std::uint32_t i = 0, n = g.below(10); i < n; ++i) v.eq.presets.push_back(g.text());
  v.eq.preamp_db = g.number();
  v.eq.preamp_label = g.text();
  for (auto& b : v.eq.bands) b = {g.text(), g.number(), g.text(), g.number()};
  // The indicator seq stays below 1000.
  if (full || g.flag()) v.indicator = sound_core::Indicator{g.below(1000), g.text(), g.text(), g.number(), g.flag()};

  auto& s = v.settings;
  // Casts one of the first three enumerator values. The reader maps the written name back with
  // appearance_from_name.
  s.appearance = static_cast<sound_core::Appearance>(g.below(3));
  s.open_at_login = g.flag();
  s.show_in_dock = g.flag();
  s.group_helpers = g.flag();
  s.remember_levels = g.flag();
  s.show_silent_apps = g.flag();
  s.display_volume_keys = g.flag();
  s.show_indicator = g.flag();
  s.shortcut_panel = g.opt_text();
  s.shortcut_mic = g.opt_text();
  for (std::uint32_t i = 0, n = full ? 2 : g.below(4); i < n; ++i) {
    // The index suffix keeps keys distinct within the loop, since no piece contains a digit. No
    // entry is overwritten, so the full view really has two.
    s.apps[g.text() + std::to_string(i)] = {g.text(), static_cast<std::uint16_t>(g.below(65536)), g.flag(),
                                            g.opt_text(), g.flag()};
  }
  for (auto* list : {&s.outputs, &s.inputs}) {
    // Cleared first so the list holds only generated rows, not whatever Settings starts with.
    list->clear();
    for (std::uint32_t i = 0, n = full ? 2 : g.below(3); i < n; ++i) {
      list->push_back({g.text(), g.text(), g.flag(), g.flag()});
    }
  }
  s.fallback_to_system = g.flag();
  s.alerts_follow_output = g.flag();
  s.calls.duck = g.flag();
  s.calls.duck_percent = static_cast<std::uint8_t>(g.below(256));
  // The full view keeps the starting call app list, while other views drop it half the time. A
  // remaining first entry gets a random name.
  if (!full && g.flag()) s.calls.apps.clear();
  if (!s.calls.apps.empty()) s.calls.apps.front().name = g.text();
  s.calls.airpods_hq = g.flag();
  s.calls.keep_builtin_mic = g.flag();
  s.eq.enabled = g.flag();
  for (std::uint32_t i = 0, n = full ? 2 : g.below(3); i < n; ++i) {
    sound_core::Curve c;
    c.preset = g.text();
    c.preamp_db = g.number();
    for (float& b : c.bands_db) b = g.number();
    s.eq.curves[g.text() + std::to_string(i)] = c;
  }
  // Soft volume entries are never forced, so even the full view may have none.
  for (std::uint32_t i = 0, n = g.below(4); i < n; ++i) s.soft_volume[g.text() + std::to_string(i)] = g.number();
  s.check_updates = g.flag();

  auto& x = v.settings_extra;
  // update and blocked start empty and are filled below, either by chance or in the full view.
  x = {g.text(), g.text(), g.text(), g.text(), g.text(), std::nullopt, g.opt_text(), std::nullopt};
  if (full || g.flag()) x.update = sound_core::UpdateView{g.text(), g.flag()};
  if (full || g.flag()) x.blocked = sound_core::BlockedView{g.text(), g.opt_text()};
  for (std::uint32_t i = 0, n = full ? 2 : g.below(4); i < n; ++i) {
    v.remembered.push_back({g.text(), g.text(), g.text(), g.flag()});
  }
  return v;
}

// Reading back -------------------------------------------------------------

using nlohmann::json;

// nlohmann's get throws if the value is not a string, so a wrong type stops the round-trip test.
inline std::string text(const json& j) { return j.get<std::string>(); }
inline std::optional<std::string> opt_text(const json& j) {
  return j.is_null() ? std::nullopt : std::optional<std::string>(j.get<std::string>());
}
inline float number(const json& j) {
  // null reads back as NaN, the inverse of the writer's null for non-finite floats. Numbers are
  // read as double, then narrowed to float.
  return j.is_null() ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(j.get<double>());
}

// Output and input rows share this layout, so one reader serves both.
inline sound_core::DeviceRow device_row(const json& j) {
  return {text(j["uid"]),          text(j["name"]),      text(j["caption"]),
          text(j["symbol"]),       j["selected"].get<bool>(), j["connected"].get<bool>(),
          j["never"].get<bool>(), j["calls"].get<bool>(), j["rank"].get<std::uint64_t>()};
}

inline sound_core::SoundView view_from_json(const json& j) {
  sound_core::SoundView v;
  v.appearance = text(j["appearance"]);
  // Permission is written under the keys audio and accessibility.
  v.permission = {text(j["permission"]["audio"]), j["permission"]["accessibility"].get<bool>()};
  const json& m = j["master"];
  v.master = {number(m["fraction"]),     m["muted"].get<bool>(),    opt_text(m["deviceUid"]),
              text(m["deviceName"]),     text(m["deviceCaption"]), text(m["deviceSymbol"]),
              m["hardware"].get<bool>(), m["settable"].get<bool>(), text(m["label"])};
  for (const auto& r : j["outputs"]) v.outputs.push_back(device_row(r));
  for (const auto& r : j["inputs"]) v.inputs.push_back(device_row(r));
  for (const auto& a : j["apps"]) {
    v.apps.push_back({text(a["key"]), text(a["name"]), opt_text(a["bundlePath"]), a["percent"].get<std::uint16_t>(),
                      text(a["label"]), number(a["fill"]), a["boost"].get<bool>(), a["muted"].get<bool>(),
                      a["ducked"].get<bool>(), a["onCall"].get<bool>(), a["playing"].get<bool>(),
                      opt_text(a["route"]), opt_text(a["routeName"])});
  }
  v.empty = opt_text(j["empty"]);
  const json& mic = j["mic"];
  v.mic = {text(mic["name"]),  mic["muted"].get<bool>(), mic["live"].get<bool>(),
           text(mic["label"]), opt_text(mic["hint"]),    mic["available"].get<bool>()};
  if (!j["call"].is_null()) v.call = sound_core::Call{text(j["call"]["title"]), text(j["call"]["detail"])};
  v.footer = text(j["footer"]);
  const json& eq = j["eq"];
  v.eq.enabled = eq["enabled"].get<bool>();
  v.eq.device_name = text(eq["deviceName"]);
  v.eq.preset = text(eq["preset"]);
  for (const auto& p : eq["presets"]) v.eq.presets.push_back(text(p));
  v.eq.preamp_db = number(eq["preampDb"]);
  v.eq.preamp_label = text(eq["preampLabel"]);
  for (std::size_t i = 0; i < v.eq.bands.size(); ++i) {
    // at() throws if the document has fewer bands than the view holds.
    const json& b = eq["bands"].at(i);
    v.eq.bands[i] = {text(b["label"]), number(b["db"]), text(b["dbLabel"]), number(b["fraction"])};
  }
  if (!j["indicator"].is_null()) {
    const json& ind = j["indicator"];
    v.indicator = sound_core::Indicator{ind["seq"].get<std::uint64_t>(), text(ind["deviceName"]),
                                        text(ind["caption"]), number(ind["fraction"]), ind["muted"].get<bool>()};
  }

  const json& sj = j["settings"];
  auto& s = v.settings;
  // The written name must be one that appearance_from_name knows, because the optional is
  // dereferenced without a check.
  s.appearance = *sound_core::appearance_from_name(text(sj["appearance"]));
  s.open_at_login = sj["openAtLogin"].get<bool>();
  s.show_in_dock = sj["showInDock"].get<bool>();
  s.group_helpers = sj["groupHelpers"].get<bool>();
  s.remember_levels = sj["rememberLevels"].get<bool>();
  s.show_silent_apps = sj["showSilentApps"].get<bool>();
  s.display_volume_keys = sj["displayVolumeKeys"].get<bool>();
  s.show_indicator = sj["showIndicator"].get<bool>();
  s.shortcut_panel = opt_text(sj["shortcutPanel"]);
  s.shortcut_mic = opt_text(sj["shortcutMic"]);
  // Each object key becomes one map entry, so the map holds as many apps as the object has keys.
  for (const auto& [k, p] : sj["apps"].items()) {
    s.apps[k] = {text(p["name"]), p["percent"].get<std::uint16_t>(), p["muted"].get<bool>(), opt_text(p["route"]),
                 p["hidden"].get<bool>()};
  }
  // Both device lists share one record shape and differ only in their key.
  for (auto [list, key] : {std::pair{&s.outputs, "outputs"}, std::pair{&s.inputs, "inputs"}}) {
    list->clear();
    for (const auto& r : sj[key]) {
      list->push_back({text(r["uid"]), text(r["name"]), r["never"].get<bool>(), r["calls"].get<bool>()});
    }
  }
  s.fallback_to_system = sj["fallbackToSystem"].get<bool>();
  s.alerts_follow_output = sj["alertsFollowOutput"].get<bool>();
  const json& c = sj["calls"];
  s.calls.duck = c["duck"].get<bool>();
  s.calls.duck_percent = c["duckPercent"].get<std::uint8_t>();
  // Cleared so only the document's call apps remain, not the default list.
  s.calls.apps.clear();
  for (const auto& a : c["apps"]) {
    s.calls.apps.push_back({text(a["bundleId"]), text(a["name"]), a["enabled"].get<bool>()});
  }
  s.calls.airpods_hq = c["airpodsHq"].get<bool>();
  s.calls.keep_builtin_mic = c["keepBuiltinMic"].get<bool>();
  s.eq.enabled = sj["eq"]["enabled"].get<bool>();
  for (const auto& [uid, cj] : sj["eq"]["curves"].items()) {
    sound_core::Curve curve;
    curve.preset = text(cj["preset"]);
    curve.preamp_db = number(cj["preampDb"]);
    // Each band is read with at(), so a short bandsDb array throws.
    for (std::size_t i = 0; i < curve.bands_db.size(); ++i) curve.bands_db[i] = number(cj["bandsDb"].at(i));
    s.eq.curves[uid] = curve;
  }
  for (const auto& [uid, level] : sj["softVolume"].items()) s.soft_volume[uid] = number(level);
  s.check_updates = sj["checkUpdates"].get<bool>();

  const json& x = j["settingsExtra"];
  auto& e = v.settings_extra;
  e.version = text(x["version"]);
  e.duck_label = text(x["duckLabel"]);
  e.shortcut_mic_label = text(x["shortcutMicLabel"]);
  e.shortcut_panel_label = text(x["shortcutPanelLabel"]);
  e.privacy_note = text(x["privacyNote"]);
  // update and blocked stay nullopt when the document holds null.
  if (!x["update"].is_null()) e.update = sound_core::UpdateView{text(x["update"]["version"]), x["update"]["ready"].get<bool>()};
  e.update_note = opt_text(x["updateNote"]);
  if (!x["blocked"].is_null()) e.blocked = sound_core::BlockedView{text(x["blocked"]["message"]), opt_text(x["blocked"]["url"])};
  for (const auto& r : j["remembered"]) {
    v.remembered.push_back({text(r["key"]), text(r["name"]), text(r["label"]), r["hidden"].get<bool>()});
  }
  return v;
}

}  // namespace view_fixtures
