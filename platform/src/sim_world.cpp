// Loading a simulated machine from its JSON description.
#include "platform/sim_world.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <numeric>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <variant>
#include <vector>

#include "platform/bundles.hpp"
#include "platform/read_file.hpp"

namespace platform::sim {

namespace {

using Json = nlohmann::ordered_json;

// A built-in world with four devices, four bundles and five processes. It covers a per-element
// volume array whose first element is null, a device with output only, a child process with ppid
// and responsible pids, a process with no audio object, and a process given by a plain path rather
// than a bundle.
constexpr std::string_view kDemoWorld = R"json({
  "self": {"pid": 4242, "path": "/Applications/Quilvo.app/Contents/MacOS/Quilvo"},
  "devices": [
    {"uid": "BuiltInSpeakerDevice", "name": "MacBook Pro Speakers", "transport": "bltn",
     "output": {"streams": [2], "volume": 0.5, "mute": false}},
    {"uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "transport": "bltn",
     "input": {"streams": [1], "volume": 0.8, "mute": false}},
    {"uid": "AppleUSBAudioEngine:Acme:USB Headset:1100000:2,1", "name": "USB Headset", "transport": "usb ",
     "sampleRate": 44100,
     "output": {"streams": [2], "volume": [null, 0.7, 0.7], "mute": false},
     "input": {"streams": [1], "volume": 0.6, "mute": false}},
    {"uid": "00-11-22-33-44-55:output", "name": "Bluetooth Speaker", "transport": "blue",
     "sampleRate": 44100,
     "output": {"streams": [2]}}
  ],
  "defaults": {"output": "BuiltInSpeakerDevice", "input": "BuiltInMicrophoneDevice",
               "system": "BuiltInSpeakerDevice"},
  "bundles": [
    {"path": "Applications/Firefox.app", "executable": "firefox",
     "info": {"CFBundleIdentifier": "org.mozilla.firefox", "CFBundleName": "Firefox",
              "CFBundleExecutable": "firefox"}},
    {"path": "Applications/Firefox.app/Contents/MacOS/plugin-container.app", "executable": "plugin-container",
     "info": {"CFBundleIdentifier": "org.mozilla.plugincontainer", "CFBundleName": "plugin-container",
              "CFBundleExecutable": "plugin-container"}},
    {"path": "Applications/Spotify.app", "executable": "Spotify",
     "info": {"CFBundleIdentifier": "com.spotify.client", "CFBundleName": "Spotify",
              "CFBundleExecutable": "Spotify"}},
    {"path": "Applications/zoom.us.app", "executable": "zoom.us",
     "info": {"CFBundleIdentifier": "us.zoom.xos", "CFBundleName": "zoom.us", "CFBundleDisplayName": "Zoom",
              "CFBundleExecutable": "zoom.us"}}
  ],
  "processes": [
    {"pid": 501, "bundle": "Applications/Firefox.app", "audioObject": false},
    {"pid": 502, "ppid": 501, "responsible": 501,
     "bundle": "Applications/Firefox.app/Contents/MacOS/plugin-container.app",
     "runningOutput": true, "signal": {"type": "sine", "frequency": 440, "level": 0.25}},
    {"pid": 610, "bundle": "Applications/Spotify.app",
     "runningOutput": true, "signal": {"type": "sine", "frequency": 330, "level": 0.3}},
    {"pid": 720, "bundle": "Applications/zoom.us.app",
     "runningOutput": true, "runningInput": true, "signal": {"type": "sine", "frequency": 1000, "level": 0.2}},
    {"pid": 88, "path": "/System/Library/CoreServices/SystemUIServer.app/Contents/MacOS/SystemUIServer",
     "runningOutput": false, "signal": {"type": "sine", "frequency": 880, "level": 0.1}}
  ],
  "permissions": {"tccFramework": true, "capture": "granted", "accessibility": false, "promptGrants": true}
})json";

