/*
 * Checks the state document writer at two levels: the float and string formatters it builds on,
 * and the whole document written from a SoundView. Float forms must read back to the identical bit
 * pattern and switch between plain and exponent notation at fixed bounds. Strings must escape JSON
 * controls and replace each ill-formed UTF-8 sequence. The document tests pin the compact layout,
 * the key order of every record, null for absent or non-finite values, byte-ordered map keys, and
 * a round trip through nlohmann::json using the view_fixtures generator and reader.
 */
#include "quilvo/state_document.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "view_fixtures.hpp"

namespace {

using nlohmann::json;
using sound_core::SoundView;

// Writes one float through the same appender the document uses, into an empty string, so the test
// sees exactly the characters it adds.
std::string float_text(float v) {
  std::string s;
  quilvo::append_json_float(s, v);
  return s;
}

std::string string_text(std::string_view v) {
  std::string s;
  quilvo::append_json_string(s, v);
  return s;
}

// Parses the text as a float. strtof rounds the decimal to the nearest float, so an exact bit
// match shows the written digits are enough to recover the value.
float read_back(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

struct FloatCase {
  float value;
  const char* text;
};

TEST(StateDocumentFloat, FormsReadBackToTheSameValue) {
  const float inf = std::numeric_limits<float>::infinity();
  // Each case pins the exact text, and the loop also checks its read-back. Large and tiny values
  // switch to exponent form: 1e12 stays plain but 1e13 becomes "1e+13". The two bit-cast values
  // sit next to round numbers, so their shortest form needs nine significant digits.
  const FloatCase cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {100.0f, "100.0"},
      {0.5f, "0.5"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {0.225f, "0.225"},
      {0.000001f, "0.000001"},
      {9.99999e-7f, "9.99999e-7"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {9.999999e12f, "9999999000000.0"},
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-std::numeric_limits<float>::denorm_min(), "-1e-45"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {-std::numeric_limits<float>::max(), "-3.4028235e+38"},
      {std::bit_cast<float>(0x42c80002u), "100.000015"},  // nine digits
      {std::bit_cast<float>(0x447a0001u), "1000.00006"},  // nine digits
  };
  for (const auto& c : cases) {
    const std::string text = float_text(c.value);
    EXPECT_EQ(text, c.text) << "value " << c.value;
    const float back = read_back(text);
    // Comparing bit patterns rather than values keeps -0.0 distinct from 0.0, which == would treat
    // as equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(c.value)) << text;
    // Every form is valid JSON.
    EXPECT_TRUE(json::accept(text)) << text;
  }
  // Non-finite values have no JSON number form, so each is written as the literal null.
  for (float v : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
    EXPECT_EQ(float_text(v), "null");
  }
}

TEST(StateDocumentFloat, RandomBitPatternsRoundTripInTheirForm) {
  // A fixed seed makes every run test the same 200000 patterns.
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    // Zeros are skipped because "0.0" is plain yet lies outside the range checked below.
    // Non-finite values are written as null and cannot read back.
    if (!std::isfinite(v) || v == 0.0f) continue;
    const std::string text = float_text(v);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(read_back(text)), std::bit_cast<std::uint32_t>(v)) << text;
    const bool exponent = text.find('e') != std::string::npos;
    const float mag = std::fabs(read_back(text));
    // The plain form covers exactly the shortest decimals in [1e-6, 1e13).
    const double dec = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(exponent, !(std::fabs(dec) >= 1e-6 && std::fabs(dec) < 1e13)) << text << " " << mag;
    if (exponent) {
      const auto e = text.find('e');
      // Exponents always carry a sign and no leading zero, as in "1e-7" and "1.5e+13".
      ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
      EXPECT_NE(text[e + 2], '0') << text;
    } else {
      // Plain forms always include a decimal point, as in "100.0", so integral values still read
      // as floats.
      EXPECT_NE(text.find('.'), std::string::npos) << text;
    }
  }
}

TEST(StateDocumentString, Escapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a/b", "\"a/b\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x0b", "\"\\u0001\\u001f\\u000b\""},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xC3\xA9 \xE2\x8C\x98 \xF0\x9F\x8E\xA7", "\"caf\xC3\xA9 \xE2\x8C\x98 \xF0\x9F\x8E\xA7\""},
      // Each ill-formed sequence becomes one U+FFFD.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                 // cut short at the end
      {"\xE2\x8C" "a", "\"\xEF\xBF\xBD" "a\""},                        // cut short, resumes at 'a'
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"\xF0\x9F\x8E", "\"\xEF\xBF\xBD\""},
  };
  // A valid prefix cut short yields one replacement. Overlong, surrogate and out-of-range
  // sequences yield one replacement per byte, as the counts in the expectations show.
  for (const auto& c : cases) {
    const std::string text = string_text(c.in);
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_TRUE(json::accept(text)) << c.in;
  }
}

