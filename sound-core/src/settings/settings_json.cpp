/*
 * Converts Settings to a JSON document and reads one back, reporting failures as fixed messages
 * that name the found value and the expected type. Writing emits every field under its name.
 * Reading takes each record either as an object with fields by name or as an array in declaration
 * order, both through read_record and the key lists in settings_fields. Fields that are left out
 * keep their default-constructed values. Every reader assigns its output only on success, so a
 * failed read leaves the target unchanged. apply_setting_event changes one scalar setting by
 * writing the whole record, replacing one member and reading the whole record back.
 */
#include "sound_core/settings/settings_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "settings_fields.hpp"
#include "settings_text.hpp"
#include "sound_core/log.hpp"

namespace sound_core {

using nlohmann::json;

namespace {

// ---- writing ----

json float_json(float value) {
  // JSON has no number for infinity or NaN, so they become null, which read_f32 refuses as an
  // invalid type.
  if (!std::isfinite(value)) return nullptr;
  // Every float is exactly representable as a double, so widening adds no digits of error.
  return static_cast<double>(value);  // exactly the float's value
}

// An absent optional is written as null, which read_opt_text turns back into an empty optional.
json opt_text_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The member names here must match settings_fields::curve_keys, because the reader finds fields by
// those names.
json curve_json(const Curve& curve) {
  json bands = json::array();
  for (float band : curve.bands_db) bands.push_back(float_json(band));
  return {{"preset", curve.preset}, {"preampDb", float_json(curve.preamp_db)}, {"bandsDb", std::move(bands)}};
}

json ranked_list_json(const RankedList& list) {
  json out = json::array();
  for (const Ranked& r : list) {
    // The names match ranked_keys in order; an array-form reader would depend on that order as
    // well.
    out.push_back({{"uid", r.uid}, {"name", r.name}, {"never", r.never}, {"calls", r.calls}});
  }
  return out;
}

// ---- reading ----

// The found value as the reader's messages name it.
template <class J>
std::string found(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
      return "null";
    case nlohmann::detail::value_t::boolean:
      return std::string("boolean `") + (v.template get_ref<const bool&>() ? "true" : "false") + "`";
    case nlohmann::detail::value_t::number_unsigned:
      return "integer `" + std::to_string(v.template get_ref<const std::uint64_t&>()) + "`";
    case nlohmann::detail::value_t::number_integer:
      return "integer `" + std::to_string(v.template get_ref<const std::int64_t&>()) + "`";
    case nlohmann::detail::value_t::number_float:
      return "floating point `" + settings_text::plain_double(v.template get_ref<const double&>()) + "`";
    case nlohmann::detail::value_t::string: {
      std::string out = "string \"";
      for (char c : v.template get_ref<const std::string&>()) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\0': out += "\\0"; break;
          default:
            if (u < 0x20 || u == 0x7F) {
              static constexpr char hex[] = "0123456789abcdef";
              out += "\\u{";
              if (u >= 0x10) out += hex[u >> 4];
              out += hex[u & 0xF];
              out += "}";
            } else {
              out += c;
            }
        }
      }
      return out + "\"";
    }
    case nlohmann::detail::value_t::array:
      return "sequence";
    case nlohmann::detail::value_t::object:
      return "map";
    default:
      // Covers the remaining value kinds, such as a discarded value or binary data.
      return "unit";
  }
}

template <class J>
std::string invalid_type(const J& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}
template <class J>
std::string invalid_value(const J& v, std::string_view expected) {
  return "invalid value: " + found(v) + ", expected " + std::string(expected);
}
// Used for arrays whose size is wrong; expected names what was wanted.
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// The expected text when an array holds more elements than the record or band list has slots.
constexpr std::string_view fewer_elements = "fewer elements in array";

template <class J>
bool read_bool(const J& v, bool& out, std::string& err) {
  if (!v.is_boolean()) {
    err = invalid_type(v, "a boolean");
    return false;
  }
  out = v.template get_ref<const bool&>();
  return true;
}

template <class J>
bool read_text(const J& v, std::string& out, std::string& err) {
  if (!v.is_string()) {
    err = invalid_type(v, "a string");
    return false;
  }
  out = v.template get_ref<const std::string&>();
  return true;
}

