// Device priority and calls on the simulated machine: each scenario is a
// sequence of ticks; before each tick the machine changes (plug, unplug, a
// default chosen by the system or the user, an application starting or
// stopping microphone use), after it the defaults, the ranked order, the log
// lines and the program's writes are checked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device_world.hpp"
#include "platform/bundles.hpp"
#include "platform/sim_world.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/devices/device_priority.hpp"
#include "sound_core/log.hpp"

namespace sound_core::test {
namespace {

using Uids = std::vector<std::string>;

// One tick. Ops: "+X" plug, "-X" unplug, "out=X" / "in=X" / "alert=X" the
// system's default changed outside the program, "ui-out=X" / "ui-in=X" the
// user's choice in the panel, "call+App" / "call-App" microphone use.
struct Step {
  // Applied in order through apply() before the tick; whatever they write or log is cleared before
  // the tick runs.
  Uids ops;
  // Always compared; "" means no device known to uid_of is the default.
  std::string out;                  // default output after the tick
  std::optional<std::string> in;    // default input, when checked
  std::optional<Uids> outputs;      // ranked outputs, when checked
  std::optional<Uids> inputs;       // ranked inputs, when checked
  // Both lists are always compared in full, so an empty list asserts that the tick logged or wrote
  // nothing.
  Uids logs;                        // exactly the tick's log messages
  Uids writes;                      // exactly the tick's writes
  // Tables that give only seven fields leave this at std::nullopt, which skips the check; call_key
  // is compared with "" standing for no call.
  std::optional<std::string> call = std::nullopt;  // call key after the tick ("" none)
};

struct Scenario {
  const char* name;
  // Plugged in this order before any default is set.
  Uids plugged;  // in device order
  // An empty string leaves that default as the simulator chose it; out also sets the alert
  // default.
  std::string out, in;
  // Ranked lists at start: "X!" never, "X*" marked for calls.
  Uids outputs, inputs;
  // Each flag is found by substring search, so several can share one string.
  std::string flags;  // "keep", "hq", "alerts"
  std::vector<Step> steps;
};

// Only the last character is read as a mark, so one entry carries at most one; "Pods*" yields uid
// Pods, calls set and name "AirPods". A uid not in the catalogue keeps a default-constructed name,
// and duplicates stay in order.
RankedList ranked_list(const Uids& spec) {
  RankedList list;
  for (auto s : spec) {
    Ranked r;
    if (s.back() == '!') r.never = true;
    if (s.back() == '*') r.calls = true;
    if (r.never || r.calls) s.pop_back();
    r.uid = s;
    for (const auto& c : catalogue())
      if (s == c.uid) r.name = c.name;
    list.push_back(r);
  }
  return list;
}

// Ops are told apart by their first character or by prefix tests with rfind(…, 0); an op matching
// none reports a failure and changes nothing. The ui- ops go through choose_default_device on the
// engine state, the call ops change the process groups, and the rest change the simulator.
void apply(DeviceWorld& w, const std::string& op) {
  auto value = [&](std::size_t from) { return op.substr(from); };
  // The id returned by plug is discarded so this branch returns void like the others.
  if (op[0] == '+') return (void)w.plug(value(1));
  if (op[0] == '-') return w.unplug(value(1));
  if (op.rfind("out=", 0) == 0) return w.set_default(platform::kAudioHardwarePropertyDefaultOutputDevice, value(4));
  if (op.rfind("in=", 0) == 0) return w.set_default(platform::kAudioHardwarePropertyDefaultInputDevice, value(3));
  if (op.rfind("alert=", 0) == 0)
    return w.set_default(platform::kAudioHardwarePropertyDefaultSystemOutputDevice, value(6));
  if (op.rfind("ui-out=", 0) == 0) return choose_default_device(w.state, Scope::Output, value(7));
  if (op.rfind("ui-in=", 0) == 0) return choose_default_device(w.state, Scope::Input, value(6));
  if (op.rfind("call+", 0) == 0) return w.mic_use(value(5), true);
  if (op.rfind("call-", 0) == 0) return w.mic_use(value(5), false);
  ADD_FAILURE() << "unknown op " << op;
}

// Used in trace text; {"+USB", "out=USB"} becomes "[+USB][out=USB]".
std::string joined(const Uids& v) {
  std::ostringstream s;
  for (const auto& x : v) s << "[" << x << "]";
  return s.str();
}

// A fresh DeviceWorld and log capture per scenario. Devices are plugged and defaults set before
// the ranked lists and flags are installed, and none of that is checked: the first step's tick is
// the first one the engine sees.
void run(const Scenario& sc) {
  SCOPED_TRACE(sc.name);
  DeviceWorld w;
  log::Capture cap;
  for (const auto& uid : sc.plugged) w.plug(uid);
  if (!sc.out.empty()) w.set_default(platform::kAudioHardwarePropertyDefaultOutputDevice, sc.out);
  if (!sc.in.empty()) w.set_default(platform::kAudioHardwarePropertyDefaultInputDevice, sc.in);
  // The alert default starts on the same device as the output default.
  if (!sc.out.empty()) w.set_default(platform::kAudioHardwarePropertyDefaultSystemOutputDevice, sc.out);
  w.state.settings.outputs = ranked_list(sc.outputs);
  w.state.settings.inputs = ranked_list(sc.inputs);
  w.state.settings.calls.keep_builtin_mic = sc.flags.find("keep") != std::string::npos;
  w.state.settings.calls.airpods_hq = sc.flags.find("hq") != std::string::npos;
  w.state.settings.alerts_follow_output = sc.flags.find("alerts") != std::string::npos;

  int n = 0;
  for (const auto& step : sc.steps) {
    SCOPED_TRACE("tick " + std::to_string(++n) + " after " + joined(step.ops));
    for (const auto& op : step.ops) apply(w, op);
    // Clearing after the ops and before the tick means the writes and log lines compared are only
    // the tick's own; anything the ops did, including through choose_default_device, is left out.
    w.audio.clear_journal();
    cap.clear();
    w.tick();
    EXPECT_EQ(w.default_uid(platform::kAudioHardwarePropertyDefaultOutputDevice), step.out);
    if (step.in) {
      EXPECT_EQ(w.default_uid(platform::kAudioHardwarePropertyDefaultInputDevice), *step.in);
    }
    if (step.outputs) {
      EXPECT_EQ(w.ranked(w.state.settings.outputs), *step.outputs);
    }
    if (step.inputs) {
      EXPECT_EQ(w.ranked(w.state.settings.inputs), *step.inputs);
    }
    // Exact comparison: the order and count of messages must match.
    EXPECT_EQ(cap.messages(), step.logs);
    EXPECT_EQ(w.writes(), step.writes);
    if (step.call) {
      EXPECT_EQ(w.state.call_key.value_or(""), *step.call);
    }
  }
}

// Stands for an expected empty list of log lines or writes.
const Uids none{};

TEST(Priority, OutputScenarios) {
  // In the reconnect scenario the ranking is Display, USB, Speakers with only Speakers plugged:
  // plugging USB makes it the first connected ranked output, so the tick writes dOut=USB. A later
  // system switch to Speakers counts as a pick and moves Speakers to the front, giving Speakers,
  // Display, USB, and switching back to USB then moves USB to the front in turn.
  const std::vector<Scenario> scenarios = {
      {"brand-new output: appended, not switched to, not a pick",
       {"Speakers"}, "Speakers", "", {"Speakers"}, {}, "",
       {{{}, "Speakers", {}, Uids{"Speakers"}, {}, none, none},
        {{"+USB", "out=USB"}, "USB", {}, Uids{"Speakers", "USB"}, {}, none, none},
        {{}, "USB", {}, Uids{"Speakers", "USB"}, {}, none, none}}},
      {"ranked output reconnecting becomes the default; the own switch is no pick",
       {"Speakers"}, "Speakers", "", {"Display", "USB", "Speakers"}, {}, "",
       {{{}, "Speakers", {}, {}, {}, none, none},
        {{"+USB"}, "USB", {}, Uids{"Display", "USB", "Speakers"}, {}, {"priority: output → USB DAC"}, {"dOut=USB"}},
        {{}, "USB", {}, Uids{"Display", "USB", "Speakers"}, {}, none, none},
        // Once the system reported it, a later switch back to USB by hand is
        // the user's pick.
        {{"out=Speakers"}, "Speakers", {}, Uids{"Speakers", "Display", "USB"}, {},
         {"priority: Speakers picked, now first"}, none},
        {{"out=USB"}, "USB", {}, Uids{"USB", "Speakers", "Display"}, {}, {"priority: USB picked, now first"}, none}}},
      {"hand pick moves to the front; picking the first logs nothing",
       {"Speakers", "USB"}, "Speakers", "", {"Speakers", "USB"}, {}, "",
       {{{}, "Speakers", {}, {}, {}, none, none},
        {{"out=USB"}, "USB", {}, Uids{"USB", "Speakers"}, {}, {"priority: USB picked, now first"}, none},
        {{"out=Speakers"}, "Speakers", {}, Uids{"Speakers", "USB"}, {}, {"priority: Speakers picked, now first"}, none},
        {{"out=USB"}, "USB", {}, Uids{"USB", "Speakers"}, {}, {"priority: USB picked, now first"}, none},
        {{"out=Speakers", "out=USB"}, "USB", {}, Uids{"USB", "Speakers"}, {}, none, none}}},
      {"the first tick only records: no pick, no switch",
       {"Speakers", "USB"}, "Speakers", "", {"USB", "Speakers"}, {}, "",
       {{{}, "Speakers", {}, Uids{"USB", "Speakers"}, {}, none, none}}},
      {"disconnect of the default falls back to the next ranked output",
       {"Speakers", "USB", "Display"}, "USB", "", {"USB", "Display", "Speakers"}, {}, "",
       {{{}, "USB", {}, {}, {}, none, none},
        {{"-USB"}, "Display", {}, Uids{"USB", "Display", "Speakers"}, {}, {"priority: output → LG Display"},
         {"dOut=Display"}}}},
      {"disconnect: a fallback marked never is passed over",
       {"Speakers", "USB", "Display"}, "USB", "", {"USB", "Display!", "Speakers"}, {}, "",
       {{{}, "USB", {}, {}, {}, none, none}, {{"-USB"}, "Speakers", {}, {}, {}, none, none}}},
      {"disconnect: every connected output marked never switches nothing",
       {"Display", "USB", "Speakers"}, "USB", "", {"USB", "Speakers!", "Display!"}, {}, "",
       {{{}, "USB", {}, {}, {}, none, none}, {{"-USB"}, "Display", {}, {}, {}, none, none}}},
      {"a device that cannot be default is ranked but never chosen",
       {"Speakers"}, "Speakers", "", {"Capture", "USB", "Speakers"}, {}, "",
       {{{}, "Speakers", {}, {}, {}, none, none},
        {{"+Capture"}, "Speakers", {}, Uids{"Capture", "USB", "Speakers"}, {}, none, none},
        {{"+USB"}, "USB", {}, {}, {}, {"priority: output → USB DAC"}, {"dOut=USB"}}}},
      {"the same outputs in another order count as changed",
       {"USB", "Speakers"}, "USB", "", {"Speakers", "USB"}, {}, "",
       {{{}, "USB", {}, {}, {}, none, none},
        {{"-USB", "+USB", "out=USB"}, "Speakers", {}, {}, {}, {"priority: output → MacBook Speakers"},
         {"dOut=Speakers"}}}},
      {"the panel's choice is the user's pick for the next tick",
       {"Speakers", "USB"}, "Speakers", "", {"Speakers", "USB"}, {}, "",
       {{{}, "Speakers", {}, {}, {}, none, none},
        {{"ui-out=USB"}, "USB", {}, Uids{"USB", "Speakers"}, {}, none, none},
        {{"ui-out=Display"}, "USB", {}, Uids{"USB", "Speakers"}, {}, none, none}}},
  };
  // Each scenario runs on a machine of its own.
  for (const auto& sc : scenarios) run(sc);
}

TEST(Priority, InputScenarios) {
  // With keep, plugging the ranked Pods yields two writes in one tick, to Pods and then back to
  // Mic, and the default input ends on Mic; without keep the same plug leaves Pods the default,
  // and a later system switch back to Mic is a pick.
  const std::vector<Scenario> scenarios = {
      {"a ranked headset microphone takes over",
       {"Speakers", "Mic"}, "Speakers", "Mic", {"Speakers"}, {"Pods", "Mic"}, "",
       {{{}, "Speakers", "Mic", {}, {}, none, none},
        {{"+Pods"}, "Speakers", "Pods", Uids{"Speakers", "Pods"}, Uids{"Pods", "Mic"}, {"priority: input → AirPods"},
         {"dIn =Pods"}},
        {{}, "Speakers", "Pods", {}, Uids{"Pods", "Mic"}, none, none},
        // Reported once, the engine's choice is over: going back to it by
        // hand is a pick.
        {{"in=Mic"}, "Speakers", "Mic", {}, Uids{"Mic", "Pods"}, {"priority: Mic picked, now first"}, none},
        {{"in=Pods"}, "Speakers", "Pods", {}, Uids{"Pods", "Mic"}, {"priority: Pods picked, now first"}, none}}},
      {"keepBuiltinMic: the ranked headset microphone gives way in the same tick",
       {"Speakers", "Mic"}, "Speakers", "Mic", {"Speakers"}, {"Pods", "Mic"}, "keep",
       {{{}, "Speakers", "Mic", {}, {}, none, none},
        {{"+Pods"}, "Speakers", "Mic", {}, {}, {"priority: input → AirPods", "keeping the built-in microphone"},
         {"dIn =Pods", "dIn =Mic"}},
        {{}, "Speakers", "Mic", {}, {}, none, none}}},
      {"keepBuiltinMic: a new headset the system switches to gives way",
       {"Speakers", "Mic"}, "Speakers", "Mic", {"Speakers"}, {"Mic"}, "keep",
       {{{}, "Speakers", "Mic", {}, {}, none, none},
        {{"+Pods", "in=Pods"}, "Speakers", "Mic", {}, Uids{"Mic", "Pods"}, {"keeping the built-in microphone"},
         {"dIn =Mic"}}}},
      {"keepBuiltinMic does not act while the inputs stay the same",
       {"Speakers", "Mic", "Pods"}, "Speakers", "Pods", {"Speakers", "Pods"}, {"Pods", "Mic"}, "keep",
       {{{}, "Speakers", "Pods", {}, {}, none, none}, {{}, "Speakers", "Pods", {}, {}, none, none}}},
      {"an input hand pick moves to the front",
       {"Speakers", "Mic", "Webcam"}, "Speakers", "Mic", {"Speakers"}, {"Mic", "Webcam"}, "",
       {{{}, "Speakers", "Mic", {}, {}, none, none},
        {{"in=Webcam"}, "Speakers", "Webcam", {}, Uids{"Webcam", "Mic"}, {"priority: Webcam picked, now first"},
         none}}},
  };
  for (const auto& sc : scenarios) run(sc);
}

TEST(Priority, CallScenarios) {
  // Pods* marks the calls output; ranked() drops the mark, which is why the lists during the call
  // show plain Pods. The call start writes dOut=Pods and the end writes dOut=Speakers, the default
  // when the call began; when the calls output was already the default, or the remembered output
  // is gone, the end writes nothing.
  const std::vector<Scenario> scenarios = {
      {"call start switches to the calls output; the end restores it",
       {"Speakers", "Mic", "Pods"}, "Speakers", "Mic", {"Speakers", "Pods*"}, {"Mic", "Pods"}, "",
       {{{}, "Speakers", "Mic", {}, {}, none, none, ""},
        {{"call+Zoom"}, "Pods", "Mic", {}, {}, {"call started: zoom.us"}, {"dOut=Pods"}, "us.zoom.xos"},
        {{}, "Pods", "Mic", Uids{"Speakers", "Pods"}, {}, none, none, "us.zoom.xos"},
        {{"call-Zoom"}, "Speakers", "Mic", {}, {}, {"call ended: zoom.us"}, {"dOut=Speakers"}, ""},
        {{}, "Speakers", "Mic", Uids{"Speakers", "Pods"}, {}, none, none, ""}}},
      {"a call taken over by another application keeps the first title and output",
       {"Speakers", "Mic", "Pods"}, "Speakers", "Mic", {"Speakers", "Pods*"}, {}, "",
       {{{"call+Zoom"}, "Pods", {}, {}, {}, {"call started: zoom.us"}, {"dOut=Pods"}, "us.zoom.xos"},
        {{"call+Teams", "call-Zoom"}, "Pods", {}, {}, {}, none, none, "com.microsoft.teams2"},
        {{"call-Teams"}, "Speakers", {}, {}, {}, {"call ended: zoom.us"}, {"dOut=Speakers"}, ""}}},
      {"no output marked for calls: the call is logged, nothing switched",
       {"Speakers", "Mic", "Pods"}, "Speakers", "Mic", {"Speakers", "Pods"}, {}, "",
       {{{}, "Speakers", {}, {}, {}, none, none, ""},
        {{"call+Zoom"}, "Speakers", {}, {}, {}, {"call started: zoom.us"}, none, "us.zoom.xos"},
        {{"call-Zoom"}, "Speakers", {}, {}, {}, {"call ended: zoom.us"}, none, ""}}},
      {"the calls output already the default: nothing remembered",
       {"Speakers", "Mic", "Pods"}, "Pods", "Mic", {"Speakers", "Pods*"}, {}, "",
       {{{"call+Zoom"}, "Pods", {}, {}, {}, {"call started: zoom.us"}, none, "us.zoom.xos"},
        {{"out=Speakers"}, "Speakers", {}, Uids{"Speakers", "Pods"}, {}, none, none, "us.zoom.xos"},
        {{"call-Zoom"}, "Speakers", {}, {}, {}, {"call ended: zoom.us"}, none, ""}}},
      {"the remembered output unplugged during the call: the end switches nothing",
       {"Speakers", "USB", "Mic", "Pods"}, "USB", "Mic", {"USB", "Speakers", "Pods*"}, {}, "",
       {{{}, "USB", {}, {}, {}, none, none, ""},
        {{"call+Zoom"}, "Pods", {}, {}, {}, {"call started: zoom.us"}, {"dOut=Pods"}, "us.zoom.xos"},
        {{"-USB"}, "Speakers", {}, {}, {}, {"priority: output → MacBook Speakers"}, {"dOut=Speakers"}, "us.zoom.xos"},
        {{}, "Speakers", {}, {}, {}, none, none, "us.zoom.xos"},
        {{"call-Zoom"}, "Speakers", {}, {}, {}, {"call ended: zoom.us"}, none, ""}}},
      {"disabled, unidentified and non-call applications start no call",
       {"Speakers", "Mic", "Pods"}, "Speakers", "Mic", {"Speakers", "Pods*"}, {}, "",
       {{{"call+Muted", "call+NoId", "call+Player"}, "Speakers", {}, {}, {}, none, none, ""},
        {{"call+Teams"}, "Pods", {}, {}, {}, {"call started: Microsoft Teams"}, {"dOut=Pods"}, "com.microsoft.teams2"}}},
      {"a call already on at the first tick starts there",
       {"Speakers", "Mic", "Pods"}, "Speakers", "Mic", {"Speakers", "Pods*"}, {}, "",
       {{{"call+Zoom"}, "Pods", {}, {}, {}, {"call started: zoom.us"}, {"dOut=Pods"}, "us.zoom.xos"}}},
      {"airpodsHq: a Bluetooth default input gives way at call start",
       {"Speakers", "Mic", "Pods"}, "Speakers", "Pods", {"Speakers", "Pods"}, {"Pods", "Mic"}, "hq",
       {{{}, "Speakers", "Pods", {}, {}, none, none, ""},
        {{"call+Zoom"}, "Speakers", "Mic", {}, {}, {"call started: zoom.us", "keeping the built-in microphone"},
         {"dIn =Mic"}, "us.zoom.xos"},
        {{}, "Speakers", "Mic", Uids{"Speakers", "Pods"}, Uids{"Pods", "Mic"}, none, none, "us.zoom.xos"}}},
      {"airpodsHq: the panel's choice of input wins until the inputs change",
       {"Speakers", "Mic", "Pods"}, "Speakers", "Mic", {"Speakers", "Pods"}, {"Mic", "Pods"}, "hq",
       {{{}, "Speakers", "Mic", {}, {}, none, none, ""},
        {{"ui-in=Pods"}, "Speakers", "Pods", {}, Uids{"Pods", "Mic"}, none, none, ""},
        {{"call+Zoom"}, "Speakers", "Pods", {}, {}, {"call started: zoom.us"}, none, "us.zoom.xos"},
        {{"call-Zoom"}, "Speakers", "Pods", {}, {}, {"call ended: zoom.us"}, none, ""},
        // A new input changes the connected inputs: the choice no longer holds.
        {{"+Webcam"}, "Speakers", "Pods", {}, Uids{"Pods", "Mic", "Webcam"}, none, none, ""},
        {{"call+Zoom"}, "Speakers", "Mic", {}, {}, {"call started: zoom.us", "keeping the built-in microphone"},
         {"dIn =Mic"}, "us.zoom.xos"}}},
  };
  for (const auto& sc : scenarios) run(sc);
}

TEST(Priority, AlertOutputFollowsTheDefault) {
  // With alerts on, the output change to USB writes the alert default to USB, and when the system
  // moves alerts to Speakers the next tick writes USB back; with the setting off neither tick
  // writes.
  const std::vector<Scenario> scenarios = {
      {"alerts follow the output",
       {"Speakers", "USB"}, "Speakers", "", {"USB", "Speakers"}, {}, "alerts",
       {{{}, "Speakers", {}, {}, {}, none, none},
        {{"out=USB"}, "USB", {}, {}, {}, none, {"sOut=USB"}},
        {{}, "USB", {}, {}, {}, none, none},
        {{"alert=Speakers"}, "USB", {}, {}, {}, none, {"sOut=USB"}}}},
      {"alerts left alone when the setting is off",
       {"Speakers", "USB"}, "Speakers", "", {"USB", "Speakers"}, {}, "",
       {{{"out=USB"}, "USB", {}, {}, {}, none, none}, {{"alert=Speakers"}, "USB", {}, {}, {}, none, none}}},
  };
  for (const auto& sc : scenarios) run(sc);
}

// Alert following is switched on directly because run() is not used, and Speakers is the only
// plugged device.
TEST(Priority, AlertOutputWrittenWhenUnreadable) {
  DeviceWorld w;
  w.plug("Speakers");
  w.state.settings.alerts_follow_output = true;
  // Reading the system object's alert default is made to fail; the tick is still expected to write
  // the alert default, to Speakers.
  sim::SimFailure fail{};
  fail.call = sim::SimCall::GetPropertyData;
  fail.object = platform::kAudioObjectSystemObject;
  fail.selector = platform::kAudioHardwarePropertyDefaultSystemOutputDevice;
  w.audio.inject_failure(fail);
  w.tick();
  EXPECT_EQ(w.writes(), Uids{"sOut=Speakers"});
}

TEST(Priority, ListHelpers) {
  // B is marked never and A appears twice.
  RankedList list = ranked_list({"A", "B!", "C", "A"});
  // A is already first and Z is absent, so neither call moves anything and both return false; C is
  // moved to the front and true is returned.
  EXPECT_FALSE(bump_ranked(list, "A"));
  EXPECT_FALSE(bump_ranked(list, "Z"));
  EXPECT_TRUE(bump_ranked(list, "C"));
  // The duplicate A stays where it was, and ranked() leaves out B's never mark.
  EXPECT_EQ(DeviceWorld{}.ranked(list), (Uids{"C", "A", "B", "A"}));

  // B is marked never and passed over, so A is returned; with B alone nothing qualifies, and an
  // empty ranked list yields nothing.
  EXPECT_EQ(first_available_ranked(list, {"B", "A"}), "A");
  EXPECT_EQ(first_available_ranked(list, {"B"}), std::nullopt);
  EXPECT_EQ(first_available_ranked({}, {"A"}), std::nullopt);

  // Renamed in place, appended at the end, nothing removed.
  RankedList merged = ranked_list({"C", "A"});
  // A keeps index 1 but takes the new name, D is appended without marks, and C, absent from the
  // seen list, stays.
  EXPECT_TRUE(merge_seen_devices(merged, {{"A", "New name"}, {"D", "Dee"}}));
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[1].name, "New name");
  EXPECT_EQ(merged[2].uid, "D");
  EXPECT_FALSE(merged[2].never || merged[2].calls);
  // D is already known under the same name, so nothing changes and false is returned.
  EXPECT_FALSE(merge_seen_devices(merged, {{"D", "Dee"}}));
}

TEST(Priority, ManualPickConditions) {
  using O = std::optional<std::string>;
  // The two cases that expect a pick share a shape: the default moved from A to B, both were
  // connected before and after, and B was not the engine's own switch; an own switch to C does not
  // stop B being a pick. Each other case breaks one of these conditions.
  struct Case {
    O last, now, own;
    Uids last_connected, now_connected;
    bool pick;
  };
  const std::vector<Case> cases = {
      {"A", "B", {}, {"A", "B"}, {"A", "B"}, true},
      {"A", "B", "C", {"A", "B"}, {"A", "B"}, true},
      {"A", "A", {}, {"A", "B"}, {"A", "B"}, false},   // no change
      {{}, "B", {}, {"A", "B"}, {"A", "B"}, false},     // no last default
      {"A", {}, {}, {"A", "B"}, {"A", "B"}, false},     // no default now
      {"A", "B", "B", {"A", "B"}, {"A", "B"}, false},   // the engine's own switch
      {"A", "B", {}, {"A"}, {"A", "B"}, false},         // B newly plugged
      {"A", "B", {}, {}, {"B"}, false},                 // nothing connected before
      {"A", "B", {}, {"A", "B"}, {"B"}, false},         // A went away
      {"A", "B", {}, {"B"}, {"A", "B"}, false},         // A was not connected before
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index in the message names the failing case.
    EXPECT_EQ(manual_pick(c.last, c.now, c.own, c.last_connected, c.now_connected), c.pick) << "case " << i;
  }
}

// The whole tick on a machine with a real call application on disk: the
// process scan finds it using the microphone, and the call switches the
// output and restores it.
TEST(Priority, CallThroughTheTick) {
  log::set_stdout(false);
  log::Capture cap;
  DeviceWorld w;
  // Named by pid and removed before and after the test so no leftover directory interferes.
  const auto dir = std::filesystem::temp_directory_path() / ("quilvo-priority-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  platform::BundleSpec zoom{"Applications/zoom.us.app", "zoom.us",
                            {{"CFBundleIdentifier", std::string("us.zoom.xos")},
                             {"CFBundleName", std::string("zoom.us")}},
                            platform::PlistFormat::Xml, false};
  // Writes a zoom.us bundle under the directory; the process listed for pid 501 runs its
  // executable.
  auto bundle = platform::write_bundle(dir, zoom);
  ASSERT_TRUE(bundle.ok()) << bundle.error;
  w.system.add({501, 1, bundle.executable.string(), std::nullopt});

  w.plug("Speakers");
  w.plug("Mic");
  w.plug("USB");
  w.set_default(platform::kAudioHardwarePropertyDefaultOutputDevice, "Speakers");
  {
    auto [tx, rx] = make_channel<EngineMessage>();
    EngineStart start{std::move(tx), std::move(rx), dir, "1.0.2", {}, {}, std::make_shared<std::atomic<bool>>(false)};
    auto state = engine_start(start, w.plat);
    // The first tick ranks the connected outputs only; Mic has no output scope and is absent.
    tick(*state, w.clock.now());
    ASSERT_EQ(w.ranked(state->settings.outputs), (Uids{"Speakers", "USB"}));
    // Index 1 is USB, as asserted just above; marking it makes USB the calls output.
    state->settings.outputs[1].calls = true;

    // An audio process for pid 501 appears; the next tick reports the call and switches the output
    // to USB.
    auto process = w.audio.add_process({501, false, true, sim::SimSignal::silence()});
    tick(*state, w.clock.now());
    EXPECT_TRUE(cap.contains("call started: zoom.us"));
    EXPECT_EQ(state->call_key, "us.zoom.xos");
    EXPECT_EQ(w.default_uid(platform::kAudioHardwarePropertyDefaultOutputDevice), "USB");

    // The process stops running; the call ends and the output returns to Speakers, the default
    // before the call.
    w.audio.set_process_running(process, false, false);
    tick(*state, w.clock.now());
    EXPECT_TRUE(cap.contains("call ended: zoom.us"));
    EXPECT_EQ(state->call_key, std::nullopt);
    EXPECT_EQ(w.default_uid(platform::kAudioHardwarePropertyDefaultOutputDevice), "Speakers");
    // Torn down inside the block so the engine state and channel are gone before the directory is
    // removed.
    engine_teardown(*state, start.receiver);
  }
  std::filesystem::remove_all(dir);
}

// The demo world's call application is on the microphone from the start:
// with the headset marked for calls, the first tick switches to it, and the
// application leaving the microphone switches back.
TEST(Priority, DemoWorldCall) {
  log::set_stdout(false);
  log::Capture cap;
  const auto dir = std::filesystem::temp_directory_path() / ("quilvo-priority-demo-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The demo world's bundles are written under dir; load.error explains a failed load.
  auto load = sim::load_demo_world(dir / "bundles");
  ASSERT_TRUE(load.world) << load.error;
  auto& world = *load.world;
  platform::RecordingOpener opener;
  platform::ManualClock clock;
  // The demo world's parts plus a recording opener and a manual clock, which this test never
  // advances.
  platform::Platform plat{world.audio(), world.processes(), world.permissions(), opener, clock};
  const std::string headset = "AppleUSBAudioEngine:Acme:USB Headset:1100000:2,1";
  // Reads the current default output on each call and gives "" when its uid cannot be read.
  auto output_uid = [&] {
    auto id = world.audio().default_device(platform::kAudioHardwarePropertyDefaultOutputDevice);
    return device_uid(world.audio(), id).value_or("");
  };
  {
    auto [tx, rx] = make_channel<EngineMessage>();
    EngineStart start{std::move(tx), std::move(rx), dir, "1.0.2", {}, {}, std::make_shared<std::atomic<bool>>(false)};
    auto state = engine_start(start, plat);
    // The ranked outputs are replaced by the headset alone, marked for calls, before the first
    // tick.
    state->settings.outputs = {{headset, "USB Headset", false, true}};
    tick(*state, clock.now());
    EXPECT_TRUE(cap.contains("call started: Zoom")) << joined(cap.messages());
    EXPECT_EQ(output_uid(), headset);

    // Changes the running state of the process for pid 720; the next tick is expected to report
    // the call ended and the default to return to the built-in speakers.
    world.audio().set_process_running(world.audio().process_for_pid(720), true, false);
    tick(*state, clock.now());
    EXPECT_TRUE(cap.contains("call ended: Zoom"));
    EXPECT_EQ(output_uid(), "BuiltInSpeakerDevice");
    engine_teardown(*state, start.receiver);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sound_core::test