TEST(StateDocument, DefaultViewWritesEveryKeyInOrderWithNulls) {
  // A default-built view, so the test sees the shape written when nothing is filled in.
  SoundView view;
  view.settings = sound_core::Settings{};
  // These two are emptied so the document holds the null and empty-array forms for them, whatever
  // Settings{} starts with.
  view.settings.shortcut_mic.reset();
  view.settings.calls.apps.clear();
  const std::string doc = quilvo::write_state_document(view);

  // The writer emits no whitespace, so the substring checks below can match exact byte runs.
  EXPECT_EQ(doc.find_first_of(" \t\r\n"), std::string::npos);
  // Absent optionals are written as null rather than left out, so each key checked here is present
  // even in a default view.
  EXPECT_NE(doc.find("\"outputs\":[],\"inputs\":[],\"apps\":[],\"empty\":null,"), std::string::npos);
  EXPECT_NE(doc.find("\"call\":null,"), std::string::npos);
  EXPECT_NE(doc.find("\"indicator\":null,"), std::string::npos);
  EXPECT_NE(doc.find("\"deviceUid\":null,"), std::string::npos);
  EXPECT_NE(doc.find("\"shortcutPanel\":null,\"shortcutMic\":null,\"apps\":{},\"outputs\":[],\"inputs\":[],"),
            std::string::npos);
  EXPECT_NE(doc.find("\"curves\":{}},\"softVolume\":{},\"checkUpdates\":true}"), std::string::npos);
  EXPECT_NE(doc.find("\"update\":null,\"updateNote\":null,\"blocked\":null},\"remembered\":[]}"),
            std::string::npos);

  // ordered_json keeps keys in document order, which plain json would sort, so the key lists below
  // test the writer's own order.
  const auto j = nlohmann::ordered_json::parse(doc);
  const auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> k;
    for (const auto& [key, _] : o.items()) k.push_back(key);
    return k;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(j), (V{"appearance", "permission", "master", "outputs", "inputs", "apps", "empty", "mic",
                        "call", "footer", "eq", "indicator", "settings", "settingsExtra", "remembered"}));
  EXPECT_EQ(keys(j["master"]), (V{"fraction", "muted", "deviceUid", "deviceName", "deviceCaption",
                                  "deviceSymbol", "hardware", "settable", "label"}));
  EXPECT_EQ(keys(j["mic"]), (V{"name", "muted", "live", "label", "hint", "available"}));
  EXPECT_EQ(keys(j["eq"]), (V{"enabled", "deviceName", "preset", "presets", "preampDb", "preampLabel", "bands"}));
  EXPECT_EQ(keys(j["eq"]["bands"][0]), (V{"label", "db", "dbLabel", "fraction"}));
  // The band array has ten entries even in a default view.
  EXPECT_EQ(j["eq"]["bands"].size(), 10u);
  EXPECT_EQ(keys(j["settings"]),
            (V{"appearance", "openAtLogin", "showInDock", "groupHelpers", "rememberLevels", "showSilentApps",
               "displayVolumeKeys", "showIndicator", "shortcutPanel", "shortcutMic", "apps", "outputs", "inputs",
               "fallbackToSystem", "alertsFollowOutput", "calls", "eq", "softVolume", "checkUpdates"}));
  EXPECT_EQ(keys(j["settings"]["calls"]), (V{"duck", "duckPercent", "apps", "airpodsHq", "keepBuiltinMic"}));
  EXPECT_EQ(keys(j["settingsExtra"]), (V{"version", "duckLabel", "shortcutMicLabel", "shortcutPanelLabel",
                                         "privacyNote", "update", "updateNote", "blocked"}));
}