// A world nests five levels at most; nlohmann's reader keeps its own stack,
// but copies, comparisons and the checks below recurse per level.
constexpr int max_world_nesting = 32;
// Every output channel keeps a mix and a played buffer of the largest cycle
// from the start, and an I/O procedure one per stream channel: what a world
// may cost is its channels times those buffers, however few bytes ask.
constexpr std::uint64_t channel_buffer_bytes = std::uint64_t(SimOptions{}.max_frames) * sizeof(float) * 2;
// Budget for all channels' buffers together: 64 MiB.
constexpr std::uint64_t max_world_buffer_bytes = std::uint64_t(64) << 20;
// The channel cap is the budget divided by one channel's bytes. With a max_frames of 4096, for
// instance, a channel costs 4096 * 4 * 2 = 32768 bytes, and 64 MiB allows 2048 channels.
constexpr std::uint64_t max_world_channels = max_world_buffer_bytes / channel_buffer_bytes;
// Names, UIDs, paths and bundle identifiers reach the user's settings file,
// which must stay small enough to read back: a path fits, more does not.
constexpr std::size_t max_world_text_bytes = 4096;
// Each bundle is a folder tree on disk, made at start and removed at exit.
// Its path's depth and length are bounded, and all bundles' folders and
// Info.plist bytes together, so whatever the file says, a world makes at
// most 16384 folders and 16 MiB of files: seconds of disk work, not minutes.
constexpr std::size_t max_world_bundles = 4096;
// A bundle path may name at most this many folders, after "." parts are dropped.
constexpr std::size_t max_bundle_path_depth = 16;
constexpr std::size_t max_bundle_path_bytes = 1024;
// Distinct folders over all bundles, counting each bundle's Contents and Contents/MacOS; shared
// prefixes count once.
constexpr std::size_t max_world_folders = 16384;
constexpr std::size_t max_world_info_bytes = 16u << 20;
// Fixed charge per Info.plist entry for its tags, in the estimate made before encoding.
constexpr std::size_t info_entry_bytes = 64;
// Charge per character of a key or string value, so that a fully escaped text still fits the
// estimate.
constexpr std::size_t info_char_bytes = 6;
// Largest world file read from disk; larger files are refused before parsing.
constexpr std::size_t max_world_file_bytes = 16u << 20;

std::string line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  // An offset past the end stops at the text's end rather than reading beyond it.
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The offset where arrays and objects first nest deeper than `limit`, if
// they do; strings are skipped. Checked before the parser sees the text.
std::optional<std::size_t> too_deep_at(std::string_view text, int limit) {
  // Counts open brackets only. A stray closing bracket may drive the count below zero; the parser
  // reports such text as invalid afterwards.
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skips a whole string so brackets inside quotes do not count. A backslash skips the escaped
    // character, so \" does not end the string.
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      // Returns the offset of the first bracket that makes the depth exceed the limit. With limit
      // 32, that is the 33rd unclosed bracket.
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

// Builds the document as nlohmann's own reader does (members in the order
// written; a repeated key keeps its first place and takes its last value),
// in time that grows with the text. That reader looks up every new key among
// the object's keys so far, one by one: a world with one object of 300,000
// keys took minutes to parse. Here keys are appended as they come, and
// repeats are merged once the object is complete.
class DocumentBuilder final : public nlohmann::json_sax<Json> {
 public:
  // The finished value once sax_parse returns true. Until then it may be partly filled.
  Json document;
  std::string error;  // the parser's message when the text is not JSON

  // Each scalar event stores its value where slot() says the next value belongs.
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  // The parser's string buffer is moved from, which the SAX interface permits.
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  // Only the pointer is dropped; the array itself already lives in its parent or in document.
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  // Appends the member with a null value and leaves duplicates alone. The next value event fills
  // this member through slot().
  bool key(string_t& k) override {
    members(*open_.back()).emplace_back(std::move(k), nullptr);
    return true;
  }
  // Repeated keys are merged once the object is complete, so each object costs one sort instead of
  // a search per key.
  bool end_object() override {
    merge_repeated_keys(members(*open_.back()));
    open_.pop_back();
    return true;
  }
  // Returning false stops parsing, and sax_parse then returns false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  using Members = Json::object_t::Container;
  // Pointers into document. They stay valid because only the innermost container is appended to
  // while it is open, and its parent's storage does not move until it closes.
  std::vector<Json*> open_;  // the arrays and objects being filled, innermost last

  // Throws if the value is not an object. Callers only reach this for objects opened by
  // start_object.
  static Members& members(Json& object) { return object.get_ref<Json::object_t&>(); }

  // Where the next value goes: the document itself, the end of the
  // innermost array, or the member whose key came last.
  Json& slot() {
    // The first value of the text becomes the document itself.
    if (open_.empty()) return document;
    Json& inner = *open_.back();
    // Arrays grow one element per value. emplace_back returns a reference to the new null element.
    if (inner.is_array()) return inner.get_ref<Json::array_t&>().emplace_back();
    // In an object, the last member is always the one whose key just arrived.
    return members(inner).back().second;
  }
  bool put(Json value) {
    slot() = std::move(value);
    return true;
  }
  // The container is stored first and its final address is then pushed, so later values go inside
  // it.
  bool open(Json container) {
    Json& at = slot();
    at = std::move(container);
    open_.push_back(&at);
    return true;
  }

  // Keeps each key at its first position with its last value. For keys a, b, a with values 1, 2,
  // 3, the stable sort gives indices 0, 2, 1. The run of "a" marks index 2 as a repeat and moves
  // value 3 into index 0, leaving a:3, b:2.
  static void merge_repeated_keys(Members& m) {
    // Fewer than two members cannot repeat.
    if (m.size() < 2) return;
    std::vector<std::size_t> by_key(m.size());
    std::iota(by_key.begin(), by_key.end(), std::size_t{0});
    // Stable: within a run of one key, the first written comes first.
    std::stable_sort(by_key.begin(), by_key.end(),
                     [&](std::size_t a, std::size_t b) { return m[a].first < m[b].first; });
    // Marks every member of a run except its first, which stays as the survivor.
    std::vector<bool> repeat(m.size(), false);
    bool any = false;
    // Each pass covers one run of equal keys in sorted order. end becomes the start of the next
    // run.
    for (std::size_t run = 0, end = 0; run < by_key.size(); run = end) {
      for (end = run + 1; end < by_key.size() && m[by_key[end]].first == m[by_key[run]].first; ++end)
        repeat[by_key[end]] = true;
      if (end - run > 1) {
        // The last written value goes to the first-written position, because the stable sort kept
        // positions in order within the run.
        m[by_key[run]].second = std::move(m[by_key[end - 1]].second);
        any = true;
      }
    }
    // Without repeats the object is left as built, with no copy.
    if (!any) return;
    // Rebuilds the members without the marked repeats, keeping the order in which they were
    // written.
    Members kept;
    kept.reserve(m.size());
    for (std::size_t i = 0; i < m.size(); ++i)
      if (!repeat[i]) kept.emplace_back(m[i].first, std::move(m[i].second));
    m.swap(kept);
  }
};

// Where a text (or a key) longer than `limit` first sits, if one does; the
// depth was bounded before parsing.
std::optional<std::string> too_long_text_at(const Json& value, const std::string& where, std::size_t limit) {
  // Returns the path of the first text over the limit, e.g. "devices[2].name", or nothing if all
  // texts fit.
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().size() > limit) return where;
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // A key that is too long is reported at the object holding it, or as "world" at the top
      // level.
      if (k.size() > limit) return where.empty() ? "world" : where;
      // Top-level members start the path with their bare key, so no leading dot appears.
      if (auto at = too_long_text_at(v, where.empty() ? k : where + "." + k, limit)) return at;
    }
  } else if (value.is_array()) {
    // Array elements get their index in brackets after the parent's path.
    std::size_t i = 0;
    for (const auto& v : value)
      if (auto at = too_long_text_at(v, where + "[" + std::to_string(i++) + "]", limit)) return at;
  }
  return std::nullopt;
}

