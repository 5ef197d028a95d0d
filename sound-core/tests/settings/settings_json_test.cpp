/*
 * Tests the JSON form of the settings record in three ways. The first is settings_to_json output
 * and its read-back through settings_from_json. The second is a table of reading cases, each
 * expecting either an exact error text or a check run after clamp_settings. The third is
 * apply_setting_event, which changes one keyed field of a live Settings from an event object. The
 * SettingEvent fixture holds the record, a log capture and the list of values passed to the
 * group-helpers callback, so each test can inspect the outcome, the record, the log and the
 * callback calls of one event. Reading cases parse with nlohmann::ordered_json, so the first error
 * reported follows the text's own member order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "settings_test_util.hpp"
#include "sound_core/log.hpp"
#include "sound_core/settings/settings_file.hpp"
#include "sound_core/settings/settings_json.hpp"

using namespace sound_core;
using nlohmann::json;

// Writes a fully populated record, checks a few spots of the JSON shape, then parses the dumped
// text and expects the read-back to compare equal field by field.
TEST(SettingsJson, WrittenFormReadsBackUnchanged) {
  const Settings s = settings_test::populated_settings();
  const json j = settings_to_json(s);
  // 0.1f widened to double is not exactly 0.1, so this equality shows the writer emits the float's
  // own value rather than a shortened decimal that would read back differently.
  EXPECT_EQ(j["softVolume"]["usb.dac"].get<double>(), static_cast<double>(0.1f));  // the float's exact value
  // The Music entry's route is std::nullopt in populated_settings; an absent optional is written
  // as a JSON null member, not left out.
  EXPECT_EQ(j["apps"]["com.apple.Music"]["route"], nullptr);
  EXPECT_EQ(j["shortcutPanel"], "Control+KeyP");
  // The default record has no panel shortcut, and the member still appears, as null.
  EXPECT_EQ(settings_to_json(default_settings())["shortcutPanel"], nullptr);
  // duck_percent must come out as an unsigned integer, because the reader refuses floating-point
  // values for u8 fields.
  EXPECT_TRUE(j["calls"]["duckPercent"].is_number_unsigned());
  // The round trip goes through dump and parse, so the reader sees number types as they come from
  // real text rather than the writer's in-memory json values.
  const SettingsResult back = settings_from_json(json::parse(j.dump()));
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_TRUE(settings_eq(*back.settings, s));

  // NaN and infinity have no JSON number form; each is written as null.
  Settings odd;
  odd.soft_volume["n"] = std::numeric_limits<float>::quiet_NaN();
  odd.soft_volume["i"] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(settings_to_json(odd)["softVolume"], json::parse(R"({"n":null,"i":null})"));
}

// One table of reading cases: an expected error text, or a check of the
// clamped result.
TEST(SettingsJson, ReadingRules) {
  // A case with an empty error must read; its check may be empty when only success matters.
  struct Case {
    const char* json_text;
    std::string error;  // empty: reads
    std::function<void(const Settings&)> check;
  };
  const auto defaults = [](const Settings& s) { EXPECT_TRUE(settings_eq(s, default_settings())); };
  // Cases cover tolerance of shape (empty object, top-level array, unknown members ignored at any
  // depth), exact type and range error texts, and clamping after a good read. For example, percent
  // 65535 fits u16 and is later clamped to 200, while 70000 fails before any clamp. Whole-valued
  // floats such as 100.0 or 1e2 are still refused for integer fields, and the message prints the
  // number in plain decimal, so 1e23 appears as a 24-digit integer followed by .0.
  const std::vector<Case> cases{
      {R"({})", "", defaults},
      {R"([])", "", defaults},
      {R"({"unknown": {"deep": [1, null]}, "calls": {"zzz": 1}, "apps": {"a": {"x": "y"}}})", "",
       [](const Settings& s) { EXPECT_EQ(s.apps.at("a"), AppPref{}); }},
      {R"("x")", R"(invalid type: string "x", expected struct Settings)", {}},
      {R"(null)", "invalid type: null, expected struct Settings", {}},
      {R"({"openAtLogin": null})", "invalid type: null, expected a boolean", {}},
      {R"({"openAtLogin": "true"})", R"(invalid type: string "true", expected a boolean)", {}},
      {R"({"openAtLogin": 1})", "invalid type: integer `1`, expected a boolean", {}},
      {R"({"showInDock": [true]})", "invalid type: sequence, expected a boolean", {}},
      {R"({"shortcutMic": {}})", "invalid type: map, expected a string", {}},
      {R"({"shortcutMic": null, "shortcutPanel": ""})", "",
       [](const Settings& s) {
         // A null shortcut reads as absent, while an empty string stays a present, empty value.
         EXPECT_FALSE(s.shortcut_mic);
         EXPECT_EQ(s.shortcut_panel, "");
       }},
      {R"({"apps": {"a": {"name": false}}})", "invalid type: boolean `false`, expected a string", {}},
      {R"({"apps": {"a": {"percent": 70000}}})", "invalid value: integer `70000`, expected u16", {}},
      {R"({"apps": {"a": {"percent": -1}}})", "invalid value: integer `-1`, expected u16", {}},
      {R"({"apps": {"a": {"percent": 100.0}}})", "invalid type: floating point `100.0`, expected u16", {}},
      {R"({"apps": {"a": {"percent": 1e2}}})", "invalid type: floating point `100.0`, expected u16", {}},
      {R"({"apps": {"a": {"percent": 1e23}}})",
       "invalid type: floating point `100000000000000000000000.0`, expected u16", {}},
      {R"({"apps": {"a": {"percent": -1.5e-7}}})", "invalid type: floating point `-0.00000015`, expected u16", {}},
      {R"({"apps": {"a": {"percent": 65535, "route": null}}})", "",
       [](const Settings& s) { EXPECT_EQ(s.apps.at("a").percent, 200); }},
      {R"({"apps": []})", "invalid type: sequence, expected a map", {}},
      {R"({"calls": {"duckPercent": 256}})", "invalid value: integer `256`, expected u8", {}},
      {R"({"calls": {"duckPercent": 150}})", "",
       [](const Settings& s) { EXPECT_EQ(s.calls.duck_percent, 100); }},
      {R"({"calls": {}})", "", [](const Settings& s) { EXPECT_EQ(s.calls.apps, default_call_apps()); }},
      {R"({"calls": {"apps": []}})", "", [](const Settings& s) { EXPECT_TRUE(s.calls.apps.empty()); }},
      {R"({"calls": {"apps": [{"bundleId": "x"}]}})", "",
       [](const Settings& s) { EXPECT_EQ(s.calls.apps, (std::vector<CallApp>{{"x", "", false}})); }},
      {R"({"calls": 5})", "invalid type: integer `5`, expected struct Calls", {}},
      {R"({"outputs": {}})", "invalid type: map, expected a sequence", {}},
      {R"({"outputs": [5]})", "invalid type: integer `5`, expected struct Ranked", {}},
      {R"({"outputs": [["u", "n"], ["u", "m", true]]})", "",
       [](const Settings& s) {
         // A Ranked record may also be a positional array. Missing trailing booleans default to
         // false, and a fifth element is an error.
         EXPECT_EQ(s.outputs, (RankedList{{"u", "n", false, false}, {"u", "m", true, false}}));
       }},
      {R"({"outputs": [["u", "n", false, false, 1]]})", "invalid length 5, expected fewer elements in array", {}},
      {R"({"eq": {"curves": {"d": {"bandsDb": [1, 2, 3]}}}})", "invalid length 3, expected an array of length 10",
       {}},
      {R"({"eq": {"curves": {"d": {"bandsDb": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]}}}})",
       "invalid length 11, expected fewer elements in array", {}},
      {R"({"eq": {"curves": {"d": {"bandsDb": [1, "2"]}}}})", R"(invalid type: string "2", expected f32)", {}},
      {R"({"eq": {"curves": {"d": {"bandsDb": "x"}}}})",
       R"(invalid type: string "x", expected an array of length 10)", {}},
      {R"({"eq": {"curves": {"d": {"preampDb": null}}}})", "invalid type: null, expected f32", {}},
      {R"({"eq": {"curves": {"d": {"preampDb": 1e39, "bandsDb": [-1e300, 3, 0, 0, 0, 0, 0, 0, 0, 0.5]}}}})", "",
       [](const Settings& s) {
         // A curve without a preset reads as "Flat". 1e39 is beyond the float range, so it
         // converts to infinity and clamps to 12. -1e300 likewise ends at -12.
         const Curve& c = s.eq.curves.at("d");
         EXPECT_EQ(c.preset, "Flat");
         EXPECT_EQ(c.preamp_db, 12.0f);  // beyond the float range: saturated, then the bound
         EXPECT_EQ(c.bands_db[0], -12.0f);
         EXPECT_EQ(c.bands_db[1], 3.0f);
         EXPECT_EQ(c.bands_db[9], 0.5f);
       }},
      {R"({"eq": [true, {"d": ["P"]}]})", "",
       [](const Settings& s) {
         // eq as an array is positional: enabled first, then the curves map. A curve given as
         // ["P"] gets preamp 0 and all bands zero.
         EXPECT_TRUE(s.eq.enabled);
         EXPECT_EQ(s.eq.curves.at("d"), (Curve{"P", 0, {}}));
       }},
      {R"({"eq": {"curves": []}})", "invalid type: sequence, expected a map", {}},
      {R"({"softVolume": {"a": 3, "b": -0.5, "c": 0.25}})", "",
       [](const Settings& s) {
         // Soft volume levels are clamped to the range 0 to 1, so 3 becomes 1 and -0.5 becomes 0.
         EXPECT_EQ(s.soft_volume, (SoftVolumeMap{{"a", 1.0f}, {"b", 0.0f}, {"c", 0.25f}}));
       }},
      {R"({"softVolume": {"a": "0.5"}})", R"(invalid type: string "0.5", expected f32)", {}},
      {R"({"appearance": "Dark"})", "unknown variant `Dark`, expected one of `automatic`, `light`, `dark`", {}},
      {R"({"appearance": "dark"})", "", [](const Settings& s) { EXPECT_EQ(s.appearance, Appearance::dark); }},
      {R"({"appearance": {"light": null}})", "",
       [](const Settings& s) { EXPECT_EQ(s.appearance, Appearance::light); }},
      {R"({"appearance": {}})", "invalid value: map, expected map with a single key", {}},
      {R"({"appearance": {"dark": null, "light": null}})", "invalid value: map, expected map with a single key", {}},
      {R"({"appearance": {"Dark": null}})", "unknown variant `Dark`, expected one of `automatic`, `light`, `dark`",
       {}},
      {R"({"appearance": 1})", "invalid type: integer `1`, expected string or map", {}},
      {R"({"appearance": null})", "invalid type: null, expected string or map", {}},
      {R"({"appearance": "a\"b\n"})", R"(unknown variant `a"b
`, expected one of `automatic`, `light`, `dark`)", {}},
      // The first error in the document's own member order, at every level.
      {R"({"showInDock": 1, "appearance": 5})", "invalid type: integer `1`, expected a boolean", {}},
      {R"({"calls": {"duckPercent": 300, "duck": 1}})", "invalid value: integer `300`, expected u8", {}},
  };
  // Error cases compare the message exactly and skip clamping. Success cases are clamped the way a
  // load would be before their check runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_text);
    SettingsResult r = settings_from_json(nlohmann::ordered_json::parse(c.json_text));
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    // Stops the test on an unexpected failure, so *r.settings is never read from a failed result.
    ASSERT_TRUE(r.ok()) << r.error;
    clamp_settings(*r.settings);
    if (c.check) c.check(*r.settings);
  }
}

// Fixture for apply_setting_event. settings starts at the defaults in each test and is changed in
// place by every apply call.
class SettingEvent : public ::testing::Test {
 protected:
  // Turns off log printing to stdout for each test; the checks read the log through cap instead.
  SettingEvent() { log::set_stdout(false); }
  // Passes a callback that appends each bool it receives to group_helper_calls, so tests can count
  // and inspect the calls.
  SettingEventResult apply(const std::string& event_json) {
    return apply_setting_event(settings, json::parse(event_json), [this](bool on) { group_helper_calls.push_back(on); });
  }
  // Applies a failing or refused event and checks that nothing changed.
  void expect_unchanged(const std::string& event_json, SettingOutcome outcome, const std::string& log_line) {
    // cap is cleared first so only this event's lines are compared. Exactly one message is
    // expected, and its full line must carry the engine target tag.
    SCOPED_TRACE(event_json);
    const Settings before = settings;
    cap.clear();
    const SettingEventResult r = apply(event_json);
    EXPECT_EQ(r.outcome, outcome);
    EXPECT_TRUE(settings_eq(settings, before));
    EXPECT_EQ(cap.messages(), std::vector<std::string>{log_line});
    EXPECT_TRUE(cap.lines().at(0).find("[sound_core::engine]") != std::string::npos) << cap.lines().at(0);
  }

  // Collects log output from the moment the fixture is built. Only expect_unchanged clears it, so
  // a plain apply call adds to what earlier calls logged.
  log::Capture cap;
  Settings settings = default_settings();
  std::vector<bool> group_helper_calls;
};

// Each accepted event changes only its key. calls.duckPercent 150 reads as a valid u8 and is then
// clamped to 100.
TEST_F(SettingEvent, AcceptedValuesReplaceTheSettingsClamped) {
  EXPECT_EQ(apply(R"({"type":"setting","key":"showInDock","value":true})").outcome, SettingOutcome::accepted);
  EXPECT_TRUE(settings.show_in_dock);
  EXPECT_EQ(apply(R"({"type":"setting","key":"appearance","value":"dark"})").outcome, SettingOutcome::accepted);
  EXPECT_EQ(settings.appearance, Appearance::dark);
  EXPECT_EQ(apply(R"({"type":"setting","key":"calls.duckPercent","value":150})").outcome, SettingOutcome::accepted);
  EXPECT_EQ(settings.calls.duck_percent, 100);
  EXPECT_EQ(apply(R"({"type":"setting","key":"calls.keepBuiltinMic","value":false})").outcome,
            SettingOutcome::accepted);
  EXPECT_FALSE(settings.calls.keep_builtin_mic);
  EXPECT_EQ(apply(R"({"type":"setting","key":"shortcutPanel","value":"Control+KeyP"})").outcome,
            SettingOutcome::accepted);
  EXPECT_EQ(settings.shortcut_panel, "Control+KeyP");
  // An unchanged result is still accepted; the save skips the write.
  const Settings before = settings;
  EXPECT_EQ(apply(R"({"type":"setting","key":"showInDock","value":true})").outcome, SettingOutcome::accepted);
  EXPECT_TRUE(settings_eq(settings, before));
  // Accepted events log nothing; cap has collected lines since the fixture began, and it is still
  // empty.
  EXPECT_TRUE(cap.messages().empty());
}

TEST_F(SettingEvent, NullClearsShortcutsAndAClearedMicShortcutComesBackAtLoad) {
  // A missing value member (next line) is handled the same as an explicit null and clears the
  // shortcut.
  EXPECT_EQ(apply(R"({"type":"setting","key":"shortcutMic","value":null})").outcome, SettingOutcome::accepted);
  EXPECT_EQ(apply(R"({"type":"setting","key":"shortcutPanel"})").outcome, SettingOutcome::accepted);
  EXPECT_FALSE(settings.shortcut_mic);
  EXPECT_FALSE(settings.shortcut_panel);
  // After a TOML round trip the cleared mic shortcut comes back as "Control+Alt+Super+KeyM", its
  // default. The panel shortcut stays absent, because its default is itself absent.
  const SettingsResult back = settings_from_toml_text(settings_to_toml(settings));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.settings->shortcut_mic, "Control+Alt+Super+KeyM");
  EXPECT_FALSE(back.settings->shortcut_panel);
}

TEST_F(SettingEvent, ValuesThatDoNotReadChangeNothing) {
  // Set to true first, so that a failed showInDock event which still wrote its value would show up
  // as a change.
  settings.show_in_dock = true;
  const struct {
    const char* event;
    const char* log_line;
  } cases[] = {
      {R"({"type":"setting","key":"openAtLogin","value":null})",
       "setting openAtLogin: invalid type: null, expected a boolean"},
      {R"({"type":"setting","key":"openAtLogin"})", "setting openAtLogin: invalid type: null, expected a boolean"},
      {R"({"type":"setting","key":"appearance","value":null})",
       "setting appearance: invalid type: null, expected string or map"},
      {R"({"type":"setting","key":"calls.duckPercent","value":null})",
       "setting calls.duckPercent: invalid type: null, expected u8"},
      {R"({"type":"setting","key":"calls.duckPercent","value":300})",
       "setting calls.duckPercent: invalid value: integer `300`, expected u8"},
      {R"({"type":"setting","key":"calls.duckPercent","value":-5})",
       "setting calls.duckPercent: invalid value: integer `-5`, expected u8"},
      {R"({"type":"setting","key":"calls.duckPercent","value":30.5})",
       "setting calls.duckPercent: invalid type: floating point `30.5`, expected u8"},
      {R"({"type":"setting","key":"appearance","value":"Dark"})",
       "setting appearance: unknown variant `Dark`, expected one of `automatic`, `light`, `dark`"},
      {R"({"type":"setting","key":"openAtLogin","value":"true"})",
       "setting openAtLogin: invalid type: string \"true\", expected a boolean"},
      {R"({"type":"setting","key":"openAtLogin","value":1})",
       "setting openAtLogin: invalid type: integer `1`, expected a boolean"},
      {R"({"type":"setting","key":"showInDock","value":{"x":1}})",
       "setting showInDock: invalid type: map, expected a boolean"},
  };
  // Each event must report failed, leave the record equal to its snapshot and log exactly its one
  // line.
  for (const auto& c : cases) expect_unchanged(c.event, SettingOutcome::failed, c.log_line);
}

TEST_F(SettingEvent, KeysOutsideTheTableAreRefused) {
  const struct {
    const char* event;
    const char* log_line;
  } cases[] = {
      {R"({"type":"setting","key":"Appearance","value":"dark"})", "refused setting Appearance"},
      {R"({"type":"setting","key":"calls","value":{}})", "refused setting calls"},
      {R"({"type":"setting","key":"softVolume","value":{}})", "refused setting softVolume"},
      {R"({"type":"setting","key":"calls.apps","value":[]})", "refused setting calls.apps"},
      {R"({"type":"setting","key":"eq.enabled","value":true})", "refused setting eq.enabled"},
      {R"({"type":"setting","key":"calls.duck.x","value":true})", "refused setting calls.duck.x"},
      {R"({"type":"setting","key":"apps","value":{}})", "refused setting apps"},
      {R"({"type":"setting","value":true})", "refused setting "},
      {R"({"type":"setting","key":5,"value":true})", "refused setting "},
      {R"({"type":"setting","key":"","value":true})", "refused setting "},
      {R"([1, 2])", "refused setting "},
  };
  for (const auto& c : cases) expect_unchanged(c.event, SettingOutcome::refused, c.log_line);
  // settable_keys holds 17 entries; adding or removing a settable key must change this count.
  EXPECT_EQ(settable_keys.size(), 17u);
}

// group_helpers defaults to true, so setting true is no change and the callback stays silent.
// Setting false calls it once with false. A value that fails to read calls nothing more.
TEST_F(SettingEvent, GroupHelpersResolverIsToldOnlyOfAChange) {
  apply(R"({"type":"setting","key":"groupHelpers","value":true})");
  EXPECT_TRUE(group_helper_calls.empty());
  apply(R"({"type":"setting","key":"groupHelpers","value":false})");
  EXPECT_EQ(group_helper_calls, std::vector<bool>{false});
  EXPECT_FALSE(settings.group_helpers);
  apply(R"({"type":"setting","key":"groupHelpers","value":"no"})");
  EXPECT_EQ(group_helper_calls.size(), 1u);
}

// A hand-edited NaN used to survive every clamp, be written as null and
// make every later "setting" event fail; the load now replaces it.
TEST_F(SettingEvent, ANonFiniteValueFromTheFileDoesNotBlockLaterEvents) {
  // The TOML reader accepts nan. load_settings must replace each NaN with its field default:
  // preamp 0 dB and soft volume 0.5.
  settings_test::TempDir dir;
  settings_test::write_file(dir.path() / "settings.toml",
                            "[eq.curves.d]\npreampDb = nan\nbandsDb = [nan, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"
                            "[softVolume]\nd = nan\n");
  settings = load_settings(dir.path()).settings;
  // The accepted event shows the loaded record no longer blocks updates, and the replaced values
  // are checked next.
  EXPECT_EQ(apply(R"({"type":"setting","key":"showInDock","value":true})").outcome, SettingOutcome::accepted);
  EXPECT_EQ(settings.eq.curves.at("d").preamp_db, 0.0f);
  EXPECT_EQ(settings.soft_volume.at("d"), 0.5f);
}