TEST(StateDocument, FullViewKeysOfNestedRecords) {
  // Seed 1 is the generator's full view: outputs, apps, call, indicator, update, blocked,
  // remembered rows and the settings apps, device lists and curves are all filled, so the indexed
  // records below exist.
  const SoundView view = view_fixtures::random_view(1, /*finite=*/true);
  const auto j = nlohmann::ordered_json::parse(quilvo::write_state_document(view));
  const auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> k;
    for (const auto& [key, _] : o.items()) k.push_back(key);
    return k;
  };
  using V = std::vector<std::string>;
  ASSERT_FALSE(j["outputs"].empty());
  EXPECT_EQ(keys(j["outputs"][0]),
            (V{"uid", "name", "caption", "symbol", "selected", "connected", "never", "calls", "rank"}));
  ASSERT_FALSE(j["apps"].empty());
  EXPECT_EQ(keys(j["apps"][0]), (V{"key", "name", "bundlePath", "percent", "label", "fill", "boost", "muted",
                                   "ducked", "onCall", "playing", "route", "routeName"}));
  EXPECT_EQ(keys(j["call"]), (V{"title", "detail"}));
  EXPECT_EQ(keys(j["indicator"]), (V{"seq", "deviceName", "caption", "fraction", "muted"}));
  EXPECT_EQ(keys(j["settingsExtra"]["update"]), (V{"version", "ready"}));
  EXPECT_EQ(keys(j["settingsExtra"]["blocked"]), (V{"message", "url"}));
  ASSERT_FALSE(j["remembered"].empty());
  EXPECT_EQ(keys(j["remembered"][0]), (V{"key", "name", "label", "hidden"}));
  const auto& s = j["settings"];
  ASSERT_FALSE(s["apps"].empty());
  // Settings maps are JSON objects keyed by name, so the first entry is reached through begin()
  // rather than an index.
  EXPECT_EQ(keys(s["apps"].begin().value()), (V{"name", "percent", "muted", "route", "hidden"}));
  EXPECT_EQ(keys(s["outputs"][0]), (V{"uid", "name", "never", "calls"}));
  EXPECT_EQ(keys(s["calls"]["apps"][0]), (V{"bundleId", "name", "enabled"}));
  ASSERT_FALSE(s["eq"]["curves"].empty());
  EXPECT_EQ(keys(s["eq"]["curves"].begin().value()), (V{"preset", "preampDb", "bandsDb"}));
  EXPECT_EQ(s["eq"]["curves"].begin().value()["bandsDb"].size(), 10u);
}

TEST(StateDocument, MapsInByteOrderOfKeys) {
  SoundView view;
  // The keys straddle byte boundaries: 'A' and 'B' sort below '_', which sorts below 'a' and 'b',
  // and a multibyte character's lead byte sorts above all ASCII.
  for (const char* k : {"b", "a", "B", "\xC3\xA9", "A", "_"}) view.settings.soft_volume[k] = 0.25f;
  view.settings.apps["zeta"] = {};
  view.settings.apps["Alpha"] = {};
  view.settings.eq.curves["z"] = {};
  view.settings.eq.curves["Z"] = {};
  const std::string doc = quilvo::write_state_document(view);
  // The expected run shows keys sorted by raw byte value, not by letter case or locale.
  EXPECT_NE(doc.find("\"softVolume\":{\"A\":0.25,\"B\":0.25,\"_\":0.25,\"a\":0.25,\"b\":0.25,\"\xC3\xA9\":0.25}"),
            std::string::npos);
  EXPECT_LT(doc.find("\"Alpha\":{"), doc.find("\"zeta\":{"));
  EXPECT_LT(doc.find("\"Z\":{\"preset\""), doc.find("\"z\":{\"preset\""));
}