// Walks a document, remembering where it is so errors can say so.
struct Reader {
  // Holds only the first failure, because fail() ignores later ones.
  std::string error;
  // A running total over every scope of every device, checked against max_world_channels as each
  // count is added.
  std::uint64_t channels = 0;  // of all devices' streams so far

  // Always returns false, so checks can be written as return fail(...).
  bool fail(const std::string& where, const std::string& what) {
    if (error.empty()) error = where + ": " + what;
    return false;
  }

  // Rejects anything that is not an object, and any key outside the list, naming the first such
  // key in document order.
  bool only_keys(const Json& obj, const std::string& where, std::initializer_list<const char*> keys) {
    if (!obj.is_object()) return fail(where, "expected an object");
    for (const auto& [k, v] : obj.items()) {
      bool known = false;
      for (const char* key : keys) known = known || k == key;
      if (!known) return fail(where, "unknown key \"" + k + "\"");
    }
    return true;
  }

  // An absent key leaves out unchanged, so the caller's initial value is the default. A present
  // key must be a JSON boolean.
  bool get_bool(const Json& obj, const char* key, const std::string& where, bool& out) {
    if (!obj.contains(key)) return true;
    if (!obj[key].is_boolean()) return fail(where + "." + key, "expected true or false");
    out = obj[key].get<bool>();
    return true;
  }

  // Accepts integers and floats alike, converting them to double. An absent key keeps the caller's
  // default.
  bool get_number(const Json& obj, const char* key, const std::string& where, double& out) {
    if (!obj.contains(key)) return true;
    if (!obj[key].is_number()) return fail(where + "." + key, "expected a number");
    out = obj[key].get<double>();
    return true;
  }

  // Any JSON integer is accepted only if it fits in 32 bits; floats are rejected. out is set only
  // when the key is present.
  bool get_pid(const Json& obj, const char* key, const std::string& where, std::optional<Pid>& out) {
    if (!obj.contains(key)) return true;
    const Json& v = obj[key];
    if (!v.is_number_integer() || v.get<std::int64_t>() < INT32_MIN || v.get<std::int64_t>() > INT32_MAX)
      return fail(where + "." + key, "expected a 32-bit integer");
    out = Pid(v.get<std::int64_t>());
    return true;
  }

  // Both bounds are inclusive, so 0 and 1 pass while 1.01 fails.
  bool volume_in_range(double value, const std::string& where) {
    if (!(value >= 0.0 && value <= 1.0)) return fail(where, "a volume is a number from 0 to 1");
    return true;
  }

