/*
 * Turns one state document's bytes into a SoundView or into a single DecodeError, and refuses the
 * whole document at the first problem. decode_sound_view checks the byte count and bracket depth,
 * parses without exceptions, then hands the root to a Decoder. The Decoder's overloaded read
 * methods walk the records field by field. Each record reader is a chain of field calls joined by
 * &&, so the first failure stops the walk and the Decoder's error holds only that failure. A chain
 * of Path values built on the stack follows the walk and becomes text only when fail records an
 * error.
 */
#include "model/decode.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace quilvo_ui {

namespace {

using json = nlohmann::json;

// The path to the value being read, kept on the stack and only turned into
// text when something fails.
struct Path {
  // Each Path points at the Path that made it. Every Path lives in a local or a temporary inside
  // the caller's frame, so a parent stays alive while its children are in use.
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  // is_index picks whether the segment is a key or an index. The root has an empty key and
  // is_index false, so it adds no text.
  bool is_index = false;

  Path child(std::string_view k) const { return Path{this, k, 0, false}; }
  Path at(std::size_t i) const { return Path{this, {}, i, true}; }

  std::string text() const {
    std::string out;
    append(out);
    return out;
  }

 private:
  // Appends the parent's segments first, so the text reads from the root outward. For root, apps,
  // [3], fill: the root adds nothing, "apps" gets no dot because out is still empty, the index
  // adds "[3]", and "fill" adds ".fill". The result is "apps[3].fill".
  void append(std::string& out) const {
    if (parent) parent->append(out);
    if (is_index) {
      out += '[';
      out += std::to_string(index);
      out += ']';
    } else if (!key.empty()) {
      if (!out.empty()) out += '.';
      out += key;
    }
  }
};

struct Decoder {
  // Holds the last failure recorded. Every read returns false straight after fail, so this is the
  // first failure met, in the order the record readers list their keys rather than the order of
  // the document.
  DecodeError error;

  // Always returns false, so callers can write return fail(...) and stop the walk in one step.
  bool fail(DecodeErrorKind kind, const Path& p, std::string detail) {
    error.kind = kind;
    error.path = p.text();
    error.detail = std::move(detail);
    return false;
  }

