/*
 * Serializes a sound_core::SoundView into one compact JSON text whose keys come in an order fixed
 * by the code. write_state_document wraps an output string in a Writer, and write_view walks the
 * view: each literal key is appended together with its punctuation through raw, and each value
 * through str, flt, uint, boolean or opt_str. Every string goes through append_json_string, which
 * escapes quotes, backslashes and control bytes and uses utf8_sequence to replace ill-formed UTF-8
 * with U+FFFD. Map-valued settings are emitted through for_each_member, so their keys come out
 * sorted by the bytes actually written, with no duplicates.
 */
#include "quilvo/state_document.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <system_error>

namespace quilvo {

namespace {

// Bytes a string can copy as they are: printable ASCII other than the quote
// and the backslash. DEL is written unchanged as well.
constexpr std::array<bool, 256> make_plain_table() {
  // Only 0x20 through 0x7F start out true; every byte from 0x80 up stays false so that UTF-8 goes
  // through validation, and control bytes below 0x20 go to append_escape.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
// Built at compile time and indexed by unsigned char, so any byte value is in range.
constexpr std::array<bool, 256> kPlain = make_plain_table();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is
// ill-formed; `bad_end` then is where the maximal ill-formed part ends (one
// U+FFFD replaces each such part).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_end) {
  // Reads each byte as unsigned, so the range checks below hold whether char is signed or not.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0, C1, the continuation bytes 80 to BF, and F5 to FF all fall to the else branch as lone
  // ill-formed bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;        // no overlong forms
    else if (c == 0xED) hi = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;        // no overlong forms
    else if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    bad_end = i + 1;
    return 0;
  }
  std::size_t j = i + 1;
  // Only the first continuation byte uses the narrowed lo..hi range; later ones use 80..BF. The
  // loop stops at the end of the text or at the first byte out of range, leaving j just past the
  // last accepted byte.
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) break;
    const unsigned char x = b(j);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (x < l || x > h) break;
  }
  // E0 A0 80 accepts both continuation bytes, so j is i+3 and 3 is returned. With E0 80 the 80 is
  // below lo A0, so bad_end is i+1: only the lead byte is replaced, and 80 is then judged as its
  // own bad lead. A truncated E2 82 at the end gives bad_end i+2, so one U+FFFD covers both bytes.
  if (j == i + 1 + need) return need + 1;
  bad_end = j;
  return 0;
}

// The text with each maximal ill-formed part replaced by U+FFFD, as the
// document writes it; nullopt when it is well-formed already.
std::optional<std::string> repaired_utf8(std::string_view text) {
  std::size_t i = 0;
  std::size_t bad_end = 0;
  // Scans the well-formed prefix without copying, so text that is already well-formed returns
  // nullopt without allocating.
  while (i < text.size() && (static_cast<unsigned char>(text[i]) < 0x80 || utf8_sequence(text, i, bad_end) != 0))
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utf8_sequence(text, i, bad_end);
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  // Uses the same steps as append_json_string, so a repaired key equals the bytes that str later
  // writes for it.
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
    } else if (const std::size_t len = utf8_sequence(text, i, bad_end)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i = bad_end;
    }
  }
  return out;
}

// Calls fn(key as written, value) for a map's members in ascending byte
// order of the keys as written. Keys with ill-formed UTF-8 can sort
// elsewhere once repaired, and two of them can become equal: only the first
// in the map's own order is written, as the settings file does, so a
// document never holds a duplicate or unordered member.
template <class T, class Fn>
void for_each_member(const std::map<std::string, T>& map, Fn&& fn) {
  // Fast path: repaired_utf8 is nullopt for every well-formed key, so map order can be used as it
  // is.
  const bool all_well_formed =
      std::all_of(map.begin(), map.end(), [](const auto& entry) { return !repaired_utf8(entry.first); });
  if (all_well_formed) {
    // std::map's order is already the bytes' order.
    for (const auto& [key, value] : map) fn(std::string_view(key), value);
    return;
  }
  // Each entry points into the map, which outlives this call. stable_sort keeps the map's order
  // among keys that repair to the same text, so the skip below keeps the first. For example,
  // "a\xFE" and "a\xFF" both become "a" plus U+FFFD, and only the value of "a\xFE", which the map
  // orders first, is written.
  std::vector<std::pair<std::string, const T*>> repaired;
  repaired.reserve(map.size());
  for (const auto& [key, value] : map) {
    auto fixed = repaired_utf8(key);
    repaired.emplace_back(fixed ? std::move(*fixed) : key, &value);
  }
  std::stable_sort(repaired.begin(), repaired.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    if (i > 0 && repaired[i].first == repaired[i - 1].first) continue;
    fn(std::string_view(repaired[i].first), *repaired[i].second);
  }
}