// Keys are ordered as written, after ill-formed bytes became U+FFFD (EF BF BD
// sorts before a four-byte character's F0, though FF sorted after it), and
// keys that became equal are written once, the first in the map's order.
TEST(StateDocument, RepairedKeysAreOrderedAndWrittenOnce) {
  SoundView view;
  // Both single bytes become the same replacement key, and the one first in the map's order is
  // kept with 0.25. That replacement then sorts between 'a' and the four-byte character.
  view.settings.soft_volume = {{"\xF0\x9F\x8E\xA7", 0.5f}, {"\xFE", 0.25f}, {"\xFF", 0.75f}, {"a", 1.0f}};
  view.settings.apps["x\xC3"] = {};
  view.settings.apps["x\xFF"] = {};
  // The name is set on the key that comes first in the map, so the test can tell which duplicate
  // survived.
  view.settings.apps["x\xC3"].name = "first";
  const std::string doc = quilvo::write_state_document(view);
  EXPECT_NE(doc.find("\"softVolume\":{\"a\":1.0,\"\xEF\xBF\xBD\":0.25,\"\xF0\x9F\x8E\xA7\":0.5}"),
            std::string::npos)
      << doc;
  const json j = json::parse(doc);  // nlohmann keeps the last of duplicates
  ASSERT_EQ(j["settings"]["apps"].size(), 1u);
  // The parser keeps the last duplicate, so seeing "first" here also shows that the second key was
  // not written after it.
  EXPECT_EQ(j["settings"]["apps"]["x\xEF\xBF\xBD"]["name"], "first");
  // Searching again one byte past the first match finds nothing, so the repaired key appears
  // exactly once in the bytes.
  EXPECT_EQ(doc.find("x\xEF\xBF\xBD\"", doc.find("x\xEF\xBF\xBD\"") + 1), std::string::npos);
}

TEST(StateDocument, NonFiniteLevelIsNullAndNamesAreEscaped) {
  SoundView view;
  // A NaN level must come out as null, and the two names mix a quote, a backslash, a newline and
  // an invalid byte.
  view.master.fraction = std::numeric_limits<float>::quiet_NaN();
  view.master.device_name = "Desk \"A\"\\\n";
  view.master.device_caption = "bad \xFF byte";
  const std::string doc = quilvo::write_state_document(view);
  EXPECT_NE(doc.find("\"master\":{\"fraction\":null,"), std::string::npos);
  EXPECT_NE(doc.find("\"deviceName\":\"Desk \\\"A\\\"\\\\\\n\""), std::string::npos);
  EXPECT_NE(doc.find("\"deviceCaption\":\"bad \xEF\xBF\xBD byte\""), std::string::npos);
  EXPECT_TRUE(json::accept(doc));

  // Setting a finite level again shows that null follows the value, not the field.
  view.master.fraction = 1.0f;
  EXPECT_NE(quilvo::write_state_document(view).find("\"fraction\":1.0,"), std::string::npos);
}

// Random views written and parsed back keep every value.
TEST(StateDocument, RandomViewsRoundTripThroughAJsonReader) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    // Only finite floats are used because view equality treats NaN as unequal even to itself, so a
    // view holding NaN could never compare equal after reading back.
    const SoundView view = view_fixtures::random_view(seed, /*finite=*/true);
    const std::string doc = quilvo::write_state_document(view);
    json j;
    ASSERT_NO_THROW(j = json::parse(doc)) << "seed " << seed;
    // The fixture reader maps null back to NaN and rebuilds every other field from its JSON key.
    const SoundView back = view_fixtures::view_from_json(j);
    ASSERT_TRUE(back == view) << "seed " << seed;
    // The same view always gives the same bytes.
    ASSERT_EQ(quilvo::write_state_document(back), doc);
  }
}

TEST(StateDocument, RandomViewsWithBadFloatsAndBytesStayValidJson) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    // Non-finite floats and ill-formed bytes cannot round-trip, so this loop only checks that the
    // writer turns them into valid JSON.
    const SoundView view = view_fixtures::random_view(seed, /*finite=*/false);
    const std::string doc = quilvo::write_state_document(view);
    EXPECT_TRUE(json::accept(doc)) << "seed " << seed;
    // A raw NUL byte must never appear, because NUL in the input is written as an escape.
    EXPECT_EQ(doc.find('\0'), std::string::npos);
  }
}

}  // namespace