  // Reads one direction of a device: its stream channel counts, whether it can be a default, its
  // volumes and its mute.
  bool scope(const Json& j, const std::string& where, SimScope& s) {
    if (!only_keys(j, where, {"streams", "canBeDefault", "volume", "mute"})) return false;
    if (j.contains("streams")) {
      const Json& st = j["streams"];
      if (!st.is_array()) return fail(where + ".streams", "expected an array of channel counts");
      for (const Json& c : st) {
        // Each count must be a non-negative integer from 1 to 64. Negative and float numbers fail
        // the is_number_unsigned check.
        if (!c.is_number_unsigned() || c.get<std::uint64_t>() == 0 || c.get<std::uint64_t>() > 64)
          return fail(where + ".streams", "channel counts are whole numbers from 1 to 64");
        // Added before the stream is recorded, so a stream that crosses the world-wide cap fails
        // without being kept.
        channels += c.get<std::uint64_t>();
        if (channels > max_world_channels)
          return fail(where + ".streams", "more than " + std::to_string(max_world_channels) + " channels in all (" +
                                              std::to_string(max_world_buffer_bytes >> 20) + " MiB of buffers)");
        s.streams.push_back(std::uint32_t(c.get<std::uint64_t>()));
      }
    }
    if (!get_bool(j, "canBeDefault", where, s.can_be_default)) return false;
    if (j.contains("volume")) {
      const Json& v = j["volume"];
      // A single number sets only element 0, as a settable volume; elements 1 and 2 keep their
      // defaults.
      if (v.is_number()) {
        if (!volume_in_range(v.get<double>(), where + ".volume")) return false;
        s.volume[0] = SimVolume{v.get<float>(), true};
      } else if (v.is_array() && v.size() == 3) {
        for (std::size_t e = 0; e < 3; ++e) {
          const Json& el = v[e];
          const std::string at = where + ".volume[" + std::to_string(e) + "]";
          if (el.is_null()) continue;
          if (el.is_number()) {
            if (!volume_in_range(el.get<double>(), at)) return false;
            s.volume[e] = SimVolume{el.get<float>(), true};
            continue;
          }
          if (!only_keys(el, at, {"value", "settable"})) return false;
          SimVolume vol;
          double value = 1.0;
          if (!get_number(el, "value", at, value) || !get_bool(el, "settable", at, vol.settable)) return false;
          if (!volume_in_range(value, at + ".value")) return false;
          vol.value = float(value);
          s.volume[e] = vol;
        }
      } else if (!v.is_null()) {
        return fail(where + ".volume", "expected a number or an array of three elements");
      }
    }
    if (j.contains("mute")) {
      const Json& m = j["mute"];
      // true or false gives a settable mute; an object may give muted and settable separately;
      // null changes nothing.
      if (m.is_boolean()) {
        s.mute = SimMute{m.get<bool>(), true};
      } else if (m.is_object()) {
        if (!only_keys(m, where + ".mute", {"muted", "settable"})) return false;
        SimMute mute;
        if (!get_bool(m, "muted", where + ".mute", mute.muted) ||
            !get_bool(m, "settable", where + ".mute", mute.settable))
          return false;
        s.mute = mute;
      } else if (!m.is_null()) {
        return fail(where + ".mute", "expected true, false, null or an object");
      }
    }
    return true;
  }

  // A uid key is required, but its value may be null, which leaves spec.uid empty. Duplicates of
  // such empty UIDs are not checked later.
  bool device(const Json& j, const std::string& where, SimDeviceSpec& d) {
    if (!only_keys(j, where, {"uid", "name", "transport", "hidden", "sampleRate", "output", "input"})) return false;
    if (!j.contains("uid") || !(j["uid"].is_string() || j["uid"].is_null()))
      return fail(where + ".uid", "expected a string, or null for an unreadable UID");
    if (j["uid"].is_string()) d.uid = j["uid"].get<std::string>();
    if (j.contains("name")) {
      if (j["name"].is_string()) d.name = j["name"].get<std::string>();
      else if (!j["name"].is_null()) return fail(where + ".name", "expected a string or null");
    }
    if (j.contains("transport")) {
      // Four bytes are packed first byte highest, so "abcd" becomes 0x61626364. Bytes above 0x7F
      // are taken unsigned through the uint8_t casts.
      if (!j["transport"].is_string() || j["transport"].get<std::string>().size() != 4)
        return fail(where + ".transport", "expected a four-character code");
      const std::string t = j["transport"].get<std::string>();
      d.transport = (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
                    (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
    }
    if (!get_bool(j, "hidden", where, d.hidden) || !get_number(j, "sampleRate", where, d.sample_rate)) return false;
    // Checked whether or not the key was given, so the spec's default rate must lie in 1000 to
    // 768000 as well.
    if (d.sample_rate < 1000 || d.sample_rate > 768000) return fail(where + ".sampleRate", "out of range");
    if (j.contains("output") && !scope(j["output"], where + ".output", d.output)) return false;
    if (j.contains("input") && !scope(j["input"], where + ".input", d.input)) return false;
    return true;
  }

  // "silence" returns before frequency and level are read, so their values are not checked. A
  // missing or non-string type becomes "" and fails at the end.
  bool signal(const Json& j, const std::string& where, SimSignal& s) {
    if (!only_keys(j, where, {"type", "frequency", "level"})) return false;
    const std::string type = j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
    if (type == "silence") {
      s = SimSignal::silence();
      return true;
    }
    // Absent values stay 0, so a constant without a level is constant 0 and a sine without a
    // frequency is refused.
    double freq = 0, level = 0;
    if (!get_number(j, "frequency", where, freq) || !get_number(j, "level", where, level)) return false;
    if (type == "sine") {
      if (freq <= 0) return fail(where + ".frequency", "a sine needs a positive frequency");
      s = SimSignal::sine(freq, level);
    } else if (type == "constant") {
      s = SimSignal::constant(level);
    } else {
      return fail(where + ".type", "expected \"sine\", \"constant\" or \"silence\"");
    }
    return true;
  }

  // Named states map to 0, 1 and 2; any other 32-bit integer is passed through as given.
  bool capture_state(const Json& v, const std::string& where, std::int32_t& out) {
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      if (s == "granted") out = 0;
      else if (s == "denied") out = 1;
      else if (s == "unknown") out = 2;
      else return fail(where, "expected \"granted\", \"denied\", \"unknown\" or a number");
      return true;
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX) {
      out = std::int32_t(v.get<std::int64_t>());
      return true;
    }
    return fail(where, "expected \"granted\", \"denied\", \"unknown\" or a number");
  }
};

}  // namespace

