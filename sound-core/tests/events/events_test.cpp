// The UI events the engine handles: fields with their fallbacks, the
// application, equaliser, device-list and call-application events, and the
// dispatch's refusal of unknown types.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "event_world.hpp"
#include "sound_core/audio/eq.hpp"
#include "sound_core/engine/events.hpp"

namespace sound_core::test {
namespace {

using nlohmann::json;

// Every EventWorld in this file is built with the running gtest case's name.
std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// ---- setAppFraction ----

struct FractionCase {
  // One row of the table: the label for SCOPED_TRACE, the JSON sent as "fraction", the mute flag
  // seeded before the event, and the percent and mute flag expected afterwards.
  const char* label;
  json fraction;  // null: no "fraction" member
  bool muted_before;
  std::uint16_t percent;
  bool muted_after;
};

// The rows pin the mapping to points, for example 0.3 to 40, 0.5 to 67, 0.75 to 100 and 0.99 to
// 196. Results of 98 and 102, from 0.735 and 0.755, snap to 100, while 0.76 stays at 104. Values
// above 1 clamp to 200 and negative ones to 0. Text, bool or a missing field count as 0. A result
// of 0 leaves the mute flag as it was, and any positive result clears it.
TEST(SetAppFraction, MapsFractionToPercentWithSnapAndFallbacks) {
  const std::vector<FractionCase> cases = {
      {"zero keeps mute", 0.0, true, 0, true},
      {"half unmutes", 0.5, true, 67, false},
      {"0.3", 0.3, false, 40, false},
      {"98 snaps", 0.735, false, 100, false},
      {"three quarters", 0.75, false, 100, false},
      {"102 snaps", 0.755, false, 100, false},
      {"just past snap", 0.76, false, 104, false},
      {"0.99", 0.99, false, 196, false},
      {"full", 1.0, false, 200, false},
      {"integer one", 1, false, 200, false},
      {"above one", 2.5, false, 200, false},
      {"beyond float range", 1e300, false, 200, false},
      {"negative", -1.0, true, 0, true},
      {"below float range", -1e300, false, 0, false},
      {"text", "0.5", false, 0, false},
      {"bool", true, false, 0, false},
      {"missing", nullptr, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets a fresh world, so the seeded mute flag and dirty_since from one row never
    // carry into the next.
    EventWorld w(test_name());
    w.state.settings.apps["com.example.player"].muted = c.muted_before;
    json e = {{"type", "setAppFraction"}, {"key", "com.example.player"}};
    // The null sentinel leaves the member out entirely, so the "missing" row tests an absent
    // field, not a JSON null.
    if (!c.fraction.is_null()) e["fraction"] = c.fraction;
    w.send(e);
    const auto& entry = w.state.settings.apps.at("com.example.player");
    EXPECT_EQ(entry.percent, c.percent);
    EXPECT_EQ(entry.muted, c.muted_after);
    // Every row marks the settings dirty, including those whose value fell back to 0.
    EXPECT_TRUE(w.state.dirty_since.has_value());
  }
}

// Plain JSON has no literal for NaN or infinity, so these cases call fraction_to_percent directly:
// NaN gives 0 and infinity clamps to 200.
TEST(SetAppFraction, NaNFractionIsSilenceNotACrash) {
  EXPECT_EQ(fraction_to_percent(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(fraction_to_percent(std::numeric_limits<float>::infinity()), 200);
}

// A new entry takes its name from the group in state.groups whose identity matches the key. A key
// with no such group gets an empty name. Both new entries start with no route and not hidden.
TEST(SetAppFraction, NewEntryTakesTheRunningApplicationsName) {
  EventWorld w(test_name());
  AppGroup g;
  g.identity = {"com.example.player", "Player", "/Applications/Player.app", "com.example.player", AppKind::App};
  w.state.groups.push_back(g);
  w.send({{"type", "setAppFraction"}, {"key", "com.example.player"}, {"fraction", 0.3}});
  w.send({{"type", "setAppFraction"}, {"key", "not.running"}, {"fraction", 0.3}});
  const auto& running = w.state.settings.apps.at("com.example.player");
  EXPECT_EQ(running.name, "Player");
  EXPECT_EQ(running.percent, 40);
  EXPECT_FALSE(running.route.has_value());
  EXPECT_FALSE(running.hidden);
  EXPECT_EQ(w.state.settings.apps.at("not.running").name, "");
}

// ---- Application events ----

TEST(AppEvents, MuteResetRouteHideForget) {
  EventWorld w(test_name());
  auto& apps = w.state.settings.apps;
  apps["a"] = AppPref{"A", 150, false, std::string("USB"), true};

  // The prefs seeded above start unmuted, so one toggle mutes them.
  w.send({{"type", "toggleAppMute"}, {"key", "a"}});
  EXPECT_TRUE(apps.at("a").muted);
  w.send({{"type", "resetApp"}, {"key", "a"}});
  // The comparison shows that resetApp restores 100, no mute and no route, while it keeps the name
  // and the trailing flag.
  EXPECT_EQ(apps.at("a"), (AppPref{"A", 100, false, std::nullopt, true}));

  w.send({{"type", "setAppRoute"}, {"key", "a"}, {"uid", ""}});
  EXPECT_EQ(apps.at("a").route, std::optional<std::string>(""));  // an empty text is a route
  // A uid that is not text clears the route instead of being stored.
  w.send({{"type", "setAppRoute"}, {"key", "a"}, {"uid", 7}});
  EXPECT_FALSE(apps.at("a").route.has_value());

  w.send({{"type", "hideApp"}, {"key", "a"}, {"hidden", false}});
  EXPECT_FALSE(apps.at("a").hidden);
  // A flag that is not a bool falls back to true, so "no" hides the entry.
  w.send({{"type", "hideApp"}, {"key", "a"}, {"hidden", "no"}});
  EXPECT_TRUE(apps.at("a").hidden);

  w.send({{"type", "forgetApp"}, {"key", "a"}});
  EXPECT_EQ(apps.count("a"), 0u);
  // Cleared so that the next check sees only what the second forgetApp did.
  w.state.dirty_since.reset();
  w.send({{"type", "forgetApp"}, {"key", "never.there"}});
  EXPECT_TRUE(w.state.dirty_since.has_value());  // marked even when nothing was removed
}

// ---- Missing and mistyped fields ----

struct FallbackCase {
  // One row: the label for SCOPED_TRACE, the raw event text sent through send_text, and a check
  // run on the state afterwards.
  const char* label;
  const char* event;
  std::function<void(const EngineState&)> check;
};

// Every case starts from ranked outputs A, B, C and an open panel, so each fallback shows up as a
// change from that setup. For moveDevice, "from":"2" reads as 0, so A moves to index 2, giving B,
// C, A. -1 and 1.0 are not indices, so nothing moves. A "to" of 9 past the end puts the device
// last.
TEST(EventFields, MissingOrMistypedFieldsTakeTheirFallbacks) {
  // Collects the output UIDs in rank order, for comparing whole orderings.
  const auto outputs = [](const EngineState& s) {
    std::vector<std::string> out;
    for (const auto& r : s.settings.outputs) out.push_back(r.uid);
    return out;
  };
  const std::vector<FallbackCase> cases = {
      {"panel open not a bool", R"({"type":"panel","open":1})",
       [](const EngineState& s) { EXPECT_FALSE(s.panel_open); }},
      {"toggleAppMute without key uses the empty key", R"({"type":"toggleAppMute"})",
       [](const EngineState& s) { EXPECT_TRUE(s.settings.apps.at("").muted); }},
      {"key of another type is the empty key", R"({"type":"resetApp","key":{"k":1}})",
       [](const EngineState& s) { EXPECT_EQ(s.settings.apps.count(""), 1u); }},
      {"hideApp without hidden hides", R"({"type":"hideApp","key":"a"})",
       [](const EngineState& s) { EXPECT_TRUE(s.settings.apps.at("a").hidden); }},
      {"setAppRoute without uid clears the route", R"({"type":"setAppRoute","key":"r"})",
       [](const EngineState& s) { EXPECT_FALSE(s.settings.apps.at("r").route.has_value()); }},
      {"eqEnabled with a text", R"({"type":"eqEnabled","on":"yes"})",
       [](const EngineState& s) { EXPECT_FALSE(s.settings.eq.enabled); }},
      {"moveDevice from as text counts as 0", R"({"type":"moveDevice","from":"2","to":2})",
       [&](const EngineState& s) { EXPECT_EQ(outputs(s), (std::vector<std::string>{"B", "C", "A"})); }},
      {"moveDevice negative and fractional indices", R"({"type":"moveDevice","from":-1,"to":1.0})",
       [&](const EngineState& s) { EXPECT_EQ(outputs(s), (std::vector<std::string>{"A", "B", "C"})); }},
      {"moveDevice input 1 is the output list", R"({"type":"moveDevice","input":1,"from":0,"to":9})",
       [&](const EngineState& s) { EXPECT_EQ(outputs(s), (std::vector<std::string>{"B", "C", "A"})); }},
      {"deviceNever on missing is off", R"({"type":"deviceNever","uid":"B"})",
       [](const EngineState& s) { EXPECT_FALSE(s.settings.outputs[1].never); }},
      {"callApp enabled missing disables", R"({"type":"callApp","bundleId":"us.zoom.xos"})",
       [](const EngineState& s) { EXPECT_FALSE(s.settings.calls.apps[0].enabled); }},
      {"setOutput uid not a text", R"({"type":"setOutput","uid":["BtSpeaker"]})",
       [&](const EngineState& s) { EXPECT_EQ(outputs(s), (std::vector<std::string>{"A", "B", "C"})); }},
      {"setMaster fraction text is 0", R"({"type":"setMaster","fraction":"1"})",
       [](const EngineState& s) {
         // setMaster acts on the hardware, so the check finds Speakers in the device list and
         // reads every volume channel, expecting the text fraction to have been taken as 0.
         auto& audio = s.platform.audio;
         const auto speakers = find_device(s.devices, "Speakers");
         // ASSERT inside this lambda returns only from the lambda, so a missing device fails the
         // row without stopping the loop.
         ASSERT_TRUE(speakers);
         for (const auto element : volume_channels(audio, speakers->id, Scope::Output))
           EXPECT_EQ(read_volume_scalar(audio, speakers->id, Scope::Output, element), 0.0f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EventWorld w(test_name());
    w.state.settings.outputs = {{"A", "A", true, false}, {"B", "B", true, false}, {"C", "C", false, false}};
    // Opened first so that the "panel open not a bool" row can show the fallback closing it.
    w.state.panel_open = true;
    log::Capture cap;
    w.send_text(c.event);
    c.check(w.state);
    // A mistyped field must still reach its handler; only an unknown type produces this log line.
    EXPECT_FALSE(cap.contains("unknown UI event"));
  }
}

TEST(EventFields, ReadersNeverThrowOnAnyShape) {
  // One value of each JSON kind: null, bool, signed, unsigned, float, string, array and object.
  const std::vector<json> values = {nullptr, true, -3, 7u, 2.5, "s", json::array({1}), json::object({{"x", 1}})};
  for (const auto& v : values) {
    const json e = {{"f", v}};
    EXPECT_NO_THROW({
      (void)event_field::text(e, "f");
      (void)event_field::optional_text(e, "f");
      (void)event_field::number(e, "f");
      (void)event_field::index(e, "f");
      (void)event_field::flag(e, "f");
      (void)event_field::text(v, "f");  // an event that is no object at all
    });
  }
  // index accepts neither a negative number nor a float, even one with a whole value.
  EXPECT_EQ(event_field::index(json{{"i", -1}}, "i"), std::nullopt);
  EXPECT_EQ(event_field::index(json{{"i", 2.0}}, "i"), std::nullopt);
  // Parsed from text, the form that UI messages arrive in, where nlohmann holds a non-negative
  // integer as unsigned; this value is accepted.
  EXPECT_EQ(event_field::index(json::parse(R"({"i":3})"), "i"), std::optional<std::uint64_t>(3));
  // number yields a float, so 1e300 overflows to infinity instead of failing.
  EXPECT_EQ(event_field::number(json{{"n", 1e300}}, "n"), std::numeric_limits<float>::infinity());
}

TEST(EventDispatch, EveryEventTypeWithEveryFieldWrongChangesNothingBadly) {
  // Each known type with all its fields of the wrong type must run without
  // any exception leaving the handler.
  const std::vector<std::string> types = {
      "panel",         "setting",     "openPane",    "requestAudio", "requestAccessibility", "setMaster",
      "toggleMasterMute", "setOutput", "setInput",   "setAppFraction", "toggleAppMute",      "resetApp",
      "setAppRoute",   "hideApp",     "forgetApp",   "eqEnabled",    "eqPreset",             "eqBand",
      "eqPreamp",      "eqReset",     "moveDevice",  "deviceNever",  "deviceCalls",          "callApp",
      "removeCallApp", "addCallApp"};
  // An array holding one empty object is none of text, number, index or flag, so every reader
  // takes its fallback.
  const json wrong = json::array({json::object()});
  for (const auto& t : types) {
    SCOPED_TRACE(t);
    EventWorld w(test_name());
    json e = {{"type", t}};
    // These names cover the fields read by the handlers listed above.
    for (const char* f : {"key", "uid", "name", "bundleId", "path", "pane", "fraction", "index", "from", "to",
                          "open", "on", "enabled", "hidden", "input", "value"})
      e[f] = wrong;
    EXPECT_NO_THROW(w.send(e));
  }
}

// ---- Unknown types ----

TEST(EventDispatch, UnknownTypesAreLoggedAndChangeNothing) {
  // Type names are case-sensitive ("Panel", "setmaster"). A non-text type, a missing type, or an
  // event that is not an object all log the line with an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"Panel","open":true})", "unknown UI event Panel"},
      {R"({"type":"setmaster","fraction":1})", "unknown UI event setmaster"},
      {R"({"type":7})", "unknown UI event "},
      {R"({"open":true})", "unknown UI event "},
      {R"([{"type":"panel","open":true}])", "unknown UI event "},
      {R"("panel")", "unknown UI event "},
  };
  for (const auto& [text, line] : cases) {
    SCOPED_TRACE(text);
    EventWorld w(test_name());
    // Copied so that the whole settings value can be compared after the event.
    const Settings before = w.state.settings;
    log::Capture cap;
    w.send_text(text.c_str());
    // Exactly one log line is expected, so a handler that ran and logged anything would fail the
    // check.
    EXPECT_EQ(cap.messages(), std::vector<std::string>{line});
    EXPECT_EQ(w.state.settings, before);
    EXPECT_FALSE(w.state.dirty_since.has_value());
    EXPECT_FALSE(w.state.panel_open);
    // An empty journal shows that no audio-system call was made.
    EXPECT_TRUE(w.audio.journal().empty());
  }
}

// Every text of an event may reach the settings file; one oversized text
// refuses the whole event, so the file always stays small enough to read.
TEST(EventDispatch, OversizedTextsRefuseTheEvent) {
  // One byte over the limit. The expected log text hard-codes 4097 and 4096, so this test holds
  // only while max_settings_text_bytes is 4096.
  const std::string big(max_settings_text_bytes + 1, 'x');
  const std::vector<json> cases = {
      {{"type", "setAppRoute"}, {"key", "a"}, {"uid", big}},
      {{"type", "toggleAppMute"}, {"key", big}},
      {{"type", "setAppFraction"}, {"key", big}, {"fraction", 0.5}},
  };
  for (const auto& event : cases) {
    // Only the first 60 characters are traced, since every event carries the 4097-byte text.
    SCOPED_TRACE(event.dump().substr(0, 60));
    EventWorld w(test_name());
    const Settings before = w.state.settings;
    log::Capture cap;
    w.send(event);
    EXPECT_TRUE(cap.contains("refused: a text of 4097 bytes (at most 4096)"));
    EXPECT_EQ(w.state.settings, before);
    // A refused event leaves dirty_since unset, just as no event had arrived.
    EXPECT_FALSE(w.state.dirty_since.has_value());
  }
}

// The panel event only sets panel_open; it never marks the settings dirty.
TEST(EventDispatch, PanelSwitchesTheWaitAndNothingElse) {
  EventWorld w(test_name());
  w.send({{"type", "panel"}, {"open", true}});
  EXPECT_TRUE(w.state.panel_open);
  EXPECT_FALSE(w.state.dirty_since.has_value());
  w.send({{"type", "panel"}, {"open", false}});
  EXPECT_FALSE(w.state.panel_open);
}

// ---- Equaliser ----

struct DbCase {
  // One row: the label, the JSON sent as "fraction" (null means the member is left out), and the
  // preamp expected in dB.
  const char* label;
  json fraction;  // null: missing
  float db;
};

// The rows fit 24 × fraction − 12 dB, clamped to ±12 and snapped to half decibels; for example,
// 0.52 gives 0.48, which is stored as 0.5. A missing or text fraction counts as 0, giving −12.
// Only a 0 dB preamp on the default bands keeps the name "Flat".
TEST(EqSliders, PreampFractionToDb) {
  const std::vector<DbCase> cases = {
      {"missing", nullptr, -12.0f}, {"text", "0.5", -12.0f}, {"zero", 0.0, -12.0f}, {"half", 0.5, 0.0f},
      {"0.52", 0.52, 0.5f},         {"one", 1.0, 12.0f},     {"above", 3, 12.0f},   {"negative", -2, -12.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EventWorld w(test_name());
    json e = {{"type", "eqPreamp"}};
    if (!c.fraction.is_null()) e["fraction"] = c.fraction;
    w.send(e);
    // The curve is stored under the default output's name, "Speakers".
    const Curve& curve = w.state.settings.eq.curves.at("Speakers");
    EXPECT_EQ(curve.preamp_db, c.db);
    EXPECT_EQ(curve.preset, c.db == 0.0f ? "Flat" : "Custom");
    EXPECT_FALSE(w.state.settings.eq.enabled);  // sliders leave the switch alone
  }
}

TEST(EqSliders, BandIndexOutsideTheBandsStillStoresAndNamesTheCurve) {
  // Each of these values is out of range or of the wrong kind; the last is the largest uint64.
  // Each one still stores the default curve and marks the settings dirty, while no band changes.
  for (const char* index : {"10", "-1", "2.0", "\"3\"", "null", "18446744073709551615"}) {
    SCOPED_TRACE(index);
    EventWorld w(test_name());
    // The event is built as raw text so that forms like an unquoted null or a quoted number reach
    // the parser unchanged.
    w.send_text((std::string(R"({"type":"eqBand","fraction":1,"index":)") + index + "}").c_str());
    const Curve& curve = w.state.settings.eq.curves.at("Speakers");
    EXPECT_EQ(curve, default_curve());
    EXPECT_TRUE(w.state.dirty_since.has_value());
  }
  EventWorld w(test_name());
  w.send_text(R"({"type":"eqBand","fraction":0.75,"index":9})");
  // Index 9 is accepted and 0.75 gives 6 dB, matching 24 × 0.75 − 12.
  EXPECT_EQ(w.state.settings.eq.curves.at("Speakers").bands_db[9], 6.0f);
}

TEST(EqSliders, PresetNameFollowsTheValues) {
  EventWorld w(test_name());
  w.send({{"type", "eqPreset"}, {"name", "Bass Boost"}});
  auto& curves = w.state.settings.eq.curves;
  // Band 0 of Bass Boost is 6 dB: fraction 0.75. 0.77 gives 6.5 dB.
  w.send({{"type", "eqBand"}, {"index", 0}, {"fraction", 0.77}});
  EXPECT_EQ(curves.at("Speakers").bands_db[0], 6.5f);
  EXPECT_EQ(curves.at("Speakers").preset, "Custom");
  w.send({{"type", "eqBand"}, {"index", 0}, {"fraction", 0.75}});
  // The name is recomputed from the values after each change, so returning band 0 to the preset's
  // 6 dB restores "Bass Boost".
  EXPECT_EQ(curves.at("Speakers").preset, "Bass Boost");

  // A custom curve brought back to all zeros is "Flat" again.
  curves["Speakers"] = Curve{"Custom", 0.0f, {}};
  curves["Speakers"].bands_db[4] = 3.0f;
  w.send({{"type", "eqBand"}, {"index", 4}, {"fraction", 0.5}});
  EXPECT_EQ(curves.at("Speakers").preset, "Flat");

  // A NaN a hand-edited file left in the curve matches no preset.
  curves["Speakers"].bands_db[1] = std::numeric_limits<float>::quiet_NaN();
  w.send({{"type", "eqPreamp"}, {"fraction", 0.5}});
  // NaN never compares equal, so no preset name matches and the curve stays "Custom".
  EXPECT_EQ(curves.at("Speakers").preset, "Custom");
}

TEST(EqEvents, PresetResetEnabledAndNoTarget) {
  EventWorld w(test_name());
  auto& eq = w.state.settings.eq;
  // "Custom" and lowercase "vocal" are not preset names: nothing is stored and the settings are
  // not marked dirty.
  w.send({{"type", "eqPreset"}, {"name", "Custom"}});
  w.send({{"type", "eqPreset"}, {"name", "vocal"}});
  EXPECT_TRUE(eq.curves.empty());
  EXPECT_FALSE(w.state.dirty_since.has_value());

  w.send({{"type", "eqPreset"}, {"name", "Vocal"}});
  // Choosing a preset also turns the equaliser on.
  EXPECT_TRUE(eq.enabled);
  EXPECT_EQ(eq.curves.at("Speakers"), *eq_preset("Vocal"));

  w.send({{"type", "eqEnabled"}, {"on", false}});
  EXPECT_FALSE(eq.enabled);
  w.send({{"type", "eqReset"}});
  // eqReset drops every stored curve and leaves the switch off.
  EXPECT_TRUE(eq.curves.empty());
  EXPECT_FALSE(eq.enabled);

  // The default output gone from the tick's list: no EQ event does anything.
  w.audio.remove_device(w.speakers);
  w.audio.remove_device(w.bt);
  // The device list is refreshed because the EQ events look up the default output in
  // state.devices, not in the simulator.
  w.state.devices = list_devices(w.audio);
  w.state.dirty_since.reset();
  eq.curves["Speakers"] = default_curve();
  for (const char* e : {R"({"type":"eqPreset","name":"Vocal"})", R"({"type":"eqBand","index":0,"fraction":1})",
                        R"({"type":"eqPreamp","fraction":1})", R"({"type":"eqReset"})"})
    w.send_text(e);
  EXPECT_EQ(eq.curves.size(), 1u);
  EXPECT_EQ(eq.curves.at("Speakers"), default_curve());
  EXPECT_FALSE(w.state.dirty_since.has_value());
}

// ---- Device lists ----

TEST(DeviceEvents, RankedListFlagsAndMoves) {
  EventWorld w(test_name());
  auto& outs = w.state.settings.outputs;
  // Two entries share UID "A"; they differ by name, "A" and "A2".
  outs = {{"A", "A", false, true}, {"B", "B", false, false}, {"A", "A2", false, false}};
  w.state.settings.inputs = {{"M", "M", false, false}};

  w.send({{"type", "deviceCalls"}, {"uid", "B"}, {"on", true}});
  EXPECT_EQ((std::vector<bool>{outs[0].calls, outs[1].calls, outs[2].calls}), (std::vector<bool>{false, true, false}));
  w.send({{"type", "deviceCalls"}, {"uid", "A"}, {"on", false}});
  // Switching calls off for A sets only the entries with UID A, so B stays on.
  EXPECT_TRUE(outs[1].calls);  // off touches only that UID

  w.send({{"type", "deviceNever"}, {"uid", "A"}, {"on", true}});
  // deviceNever sets every entry with the UID, including both duplicates of A.
  EXPECT_TRUE(outs[0].never && outs[2].never);
  w.send({{"type", "deviceNever"}, {"input", true}, {"uid", "M"}, {"on", true}});
  EXPECT_TRUE(w.state.settings.inputs[0].never);

  w.state.dirty_since.reset();
  // A "from" of 5 is past the end, so nothing moves, yet the settings are still marked dirty.
  w.send({{"type", "moveDevice"}, {"from", 5}, {"to", 0}});
  EXPECT_EQ(outs[0].name, "A");
  EXPECT_TRUE(w.state.dirty_since.has_value());
  w.send({{"type", "moveDevice"}, {"from", 2}, {"to", 0}});
  // Moving from 2 to 0 puts the duplicate A2 first.
  EXPECT_EQ(outs[0].name, "A2");
}

TEST(DeviceEvents, SetOutputBumpsAndSwitchesOnlyConnectedDevices) {
  EventWorld w(test_name());
  // Of these UIDs, only Speakers and BtSpeaker are present in the world; "Gone" is not.
  w.state.settings.outputs = {{"Speakers", "", false, false}, {"Gone", "", false, false}, {"BtSpeaker", "", false, false}};
  // An unknown UID changes nothing: no reorder, no dirty mark and no audio call.
  w.send({{"type", "setOutput"}, {"uid", "Gone"}});
  EXPECT_EQ(w.state.settings.outputs[0].uid, "Speakers");
  EXPECT_FALSE(w.state.dirty_since.has_value());
  EXPECT_TRUE(w.audio.journal().empty());

  w.send({{"type", "setOutput"}, {"uid", "BtSpeaker"}});
  EXPECT_EQ(w.state.settings.outputs[0].uid, "BtSpeaker");
  EXPECT_EQ(w.audio.default_device(platform::kAudioHardwarePropertyDefaultOutputDevice), w.bt);
  // Setting the system default from the event does not record the program's own output choice.
  EXPECT_FALSE(w.state.own_output_choice.has_value());
}

TEST(DeviceEvents, SetInputMarksTheHandPickOnlyForAConnectedDevice) {
  EventWorld w(test_name());
  sim::SimDeviceSpec mic;
  mic.uid = "USBMic";
  mic.name = "USB Microphone";
  mic.input.streams = {1};
  const auto mic_id = w.audio.add_device(mic);
  // Refreshed so that the new microphone is in the device list used by setInput.
  w.state.devices = list_devices(w.audio);
  w.state.settings.inputs = {{"BuiltInMic", "", false, false}, {"USBMic", "", false, false}};

  w.send({{"type", "setInput"}, {"uid", "Gone"}});
  // A UID that is not connected leaves input_picked false and the settings clean.
  EXPECT_FALSE(w.state.input_picked);
  EXPECT_FALSE(w.state.dirty_since.has_value());

  w.send({{"type", "setInput"}, {"uid", "USBMic"}});
  EXPECT_TRUE(w.state.input_picked);
  EXPECT_EQ(w.state.settings.inputs[0].uid, "USBMic");
  EXPECT_TRUE(w.state.dirty_since.has_value());
  EXPECT_EQ(w.audio.default_device(platform::kAudioHardwarePropertyDefaultInputDevice), mic_id);
  EXPECT_FALSE(w.state.own_input_choice.has_value());
}

// ---- Call applications ----

TEST(CallAppEvents, EnableRemoveAndAddFromABundle) {
  EventWorld w(test_name());
  auto& apps = w.state.settings.calls.apps;
  // Two entries share bundle ID com.x.
  apps = {{"us.zoom.xos", "Zoom", true}, {"com.x", "X", true}, {"com.x", "X2", true}};

  w.state.dirty_since.reset();
  w.send({{"type", "callApp"}, {"bundleId", "nobody"}, {"enabled", false}});
  // An unknown bundle ID changes nothing and does not mark the settings dirty.
  EXPECT_FALSE(w.state.dirty_since.has_value());
  w.send({{"type", "callApp"}, {"bundleId", "com.x"}, {"enabled", false}});
  EXPECT_FALSE(apps[1].enabled);
  EXPECT_TRUE(apps[2].enabled);  // only the first match

  w.send({{"type", "removeCallApp"}, {"bundleId", "com.x"}});
  // removeCallApp drops both com.x entries, leaving only the first app.
  ASSERT_EQ(apps.size(), 1u);

  // A bundle on disk; the path may point inside it.
  const auto bundle = w.dir / "Meet.app";
  // The enclosing .app is resolved from a path deep inside it; its Info.plist gives the identifier
  // and name, and the new entry starts enabled.
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/Info.plist")
      << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
         R"(<key>CFBundleIdentifier</key><string>com.example.meet</string>)"
         R"(<key>CFBundleName</key><string>Meet</string></dict></plist>)";
  w.send({{"type", "addCallApp"}, {"path", (bundle / "Contents/MacOS").string()}});
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[1], (CallApp{"com.example.meet", "Meet", true}));

  // Already listed (disabled): left as it is.
  apps[1].enabled = false;
  // The same bundle is given by its own path; since its ID is already listed, the entry keeps its
  // disabled flag and no duplicate is added.
  w.send({{"type", "addCallApp"}, {"path", bundle.string()}});
  EXPECT_EQ(apps.size(), 2u);
  EXPECT_FALSE(apps[1].enabled);

  // No bundle identifier, or no bundle: nothing added, and the log says so.
  w.state.dirty_since.reset();
  log::Capture cap;
  w.send({{"type", "addCallApp"}, {"path", (w.dir / "Nothing.app").string()}});
  // With no path at all, nothing is added either; the log line checked below names only the bundle
  // path that was missing.
  w.send({{"type", "addCallApp"}});
  EXPECT_EQ(apps.size(), 2u);
  EXPECT_FALSE(w.state.dirty_since.has_value());
  EXPECT_TRUE(cap.contains("call app not added: \"" + (w.dir / "Nothing.app").string() + "\""));
}

// ---- setting, panes ----

TEST(SettingEvent, AcceptedIsSavedAtOnceRefusedChangesNothing) {
  EventWorld w(test_name());
  int hook_calls = 0;
  // Counts how many times an accepted setting reaches the hook.
  w.state.settings_hook = [&](const Settings*, const Settings&) { ++hook_calls; };
  w.send({{"type", "setting"}, {"key", "showInDock"}, {"value", true}});
  EXPECT_TRUE(w.state.settings.show_in_dock);
  EXPECT_TRUE(w.state.saved_settings.show_in_dock);
  // An accepted setting is written at once, so saved_settings already matches and dirty_since
  // stays unset.
  EXPECT_FALSE(w.state.dirty_since.has_value());
  EXPECT_TRUE(std::filesystem::exists(w.state.settings_path));
  EXPECT_EQ(hook_calls, 1);

  log::Capture cap;
  w.send({{"type", "setting"}, {"key", "openAtLogin"}, {"value", "true"}});
  w.send({{"type", "setting"}, {"key", "softVolume"}, {"value", json::object()}});
  EXPECT_TRUE(w.state.settings.open_at_login);
  EXPECT_FALSE(w.state.dirty_since.has_value());
  // The count staying at 1 shows that neither later event was saved.
  EXPECT_EQ(hook_calls, 1);
  EXPECT_TRUE(cap.contains("refused setting softVolume"));
}

TEST(PaneEvents, OpenThePaneAskedFor) {
  EventWorld w(test_name());
  // "audio" opens the privacy pane for audio capture; a pane that is not text opens the Sound
  // settings.
  w.send({{"type", "openPane"}, {"pane", "audio"}});
  w.send({{"type", "openPane"}, {"pane", 3}});
  // Waits for both opens to finish, with 5000 as the limit, before the targets are read.
  w.opener.wait_reaped(2, 5000);
  EXPECT_EQ(w.opener.targets(),
            (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture",
                                      "x-apple.systempreferences:com.apple.Sound-Settings.extension"}));
  EXPECT_FALSE(w.state.dirty_since.has_value());
}

}  // namespace
}  // namespace sound_core::test