void append_uint(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot fail and r.ptr marks
  // the end.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Fixed keys are written together with their punctuation, so each member
// costs one append for its key.
class Writer {
 public:
  // Keeps a reference, so the string must outlive the Writer.
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view s) { out_.append(s); }
  void str(std::string_view s) { append_json_string(out_, s); }
  // An absent value is written as JSON null, not as an empty string.
  void opt_str(const std::optional<std::string>& s) {
    if (s) str(*s);
    else raw("null");
  }
  void flt(float v) { append_json_float(out_, v); }
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void uint(std::uint64_t v) { append_uint(out_, v); }

 private:
  std::string& out_;
};

// The first row's opening brace carries its first key, and later rows add a leading comma. An
// empty vector gives "[]".
void write_device_rows(Writer& w, const std::vector<sound_core::DeviceRow>& rows) {
  w.raw("[");
  bool first = true;
  for (const auto& r : rows) {
    w.raw(first ? "{\"uid\":" : ",{\"uid\":");
    first = false;
    w.str(r.uid);
    w.raw(",\"name\":");
    w.str(r.name);
    w.raw(",\"caption\":");
    w.str(r.caption);
    w.raw(",\"symbol\":");
    w.str(r.symbol);
    w.raw(",\"selected\":");
    w.boolean(r.selected);
    w.raw(",\"connected\":");
    w.boolean(r.connected);
    w.raw(",\"never\":");
    w.boolean(r.never);
    w.raw(",\"calls\":");
    w.boolean(r.calls);
    w.raw(",\"rank\":");
    w.uint(r.rank);
    w.raw("}");
  }
  w.raw("]");
}

void write_app_rows(Writer& w, const std::vector<sound_core::AppRow>& rows) {
  w.raw("[");
  bool first = true;
  for (const auto& r : rows) {
    w.raw(first ? "{\"key\":" : ",{\"key\":");
    first = false;
    w.str(r.key);
    w.raw(",\"name\":");
    w.str(r.name);
    w.raw(",\"bundlePath\":");
    w.opt_str(r.bundle_path);
    w.raw(",\"percent\":");
    w.uint(r.percent);
    w.raw(",\"label\":");
    w.str(r.label);
    w.raw(",\"fill\":");
    w.flt(r.fill);
    w.raw(",\"boost\":");
    w.boolean(r.boost);
    w.raw(",\"muted\":");
    w.boolean(r.muted);
    w.raw(",\"ducked\":");
    w.boolean(r.ducked);
    w.raw(",\"onCall\":");
    w.boolean(r.on_call);
    w.raw(",\"playing\":");
    w.boolean(r.playing);
    w.raw(",\"route\":");
    w.opt_str(r.route);
    w.raw(",\"routeName\":");
    w.opt_str(r.route_name);
    w.raw("}");
  }
  w.raw("]");
}

// Writes rows in list order with the same comma scheme as write_device_rows.
void write_ranked(Writer& w, const sound_core::RankedList& list) {
  w.raw("[");
  bool first = true;
  for (const auto& r : list) {
    w.raw(first ? "{\"uid\":" : ",{\"uid\":");
    first = false;
    w.str(r.uid);
    w.raw(",\"name\":");
    w.str(r.name);
    w.raw(",\"never\":");
    w.boolean(r.never);
    w.raw(",\"calls\":");
    w.boolean(r.calls);
    w.raw("}");
  }
  w.raw("]");
}