template <class J>
bool read_opt_text(const J& v, std::optional<std::string>& out, std::string& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::string text;
  if (!read_text(v, text, err)) return false;
  out = std::move(text);
  return true;
}

template <class T, class J>
bool read_uint(const J& v, T& out, std::string_view type_name, std::string& err) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  if (v.is_number_unsigned()) {
    const std::uint64_t n = v.template get_ref<const std::uint64_t&>();
    if (n > max) {
      err = invalid_value(v, type_name);
      return false;
    }
    out = static_cast<T>(n);
    return true;
  }
  if (v.is_number_integer()) {  // nlohmann keeps non-negative integers unsigned
    const std::int64_t n = v.template get_ref<const std::int64_t&>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      err = invalid_value(v, type_name);
      return false;
    }
    out = static_cast<T>(n);
    return true;
  }
  err = invalid_type(v, type_name);
  return false;
}

template <class J>
bool read_f32(const J& v, float& out, std::string& err) {
  switch (v.type()) {
    case nlohmann::detail::value_t::number_unsigned:
      out = static_cast<float>(v.template get_ref<const std::uint64_t&>());
      return true;
    case nlohmann::detail::value_t::number_integer:
      out = static_cast<float>(v.template get_ref<const std::int64_t&>());
      return true;
    case nlohmann::detail::value_t::number_float:
      out = settings_text::to_f32(v.template get_ref<const double&>());
      return true;
    default:
      err = invalid_type(v, "f32");
      return false;
  }
}

template <class J>
bool read_bands(const J& v, std::array<float, eq_band_count>& out, std::string& err) {
  constexpr std::string_view expected = "an array of length 10";
  if (!v.is_array()) {
    err = invalid_type(v, expected);
    return false;
  }
  const std::size_t n = v.size();
  // A local copy, so out keeps its old bands when any check fails.
  std::array<float, eq_band_count> bands{};
  for (std::size_t i = 0; i < std::min(n, eq_band_count); ++i) {
    if (!read_f32(v[i], bands[i], err)) return false;
  }
  if (n < eq_band_count) {
    err = invalid_length(n, expected);
    return false;
  }
  if (n > eq_band_count) {
    err = invalid_length(n, fewer_elements);
    return false;
  }
  out = bands;
  return true;
}

template <class J>
bool read_appearance(const J& v, Appearance& out, std::string& err) {
  const auto variant = [&](const std::string& name) -> std::optional<Appearance> {
    auto a = appearance_from_name(name);
    if (!a) err = "unknown variant `" + name + "`, expected one of `automatic`, `light`, `dark`";
    return a;
  };
  if (v.is_string()) {
    auto a = variant(v.template get_ref<const std::string&>());
    if (a) out = *a;
    return a.has_value();
  }
  if (v.is_object()) {
    if (v.size() != 1) {
      err = invalid_value(v, "map with a single key");
      return false;
    }
    const auto it = v.begin();
    auto a = variant(it.key());
    if (!a) return false;
    if (!it.value().is_null()) {
      err = invalid_type(it.value(), "unit");
      return false;
    }
    out = *a;
    return true;
  }
  err = invalid_type(v, "string or map");
  return false;
}

// A record from an object (fields by exact name, others skipped) or an array
// (values in declaration order). `field(i, value)` reads field i.
template <class J, class Field>
bool read_record(const J& v, std::span<const std::string_view> keys, std::string_view struct_name,
                 Field&& field, std::string& err) {
  // Object form: each known key is read through its index in keys, and unknown keys are skipped.
  // Array form: the first elements fill fields in order, so ["Music", 50] as an AppPref sets only
  // name and percent, and a longer array fails after its fields have been read. The readers'
  // switch cases must follow the order of the settings_fields lists.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const auto k = std::find(keys.begin(), keys.end(), std::string_view(it.key()));
      if (k == keys.end()) continue;
      if (!field(static_cast<std::size_t>(k - keys.begin()), it.value())) return false;
    }
    return true;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < std::min(n, keys.size()); ++i) {
      if (!field(i, v[i])) return false;
    }
    if (n > keys.size()) {
      err = invalid_length(n, fewer_elements);
      return false;
    }
    return true;
  }
  err = invalid_type(v, "struct " + std::string(struct_name));
  return false;
}

