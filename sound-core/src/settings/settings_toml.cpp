// settings.toml both ways: the reader over toml++'s document tree, and our
// own writer, since the file's layout is fixed byte for byte.
#include "settings_toml.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "settings_fields.hpp"
#include "settings_text.hpp"
#include "sound_core/settings/settings_file.hpp"

namespace sound_core {

namespace {

// ---- reading ----

bool fail(std::string& err, std::string_view what) {
  // Stores the message and returns false, so each reader can report a failure with a single
  // `return fail(...)`.
  err = std::string(what);
  return false;
}

// Every reader below follows one contract: on success it writes `out` and returns true; on failure
// it sets `err`, returns false and leaves `out` as it was.
bool read_bool(const toml::node& v, bool& out, std::string& err) {
  const auto* b = v.as_boolean();
  if (!b) return fail(err, "expected a boolean");
  out = b->get();
  return true;
}

bool read_text(const toml::node& v, std::string& out, std::string& err) {
  const auto* s = v.as_string();
  if (!s) return fail(err, "expected a string");
  out = s->get();
  return true;
}

bool read_opt_text(const toml::node& v, std::optional<std::string>& out, std::string& err) {
  std::string text;
  if (!read_text(v, text, err)) return false;
  out = std::move(text);
  return true;
}

// The sign is checked first so that casting `n` to uint64 is well defined for the range test. For
// T = std::uint8_t, 300 and -1 both fail with "integer out of range", while 255 is stored.
template <class T>
bool read_uint(const toml::node& v, T& out, std::string& err) {
  const auto* i = v.as_integer();
  if (!i) return fail(err, "expected an integer");
  const std::int64_t n = i->get();
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
    return fail(err, "integer out of range");
  }
  out = static_cast<T>(n);
  return true;
}

// Floats go through to_f32, so a finite value beyond the float range saturates to ±max instead of
// becoming infinite. Integers are accepted as well and cast directly; an int64 always lies within
// float range, but above 2^24 it can lose precision.
bool read_f32(const toml::node& v, float& out, std::string& err) {
  if (const auto* f = v.as_floating_point()) {
    out = settings_text::to_f32(f->get());
    return true;
  }
  if (const auto* i = v.as_integer()) {
    out = static_cast<float>(i->get());
    return true;
  }
  return fail(err, "expected a number");
}

// The bands are read into a local array and copied out only after every element has read, so a bad
// band leaves the previous curve untouched.
bool read_bands(const toml::node& v, std::array<float, eq_band_count>& out, std::string& err) {
  const auto* arr = v.as_array();
  if (!arr) return fail(err, "expected an array of bands");
  if (arr->size() < eq_band_count) return fail(err, "fewer than ten bands");
  std::array<float, eq_band_count> bands{};
  for (std::size_t i = 0; i < eq_band_count; ++i) {
    if (!read_f32((*arr)[i], bands[i], err)) return false;
  }
  out = bands;  // elements after the tenth are ignored
  return true;
}

// Two spellings are accepted. One is a string naming the variant. The other is a table with
// exactly one key naming the variant, whose value is an empty table or empty array. Both go
// through appearance_from_name, and its nullopt is reported as "unknown appearance".
bool read_appearance(const toml::node& v, Appearance& out, std::string& err) {
  std::optional<Appearance> a;
  if (const auto* s = v.as_string()) {
    a = appearance_from_name(s->get());
  } else if (const auto* t = v.as_table()) {
    if (t->size() != 1) return fail(err, "appearance table needs exactly one key");
    const auto it = t->begin();
    const toml::key& key = it->first;
    const toml::node& value = it->second;
    const bool empty = (value.is_table() && value.as_table()->empty()) ||
                       (value.is_array() && value.as_array()->empty());
    if (!empty) return fail(err, "appearance variant needs an empty value");
    a = appearance_from_name(key.str());
  } else {
    return fail(err, "expected a string or table");
  }
  if (!a) return fail(err, "unknown appearance");
  out = *a;
  return true;
}

// A record from a table (fields by exact name, others skipped) or an array
// (values in declaration order; extra values ignored).
template <class Field>
bool read_record(const toml::node& v, std::span<const std::string_view> keys, Field&& field, std::string& err) {
  // Fields not present keep whatever the caller's record already holds, which is always a
  // default-constructed one here. The index passed to `field` is the key's position in `keys`, so
  // each caller's switch must follow the order of its settings_fields key list.
  if (const auto* t = v.as_table()) {
    for (const auto& [key, value] : *t) {
      const auto k = std::find(keys.begin(), keys.end(), key.str());
      if (k == keys.end()) continue;
      if (!field(static_cast<std::size_t>(k - keys.begin()), value)) return false;
    }
    return true;
  }
  if (const auto* a = v.as_array()) {
    // A shorter array fills only the leading fields; the rest keep their defaults.
    for (std::size_t i = 0; i < std::min(a->size(), keys.size()); ++i) {
      if (!field(i, (*a)[i])) return false;
    }
    return true;
  }
  return fail(err, "expected a table or array");
}

// Elements are collected into a local vector and moved into `out` only when all of them read, so
// one bad element rejects the whole list and keeps the old one.
template <class T, class Read>
bool read_list(const toml::node& v, std::vector<T>& out, Read&& read, std::string& err) {
  const auto* a = v.as_array();
  if (!a) return fail(err, "expected an array");
  std::vector<T> list;
  list.reserve(a->size());
  for (const toml::node& element : *a) {
    T item;
    if (!read(element, item, err)) return false;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return true;
}

// Values are value-initialised before reading, which matters for T = float: an unread item is 0,
// not garbage. A TOML table's keys are unique, so each key is inserted once.
template <class T, class Read>
bool read_map(const toml::node& v, std::map<std::string, T>& out, Read&& read, std::string& err) {
  const auto* t = v.as_table();
  if (!t) return fail(err, "expected a table");
  std::map<std::string, T> map;
  for (const auto& [key, value] : *t) {
    T item{};
    if (!read(value, item, err)) return false;
    map.insert_or_assign(std::string(key.str()), std::move(item));
  }
  out = std::move(map);
  return true;
}

bool read_app_pref(const toml::node& v, AppPref& out, std::string& err) {
  AppPref r;
  // The lambda writes into the local `r`, which reaches `out` only after read_record succeeds.
  // Index 4 and anything later land in the default branch.
  auto field = [&](std::size_t i, const toml::node& x) {
    switch (i) {
      case 0: return read_text(x, r.name, err);
      case 1: return read_uint(x, r.percent, err);
      case 2: return read_bool(x, r.muted, err);
      case 3: return read_opt_text(x, r.route, err);
      default: return read_bool(x, r.hidden, err);
    }
  };
  if (!read_record(v, settings_fields::app_pref_keys, field, err)) return false;
  out = std::move(r);
  return true;
}

bool read_ranked(const toml::node& v, Ranked& out, std::string& err) {
  Ranked r;
  auto field = [&](std::size_t i, const toml::node& x) {
    switch (i) {
      case 0: return read_text(x, r.uid, err);
      case 1: return read_text(x, r.name, err);
      case 2: return read_bool(x, r.never, err);
      default: return read_bool(x, r.calls, err);
    }
  };
  if (!read_record(v, settings_fields::ranked_keys, field, err)) return false;
  out = std::move(r);
  return true;
}

bool read_call_app(const toml::node& v, CallApp& out, std::string& err) {
  CallApp r;
  auto field = [&](std::size_t i, const toml::node& x) {
    switch (i) {
      case 0: return read_text(x, r.bundle_id, err);
      case 1: return read_text(x, r.name, err);
      default: return read_bool(x, r.enabled, err);
    }
  };
  if (!read_record(v, settings_fields::call_app_keys, field, err)) return false;
  out = std::move(r);
  return true;
}

bool read_calls(const toml::node& v, Calls& out, std::string& err) {
  Calls r;
  // Index 2 is itself a list of records, so a failure deep inside a call app propagates up through
  // read_list and read_record.
  auto field = [&](std::size_t i, const toml::node& x) {
    switch (i) {
      case 0: return read_bool(x, r.duck, err);
      case 1: return read_uint(x, r.duck_percent, err);
      case 2: return read_list(x, r.apps, read_call_app, err);
      case 3: return read_bool(x, r.airpods_hq, err);
      default: return read_bool(x, r.keep_builtin_mic, err);
    }
  };
  if (!read_record(v, settings_fields::calls_keys, field, err)) return false;
  out = std::move(r);
  return true;
}

bool read_curve(const toml::node& v, Curve& out, std::string& err) {
  Curve r;
  auto field = [&](std::size_t i, const toml::node& x) {
    switch (i) {
      case 0: return read_text(x, r.preset, err);
      case 1: return read_f32(x, r.preamp_db, err);
      default: return read_bands(x, r.bands_db, err);
    }
  };
  if (!read_record(v, settings_fields::curve_keys, field, err)) return false;
  out = std::move(r);
  return true;
}

bool read_equalizer(const toml::node& v, Equalizer& out, std::string& err) {
  Equalizer r;
  // Index 0 is `enabled`; any other index reads the curves map, keyed by the table's own keys.
  auto field = [&](std::size_t i, const toml::node& x) {
    if (i == 0) return read_bool(x, r.enabled, err);
    return read_map(x, r.curves, read_curve, err);
  };
  if (!read_record(v, settings_fields::equalizer_keys, field, err)) return false;
  out = std::move(r);
  return true;
}

// ---- writing ----

bool is_bare_key(std::string_view key) {
  // These are TOML's bare-key characters; an empty key has no bare form and must be quoted.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A basic (double-quoted) string. Text that needs no escape goes as it is;
// otherwise every quote, backslash, control character and DEL is escaped,
// and ill-formed UTF-8 becomes U+FFFD so the file always parses.
std::string toml_string(std::string_view raw) {
  // Ill-formed bytes are replaced before the loop, so bytes at 0x80 and above seen below always
  // belong to complete sequences and are copied unchanged.
  const std::string text = settings_text::to_valid_utf8(raw);
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += '\t'; break;  // TOML allows a raw tab in a basic string
      default:
        if (u < 0x20 || u == 0x7F) {
          static constexpr char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// A key such as "a.b" is quoted, so it stays one key instead of becoming a dotted path.
std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_string(key); }

// plain_float leaves NaN and infinities to its callers, so they are spelled here in TOML's own
// words.
std::string float_text(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return settings_text::plain_float(value);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

class Writer {
 public:
  // Without this overload, a string literal would convert to bool (a standard conversion) rather
  // than to string_view (a user-defined one), and so would be written as true.
  void line(std::string_view key, const char* value) { line(key, std::string_view(value)); }
  void line(std::string_view key, std::string_view value) {
    out_ += key;
    out_ += " = ";
    out_ += value;
    out_ += '\n';
  }
  void line(std::string_view key, bool value) { line(key, std::string_view(bool_text(value))); }
  // One empty line, then the header: every section after the root body.
  void header(std::initializer_list<std::string_view> path, bool array = false) {
    // The leading newline puts a blank line before every header, which separates sections from the
    // root keys and from each other.
    out_ += array ? "\n[[" : "\n[";
    bool first = true;
    for (std::string_view part : path) {
      if (!first) out_ += '.';
      out_ += key_text(part);
      first = false;
    }
    out_ += array ? "]]\n" : "]\n";
  }
  // This moves the buffer out, so it is meant to be called once, after all writing.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Keys that differ only in ill-formed bytes become equal once those are
// replaced; the later entry is left out rather than writing a key twice,
// which would make the whole file unreadable.
template <class Map, class Fn>
void for_each_writable(const Map& map, Fn&& fn) {
  // Comparison uses the repaired form, but `fn` still receives the raw key, which toml_string or
  // key_text repairs again when writing. The map iterates in sorted order, so "later" means later
  // in that order.
  std::set<std::string> written;
  for (const auto& [key, value] : map) {
    if (written.insert(settings_text::to_valid_utf8(key)).second) fn(key, value);
  }
}

}  // namespace

// `doc` is a table, so only read_record's table branch applies: unknown root keys are skipped, and
// missing ones keep Settings' defaults. `result.settings` stays empty unless every present field
// reads; on success `err` is cleared.
SettingsResult settings_from_toml(const toml::table& doc) {
  SettingsResult result;
  Settings r;
  std::string& err = result.error;
  auto field = [&](std::size_t i, const toml::node& x) -> bool {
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
      case 10: return read_map(x, r.apps, read_app_pref, err);
      case 11: return read_list(x, r.outputs, read_ranked, err);
      case 12: return read_list(x, r.inputs, read_ranked, err);
      case 13: return read_bool(x, r.fallback_to_system, err);
      case 14: return read_bool(x, r.alerts_follow_output, err);
      case 15: return read_calls(x, r.calls, err);
      case 16: return read_equalizer(x, r.eq, err);
      case 17: return read_map(x, r.soft_volume, read_f32, err);
      default: return read_bool(x, r.check_updates, err);
    }
  };
  if (read_record(doc, settings_fields::settings_keys, field, err)) {
    result.settings = std::move(r);
    err.clear();
  }
  return result;
}

namespace {

// How deep a settings document may nest tables, arrays and dotted key parts.
// The deepest the file ever needs is five (eq.curves.<uid>.bandsDb[]); the
// parser and the document's tree recurse per level, so a header of some
// thousands of dotted parts must be refused before they see it.
constexpr int max_toml_nesting = 32;

// Skips the string starting at text[i] (a quote); returns the index after
// it, or text.size() when it never ends (the parser reports that).
std::size_t skip_toml_string(std::string_view text, std::size_t i) {
  // `q` is either a double quote (basic string, backslash escapes) or a single quote (literal
  // string, none). Three equal quotes open the multi-line form.
  const char q = text[i];
  const bool multi = text.substr(i, 3) == std::string(3, q);
  const bool basic = q == '"';
  i += multi ? 3 : 1;
  while (i < text.size()) {
    const char c = text[i];
    // The escaped byte is skipped along with the backslash, so \" does not end the string.
    if (basic && c == '\\') {
      i += 2;
      continue;
    }
    // The newline is left unconsumed so that the caller still sees the line end and resets its
    // state.
    if (!multi && c == '\n') return i;  // unterminated: the parser's error
    if (c == q && (!multi || text.substr(i, 3) == std::string(3, q))) {
      i += multi ? 3 : 1;
      // A multi-line string may end in up to two more quotes.
      while (multi && i < text.size() && text[i] == q) ++i;
      return i;
    }
    ++i;
  }
  return i;
}

// Whether no header, dotted key, array or inline table of the document
// nests deeper than `limit`. A light scan of TOML's structure that only
// looks at keys, brackets, braces, strings and comments; whatever it lets
// through the parser still checks in full.
bool toml_nesting_within(std::string_view text, int limit) {
  // Depth counts header parts, dotted key parts and the containers opened under them. For example,
  // under [eq.curves.x] the table depth is 3, and `bandsDb = [` then opens an array at 3 + 1 + 1 =
  // 5.
  struct Frame {
    char kind;      // '[' array or '{' inline table
    int depth;      // depth of the container itself
    bool in_key;    // inline table: reading a key
    int key_parts;  // inline table: parts of the key being read
  };
  std::vector<Frame> stack;
  int table_depth = 0;    // the last header's depth
  bool in_key = true;     // top level: reading a key (a line's start)
  bool line_blank = true; // top level: nothing but blanks since the line began
  int key_parts = 1;
  const auto deeper = [&](int depth) { return depth > limit; };

  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = skip_toml_string(text, i);
      line_blank = false;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    // Line state resets only at the top level, because arrays and inline tables may span lines.
    if (c == '\n') {
      if (stack.empty()) {
        in_key = true;
        line_blank = true;
        key_parts = 1;
      }
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (stack.empty()) {
      // A '[' is a header only when it is the first non-blank character of a top-level line while
      // a key is expected; after '=' it opens an array value instead.
      if (in_key && line_blank && c == '[') {
        // A header: [a.b] or [[a.b]]; an element of an array of tables is
        // one level below its array.
        const bool array_of_tables = i + 1 < text.size() && text[i + 1] == '[';
        i += array_of_tables ? 2 : 1;
        int parts = 1;
        while (i < text.size() && text[i] != ']' && text[i] != '\n') {
          if (text[i] == '"' || text[i] == '\'') {
            i = skip_toml_string(text, i);
            continue;
          }
          // Each dot is checked as it is counted, so a header with thousands of parts is refused
          // at the first part over the limit. Dots inside quoted parts are skipped with the
          // string.
          if (text[i] == '.' && deeper(++parts)) return false;
          ++i;
        }
        // [[outputs]] has one part, so its elements sit at depth 2.
        table_depth = parts + (array_of_tables ? 1 : 0);
        if (deeper(table_depth)) return false;
        in_key = false;
        line_blank = false;
        continue;
      }
      line_blank = false;
      if (in_key) {
        // A dotted key adds its parts to the current header's depth: `a.b.c = 1` under [x] reaches
        // 1 + 3 = 4.
        if (c == '.' && deeper(table_depth + ++key_parts)) return false;
        if (c == '=') in_key = false;
      } else if (c == '[' || c == '{') {
        // A value's container sits one level below the full key that holds it.
        const int depth = table_depth + key_parts + 1;
        if (deeper(depth)) return false;
        stack.push_back({c, depth, c == '{', 1});
      }
      ++i;
      continue;
    }
    Frame& f = stack.back();
    if (f.kind == '{' && f.in_key) {
      if (c == '.' && deeper(f.depth + ++f.key_parts)) return false;
      if (c == '=') f.in_key = false;
      // A '}' while still reading a key closes an empty inline table, or one that ends after a
      // comma.
      if (c == '}') stack.pop_back();
    } else if (c == '[' || c == '{') {
      // Inside an inline table, a nested value sits below the dotted key that names it; array
      // elements add no key parts.
      const int depth = f.depth + (f.kind == '{' ? f.key_parts : 0) + 1;
      if (deeper(depth)) return false;
      stack.push_back({c, depth, c == '{', 1});
    } else if (c == ']' || c == '}') {
      stack.pop_back();
    } else if (c == ',' && f.kind == '{') {
      f.in_key = true;
      f.key_parts = 1;
    }
    ++i;
  }
  return true;
}

}  // namespace

SettingsResult settings_from_toml_text(std::string_view text) {
  // Ill-formed input is refused before the scanner and parser run. The byte-order mark is itself
  // valid UTF-8, so it passes this check.
  if (!settings_text::is_valid_utf8(text)) return {std::nullopt, "not valid UTF-8"};
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.substr(0, 3) == bom) text.remove_prefix(3);
  // Only one mark is skipped; toml++ would quietly skip a second one, which
  // is no valid start of a document.
  if (text.substr(0, 3) == bom) return {std::nullopt, "unexpected byte-order mark"};
  if (!toml_nesting_within(text, max_toml_nesting)) return {std::nullopt, "nested too deeply"};
  // toml::parse reports syntax errors by throwing parse_error. Any other standard exception, such
  // as a failed allocation, is also turned into an error result rather than escaping.
  try {
    const toml::table doc = toml::parse(text);
    return settings_from_toml(doc);
  } catch (const toml::parse_error& e) {
    return {std::nullopt, std::string(e.description())};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

// All root keys are written before the first header, because after a header every key belongs to
// that table. The reader accepts any key order; the writer always uses this one.
std::string settings_to_toml(const Settings& s) {
  Writer w;
  w.line("appearance", toml_string(appearance_name(s.appearance)));
  w.line("openAtLogin", s.open_at_login);
  w.line("showInDock", s.show_in_dock);
  w.line("groupHelpers", s.group_helpers);
  w.line("rememberLevels", s.remember_levels);
  w.line("showSilentApps", s.show_silent_apps);
  w.line("displayVolumeKeys", s.display_volume_keys);
  w.line("showIndicator", s.show_indicator);
  if (s.shortcut_panel) w.line("shortcutPanel", toml_string(*s.shortcut_panel));
  if (s.shortcut_mic) w.line("shortcutMic", toml_string(*s.shortcut_mic));
  // A non-empty list is written later as [[outputs]] or [[inputs]] sections. An empty one has no
  // sections, so it is written inline here to keep the key present.
  if (s.outputs.empty()) w.line("outputs", "[]");
  if (s.inputs.empty()) w.line("inputs", "[]");
  w.line("fallbackToSystem", s.fallback_to_system);
  w.line("alertsFollowOutput", s.alerts_follow_output);
  w.line("checkUpdates", s.check_updates);

  // With no entries, no [apps.<key>] header would appear, so the bare header still creates the
  // table.
  if (s.apps.empty()) w.header({"apps"});
  for_each_writable(s.apps, [&](const std::string& key, const AppPref& pref) {
    w.header({"apps", key});
    w.line("name", toml_string(pref.name));
    w.line("percent", std::to_string(pref.percent));
    w.line("muted", pref.muted);
    if (pref.route) w.line("route", toml_string(*pref.route));
    w.line("hidden", pref.hidden);
  });
  // Both lists share one loop, and the section name is chosen by comparing list addresses.
  for (const auto* list : {&s.outputs, &s.inputs}) {
    const std::string_view name = list == &s.outputs ? "outputs" : "inputs";
    for (const Ranked& r : *list) {
      w.header({name}, true);
      w.line("uid", toml_string(r.uid));
      w.line("name", toml_string(r.name));
      w.line("never", r.never);
      w.line("calls", r.calls);
    }
  }
  w.header({"calls"});
  w.line("duck", s.calls.duck);
  w.line("duckPercent", std::to_string(s.calls.duck_percent));
  // Inside [calls], the empty apps list is written inline before any [[calls.apps]] section could
  // follow.
  if (s.calls.apps.empty()) w.line("apps", "[]");
  w.line("airpodsHq", s.calls.airpods_hq);
  w.line("keepBuiltinMic", s.calls.keep_builtin_mic);
  for (const CallApp& app : s.calls.apps) {
    w.header({"calls", "apps"}, true);
    w.line("bundleId", toml_string(app.bundle_id));
    w.line("name", toml_string(app.name));
    w.line("enabled", app.enabled);
  }
  w.header({"eq"});
  w.line("enabled", s.eq.enabled);
  // An empty curves map still gets its header so that the table exists on reading.
  if (s.eq.curves.empty()) w.header({"eq", "curves"});
  for_each_writable(s.eq.curves, [&](const std::string& uid, const Curve& curve) {
    w.header({"eq", "curves", uid});
    w.line("preset", toml_string(curve.preset));
    w.line("preampDb", float_text(curve.preamp_db));
    std::string bands = "[";
    // Each band goes on its own line with a trailing comma, which TOML allows before the closing
    // bracket.
    for (float band : curve.bands_db) bands += "\n    " + float_text(band) + ",";
    bands += "\n]";
    w.line("bandsDb", bands);
  });
  w.header({"softVolume"});
  for_each_writable(s.soft_volume, [&](const std::string& uid, float level) {
    // `line` writes keys unchanged, so the uid is quoted here when it is not a bare key.
    w.line(key_text(uid), float_text(level));
  });

  return w.take();
}

}  // namespace sound_core
