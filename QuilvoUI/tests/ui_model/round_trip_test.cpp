// The engine's writer, then this reader: the same view comes back, for the
// demo world's view, for views of random content, and for a view with every
// optional value present.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../apps/desktop/tests/view/view_fixtures.hpp"
#include "../support/documents.hpp"
#include "model/decode.hpp"
#include "quilvo/state_document.hpp"

namespace {

namespace sc = sound_core;
namespace ui = quilvo_ui;

// Copies one engine device row field by field. The engine's unsigned rank is cast to the reader's
// signed 64-bit rank; RandomViews clamps ranks to INT64_MAX before they reach this point.
ui::DeviceRow row(const sc::DeviceRow& r) {
  return {r.uid, r.name, r.caption, r.symbol, r.selected, r.connected, r.never, r.calls, static_cast<std::int64_t>(r.rank)};
}

// Maps a whole list, keeping its order and length, so positions compare one to one.
std::vector<ui::DeviceRow> rows(const std::vector<sc::DeviceRow>& in) {
  std::vector<ui::DeviceRow> out;
  for (const auto& r : in) out.push_back(row(r));
  return out;
}

// What the reader should make of a view: the records field by field, and of
// the settings only the fields the reader keeps.
ui::SoundView expected(const sc::SoundView& v) {
  // The braced initialisers are positional: each ui record's members must stay in exactly this
  // order. Swapping two members of the same type would still compile but would build a wrong
  // expectation.
  ui::SoundView u;
  u.appearance = v.appearance;
  u.permission = {v.permission.audio, v.permission.accessibility};
  const auto& m = v.master;
  u.master = {m.fraction, m.muted, m.device_uid, m.device_name, m.device_caption, m.device_symbol,
              m.hardware, m.settable, m.label};
  u.outputs = rows(v.outputs);
  u.inputs = rows(v.inputs);
  for (const auto& a : v.apps) {
    u.apps.push_back({a.key, a.name, a.bundle_path, a.percent, a.label, a.fill, a.boost, a.muted, a.ducked, a.on_call,
                      a.playing, a.route, a.route_name});
  }
  u.empty = v.empty;
  u.mic = {v.mic.name, v.mic.muted, v.mic.live, v.mic.label, v.mic.hint, v.mic.available};
  // call and indicator are set only when the engine has them, so an absent value must come back as
  // absent, not as an empty record.
  if (v.call) u.call = ui::Call{v.call->title, v.call->detail};
  u.footer = v.footer;
  u.eq.enabled = v.eq.enabled;
  u.eq.deviceName = v.eq.device_name;
  u.eq.preset = v.eq.preset;
  u.eq.presets = v.eq.presets;
  u.eq.preampDb = v.eq.preamp_db;
  u.eq.preampLabel = v.eq.preamp_label;
  for (const auto& b : v.eq.bands) u.eq.bands.push_back({b.label, b.db, b.db_label, b.fraction});
  if (v.indicator) {
    const auto& i = *v.indicator;
    u.indicator = ui::Indicator{i.seq, i.device_name, i.caption, i.fraction, i.muted};
  }
  const auto& s = v.settings;
  // The reader keeps the appearance setting as text, so the engine's value is turned into its name
  // through appearance_name.
  u.settings.appearance = std::string(sc::appearance_name(s.appearance));
  u.settings.openAtLogin = s.open_at_login;
  u.settings.showInDock = s.show_in_dock;
  u.settings.groupHelpers = s.group_helpers;
  u.settings.rememberLevels = s.remember_levels;
  u.settings.showSilentApps = s.show_silent_apps;
  u.settings.displayVolumeKeys = s.display_volume_keys;
  u.settings.showIndicator = s.show_indicator;
  u.settings.shortcutPanel = s.shortcut_panel;
  u.settings.shortcutMic = s.shortcut_mic;
  u.settings.fallbackToSystem = s.fallback_to_system;
  u.settings.alertsFollowOutput = s.alerts_follow_output;
  u.settings.calls.duck = s.calls.duck;
  u.settings.calls.duckPercent = s.calls.duck_percent;
  for (const auto& a : s.calls.apps) u.settings.calls.apps.push_back({a.bundle_id, a.name, a.enabled});
  u.settings.calls.airpodsHq = s.calls.airpods_hq;
  u.settings.calls.keepBuiltinMic = s.calls.keep_builtin_mic;
  u.settings.checkUpdates = s.check_updates;
  const auto& x = v.settings_extra;
  // The two empty braces leave those members default-constructed. update and blocked are assigned
  // just below, and only when the engine view has them.
  u.settingsExtra = {x.version, x.duck_label, x.shortcut_mic_label, x.shortcut_panel_label, x.privacy_note, {}, x.update_note, {}};
  if (x.update) u.settingsExtra.update = ui::UpdateView{x.update->version, x.update->ready};
  if (x.blocked) u.settingsExtra.blocked = ui::BlockedView{x.blocked->message, x.blocked->url};
  for (const auto& r : v.remembered) u.remembered.push_back({r.key, r.name, r.label, r.hidden});
  return u;
}

// Writes the document with the engine's writer, decodes it with this reader, and compares the
// result against expected(). On either failure the full document is printed to help find the field
// at fault.
void expect_round_trip(const sc::SoundView& v) {
  const std::string doc = quilvo::write_state_document(v);
  const auto r = ui::decode_sound_view(doc);
  ASSERT_TRUE(r.view) << r.error.description() << "\n" << doc;
  EXPECT_TRUE(*r.view == expected(v)) << doc;
}

TEST(RoundTrip, DemoWorldView) {
  expect_round_trip(view_fixtures::view_from_json(ui_test::demo_json()));
}

// Fills in every optional field, adds strings with a quote and a newline, and sets the largest
// uint64 seq. This checks that escaping and the full unsigned range survive the writer and the
// reader.
TEST(RoundTrip, EveryOptionalPresent) {
  sc::SoundView v = view_fixtures::view_from_json(ui_test::demo_json());
  v.master.device_uid = "uid";
  v.empty = "none";
  v.mic.hint = "Hint";
  v.call = sc::Call{"On a call", "Zoom"};
  v.indicator = sc::Indicator{std::numeric_limits<std::uint64_t>::max(), "Desk \"DAC\"", "Soft\nvolume", 1.0f, true};
  v.settings.shortcut_panel = "Cmd+Shift+V";
  v.settings.shortcut_mic = "Ctrl+M";
  v.settings_extra.update = sc::UpdateView{"2.0.0", true};
  v.settings_extra.update_note = "Note";
  v.settings_extra.blocked = sc::BlockedView{"Withdrawn", std::string("https://example.invalid/")};
  // apps[0] is modified below, so the demo view must contain at least one application.
  ASSERT_FALSE(v.apps.empty());
  v.apps[0].bundle_path = "/Applications/A.app";
  v.apps[0].route = "route";
  v.apps[0].route_name = "Route";
  expect_round_trip(v);
}

TEST(RoundTrip, RandomViews) {
  // Seeds 1 to 40 give forty reproducible random views; SCOPED_TRACE tags any failure with its
  // seed.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    sc::SoundView v = view_fixtures::random_view(seed, true);
    // The reader takes a rank as a signed 64-bit integer (a rank is a list
    // position); past that it refuses, as the decoder's table shows.
    for (auto* list : {&v.outputs, &v.inputs}) {
      // For example, a rank of 18446744073709551615 becomes 9223372036854775807, the largest value
      // the reader accepts.
      for (auto& r : *list) r.rank = std::min<std::uint64_t>(r.rank, INT64_MAX);
    }
    expect_round_trip(v);
  }
}

// A non-finite float is written as null: the reader refuses the document.
TEST(RoundTrip, NonFiniteFloatIsRefusedWhole) {
  sc::SoundView v = view_fixtures::view_from_json(ui_test::demo_json());
  // NaN reaches the document as null, so the failure is ValueNotFound rather than TypeMismatch,
  // reported at the dotted path "master.fraction".
  v.master.fraction = std::numeric_limits<float>::quiet_NaN();
  const auto r = ui::decode_sound_view(quilvo::write_state_document(v));
  ASSERT_FALSE(r.view);
  EXPECT_EQ(r.error.kind, ui::DecodeErrorKind::ValueNotFound);
  EXPECT_EQ(r.error.path, "master.fraction");
}

}  // namespace