// Each subsystem is built for the program's own pid and path. The bundle root is kept for writing
// bundles below it.
SimWorld::SimWorld(Pid own_pid, std::string own_path, std::filesystem::path bundle_root)
    : processes_(own_pid, std::move(own_path)), audio_(SimOptions{own_pid}), bundle_root_(std::move(bundle_root)) {}

std::string_view demo_world_json() { return kDemoWorld; }

namespace {

// Reads and checks the world in document order: depth, JSON, text lengths, self, devices,
// defaults, bundles, processes, permissions. The first error returns a null world with a message
// giving its place.
WorldLoad build_world(std::string_view json_text, const std::filesystem::path& bundle_root) {
  // Runs on raw text before parsing, so deep nesting cannot make the parse or later recursion
  // costly.
  if (const auto at = too_deep_at(json_text, max_world_nesting))
    return {nullptr, "nested deeper than " + std::to_string(max_world_nesting) + " levels at " +
                         line_and_column(json_text, *at)};
  // Parses through the SAX builder instead of Json::parse so that objects with many keys stay
  // linear in time.
  DocumentBuilder builder;
  try {
    if (!Json::sax_parse(json_text, &builder)) {
      // The message reads "[json.exception.parse_error.101] parse error at
      // line 1, column 2: ..."; the tag means nothing to the world's author.
      std::string_view what = builder.error;
      // Removes everything up to the first "] " only when the message starts with the library's
      // tag. Other messages are kept whole.
      if (const auto tag = what.find("] "); what.starts_with("[json.exception") && tag != std::string_view::npos)
        what.remove_prefix(tag + 2);
      return {nullptr, "not valid JSON: " + std::string(what)};
    }
  } catch (const Json::exception& e) {
    // Any exception the library throws instead is reported with its message unstripped.
    return {nullptr, std::string("not valid JSON: ") + e.what()};
  }
  const Json& doc = builder.document;
  // Bounds every string and key before any field is read, since texts end up in the settings file.
  if (const auto at = too_long_text_at(doc, "", max_world_text_bytes))
    return {nullptr, *at + ": a text longer than " + std::to_string(max_world_text_bytes) + " bytes"};
  Reader r;
  // The document must be an object with only these six sections; all of them are optional.
  if (!r.only_keys(doc, "world", {"self", "devices", "defaults", "bundles", "processes", "permissions"}))
    return {nullptr, r.error};

  // The program itself.
  Pid own_pid = 4242;
  // Without a self section, the program gets the demo world's pid and path.
  std::string own_path = "/Applications/Quilvo.app/Contents/MacOS/Quilvo";
  if (doc.contains("self")) {
    const Json& self = doc["self"];
    std::optional<Pid> pid;
    if (!r.only_keys(self, "self", {"pid", "path"}) || !r.get_pid(self, "pid", "self", pid)) return {nullptr, r.error};
    if (pid) own_pid = *pid;
    if (self.contains("path")) {
      if (!self["path"].is_string()) return {nullptr, "self.path: expected a string"};
      own_path = self["path"].get<std::string>();
    }
  }
  // Also rejects a pid of 0 or a negative pid given explicitly.
  if (own_pid <= 0) return {nullptr, "self.pid: must be positive"};

  std::error_code ec;
  // Created before any device is read, so a later failure can leave this folder behind. load_world
  // removes it when it did not exist before.
  std::filesystem::create_directories(bundle_root, ec);
  if (ec) return {nullptr, "bundle folder " + bundle_root.string() + ": " + ec.message()};
  // The root is made absolute, so bundle and executable paths do not depend on a later change of
  // working directory.
  auto world = std::make_unique<SimWorld>(own_pid, own_path, std::filesystem::absolute(bundle_root, ec));
  SimAudioSystem& audio = world->audio();

  // Devices, in order.
  std::set<std::string> uids;
  // Devices are added in array order, as they are read.
  if (doc.contains("devices")) {
    if (!doc["devices"].is_array()) return {nullptr, "devices: expected an array"};
    std::size_t i = 0;
    for (const Json& j : doc["devices"]) {
      const std::string where = "devices[" + std::to_string(i++) + "]";
      SimDeviceSpec spec;
      if (!r.device(j, where, spec)) return {nullptr, r.error};
      // Only non-null UIDs are compared, so several devices may have a null UID.
      if (spec.uid && !uids.insert(*spec.uid).second) return {nullptr, where + ".uid: used by an earlier device"};
      audio.add_device(spec);
    }
  }
  // Read after all devices so that every default can be looked up by UID.
  if (doc.contains("defaults")) {
    const Json& d = doc["defaults"];
    if (!r.only_keys(d, "defaults", {"output", "input", "system"})) return {nullptr, r.error};
    const std::pair<const char*, AudioObjectPropertySelector> roles[] = {
        {"output", kAudioHardwarePropertyDefaultOutputDevice},
        {"input", kAudioHardwarePropertyDefaultInputDevice},
        {"system", kAudioHardwarePropertyDefaultSystemOutputDevice}};
    for (const auto& [key, role] : roles) {
      if (!d.contains(key)) continue;
      const std::string where = std::string("defaults.") + key;
      if (!d[key].is_string()) return {nullptr, where + ": expected a device UID"};
      // 0 means that no device has this UID.
      AudioObjectID id = audio.device_by_uid(d[key].get<std::string>());
      if (id == 0) return {nullptr, where + ": no device with UID \"" + d[key].get<std::string>() + "\""};
      // The audio system may refuse, for example for a device that lacks the needed direction.
      if (!audio.set_default_device(role, id)) return {nullptr, where + ": that device cannot take this role"};
    }
  }

  // Bundles: all checked and costed first, so a world over a bound is
  // refused before anything is written; then written to disk.
  std::map<std::string, std::filesystem::path> executables;
  // Every bundle is checked and its cost added before any is written, so an over-limit world
  // writes nothing to disk.
  if (doc.contains("bundles")) {
    if (!doc["bundles"].is_array()) return {nullptr, "bundles: expected an array"};
    if (doc["bundles"].size() > max_world_bundles)
      return {nullptr, "bundles: more than " + std::to_string(max_world_bundles) + " bundles"};
    std::vector<std::pair<BundleSpec, std::string>> specs;  // with the Info.plist's bytes
    std::set<std::string> folders;
    std::size_t info_bytes = 0;
    std::size_t i = 0;
    for (const Json& j : doc["bundles"]) {
      const std::string where = "bundles[" + std::to_string(i++) + "]";
      if (!r.only_keys(j, where, {"path", "executable", "info", "format", "withoutInfo"})) return {nullptr, r.error};
      BundleSpec spec;
      // The path must be a non-empty string. It is taken relative to the bundle root.
      if (!j.contains("path") || !j["path"].is_string() || j["path"].get<std::string>().empty())
        return {nullptr, where + ".path: expected a path below the bundle folder"};
      spec.path = j["path"].get<std::string>();
      // The byte limit is checked before the path is split, so the split stays cheap.
      if (spec.path.size() > max_bundle_path_bytes)
        return {nullptr, where + ".path: longer than " + std::to_string(max_bundle_path_bytes) + " bytes"};
      // Bundles stay inside the bundle folder.
      const std::filesystem::path rel(spec.path);
      // A NUL would cut the path short where the system reads it.
      bool escapes = rel.is_absolute() || spec.path.find('\0') != std::string::npos;
      // Any ".." part is refused even if normalising would keep the path inside, as in "a/../b".
      for (const auto& part : rel) escapes = escapes || part == "..";
      if (escapes) return {nullptr, where + ".path: must stay below the bundle folder"};
      // The folders this bundle makes: its path's, then Contents/MacOS.
      std::filesystem::path folder;
      std::size_t depth = 0;
      // Normalising drops "." parts and repeated slashes. Depth counts the remaining names, so
      // "a/./b" has depth 2.
      for (const auto& part : rel.lexically_normal()) {
        if (part.empty() || part == ".") continue;
        if (++depth > max_bundle_path_depth)
          return {nullptr, where + ".path: deeper than " + std::to_string(max_bundle_path_depth) + " folders"};
        folder /= part;
        // The set holds each folder once. "A.app" and "A.app/B.app" add A.app only once, plus
        // B.app and each bundle's Contents and Contents/MacOS.
        folders.insert(folder.string());
      }
      folders.insert((folder / "Contents").string());
      folders.insert((folder / "Contents" / "MacOS").string());
      if (folders.size() > max_world_folders)
        return {nullptr, where + ".path: more than " + std::to_string(max_world_folders) + " bundle folders in all"};
      // The executable must be a single file name, not "..", and without a slash or NUL.
      if (j.contains("executable")) {
        if (!j["executable"].is_string()) return {nullptr, where + ".executable: expected a file name"};
        spec.executable = j["executable"].get<std::string>();
        if (spec.executable.find('/') != std::string::npos || spec.executable.find('\0') != std::string::npos ||
            spec.executable == "..")
          return {nullptr, where + ".executable: expected a file name"};
      }
      if (j.contains("info")) {
        if (!j["info"].is_object()) return {nullptr, where + ".info: expected an object"};
        // Info entries keep their order. Only strings, booleans and integers are allowed; floats,
        // nulls, arrays and objects are refused.
        for (const auto& [k, v] : j["info"].items()) {
          if (v.is_string()) spec.info.emplace_back(k, v.get<std::string>());
          else if (v.is_boolean()) spec.info.emplace_back(k, v.get<bool>());
          else if (v.is_number_integer()) spec.info.emplace_back(k, v.get<std::int64_t>());
          else return {nullptr, where + ".info." + k + ": expected a string, integer or boolean"};
        }
      }
      if (j.contains("format")) {
        const Json& f = j["format"];
        // The format is compared against the string values. A value of any other type matches
        // neither and is refused.
        if (f == "xml") spec.format = PlistFormat::Xml;
        else if (f == "binary") spec.format = PlistFormat::Binary;
        else return {nullptr, where + ".format: expected \"xml\" or \"binary\""};
      }
      // With withoutInfo true, no Info.plist is costed, encoded or written.
      if (!r.get_bool(j, "withoutInfo", where, spec.without_info)) return {nullptr, r.error};
      std::string info;
      if (!spec.without_info) {
        // Costed before encoding (the encoder's own work grows with the
        // size): an upper bound of the file, with each character escaped
        // ("&amp;") and each entry's tags.
        for (const auto& [key, value] : spec.info) {
          const auto* text = std::get_if<std::string>(&value);
          info_bytes += info_entry_bytes + info_char_bytes * (key.size() + (text ? text->size() : 0));
        }
        if (info_bytes > max_world_info_bytes)
          return {nullptr, where + ".info: more than " + std::to_string(max_world_info_bytes >> 20) +
                               " MiB of Info.plist files in all"};
        // An empty result from the encoder means it failed, and the world is refused.
        info = encode_info_plist(spec.info, spec.format);
        if (info.empty()) return {nullptr, where + ": cannot encode Info.plist"};
        // write_bundle is told to skip Info.plist; the bytes encoded here are written after it
        // succeeds.
        spec.without_info = true;  // written below from these bytes
      }
      specs.emplace_back(std::move(spec), std::move(info));
    }
    // Bundles are written in array order. A failure returns at once and leaves earlier bundles on
    // disk under the root.
    for (std::size_t b = 0; b < specs.size(); ++b) {
      const auto& [spec, info] = specs[b];
      BundleResult res = write_bundle(world->bundle_root(), spec);
      if (res.ok() && !info.empty()) res.error = write_raw_info_plist(res.bundle, info);
      if (!res.ok()) return {nullptr, "bundles[" + std::to_string(b) + "]: " + res.error};
      // Keyed by the path exactly as written in the world, so a process's "bundle" must match that
      // text exactly, not an equal path spelled differently.
      executables[spec.path] = res.executable;
    }
  }

  // Processes: the process table, and a process object unless told otherwise.
  std::set<Pid> pids{own_pid};
  if (doc.contains("processes")) {
    if (!doc["processes"].is_array()) return {nullptr, "processes: expected an array"};
    std::size_t i = 0;
    for (const Json& j : doc["processes"]) {
      const std::string where = "processes[" + std::to_string(i++) + "]";
      if (!r.only_keys(j, where,
                       {"pid", "ppid", "responsible", "bundle", "path", "audioObject", "runningOutput", "runningInput",
                        "signal"}))
        return {nullptr, r.error};
      std::optional<Pid> pid, ppid, responsible;
      if (!r.get_pid(j, "pid", where, pid) || !r.get_pid(j, "ppid", where, ppid) ||
          !r.get_pid(j, "responsible", where, responsible))
        return {nullptr, r.error};
      // pid is required, must be positive, and must be unique among processes and the program.
      if (!pid || *pid <= 0) return {nullptr, where + ".pid: expected a positive pid"};
      if (!pids.insert(*pid).second) return {nullptr, where + ".pid: used by an earlier process or the program"};
      SimProcess proc;
      proc.pid = *pid;
      // A missing ppid becomes 1. responsible stays empty when not given.
      proc.ppid = ppid.value_or(1);
      proc.responsible = responsible;
      // A process may have neither a bundle nor a path, in which case its path is left empty.
      if (j.contains("bundle") && j.contains("path")) return {nullptr, where + ": give \"bundle\" or \"path\", not both"};
      if (j.contains("bundle")) {
        // A non-string bundle is treated like an unknown one.
        auto it = j["bundle"].is_string() ? executables.find(j["bundle"].get<std::string>()) : executables.end();
        if (it == executables.end()) return {nullptr, where + ".bundle: not one of the world's bundles"};
        proc.path = it->second.string();
      } else if (j.contains("path")) {
        if (!j["path"].is_string()) return {nullptr, where + ".path: expected a string"};
        proc.path = j["path"].get<std::string>();
      }
      // Every process enters the process table. Only those without "audioObject": false also get
      // an audio process.
      bool audio_object = true;
      SimProcessSpec spec;
      spec.pid = *pid;
      if (!r.get_bool(j, "audioObject", where, audio_object) ||
          !r.get_bool(j, "runningOutput", where, spec.running_output) ||
          !r.get_bool(j, "runningInput", where, spec.running_input))
        return {nullptr, r.error};
      // Without a signal key, spec.signal keeps its default.
      if (j.contains("signal") && !r.signal(j["signal"], where + ".signal", spec.signal)) return {nullptr, r.error};
      world->processes().add(proc);
      if (audio_object) audio.add_process(spec);
    }
  }

  // The defaults below are applied only when this section is present; otherwise the permission
  // objects keep their own initial state.
  if (doc.contains("permissions")) {
    const Json& p = doc["permissions"];
    if (!r.only_keys(p, "permissions",
                     {"tccFramework", "capture", "requestOutcome", "accessibility", "promptGrants", "responsibility"}))
      return {nullptr, r.error};
    // Absent keys take these values: framework present, not trusted, prompts not granting,
    // responsibility present.
    bool framework = true, trusted = false, prompt = false, responsibility = true;
    if (!r.get_bool(p, "tccFramework", "permissions", framework) ||
        !r.get_bool(p, "accessibility", "permissions", trusted) ||
        !r.get_bool(p, "promptGrants", "permissions", prompt) ||
        !r.get_bool(p, "responsibility", "permissions", responsibility))
      return {nullptr, r.error};
    SimPermissions& perms = world->permissions();
    perms.set_framework_present(framework);
    perms.set_trusted(trusted);
    perms.set_prompt_grants(prompt);
    world->processes().set_responsibility_present(responsibility);
    // capture sets the preflight result and requestOutcome sets the request result. Both accept
    // the same names or integers.
    if (p.contains("capture")) {
      std::int32_t v = 0;
      if (!r.capture_state(p["capture"], "permissions.capture", v)) return {nullptr, r.error};
      perms.set_preflight_result(v);
    }
    if (p.contains("requestOutcome")) {
      std::int32_t v = 0;
      if (!r.capture_state(p["requestOutcome"], "permissions.requestOutcome", v)) return {nullptr, r.error};
      perms.set_request_outcome(v);
    }
  }
  // Notifications about building the world are not news to anyone.
  audio.flush_notifications();
  return {std::move(world), {}};
}

}  // namespace