  // --- values -----------------------------------------------------------
  bool read(const json& v, const Path& p, std::string& out) {
    if (!v.is_string()) return fail(DecodeErrorKind::TypeMismatch, p, "expected a string");
    // The is_string check above is what makes get_ref valid here; on any other kind it would
    // throw.
    out = v.get_ref<const std::string&>();
    return true;
  }
  bool read(const json& v, const Path& p, bool& out) {
    if (!v.is_boolean()) return fail(DecodeErrorKind::TypeMismatch, p, "expected true or false");
    out = v.get<bool>();
    return true;
  }
  bool read(const json& v, const Path& p, float& out) {
    if (!v.is_number()) return fail(DecodeErrorKind::TypeMismatch, p, "expected a number");
    // Integer JSON numbers are also accepted and read as a double. 1e39 is finite as a double but
    // becomes an infinity as a float, so the second isfinite test refuses it.
    const double d = v.get<double>();
    const float f = static_cast<float>(d);
    // A finite number past the 32-bit range would become an infinity and
    // reach the views as an infinite width.
    if (!std::isfinite(d) || !std::isfinite(f)) {
      return fail(DecodeErrorKind::TypeMismatch, p, "number does not fit a 32-bit float");
    }
    out = f;
    return true;
  }
  bool read(const json& v, const Path& p, std::int64_t& out) {
    // A negative integer fits as it stands.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return true;
    }
    // An unsigned value is checked against the int64 maximum: 9223372036854775807 passes and
    // 9223372036854775808 is refused.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(DecodeErrorKind::TypeMismatch, p, "integer does not fit 64 bits");
      }
      out = static_cast<std::int64_t>(u);
      return true;
    }
    if (v.is_number_float()) {
      // A JSON float is accepted only when it is whole and in range. 3.0 gives 3, while 2.5 and
      // 9.3e18 fail with "expected a whole number".
      const double d = v.get<double>();
      // -2^63 is exact as a double; 2^63 is the first value past the range.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        out = static_cast<std::int64_t>(d);
        return true;
      }
      return fail(DecodeErrorKind::TypeMismatch, p, "expected a whole number");
    }
    return fail(DecodeErrorKind::TypeMismatch, p, "expected an integer");
  }
  bool read(const json& v, const Path& p, std::uint64_t& out) {
    // Mirrors the signed reader: unsigned values fit as they stand, and signed ones fit only when
    // not negative, so -1 is refused.
    if (v.is_number_unsigned()) {
      out = v.get<std::uint64_t>();
      return true;
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (i < 0) return fail(DecodeErrorKind::TypeMismatch, p, "expected a non-negative integer");
      out = static_cast<std::uint64_t>(i);
      return true;
    }
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // 18446744073709551616.0 is 2^64, the first value past the uint64 range. -0.0 passes these
      // tests and gives 0.
      if (std::isfinite(d) && d == std::trunc(d) && d >= 0.0 && d < 18446744073709551616.0) {
        out = static_cast<std::uint64_t>(d);
        return true;
      }
      return fail(DecodeErrorKind::TypeMismatch, p, "expected a whole, non-negative number");
    }
    return fail(DecodeErrorKind::TypeMismatch, p, "expected an integer");
  }
  template <typename T>
  bool read(const json& v, const Path& p, std::vector<T>& out) {
    // Clears out first so its contents never mix with earlier ones. reserve uses the element count
    // the parser already holds.
    if (!v.is_array()) return fail(DecodeErrorKind::TypeMismatch, p, "expected an array");
    out.clear();
    out.reserve(v.size());
    std::size_t i = 0;
    for (const json& e : v) {
      const Path ep = p.at(i++);
      // A null element is refused at its own path, such as "outputs[2]", before any element reader
      // sees it.
      if (e.is_null()) return fail(DecodeErrorKind::ValueNotFound, ep, "element is null");
      T item{};
      if (!read(e, ep, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }

  // --- fields -----------------------------------------------------------
  template <typename T>
  bool field(const json& obj, const Path& p, std::string_view key, T& out) {
    // The path is built before the lookup so a missing key is reported where it should stand, such
    // as "master.label".
    const Path fp = p.child(key);
    // find only runs on objects, because every record reader puts object(v, p) first in its &&
    // chain.
    const auto it = obj.find(key);
    if (it == obj.end()) return fail(DecodeErrorKind::KeyNotFound, fp, "key is missing");
    if (it->is_null()) return fail(DecodeErrorKind::ValueNotFound, fp, "value is null");
    return read(*it, fp, out);
  }
  template <typename T>
  bool field(const json& obj, const Path& p, std::string_view key, std::optional<T>& out) {
    // Absent and null both give no value and reset out, so an optional never keeps an earlier
    // value. A present value of the wrong kind still refuses the document.
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      out.reset();
      return true;
    }
    // Reads into a local first, so out changes only when the read succeeds.
    T value{};
    if (!read(*it, p.child(key), value)) return false;
    out = std::move(value);
    return true;
  }
  bool object(const json& v, const Path& p) {
    if (!v.is_object()) return fail(DecodeErrorKind::TypeMismatch, p, "expected an object");
    return true;
  }

  // --- records ----------------------------------------------------------
  bool read(const json& v, const Path& p, PermissionView& r) {
    return object(v, p) && field(v, p, "audio", r.audio) && field(v, p, "accessibility", r.accessibility);
  }
  bool read(const json& v, const Path& p, Master& r) {
    return object(v, p) && field(v, p, "fraction", r.fraction) && field(v, p, "muted", r.muted) &&
           field(v, p, "deviceUid", r.deviceUid) && field(v, p, "deviceName", r.deviceName) &&
           field(v, p, "deviceCaption", r.deviceCaption) && field(v, p, "deviceSymbol", r.deviceSymbol) &&
           field(v, p, "hardware", r.hardware) && field(v, p, "settable", r.settable) &&
           field(v, p, "label", r.label);
  }
  bool read(const json& v, const Path& p, DeviceRow& r) {
    return object(v, p) && field(v, p, "uid", r.uid) && field(v, p, "name", r.name) &&
           field(v, p, "caption", r.caption) && field(v, p, "symbol", r.symbol) &&
           field(v, p, "selected", r.selected) && field(v, p, "connected", r.connected) &&
           field(v, p, "never", r.never) && field(v, p, "calls", r.calls) && field(v, p, "rank", r.rank);
  }
  bool read(const json& v, const Path& p, AppRow& r) {
    return object(v, p) && field(v, p, "key", r.key) && field(v, p, "name", r.name) &&
           field(v, p, "bundlePath", r.bundlePath) && field(v, p, "percent", r.percent) &&
           field(v, p, "label", r.label) && field(v, p, "fill", r.fill) && field(v, p, "boost", r.boost) &&
           field(v, p, "muted", r.muted) && field(v, p, "ducked", r.ducked) && field(v, p, "onCall", r.onCall) &&
           field(v, p, "playing", r.playing) && field(v, p, "route", r.route) &&
           field(v, p, "routeName", r.routeName);
  }
  bool read(const json& v, const Path& p, Mic& r) {
    return object(v, p) && field(v, p, "name", r.name) && field(v, p, "muted", r.muted) &&
           field(v, p, "live", r.live) && field(v, p, "label", r.label) && field(v, p, "hint", r.hint) &&
           field(v, p, "available", r.available);
  }
  bool read(const json& v, const Path& p, Call& r) {
    return object(v, p) && field(v, p, "title", r.title) && field(v, p, "detail", r.detail);
  }
  bool read(const json& v, const Path& p, EqBand& r) {
    return object(v, p) && field(v, p, "label", r.label) && field(v, p, "db", r.db) &&
           field(v, p, "dbLabel", r.dbLabel) && field(v, p, "fraction", r.fraction);
  }
  bool read(const json& v, const Path& p, EqView& r) {
    return object(v, p) && field(v, p, "enabled", r.enabled) && field(v, p, "deviceName", r.deviceName) &&
           field(v, p, "preset", r.preset) && field(v, p, "presets", r.presets) &&
           field(v, p, "preampDb", r.preampDb) && field(v, p, "preampLabel", r.preampLabel) &&
           field(v, p, "bands", r.bands);
  }
  bool read(const json& v, const Path& p, Indicator& r) {
    return object(v, p) && field(v, p, "seq", r.seq) && field(v, p, "deviceName", r.deviceName) &&
           field(v, p, "caption", r.caption) && field(v, p, "fraction", r.fraction) &&
           field(v, p, "muted", r.muted);
  }
  bool read(const json& v, const Path& p, CallAppSetting& r) {
    return object(v, p) && field(v, p, "bundleId", r.bundleId) && field(v, p, "name", r.name) &&
           field(v, p, "enabled", r.enabled);
  }
  bool read(const json& v, const Path& p, CallsSetting& r) {
    return object(v, p) && field(v, p, "duck", r.duck) && field(v, p, "duckPercent", r.duckPercent) &&
           field(v, p, "apps", r.apps) && field(v, p, "airpodsHq", r.airpodsHq) &&
           field(v, p, "keepBuiltinMic", r.keepBuiltinMic);
  }
  bool read(const json& v, const Path& p, SettingsModel& r) {
    return object(v, p) && field(v, p, "appearance", r.appearance) && field(v, p, "openAtLogin", r.openAtLogin) &&
           field(v, p, "showInDock", r.showInDock) && field(v, p, "groupHelpers", r.groupHelpers) &&
           field(v, p, "rememberLevels", r.rememberLevels) && field(v, p, "showSilentApps", r.showSilentApps) &&
           field(v, p, "displayVolumeKeys", r.displayVolumeKeys) && field(v, p, "showIndicator", r.showIndicator) &&
           field(v, p, "shortcutPanel", r.shortcutPanel) && field(v, p, "shortcutMic", r.shortcutMic) &&
           field(v, p, "fallbackToSystem", r.fallbackToSystem) &&
           field(v, p, "alertsFollowOutput", r.alertsFollowOutput) && field(v, p, "calls", r.calls) &&
           field(v, p, "checkUpdates", r.checkUpdates);
  }
  bool read(const json& v, const Path& p, UpdateView& r) {
    return object(v, p) && field(v, p, "version", r.version) && field(v, p, "ready", r.ready);
  }
  bool read(const json& v, const Path& p, BlockedView& r) {
    return object(v, p) && field(v, p, "message", r.message) && field(v, p, "url", r.url);
  }
  bool read(const json& v, const Path& p, SettingsExtra& r) {
    return object(v, p) && field(v, p, "version", r.version) && field(v, p, "duckLabel", r.duckLabel) &&
           field(v, p, "shortcutMicLabel", r.shortcutMicLabel) &&
           field(v, p, "shortcutPanelLabel", r.shortcutPanelLabel) && field(v, p, "privacyNote", r.privacyNote) &&
           field(v, p, "update", r.update) && field(v, p, "updateNote", r.updateNote) &&
           field(v, p, "blocked", r.blocked);
  }
  bool read(const json& v, const Path& p, Remembered& r) {
    return object(v, p) && field(v, p, "key", r.key) && field(v, p, "name", r.name) &&
           field(v, p, "label", r.label) && field(v, p, "hidden", r.hidden);
  }
  bool read(const json& v, const Path& p, SoundView& r) {
    // The key order here decides which error is reported when several values are bad. Nested
    // records extend the path, so a bad band value is reported at "eq.bands[1].db".
    return object(v, p) && field(v, p, "appearance", r.appearance) && field(v, p, "permission", r.permission) &&
           field(v, p, "master", r.master) && field(v, p, "outputs", r.outputs) && field(v, p, "inputs", r.inputs) &&
           field(v, p, "apps", r.apps) && field(v, p, "empty", r.empty) && field(v, p, "mic", r.mic) &&
           field(v, p, "call", r.call) && field(v, p, "footer", r.footer) && field(v, p, "eq", r.eq) &&
           field(v, p, "indicator", r.indicator) && field(v, p, "settings", r.settings) &&
           field(v, p, "settingsExtra", r.settingsExtra) && field(v, p, "remembered", r.remembered);
  }
};

// Used for failures found before any value is read, so the path stays empty and description()
// prints no "at" part.
DecodeResult corrupted(std::string detail) {
  DecodeResult r;
  r.error.kind = DecodeErrorKind::CorruptedData;
  r.error.detail = std::move(detail);
  return r;
}

std::string_view decode_error_kind_name(DecodeErrorKind kind) {
  switch (kind) {
    case DecodeErrorKind::CorruptedData:
      return "corrupted data";
    case DecodeErrorKind::TypeMismatch:
      return "type mismatch";
    case DecodeErrorKind::KeyNotFound:
      return "key not found";
    case DecodeErrorKind::ValueNotFound:
      return "value not found";
  }
  // Reached only for a value outside the four enumerators, since each of them returns inside the
  // switch.
  return "unknown";
}

}  // namespace