template <class T, class J, class Read>
bool read_list(const J& v, std::vector<T>& out, Read&& read, std::string& err) {
  // Builds a fresh vector and assigns it only when every element reads, so out keeps its old
  // contents on error.
  if (!v.is_array()) {
    err = invalid_type(v, "a sequence");
    return false;
  }
  std::vector<T> list;
  list.reserve(v.size());
  for (const auto& element : v) {
    T item;
    if (!read(element, item, err)) return false;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return true;
}

template <class T, class J, class Read>
bool read_map(const J& v, std::map<std::string, T>& out, Read&& read, std::string& err) {
  if (!v.is_object()) {
    err = invalid_type(v, "a map");
    return false;
  }
  std::map<std::string, T> map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Value-initialised, so a scalar entry such as a soft-volume level starts at zero before it is
    // read.
    T item{};
    if (!read(it.value(), item, err)) return false;
    map.insert_or_assign(it.key(), std::move(item));
  }
  out = std::move(map);
  return true;
}

template <class J>
bool read_app_pref(const J& v, AppPref& out, std::string& err) {
  AppPref r;
  auto field = [&](std::size_t i, const J& x) {
    // The default case takes index 4, hidden; read_record passes only indices below the key count.
    switch (i) {
      case 0: return read_text(x, r.name, err);
      case 1: return read_uint(x, r.percent, "u16", err);
      case 2: return read_bool(x, r.muted, err);
      case 3: return read_opt_text(x, r.route, err);
      default: return read_bool(x, r.hidden, err);
    }
  };
  if (!read_record(v, settings_fields::app_pref_keys, "AppPref", field, err)) return false;
  out = std::move(r);
  return true;
}

template <class J>
bool read_ranked(const J& v, Ranked& out, std::string& err) {
  Ranked r;
  auto field = [&](std::size_t i, const J& x) {
    switch (i) {
      case 0: return read_text(x, r.uid, err);
      case 1: return read_text(x, r.name, err);
      case 2: return read_bool(x, r.never, err);
      default: return read_bool(x, r.calls, err);
    }
  };
  if (!read_record(v, settings_fields::ranked_keys, "Ranked", field, err)) return false;
  out = std::move(r);
  return true;
}

template <class J>
bool read_call_app(const J& v, CallApp& out, std::string& err) {
  CallApp r;
  auto field = [&](std::size_t i, const J& x) {
    switch (i) {
      case 0: return read_text(x, r.bundle_id, err);
      case 1: return read_text(x, r.name, err);
      default: return read_bool(x, r.enabled, err);
    }
  };
  if (!read_record(v, settings_fields::call_app_keys, "CallApp", field, err)) return false;
  out = std::move(r);
  return true;
}

template <class J>
bool read_calls(const J& v, Calls& out, std::string& err) {
  Calls r;
  auto field = [&](std::size_t i, const J& x) {
    switch (i) {
      case 0: return read_bool(x, r.duck, err);
      case 1: return read_uint(x, r.duck_percent, "u8", err);
      case 2: return read_list(x, r.apps, read_call_app<J>, err);
      case 3: return read_bool(x, r.airpods_hq, err);
      default: return read_bool(x, r.keep_builtin_mic, err);
    }
  };
  if (!read_record(v, settings_fields::calls_keys, "Calls", field, err)) return false;
  out = std::move(r);
  return true;
}

template <class J>
bool read_curve(const J& v, Curve& out, std::string& err) {
  Curve r;
  auto field = [&](std::size_t i, const J& x) {
    switch (i) {
      case 0: return read_text(x, r.preset, err);
      case 1: return read_f32(x, r.preamp_db, err);
      default: return read_bands(x, r.bands_db, err);
    }
  };
  if (!read_record(v, settings_fields::curve_keys, "Curve", field, err)) return false;
  out = std::move(r);
  return true;
}

template <class J>
bool read_equalizer(const J& v, Equalizer& out, std::string& err) {
  Equalizer r;
  auto field = [&](std::size_t i, const J& x) {
    switch (i) {
      case 0: return read_bool(x, r.enabled, err);
      default: return read_map(x, r.curves, read_curve<J>, err);
    }
  };
  if (!read_record(v, settings_fields::equalizer_keys, "Equalizer", field, err)) return false;
  out = std::move(r);
  return true;
}

