/*
 * Tests the in-memory settings model: the default record, the bounds that clamp_settings enforces,
 * field-by-field comparison with settings_eq, the EQ preset table with eq_preset and device_curve
 * lookups, and move_ranked reordering. The cases trace concrete values through each function,
 * covering infinities, NaN, negative zero, out-of-range indices and duplicate UIDs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sound_core/audio/eq.hpp"
#include "sound_core/devices/priority.hpp"
#include "sound_core/settings/settings.hpp"

using namespace sound_core;

// Checks every default flag, both shortcuts, the empty maps and lists, duck_percent 30 and the
// default call apps in order.
TEST(SettingsModel, DefaultsAreExactlyTheDocumentedOnes) {
  const Settings s = default_settings();
  EXPECT_EQ(s.appearance, Appearance::automatic);
  EXPECT_TRUE(s.open_at_login && s.group_helpers && s.remember_levels && s.display_volume_keys &&
              s.show_indicator && s.fallback_to_system && s.alerts_follow_output && s.check_updates);
  EXPECT_FALSE(s.show_in_dock || s.show_silent_apps || s.eq.enabled);
  EXPECT_FALSE(s.shortcut_panel.has_value());
  EXPECT_EQ(s.shortcut_mic, "Control+Alt+Super+KeyM");
  EXPECT_TRUE(s.apps.empty() && s.outputs.empty() && s.inputs.empty() && s.eq.curves.empty() &&
              s.soft_volume.empty());
  EXPECT_TRUE(s.calls.duck && s.calls.airpods_hq && s.calls.keep_builtin_mic);
  EXPECT_EQ(s.calls.duck_percent, 30);

  const std::vector<std::pair<std::string, std::string>> apps{
      {"us.zoom.xos", "Zoom"},
      {"com.microsoft.teams2", "Teams"},
      {"com.microsoft.teams", "Teams (classic)"},
      {"com.google.Chrome", "Meet (Chrome)"},
      {"com.apple.Safari", "Meet (Safari)"},
      {"com.apple.FaceTime", "FaceTime"},
      {"com.tinyspeck.slackmacgap", "Slack"},
      {"com.hnc.Discord", "Discord"},
      {"com.cisco.webexmeetingsapp", "Webex"}};
  // The count is asserted first so that the index loop below never reads past either vector.
  ASSERT_EQ(s.calls.apps.size(), apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) {
    EXPECT_EQ(s.calls.apps[i].bundle_id, apps[i].first);
    EXPECT_EQ(s.calls.apps[i].name, apps[i].second);
    EXPECT_TRUE(s.calls.apps[i].enabled);
  }
  EXPECT_FALSE(CallApp{}.enabled);  // a read entry without the key
}

// Bounds traced here: app percent 0 to 200, duck_percent at most 100, preamp and bands -12 to 12,
// soft volume 0 to 1. An infinity goes to the bound on its side, and NaN takes the field default.
TEST(SettingsModel, ClampBringsEveryNumberIntoItsBound) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  Settings s;
  s.apps["a"].percent = 65535;
  s.apps["b"].percent = 200;
  s.apps["c"].percent = 0;
  s.calls.duck_percent = 255;
  s.eq.curves["hi"] = Curve{"Custom", 20.0f, {inf, -inf, -30, 12, -12, 0, 11.5f, nan, -0.0f, 3}};
  s.eq.curves["nan"] = Curve{"Custom", nan, {}};
  s.soft_volume = {{"neg", -0.5f}, {"big", 3.0f}, {"mid", 0.25f}, {"nan", nan}, {"inf", inf}};
  const Settings before = s;

  clamp_settings(s);
  EXPECT_EQ(s.apps["a"].percent, 200);
  EXPECT_EQ(s.apps["b"].percent, 200);
  EXPECT_EQ(s.apps["c"].percent, 0);
  EXPECT_EQ(s.calls.duck_percent, 100);
  EXPECT_EQ(s.eq.curves["hi"].preamp_db, 12.0f);
  // An infinity meets the bound on its side; only a NaN takes the field's
  // default instead of surviving into every later JSON form of the record.
  const std::array<float, 10> bands{12, -12, -12, 12, -12, 0, 11.5f, 0, 0, 3};
  // Traced band by band: inf to 12, -inf to -12, -30 to -12, NaN to 0, and -0.0 compares equal to
  // 0. Values already in range stay unchanged.
  EXPECT_EQ(s.eq.curves["hi"].bands_db, bands);
  EXPECT_EQ(s.eq.curves["nan"].preamp_db, 0.0f);
  EXPECT_EQ(s.soft_volume["neg"], 0.0f);
  EXPECT_EQ(s.soft_volume["big"], 1.0f);
  EXPECT_EQ(s.soft_volume["mid"], 0.25f);
  EXPECT_EQ(s.soft_volume["nan"], 0.5f);
  EXPECT_EQ(s.soft_volume["inf"], 1.0f);
  // Nothing else changes; no entry is added or removed.
  EXPECT_EQ(s.apps.size(), before.apps.size());
  EXPECT_EQ(s.eq.curves["hi"].preset, "Custom");

  // 101, one past the bound, is also pulled back to 100.
  s.calls.duck_percent = 101;
  clamp_settings(s);
  EXPECT_EQ(s.calls.duck_percent, 100);
}

// Floats compare numerically, so 0 equals -0 and NaN is unequal even to itself. An absent optional
// equals only another absent one, and ranked lists compare in order.
TEST(SettingsModel, EqualityIsFieldByFieldWithNumericFloats) {
  Settings a, b;
  EXPECT_TRUE(settings_eq(a, b));
  a.soft_volume["x"] = 0.0f;
  b.soft_volume["x"] = -0.0f;
  EXPECT_TRUE(settings_eq(a, b));
  a.soft_volume["x"] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(settings_eq(a, a));
  b = a;
  b.soft_volume["x"] = 0.0f;
  a.soft_volume["x"] = 0.0f;
  b.shortcut_panel = "";
  EXPECT_FALSE(settings_eq(a, b));  // absent equals only absent
  b.shortcut_panel.reset();
  b.outputs = {Ranked{"a", "", false, false}, Ranked{"b", "", false, false}};
  a.outputs = {b.outputs[1], b.outputs[0]};
  EXPECT_FALSE(settings_eq(a, b));
  a = clone_settings(b);
  EXPECT_TRUE(settings_eq(a, b));
}

// Eight presets in fixed order. Lookup needs the exact name, and every band lies within plus or
// minus 12 dB with a preamp of at least -12.
TEST(EqPresets, LookupIsExactAndCaseSensitive) {
  ASSERT_EQ(eq_presets.size(), 8u);
  const char* names[] = {"Flat", "Bass Boost", "Bass Cut", "Vocal", "Treble Boost", "Loudness", "Podcast",
                         "Small Speakers"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(eq_presets[i].name, names[i]);

  auto vocal = eq_preset("Vocal");
  ASSERT_TRUE(vocal);
  EXPECT_EQ(vocal->preset, "Vocal");
  EXPECT_EQ(vocal->preamp_db, -2.0f);
  const std::array<float, 10> bands{-2, -2, -1, 1, 3, 3.5f, 3, 1.5f, 0, -1};
  EXPECT_EQ(vocal->bands_db, bands);
  // Wrong case, an empty name, "Custom" and stray spaces all miss.
  for (const char* miss : {"vocal", "", "Custom", "Vocal ", " Flat"}) EXPECT_FALSE(eq_preset(miss)) << miss;

  for (const EqPreset& p : eq_presets) {
    EXPECT_GE(p.preamp_db, -12.0f);
    for (float b : p.bands_db) EXPECT_TRUE(b >= -12.0f && b <= 12.0f);
  }
}

// device_curve returns the stored curve by value. An unknown device gets default_curve, which
// equals the Flat preset, and the lookup adds no entry to the map.
TEST(EqPresets, DeviceCurveIsACopyOrTheDefault) {
  CurveMap curves;
  curves["dev"] = Curve{"Bass Boost", 1.0f, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(device_curve(curves, "dev"), curves["dev"]);  // stored values, not the preset's
  const Curve none = device_curve(curves, "other");
  EXPECT_EQ(none, default_curve());
  EXPECT_EQ(none.preset, "Flat");
  EXPECT_EQ(*eq_preset("Flat"), default_curve());
  EXPECT_EQ(curves.size(), 1u);  // the lookup stores nothing
  Curve copy = device_curve(curves, "dev");
  copy.preamp_db = 5;
  EXPECT_EQ(curves["dev"].preamp_db, 1.0f);
}

// The cases trace move_ranked. {0,2} takes A out, leaving BC, and puts it at 2, giving BCA. A
// destination past the end acts as the last position ({0,99} also gives BCA). A source out of
// range leaves the list unchanged.
TEST(RankedLists, MoveRanked) {
  const auto uids = [](const RankedList& l) {
    std::string out;
    for (const Ranked& r : l) out += r.uid;
    return out;
  };
  const RankedList abc{{"A", "", false, false}, {"B", "", false, false}, {"C", "", false, false}};
  struct Case {
    std::size_t from, to;
    const char* expected;
  };
  for (const Case& c : {Case{0, 2, "BCA"}, Case{2, 0, "CAB"}, Case{1, 1, "ABC"}, Case{0, 99, "BCA"},
                        Case{3, 0, "ABC"}, Case{99, 0, "ABC"}, Case{1, 0, "BAC"}, Case{0, 1, "BAC"}}) {
    RankedList l = abc;
    move_ranked(l, c.from, c.to);
    EXPECT_EQ(uids(l), c.expected) << c.from << "->" << c.to;
  }
  RankedList empty;
  // An empty list and a one-element list with a far destination are both left unchanged.
  move_ranked(empty, 0, 0);
  EXPECT_TRUE(empty.empty());
  RankedList one{{"A", "n", true, false}};
  move_ranked(one, 0, 5);
  EXPECT_EQ(one, (RankedList{{"A", "n", true, false}}));

  // Duplicate UIDs move independently, by position.
  RankedList dup{{"A", "first", false, false}, {"B", "", false, false}, {"A", "second", false, false}};
  // Position 2 moves to 0, so "second" leads even though its UID matches the entry at position 0.
  move_ranked(dup, 2, 0);
  EXPECT_EQ(dup[0].name, "second");
  EXPECT_EQ(dup[1].name, "first");
}