void write_settings(Writer& w, const sound_core::Settings& s) {
  w.raw("{\"appearance\":");
  w.str(sound_core::appearance_name(s.appearance));
  w.raw(",\"openAtLogin\":");
  w.boolean(s.open_at_login);
  w.raw(",\"showInDock\":");
  w.boolean(s.show_in_dock);
  w.raw(",\"groupHelpers\":");
  w.boolean(s.group_helpers);
  w.raw(",\"rememberLevels\":");
  w.boolean(s.remember_levels);
  w.raw(",\"showSilentApps\":");
  w.boolean(s.show_silent_apps);
  w.raw(",\"displayVolumeKeys\":");
  w.boolean(s.display_volume_keys);
  w.raw(",\"showIndicator\":");
  w.boolean(s.show_indicator);
  w.raw(",\"shortcutPanel\":");
  w.opt_str(s.shortcut_panel);
  w.raw(",\"shortcutMic\":");
  w.opt_str(s.shortcut_mic);

  w.raw(",\"apps\":{");
  bool first = true;
  for_each_member(s.apps, [&](std::string_view key, const sound_core::AppPref& p) {
    if (!first) w.raw(",");
    first = false;
    w.str(key);
    w.raw(":{\"name\":");
    w.str(p.name);
    w.raw(",\"percent\":");
    w.uint(p.percent);
    w.raw(",\"muted\":");
    w.boolean(p.muted);
    w.raw(",\"route\":");
    w.opt_str(p.route);
    w.raw(",\"hidden\":");
    w.boolean(p.hidden);
    w.raw("}");
  });
  w.raw("},\"outputs\":");
  write_ranked(w, s.outputs);
  w.raw(",\"inputs\":");
  write_ranked(w, s.inputs);
  w.raw(",\"fallbackToSystem\":");
  w.boolean(s.fallback_to_system);
  w.raw(",\"alertsFollowOutput\":");
  w.boolean(s.alerts_follow_output);

  w.raw(",\"calls\":{\"duck\":");
  w.boolean(s.calls.duck);
  w.raw(",\"duckPercent\":");
  w.uint(s.calls.duck_percent);
  w.raw(",\"apps\":[");
  first = true;
  for (const auto& a : s.calls.apps) {
    w.raw(first ? "{\"bundleId\":" : ",{\"bundleId\":");
    first = false;
    w.str(a.bundle_id);
    w.raw(",\"name\":");
    w.str(a.name);
    w.raw(",\"enabled\":");
    w.boolean(a.enabled);
    w.raw("}");
  }
  w.raw("],\"airpodsHq\":");
  w.boolean(s.calls.airpods_hq);
  w.raw(",\"keepBuiltinMic\":");
  w.boolean(s.calls.keep_builtin_mic);

  w.raw("},\"eq\":{\"enabled\":");
  w.boolean(s.eq.enabled);
  w.raw(",\"curves\":{");
  first = true;
  for_each_member(s.eq.curves, [&](std::string_view uid, const sound_core::Curve& c) {
    if (!first) w.raw(",");
    first = false;
    w.str(uid);
    w.raw(":{\"preset\":");
    w.str(c.preset);
    w.raw(",\"preampDb\":");
    w.flt(c.preamp_db);
    w.raw(",\"bandsDb\":[");
    // Writes a comma before every band except index 0, so an empty band list gives [].
    for (std::size_t i = 0; i < c.bands_db.size(); ++i) {
      if (i) w.raw(",");
      w.flt(c.bands_db[i]);
    }
    w.raw("]}");
  });
  w.raw("}},\"softVolume\":{");
  first = true;
  for_each_member(s.soft_volume, [&](std::string_view uid, float level) {
    if (!first) w.raw(",");
    first = false;
    w.str(uid);
    w.raw(":");
    w.flt(level);
  });
  w.raw("},\"checkUpdates\":");
  w.boolean(s.check_updates);
  w.raw("}");
}

