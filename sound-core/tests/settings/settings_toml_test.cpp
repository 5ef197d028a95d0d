/*
 * Tests the TOML text form of the settings record. Output is compared against golden files and
 * floats and odd text are round-tripped. A table of reading cases is read and then clamped the way
 * a load does. Unknown keys are dropped on rewrite, and nesting that is too deep is refused. Most
 * checks write with settings_to_toml and read back through settings_from_toml_text, expecting
 * settings_eq to hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "settings_test_util.hpp"
#include "sound_core/audio/eq.hpp"
#include "sound_core/settings/settings_file.hpp"

using namespace sound_core;
using settings_test::data_file;

namespace {

// On failure this reports the error and the text but still returns default Settings, so the
// calling test continues and fails on its own checks.
Settings read_ok(const std::string& text) {
  SettingsResult r = settings_from_toml_text(text);
  EXPECT_TRUE(r.ok()) << r.error << "\n" << text;
  return r.ok() ? *r.settings : Settings{};
}

}  // namespace

// The writer's output for the defaults must match the golden file exactly, and reading that file
// must give the defaults back.
TEST(SettingsToml, DefaultFileIsByteForByteTheGolden) {
  EXPECT_EQ(settings_to_toml(default_settings()), data_file("default_settings.toml"));
  EXPECT_TRUE(settings_eq(read_ok(data_file("default_settings.toml")), default_settings()));
}

TEST(SettingsToml, PopulatedRecordWritesTheLayoutAndReadsBackUnchanged) {
  const Settings s = settings_test::populated_settings();
  const std::string text = settings_to_toml(s);
  EXPECT_EQ(text, data_file("populated_settings.toml"));
  EXPECT_TRUE(settings_eq(read_ok(text), s));
}

TEST(SettingsToml, PresetsAndTypicalLevelsRoundTrip) {
  Settings s;
  // Each preset is stored under its own name, so every preset's values go through the writer.
  for (const EqPreset& p : eq_presets) s.eq.curves[std::string(p.name)] = *eq_preset(p.name);
  s.soft_volume = {{"a", 0.1f}, {"b", 0.25f}, {"c", 1.0f}, {"d", 0.0f}, {"e", 1e-7f}, {"f", 0.3333333f}, {"g", 3e10f}};
  // Unclamped values are written as they are and read back equal, since reading alone does not
  // clamp.
  s.apps["x"].percent = 65535;  // the writer takes any value, clamped or not
  s.calls.duck_percent = 255;
  const std::string text = settings_to_toml(s);
  EXPECT_NE(text.find("c = 1.0\n"), std::string::npos);
  EXPECT_NE(text.find("a = 0.1\n"), std::string::npos);
  EXPECT_NE(text.find("e = 0.0000001\n"), std::string::npos);  // never an exponent
  // 3e10f's exact value is 30000001024. The writer uses the shortest digits that read back to the
  // same float, with no exponent.
  EXPECT_NE(text.find("g = 30000000000.0\n"), std::string::npos);  // shortest digits, not 30000001024
  EXPECT_TRUE(settings_eq(read_ok(text), s));
}

TEST(SettingsToml, FloatsWithoutFractionNegativeZeroAndNonFinite) {
  Settings s;
  constexpr float inf = std::numeric_limits<float>::infinity();
  s.eq.curves["d"] = Curve{"Custom", -0.0f, {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -12, 6, 0, 0, 0, 0, 0}};
  const std::string text = settings_to_toml(s);
  // Whole values get ".0", -0.0 keeps its sign, non-finite values use the bare TOML words, and
  // arrays are written one element per line with four-space indent.
  EXPECT_NE(text.find("preampDb = -0.0\nbandsDb = [\n    nan,\n    inf,\n    -inf,\n    -12.0,\n    6.0,\n"),
            std::string::npos)
      << text;
  const Settings back = read_ok(text);
  const Curve& c = back.eq.curves.at("d");
  // signbit is needed because -0.0 == 0.0 would also hold for a positive zero.
  EXPECT_TRUE(std::signbit(c.preamp_db));
  EXPECT_TRUE(std::isnan(c.bands_db[0]));
  EXPECT_EQ(c.bands_db[1], inf);
  EXPECT_EQ(c.bands_db[2], -inf);
}

// Outside text (application keys, device UIDs, names) must never make the
// file unreadable at the next start.
TEST(SettingsToml, OutsideTextIsEscapedAndAlwaysReadsBack) {
  Settings s;
  // Each string becomes an app key, name and route, a soft volume key, a curve key and preset, and
  // a ranked and call-app entry. The NUL key passes its length of 6, because a plain literal would
  // end at the NUL.
  const std::vector<std::string> keys{"",
                                      "Safari",
                                      "com.apple.Safari",
                                      "/Applications/My App.app",
                                      "proc:a\"b\\c",
                                      std::string("nul\0in", 6),
                                      "ctl\x01\x1f\x7f\b\f\r\n\t",
                                      "caf\xC3\xA9 \xE2\x9C\x93",
                                      "'single'",
                                      "a=b#c[d]"};
  for (const std::string& k : keys) {
    s.apps[k] = AppPref{k, 100, false, k, false};
    s.soft_volume[k] = 0.5f;
    s.eq.curves[k] = Curve{k, 0, {}};
    s.outputs.push_back(Ranked{k, k, false, false});
    s.calls.apps.push_back(CallApp{k, k, true});
  }
  s.shortcut_panel = "tab\there";
  const std::string text = settings_to_toml(s);
  // A key containing dots is quoted, while a plain key such as Safari is written bare.
  EXPECT_NE(text.find("[apps.\"com.apple.Safari\"]\n"), std::string::npos);
  EXPECT_NE(text.find("[apps.Safari]\n"), std::string::npos);
  EXPECT_NE(text.find("\\u007F"), std::string::npos);
  EXPECT_EQ(text.find('\x7f'), std::string::npos);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  EXPECT_TRUE(settings_eq(read_ok(text), s));
}

TEST(SettingsToml, IllFormedUtf8IsReplacedAndCollidingKeysWrittenOnce) {
  Settings s;
  // Ill-formed UTF-8 is replaced with U+FFFD (bytes EF BF BD) in keys and values. These two keys
  // both become "bad" plus U+FFFD, so the two entries collide.
  s.apps["bad\xFF"] = AppPref{"n\xC3", 100, false, std::nullopt, false};
  s.apps["bad\xFE"] = AppPref{"other", 50, false, std::nullopt, false};
  s.soft_volume["\xED\xA0\x80"] = 0.5f;  // an encoded surrogate is ill-formed too
  const Settings back = read_ok(settings_to_toml(s));
  ASSERT_EQ(back.apps.size(), 1u);
  const auto& [key, pref] = *back.apps.begin();
  EXPECT_EQ(key, "bad\xEF\xBF\xBD");
  // The \xFE key sorts before the \xFF key, so its entry is written and the other is dropped.
  EXPECT_EQ(pref.name, "other");  // the first in key order ("bad\xFE") is kept
  s.apps.erase("bad\xFE");
  // The truncated sequence in "n\xC3" becomes "n" followed by U+FFFD once no collision hides it.
  EXPECT_EQ(read_ok(settings_to_toml(s)).apps.at("bad\xEF\xBF\xBD").name, "n\xEF\xBF\xBD");
  ASSERT_EQ(back.soft_volume.size(), 1u);
}

// One table of reading cases: each is read like the load does (reader, then
// clamp) and either fails as a whole or meets its check.
TEST(SettingsToml, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::function<void(const Settings&)> check;
  };
  const auto defaults = [](const Settings& s) { EXPECT_TRUE(settings_eq(s, default_settings())); };
  const std::string bands10 = "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]";
  // A single byte-order mark is accepted, but a second one is not, and invalid UTF-8 anywhere
  // fails the whole text, even inside a comment. Integer fields refuse floats, strings and values
  // beyond their type, and clamping happens only after a good read. Appearance reads from a string
  // or from a one-key table whose value is an empty table or array. Records may be positional
  // arrays.
  const std::vector<Case> cases{
      {"empty text", "", true, defaults},
      {"byte-order mark only", "\xEF\xBB\xBF", true, defaults},
      {"byte-order mark then keys", "\xEF\xBB\xBFshowInDock = true\n", true,
       [](const Settings& s) { EXPECT_TRUE(s.show_in_dock); }},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBFshowInDock = true\n", false, {}},
      {"not UTF-8", "showInDock = true\n# \xFF\n", false, {}},
      {"syntax error", "showInDock = \n", false, {}},
      {"table defined twice", "[calls]\nduck = true\n[calls]\nduck = false\n", false, {}},
      {"unknown keys everywhere",
       "zzz = 1\n[deep.table]\nx = [1, 2]\n[calls]\nunknown = \"x\"\n[apps.A]\nname = \"A\"\nmore = {a = 1}\n",
       true,
       [](const Settings& s) {
         EXPECT_EQ(s.apps.at("A").name, "A");
         // A calls table without an apps key keeps the default call apps.
         EXPECT_EQ(s.calls.apps, default_call_apps());
       }},
      {"app with only a name", "[apps.A]\nname = \"A\"\n", true,
       [](const Settings& s) { EXPECT_EQ(s.apps.at("A"), (AppPref{"A", 100, false, std::nullopt, false})); }},
      {"percent as float", "[apps.A]\npercent = 100.0\n", false, {}},
      {"percent as string", "[apps.A]\npercent = \"100\"\n", false, {}},
      {"percent above u16", "[apps.A]\npercent = 65536\n", false, {}},
      {"percent negative", "[apps.A]\npercent = -1\n", false, {}},
      {"percent 65535 clamps", "[apps.A]\npercent = 65535\n", true,
       [](const Settings& s) { EXPECT_EQ(s.apps.at("A").percent, 200); }},
      {"duckPercent above u8", "[calls]\nduckPercent = 256\n", false, {}},
      {"duckPercent 255 clamps", "[calls]\nduckPercent = 255\n", true,
       [](const Settings& s) { EXPECT_EQ(s.calls.duck_percent, 100); }},
      {"bool as string", "showInDock = \"true\"\n", false, {}},
      {"bool as integer", "openAtLogin = 1\n", false, {}},
      {"shortcut as integer", "shortcutPanel = 5\n", false, {}},
      {"missing shortcuts", "showInDock = true\n", true,
       [](const Settings& s) {
         EXPECT_FALSE(s.shortcut_panel);
         EXPECT_EQ(s.shortcut_mic, "Control+Alt+Super+KeyM");
       }},
      {"empty shortcut stays", "shortcutPanel = \"\"\n", true,
       [](const Settings& s) { EXPECT_EQ(s.shortcut_panel, ""); }},
      {"appearance Dark", "appearance = \"Dark\"\n", false, {}},
      {"appearance table of empty table", "appearance = { dark = {} }\n", true,
       [](const Settings& s) { EXPECT_EQ(s.appearance, Appearance::dark); }},
      {"appearance table of empty array", "[appearance]\nlight = []\n", true,
       [](const Settings& s) { EXPECT_EQ(s.appearance, Appearance::light); }},
      {"appearance table with a value", "appearance = { dark = 1 }\n", false, {}},
      {"appearance table with two keys", "appearance = { dark = {}, light = {} }\n", false, {}},
      {"appearance integer", "appearance = 2\n", false, {}},
      {"preamp as integer", "[eq.curves.d]\npreampDb = 3\nbandsDb = " + bands10 + "\n", true,
       [](const Settings& s) {
         // An integer preamp reads as a float, and a curve without a preset reads as "Flat".
         EXPECT_EQ(s.eq.curves.at("d").preamp_db, 3.0f);
         EXPECT_EQ(s.eq.curves.at("d").preset, "Flat");
       }},
      {"nine bands", "[eq.curves.d]\nbandsDb = [1, 2, 3, 4, 5, 6, 7, 8, 9]\n", false, {}},
      {"eleven bands", "[eq.curves.d]\nbandsDb = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, \"x\"]\n", true,
       [](const Settings& s) {
         // Elements after the tenth are ignored, even a string, while fewer than ten is an error.
         const std::array<float, 10> b{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
         EXPECT_EQ(s.eq.curves.at("d").bands_db, b);
       }},
      {"band as string", "[eq.curves.d]\nbandsDb = [1, 2, \"3\", 4, 5, 6, 7, 8, 9, 10]\n", false, {}},
      {"bands out of bounds clamp", "[eq.curves.d]\npreampDb = -30.0\nbandsDb = [20, -20, 0, 0, 0, 0, 0, 0, 0, 1e300]\n",
       true,
       [](const Settings& s) {
         const Curve& c = s.eq.curves.at("d");
         // Traced: -30 to -12, 20 to 12, -20 to -12.
         EXPECT_EQ(c.preamp_db, -12.0f);
         EXPECT_EQ(c.bands_db[0], 12.0f);
         EXPECT_EQ(c.bands_db[1], -12.0f);
         EXPECT_EQ(c.bands_db[9], 12.0f);  // beyond the float range: saturated, then the bound
       }},
      {"non-finite floats", "[eq.curves.d]\npreampDb = nan\nbandsDb = [inf, -inf, -nan, 0, 0, 0, 0, 0, 0, 0]\n"
                            "[eq.curves.e]\npreampDb = inf\nbandsDb = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"
                            "[softVolume]\na = nan\nb = inf\nc = -inf\n",
       true,
       [](const Settings& s) {
         const Curve& c = s.eq.curves.at("d");
         // An infinity meets its bound; a NaN takes the field's default.
         EXPECT_EQ(c.preamp_db, 0.0f);
         EXPECT_EQ(c.bands_db[0], 12.0f);
         EXPECT_EQ(c.bands_db[1], -12.0f);
         // -nan is NaN too, so it takes the default of 0.
         EXPECT_EQ(c.bands_db[2], 0.0f);
         EXPECT_EQ(s.eq.curves.at("e").preamp_db, 12.0f);
         EXPECT_EQ(s.soft_volume.at("a"), 0.5f);
         EXPECT_EQ(s.soft_volume.at("b"), 1.0f);
         EXPECT_EQ(s.soft_volume.at("c"), 0.0f);
       }},
      {"soft volume levels", "[softVolume]\n\"usb.dac\" = 0.1\nb = 3\nc = -0.5\n", true,
       [](const Settings& s) {
         EXPECT_EQ(s.soft_volume.at("usb.dac"), 0.1f);
         EXPECT_EQ(s.soft_volume.at("b"), 1.0f);
         EXPECT_EQ(s.soft_volume.at("c"), 0.0f);
       }},
      {"soft volume as string", "[softVolume]\na = \"0.5\"\n", false, {}},
      {"softVolume not a table", "softVolume = [0.5]\n", false, {}},
      {"calls without apps", "[calls]\nduck = false\n", true,
       [](const Settings& s) {
         EXPECT_FALSE(s.calls.duck);
         EXPECT_EQ(s.calls.apps, default_call_apps());
       }},
      {"calls with empty apps", "[calls]\napps = []\n", true,
       [](const Settings& s) { EXPECT_TRUE(s.calls.apps.empty()); }},
      {"call app without enabled", "[[calls.apps]]\nbundleId = \"x\"\n", true,
       [](const Settings& s) { EXPECT_EQ(s.calls.apps, (std::vector<CallApp>{{"x", "", false}})); }},
      {"ranked as array", "outputs = [[\"uid1\", \"Name\"], [\"u2\", \"N2\", true, true, \"extra\"]]\n", true,
       [](const Settings& s) {
         // The fifth element "extra" is ignored, and true, true fill the two booleans.
         EXPECT_EQ(s.outputs, (RankedList{{"uid1", "Name", false, false}, {"u2", "N2", true, true}}));
       }},
      {"ranked element not a record", "outputs = [5]\n", false, {}},
      {"outputs not an array", "[outputs]\nuid = \"a\"\n", false, {}},
      {"curve array without bands", "eq = [true, { d = [\"P\", 1] }]\n", true,
       [](const Settings& s) { EXPECT_EQ(s.eq.curves.at("d"), (Curve{"P", 1.0f, {}})); }},
      {"records as arrays with bands",
       "calls = [false, 10, [[\"b\", \"n\", true]]]\neq = [true, { d = [\"P\", 1, " + bands10 + "] }]\n", true,
       [](const Settings& s) {
         // calls as an array is positional: duck, duckPercent, then apps. airpods_hq is not given
         // and keeps its default of true.
         EXPECT_FALSE(s.calls.duck);
         EXPECT_EQ(s.calls.duck_percent, 10);
         EXPECT_EQ(s.calls.apps, (std::vector<CallApp>{{"b", "n", true}}));
         EXPECT_TRUE(s.calls.airpods_hq);
         EXPECT_TRUE(s.eq.enabled);
         EXPECT_EQ(s.eq.curves.at("d").preset, "P");
       }},
      {"apps value not a table", "[apps]\nA = 5\n", false, {}},
      {"date-time for a record", "calls = 1979-05-27T07:32:00Z\n", false, {}},
      {"route as bool", "[apps.A]\nroute = true\n", false, {}},
      {"rememberLevels kept by reader", "rememberLevels = false\n[apps.A]\nhidden = false\n", true,
       [](const Settings& s) { EXPECT_EQ(s.apps.size(), 1u); }},  // the load drops it, not the reader
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsResult r = settings_from_toml_text(c.text);
    // Asserted so a case with the wrong outcome stops before *r.settings is touched.
    ASSERT_EQ(r.ok(), c.ok) << r.error;
    if (!r.ok()) continue;
    clamp_settings(*r.settings);
    if (c.check) c.check(*r.settings);
  }
}

// Unknown keys are not kept in Settings, so rewriting the read record leaves them out.
TEST(SettingsToml, ReaderIgnoresUnknownKeysAndWriterDropsThem) {
  const Settings s = read_ok("zzz = 1\n[calls]\nfoo = 2\n[apps.A]\nname = \"A\"\nbar = 3\n");
  const std::string text = settings_to_toml(s);
  EXPECT_EQ(text.find("zzz"), std::string::npos);
  EXPECT_EQ(text.find("foo"), std::string::npos);
  EXPECT_EQ(text.find("bar"), std::string::npos);
}

// Nesting beyond what any settings file needs is refused before the parser
// (which recurses per level) sees it; ordinary depths and quoted keys full of
// dots still read.
TEST(SettingsToml, DeepNestingIsRefusedBeforeParsing) {
  // dotted(3) gives "a.a.a": one "a" per part, joined by dots.
  const auto dotted = [](std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
  };
  // 5000 nested empty arrays.
  const std::string deep_value = std::string(5000, '[') + std::string(5000, ']');
  std::string deep_inline;
  for (int i = 0; i < 5000; ++i) deep_inline += "{a=";
  deep_inline += "1" + std::string(5000, '}');
  // Each text must fail with exactly "nested too deeply": 8000-part keys in a table header, an
  // array-of-tables header and a plain key; 5000-deep arrays and inline tables; and 40-part keys
  // under a table or inside an inline table within an array.
  for (const std::string& text : {"[" + dotted(8000) + "]\n", "[[" + dotted(8000) + "]]\n", dotted(8000) + " = 1\n",
                                  "x = " + deep_value + "\n", "x = " + deep_inline + "\n",
                                  "[calls]\n" + dotted(40) + " = 1\n", "x = [[1.0, 2.0], {" + dotted(40) + " = 1}]\n"}) {
    SCOPED_TRACE(text.substr(0, 40));
    const SettingsResult r = settings_from_toml_text(text);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "nested too deeply");
  }
  // These must read: a 20-part header with a 5-part key, and a quoted key full of dots, which
  // counts as one part. Dots inside strings and comments are not key parts, and brackets inside a
  // multi-line string are plain text.
  for (const std::string& text :
       {"[" + dotted(20) + "]\n" + dotted(5) + " = [[1, 2], {b.c = [3]}]\n",
        "[apps.\"" + dotted(200) + "\"]\nname = \"x.y\" # a.b.c\n", "['" + dotted(100) + "']\n",
        "x = \"\"\"\n" + deep_value + "\n\"\"\"\n"}) {
    SCOPED_TRACE(text.substr(0, 40));
    const SettingsResult r = settings_from_toml_text(text);
    EXPECT_TRUE(r.ok()) << r.error;
  }
}