bool nesting_within(std::string_view bytes, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : bytes) {
    // Only a quote or a backslash changes string state. A backslash makes the next character
    // ordinary, so an escaped quote does not end the string and the brackets after it are not
    // counted.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Returns at the first opener past the limit. For {"k":[1,{"x":[]}]} with limit 3, the depth
      // reaches 4 at the last [ and the scan stops there.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string DecodeError::description() const {
  // Builds "kind at path: detail". The " at path" part is dropped for an empty path and ": detail"
  // for an empty detail, so a size refusal reads "corrupted data: document larger than 16777216
  // bytes".
  std::string out(decode_error_kind_name(kind));
  if (!path.empty()) {
    out += " at ";
    out += path;
  }
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

DecodeResult decode_sound_view(std::string_view bytes) {
  // The size test comes first, so the depth scan never reads more than 16777216 bytes.
  if (bytes.size() > kMaxDocumentBytes) return corrupted("document larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
  // Checking depth on the raw bytes means the parser and the Decoder's recursive read calls only
  // ever get documents within 64 levels.
  if (!nesting_within(bytes, kMaxDocumentDepth)) {
    return corrupted("nested deeper than " + std::to_string(kMaxDocumentDepth) + " levels");
  }
  // Our own wording of the failure: the parser's message quotes the input.
  const json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded()) return corrupted("not valid JSON");
  Decoder d;
  SoundView view;
  const Path root;
  // On failure only the error is moved out and the partly filled view is dropped, so a document is
  // taken whole or not at all.
  if (!d.read(doc, root, view)) {
    DecodeResult r;
    r.error = std::move(d.error);
    return r;
  }
  DecodeResult r;
  r.view = std::move(view);
  return r;
}

}  // namespace quilvo_ui