// The optional parts (call, indicator, update, blocked) are written as null when absent, so every
// key is always present.
void write_view(Writer& w, const sound_core::SoundView& v) {
  w.raw("{\"appearance\":");
  w.str(v.appearance);

  w.raw(",\"permission\":{\"audio\":");
  w.str(v.permission.audio);
  w.raw(",\"accessibility\":");
  w.boolean(v.permission.accessibility);

  const auto& m = v.master;
  w.raw("},\"master\":{\"fraction\":");
  w.flt(m.fraction);
  w.raw(",\"muted\":");
  w.boolean(m.muted);
  w.raw(",\"deviceUid\":");
  w.opt_str(m.device_uid);
  w.raw(",\"deviceName\":");
  w.str(m.device_name);
  w.raw(",\"deviceCaption\":");
  w.str(m.device_caption);
  w.raw(",\"deviceSymbol\":");
  w.str(m.device_symbol);
  w.raw(",\"hardware\":");
  w.boolean(m.hardware);
  w.raw(",\"settable\":");
  w.boolean(m.settable);
  w.raw(",\"label\":");
  w.str(m.label);

  w.raw("},\"outputs\":");
  write_device_rows(w, v.outputs);
  w.raw(",\"inputs\":");
  write_device_rows(w, v.inputs);
  w.raw(",\"apps\":");
  write_app_rows(w, v.apps);
  w.raw(",\"empty\":");
  w.opt_str(v.empty);

  const auto& mic = v.mic;
  w.raw(",\"mic\":{\"name\":");
  w.str(mic.name);
  w.raw(",\"muted\":");
  w.boolean(mic.muted);
  w.raw(",\"live\":");
  w.boolean(mic.live);
  w.raw(",\"label\":");
  w.str(mic.label);
  w.raw(",\"hint\":");
  w.opt_str(mic.hint);
  w.raw(",\"available\":");
  w.boolean(mic.available);

  w.raw("},\"call\":");
  if (v.call) {
    w.raw("{\"title\":");
    w.str(v.call->title);
    w.raw(",\"detail\":");
    w.str(v.call->detail);
    w.raw("}");
  } else {
    w.raw("null");
  }
  w.raw(",\"footer\":");
  w.str(v.footer);

  const auto& eq = v.eq;
  w.raw(",\"eq\":{\"enabled\":");
  w.boolean(eq.enabled);
  w.raw(",\"deviceName\":");
  w.str(eq.device_name);
  w.raw(",\"preset\":");
  w.str(eq.preset);
  w.raw(",\"presets\":[");
  // Preset names are written in vector order and separated by commas.
  for (std::size_t i = 0; i < eq.presets.size(); ++i) {
    if (i) w.raw(",");
    w.str(eq.presets[i]);
  }
  w.raw("],\"preampDb\":");
  w.flt(eq.preamp_db);
  w.raw(",\"preampLabel\":");
  w.str(eq.preamp_label);
  w.raw(",\"bands\":[");
  for (std::size_t i = 0; i < eq.bands.size(); ++i) {
    const auto& b = eq.bands[i];
    w.raw(i ? ",{\"label\":" : "{\"label\":");
    w.str(b.label);
    w.raw(",\"db\":");
    w.flt(b.db);
    w.raw(",\"dbLabel\":");
    w.str(b.db_label);
    w.raw(",\"fraction\":");
    w.flt(b.fraction);
    w.raw("}");
  }

  w.raw("]},\"indicator\":");
  if (v.indicator) {
    const auto& ind = *v.indicator;
    w.raw("{\"seq\":");
    w.uint(ind.seq);
    w.raw(",\"deviceName\":");
    w.str(ind.device_name);
    w.raw(",\"caption\":");
    w.str(ind.caption);
    w.raw(",\"fraction\":");
    w.flt(ind.fraction);
    w.raw(",\"muted\":");
    w.boolean(ind.muted);
    w.raw("}");
  } else {
    w.raw("null");
  }

  w.raw(",\"settings\":");
  write_settings(w, v.settings);

  const auto& x = v.settings_extra;
  w.raw(",\"settingsExtra\":{\"version\":");
  w.str(x.version);
  w.raw(",\"duckLabel\":");
  w.str(x.duck_label);
  w.raw(",\"shortcutMicLabel\":");
  w.str(x.shortcut_mic_label);
  w.raw(",\"shortcutPanelLabel\":");
  w.str(x.shortcut_panel_label);
  w.raw(",\"privacyNote\":");
  w.str(x.privacy_note);
  w.raw(",\"update\":");
  if (x.update) {
    w.raw("{\"version\":");
    w.str(x.update->version);
    w.raw(",\"ready\":");
    w.boolean(x.update->ready);
    w.raw("}");
  } else {
    w.raw("null");
  }
  w.raw(",\"updateNote\":");
  w.opt_str(x.update_note);
  w.raw(",\"blocked\":");
  if (x.blocked) {
    w.raw("{\"message\":");
    w.str(x.blocked->message);
    w.raw(",\"url\":");
    w.opt_str(x.blocked->url);
    w.raw("}");
  } else {
    w.raw("null");
  }

  w.raw("},\"remembered\":[");
  // A new "first" flag for the remembered rows; the settings flag is local to write_settings.
  bool first = true;
  for (const auto& r : v.remembered) {
    w.raw(first ? "{\"key\":" : ",{\"key\":");
    first = false;
    w.str(r.key);
    w.raw(",\"name\":");
    w.str(r.name);
    w.raw(",\"label\":");
    w.str(r.label);
    w.raw(",\"hidden\":");
    w.boolean(r.hidden);
    w.raw("}");
  }
  w.raw("]}");
}

}  // namespace