template <class J>
bool read_settings(const J& v, Settings& out, std::string& err) {
  // Fields that the document leaves out keep the values of a default-constructed Settings, which
  // is also what default_settings returns.
  Settings r;
  auto field = [&](std::size_t i, const J& x) -> bool {
    switch (i) {
      case 0: return read_appearance(x, r.appearance, err);
      case 1: return read_bool(x, r.open_at_login, err);
      case 2: return read_bool(x, r.show_in_dock, err);
      case 3: return read_bool(x, r.group_helpers, err);
      case 4: return read_bool(x, r.remember_levels, err);
      case 5: return read_bool(x, r.show_silent_apps, err);
      case 6: return read_bool(x, r.display_volume_keys, err);
      case 7: return read_bool(x, r.show_indicator, err);
      case 8: return read_opt_text(x, r.shortcut_panel, err);
      case 9: return read_opt_text(x, r.shortcut_mic, err);
      case 10: return read_map(x, r.apps, read_app_pref<J>, err);
      case 11: return read_list(x, r.outputs, read_ranked<J>, err);
      case 12: return read_list(x, r.inputs, read_ranked<J>, err);
      case 13: return read_bool(x, r.fallback_to_system, err);
      case 14: return read_bool(x, r.alerts_follow_output, err);
      case 15: return read_calls(x, r.calls, err);
      case 16: return read_equalizer(x, r.eq, err);
      case 17: return read_map(x, r.soft_volume, read_f32<J>, err);
      // Index 18, checkUpdates, the last of the 19 keys.
      default: return read_bool(x, r.check_updates, err);
    }
  };
  if (!read_record(v, settings_fields::settings_keys, "Settings", field, err)) return false;
  out = std::move(r);
  return true;
}

}  // namespace

// The key names written here must equal those in settings_fields, because read_settings finds
// fields by them. Since json keeps object keys sorted, the output order differs from declaration
// order, which the object-form reader ignores.
json settings_to_json(const Settings& s) {
  json apps = json::object();
  for (const auto& [key, pref] : s.apps) {
    apps[key] = {{"name", pref.name},
                 {"percent", pref.percent},
                 {"muted", pref.muted},
                 {"route", opt_text_json(pref.route)},
                 {"hidden", pref.hidden}};
  }
  json call_apps = json::array();
  for (const CallApp& app : s.calls.apps) {
    call_apps.push_back({{"bundleId", app.bundle_id}, {"name", app.name}, {"enabled", app.enabled}});
  }
  json curves = json::object();
  for (const auto& [uid, curve] : s.eq.curves) curves[uid] = curve_json(curve);
  json soft = json::object();
  // A non-finite level written here as null would make the whole document unreadable;
  // clamp_settings replaces NaN levels before they are saved.
  for (const auto& [uid, level] : s.soft_volume) soft[uid] = float_json(level);

  json out = json::object();
  out["appearance"] = std::string(appearance_name(s.appearance));
  out["openAtLogin"] = s.open_at_login;
  out["showInDock"] = s.show_in_dock;
  out["groupHelpers"] = s.group_helpers;
  out["rememberLevels"] = s.remember_levels;
  out["showSilentApps"] = s.show_silent_apps;
  out["displayVolumeKeys"] = s.display_volume_keys;
  out["showIndicator"] = s.show_indicator;
  out["shortcutPanel"] = opt_text_json(s.shortcut_panel);
  out["shortcutMic"] = opt_text_json(s.shortcut_mic);
  out["apps"] = std::move(apps);
  out["outputs"] = ranked_list_json(s.outputs);
  out["inputs"] = ranked_list_json(s.inputs);
  out["fallbackToSystem"] = s.fallback_to_system;
  out["alertsFollowOutput"] = s.alerts_follow_output;
  out["calls"] = {{"duck", s.calls.duck},
                  {"duckPercent", s.calls.duck_percent},
                  {"apps", std::move(call_apps)},
                  {"airpodsHq", s.calls.airpods_hq},
                  {"keepBuiltinMic", s.calls.keep_builtin_mic}};
  out["eq"] = {{"enabled", s.eq.enabled}, {"curves", std::move(curves)}};
  out["softVolume"] = std::move(soft);
  out["checkUpdates"] = s.check_updates;
  return out;
}