// Builds the world and, on failure, removes the bundle root only if this call was the one that
// created it.
WorldLoad load_world(std::string_view json_text, const std::filesystem::path& bundle_root) {
  std::error_code ec;
  // Checked before building, because build_world creates the folder. An error here reads as not
  // existing.
  const bool existed = std::filesystem::exists(bundle_root, ec);
  WorldLoad load = build_world(json_text, bundle_root);
  // A failed load leaves no bundle folder of its own behind.
  if (!load.world && !existed) std::filesystem::remove_all(bundle_root, ec);
  return load;
}

// Reads at most max_world_file_bytes from a regular file, then loads its text. Read failures are
// reported with the file's path.
WorldLoad load_world_file(const std::filesystem::path& file, const std::filesystem::path& bundle_root) {
  const ReadFile read = read_regular_file(file, max_world_file_bytes);
  std::string error;
  switch (read.status) {
    case ReadFile::Status::ok: return load_world(read.text, bundle_root);
    case ReadFile::Status::cannot_open:
    // Both failures carry an errno value, and its system message is reported.
    case ReadFile::Status::read_failed: error = std::strerror(read.error_number); break;
    case ReadFile::Status::not_regular: error = "not a regular file"; break;
    case ReadFile::Status::too_large: error = "larger than " + std::to_string(max_world_file_bytes) + " bytes"; break;
  }
  return {nullptr, "cannot read " + file.string() + ": " + error};
}

// The demo world is loaded like any other text, through the same checks and cleanup.
WorldLoad load_demo_world(const std::filesystem::path& bundle_root) { return load_world(kDemoWorld, bundle_root); }

}  // namespace platform::sim