// JSON has no NaN or infinity, so non-finite values become null. Zero keeps its sign, and every
// finite value keeps a decimal point or an exponent.
void append_json_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0f) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, in the form "-d.ddde+XX".
  char sci[32];
  // Shortest round-trip scientific form: the sign, the digits with the point dropped into digits
  // (a float needs at most 9), then the exponent.
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* const end = r.ptr;
  char buf[64];
  std::size_t n = 0;
  if (*p == '-') {
    buf[n++] = '-';
    ++p;
  }
  char digits[16];
  std::size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped here.
  std::from_chars(*p == '+' ? p + 1 : p, end, exp);

  // From -6 to 12 the number is laid out plainly. 1.5f gives digits "15" with exp 0, written as
  // "1.5". 100.0f gives "1" with exp 2, padded to "100" and then ".0". 0.001f gives exp -3, so
  // "0." is followed by two zeros and then "1".
  if (exp >= -6 && exp <= 12) {
    if (exp >= 0) {
      const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
      for (std::size_t i = 0; i < int_digits; ++i) buf[n++] = i < nd ? digits[i] : '0';
      buf[n++] = '.';
      if (nd > int_digits) {
        for (std::size_t i = int_digits; i < nd; ++i) buf[n++] = digits[i];
      } else {
        buf[n++] = '0';
      }
    } else {
      buf[n++] = '0';
      buf[n++] = '.';
      for (int i = 0; i < -exp - 1; ++i) buf[n++] = '0';
      for (std::size_t i = 0; i < nd; ++i) buf[n++] = digits[i];
    }
  } else {
    // Outside that range it is d.ddd followed by e and a signed exponent without leading zeros:
    // 1.25e-07 becomes "1.25e-7", and a lone digit gets no point.
    buf[n++] = digits[0];
    if (nd > 1) {
      buf[n++] = '.';
      for (std::size_t i = 1; i < nd; ++i) buf[n++] = digits[i];
    }
    buf[n++] = 'e';
    buf[n++] = exp < 0 ? '-' : '+';
    const auto er = std::to_chars(buf + n, buf + sizeof buf, std::abs(exp));
    n = static_cast<std::size_t>(er.ptr - buf);
  }
  out.append(buf, n);
}

// Copies runs of plain bytes with one append each, escapes other ASCII bytes, copies well-formed
// multi-byte sequences whole, and replaces each maximal ill-formed part with one U+FFFD, so the
// output is always well-formed UTF-8.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (i < size) {
    std::size_t run = i;
    while (run < size && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    if (run > i) out.append(text.data() + i, run - i);
    i = run;
    if (i >= size) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_escape(out, c);
      ++i;
      continue;
    }
    // Overwritten whenever utf8_sequence returns 0, so i always advances past the ill-formed part.
    std::size_t bad_end = i;
    const std::size_t len = utf8_sequence(text, i, bad_end);
    if (len) {
      out.append(text.data() + i, len);
      i += len;
    } else {
      out.append(kReplacement);
      i = bad_end;
    }
  }
  out += '"';
}

std::string write_state_document(const sound_core::SoundView& view) {
  std::string out;
  // Only an initial capacity; the string grows as the view is written.
  out.reserve(128);
  Writer w(out);
  write_view(w, view);
  return out;
}

}  // namespace quilvo