namespace {

template <class J>
SettingsResult read_settings_result(const J& value) {
  SettingsResult result;
  Settings s;
  if (read_settings(value, s, result.error)) {
    result.settings = std::move(s);
    result.error.clear();
  }
  return result;
}

}  // namespace

SettingsResult settings_from_json(const json& value) { return read_settings_result(value); }
// The same template reads both object types, so key order from an ordered document does not change
// the outcome.
SettingsResult settings_from_json(const nlohmann::ordered_json& value) { return read_settings_result(value); }

const std::array<std::string_view, 17> settable_keys{
    "appearance",       "openAtLogin",        "showInDock",   "groupHelpers",
    "rememberLevels",   "showSilentApps",     "displayVolumeKeys", "showIndicator",
    "shortcutPanel",    "shortcutMic",        "fallbackToSystem",  "alertsFollowOutput",
    "checkUpdates",     "calls.duck",         "calls.duckPercent", "calls.airpodsHq",
    "calls.keepBuiltinMic"};

bool is_settable_key(std::string_view key) {
  return std::find(settable_keys.begin(), settable_keys.end(), key) != settable_keys.end();
}

namespace {

// No settable key takes more than a scalar or an object of scalars, so only
// two levels of the value are copied: a container below the first level
// becomes an empty one of its kind. The reader refuses it with the same
// error as the whole value (its messages name a container only by kind),
// and a value nested thousands deep is never copied recursively.
json shallow_value(const json& value) {
  // Scalars are returned as they are. [1, [2]] becomes [1, []], and {"a": {"b": 1}} becomes {"a":
  // {}}.
  if (!value.is_structured()) return value;
  const auto stub = [](const json& v) -> json {
    if (v.is_object()) return json::object();
    if (v.is_array()) return json::array();
    return v;
  };
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(stub(element));
    return out;
  }
  json out = json::object();
  for (const auto& [name, member] : value.items()) out[name] = stub(member);
  return out;
}

}  // namespace

// A missing or non-string key leaves result.key unset, and the key is then refused like any
// unlisted one. A missing value becomes null, which clears shortcutPanel but fails for openAtLogin
// as "invalid type: null, expected a boolean".
SettingEventResult apply_setting_event(Settings& settings, const json& event,
                                       const std::function<void(bool)>& set_group_helpers) {
  SettingEventResult result;
  json value = nullptr;
  if (event.is_object()) {
    if (auto k = event.find("key"); k != event.end() && k->is_string()) result.key = k->get_ref<const std::string&>();
    if (auto v = event.find("value"); v != event.end()) value = shallow_value(*v);
  }
  auto logger = log::get("sound_core::engine");
  if (!is_settable_key(result.key)) {
    logger->warn("refused setting {}", log::outside(result.key));
    result.outcome = SettingOutcome::refused;
    return result;
  }

  // Round-tripping the whole record gives each key the same type checks and messages as a loaded
  // file. For "calls.duckPercent" the loop steps into doc["calls"] and then replaces
  // "duckPercent". A value of 300 fails the u8 read and leaves settings unchanged, while a value
  // within u8 reads and is then capped by clamp_settings.
  json doc = settings_to_json(settings);
  // Every settable key names an existing member, at most one level deep.
  json* node = &doc;
  std::string_view rest = result.key;
  for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    node = &(*node)[std::string(rest.substr(0, dot))];
    rest.remove_prefix(dot + 1);
  }
  (*node)[std::string(rest)] = std::move(value);

  SettingsResult read = settings_from_json(doc);
  if (!read.ok()) {
    logger->warn("setting {}: {}", log::outside(result.key), log::outside(read.error));
    result.outcome = SettingOutcome::failed;
    result.error = std::move(read.error);
    return result;
  }
  clamp_settings(*read.settings);
  // The callback runs only on a change and before settings is replaced, so it still sees the old
  // settings object.
  if (read.settings->group_helpers != settings.group_helpers && set_group_helpers) {
    set_group_helpers(read.settings->group_helpers);
  }
  // Settings is replaced only after a full read and clamp, so on refusal or failure the caller's
  // settings stay as they were.
  settings = std::move(*read.settings);
  result.outcome = SettingOutcome::accepted;
  return result;
}

}  // namespace sound_core
