/*
 * Tests that build_view turns a hand-filled EngineState into the SoundView the panel shows. The
 * fixture registers three simulated devices, sets the system's default output and input, and lists
 * the devices into the state. Each test then edits settings, app groups or the listed device
 * records and calls view(), which builds at the sim clock's current time. The cases cover the
 * master fader, device rows, app rows, routes, microphone and call info, equaliser, indicator and
 * settings extras. They also check how NaN levels and missing defaults are shown, and that the
 * system default is read when the view is built.
 */
#include "sound_core/view/view_build.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "platform/sim_platform.hpp"
#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "platform/platform.hpp"
#include "platform/sim_audio.hpp"
#include "platform/system.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"

namespace sound_core {
namespace {

using namespace std::chrono_literals;
namespace sim = platform::sim;
// NaN compares unequal to itself, so a leftover NaN in the view is caught by comparing a value
// with itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An output scope with a stream list but no volume: a default output built from it takes its
// master level from the softVolume setting, not from hardware.
sim::SimScope no_volume_scope() {
  sim::SimScope s;
  s.streams = {2};
  return s;
}

// A machine of built-in speakers (hardware volume 0.5), a microphone and a
// Bluetooth speaker without volume control; the engine's state is filled by
// hand and the view built from it.
struct ViewBuild : ::testing::Test, sim::SimPlatform {
  // Built from plat of the SimPlatform base, which is initialised before this member, so the
  // platform already exists here.
  EngineState state{plat};
  // Zero until SetUp stores the ids that add_device returns.
  platform::AudioObjectID speakers = 0, mic = 0, speaker_bt = 0;

  void SetUp() override {
    sim::SimDeviceSpec s;
    s.uid = "Speakers";
    s.name = "MacBook Speakers";
    s.output = sim::SimScope::stereo(0.5f);
    speakers = audio.add_device(s);
    sim::SimDeviceSpec m;
    m.uid = "Mic";
    m.name = "MacBook Microphone";
    m.input = sim::SimScope::stereo(0.8f);
    mic = audio.add_device(m);
    sim::SimDeviceSpec b;
    b.uid = "BT";
    b.name = "Kitchen Speaker";
    b.transport = platform::kAudioDeviceTransportTypeBluetooth;
    b.output = no_volume_scope();
    speaker_bt = audio.add_device(b);
    // A fatal failure inside SetUp stops the fixture, and the test body does not run.
    ASSERT_TRUE(audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, speakers));
    ASSERT_TRUE(audio.set_default_device(platform::kAudioHardwarePropertyDefaultInputDevice, mic));
    // A snapshot taken after the defaults are set. Tests later edit these records directly, and
    // the view reads listed volumes from them rather than from the sim device.
    state.devices = list_devices(audio);
    state.capture_permission = CapturePermission::Granted;
    // Read back later through settings_extra.version.
    state.shell_status.version = "1.0.2";
  }

  // ASSERT_* needs a void function, hence this helper instead of an inline call.
  void set_default_output(platform::AudioObjectID id) {
    ASSERT_TRUE(audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, id));
  }

  // Groups keep their push order, and the app rows follow that order after silent or hidden groups
  // are dropped.
  void add_group(const std::string& key, const std::string& name, bool output, bool input = false) {
    AppGroup g;
    g.identity.key = key;
    g.identity.name = name;
    g.identity.kind = AppKind::App;
    g.runs_output = output;
    g.runs_input = input;
    state.groups.push_back(g);
  }

  // The sim clock's now() is the reference time for the recently_playing window.
  SoundView view() { return build_view(state, clock.now()); }
};

// The sim still has a default output, but since it is not among state.devices the view shows the
// fallback. The curve stored for Speakers is then ignored, so the bands stay flat. The microphone
// is also unlisted and shows as missing.
TEST_F(ViewBuild, NoDefaultOutputShowsTheFallbackMasterAndTheFlatCurve) {
  state.devices.clear();  // a default that is not listed counts as none
  state.settings.eq.curves["Speakers"].bands_db[0] = 6.0f;
  const SoundView v = view();
  EXPECT_EQ(v.master.device_name, "No output device");
  EXPECT_EQ(v.master.device_symbol, "speaker.slash.fill");
  EXPECT_EQ(v.master.device_caption, "");
  EXPECT_EQ(v.master.label, "");
  EXPECT_EQ(v.master.fraction, 0.0f);
  EXPECT_FALSE(v.master.muted || v.master.hardware || v.master.settable);
  EXPECT_FALSE(v.master.device_uid);
  EXPECT_EQ(v.eq.device_name, "");
  EXPECT_EQ(v.eq.preset, "Flat");
  for (const EqBand& b : v.eq.bands) EXPECT_EQ(b.db, 0.0f);
  EXPECT_EQ(v.mic.name, "No microphone");
  EXPECT_FALSE(v.mic.available);
}

// Hardware cases read the listed volume of Speakers, and soft cases read the BT entry in
// softVolume. For example, 0.125 shows as "13%" (12.5 rounds up). A muted device keeps fraction 0
// whatever its volume. A missing hardware volume reads as full, and a NaN or missing soft entry
// reads as 0.5. A soft level of exactly 0 counts as muted.
TEST_F(ViewBuild, MasterOfHardwareAndSoftVolumeOutputs) {
  struct Case {
    const char* what;
    bool bt;                           // the soft-volume output
    std::optional<float> soft;         // softVolume entry of the BT speaker
    std::optional<float> hw_volume;    // listed volume of the speakers (absent: none)
    bool hw_muted;
    float fraction;
    bool muted;
    const char* label;
    bool hardware;
  } cases[] = {
      {"hardware", false, {}, 0.5f, false, 0.5f, false, "50%", true},
      {"hardware 0.125", false, {}, 0.125f, false, 0.125f, false, "13%", true},
      {"hardware muted", false, {}, 0.7f, true, 0.0f, true, "Muted", true},
      {"hardware without volume", false, {}, std::nullopt, false, 1.0f, false, "100%", true},
      {"hardware NaN", false, {}, kNaN, false, 0.5f, false, "50%", true},
      {"soft without entry", true, {}, {}, false, 0.5f, false, "50%", false},
      {"soft 0.3", true, 0.3f, {}, false, 0.3f, false, "30%", false},
      {"soft 0", true, 0.0f, {}, false, 0.0f, true, "Muted", false},
      {"soft NaN", true, kNaN, {}, false, 0.5f, false, "50%", false},
  };
  // The fixture is shared across cases, so devices and soft volume are reset first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state.devices = list_devices(audio);
    state.settings.soft_volume.clear();
    if (c.soft) state.settings.soft_volume["BT"] = *c.soft;
    set_default_output(c.bt ? speaker_bt : speakers);
    // Only the engine's record changes, not the sim device, because the view reads the volume from
    // the record.
    for (Device& d : state.devices) {
      if (d.uid != "Speakers") continue;
      d.output.volume = c.hw_volume;
      d.output.muted = c.hw_muted;
    }
    const SoundView v = view();
    EXPECT_EQ(v.master.fraction, c.fraction);
    EXPECT_EQ(v.master.muted, c.muted);
    EXPECT_EQ(v.master.label, c.label);
    EXPECT_EQ(v.master.hardware, c.hardware);
    EXPECT_TRUE(v.master.settable);
    EXPECT_EQ(v.master.device_uid, c.bt ? "BT" : "Speakers");
    EXPECT_EQ(v.master.device_caption, c.bt ? "Bluetooth" : "Built-in");
    EXPECT_EQ(v.master.device_symbol, c.bt ? "hifispeaker.fill" : "laptopcomputer");
    // The settings copy never carries the NaN either.
    for (const auto& [uid, level] : v.settings.soft_volume) EXPECT_EQ(level, level) << uid;
  }
}

// Judging by the expectations, the third field marks a device as never used and the fourth as used
// for calls. Rows keep the stored rank order, numbered from 1. Mic is present but has no output
// channels, so like the absent Gone it shows as not connected.
TEST_F(ViewBuild, DeviceRowsFollowTheRankedListsAndTheCurrentDefaults) {
  state.settings.outputs = {{"BT", "Old BT name", false, true},
                            {"Mic", "Mic as output", false, false},  // present, no output channels
                            {"Speakers", "Speakers", true, false},
                            {"Gone", "Desk DAC", false, false}};
  // Speakers has no input scope, so as an input row it shows as not connected.
  state.settings.inputs = {{"Mic", "Mic", false, false}, {"Speakers", "Speakers", false, false}};
  SoundView v = view();
  ASSERT_EQ(v.outputs.size(), 4u);
  const DeviceRow& bt = v.outputs[0];
  EXPECT_EQ(bt.rank, 1u);
  EXPECT_EQ(bt.name, "Old BT name");  // the stored name
  EXPECT_TRUE(bt.connected && bt.calls && !bt.selected);
  EXPECT_EQ(bt.caption, "Bluetooth");
  EXPECT_EQ(bt.symbol, "hifispeaker.fill");
  for (int i : {1, 3}) {
    const DeviceRow& r = v.outputs[i];
    EXPECT_FALSE(r.connected || r.selected) << r.uid;
    EXPECT_EQ(r.caption, "Not connected");
    EXPECT_EQ(r.symbol, "speaker.slash");
  }
  EXPECT_TRUE(v.outputs[2].selected && v.outputs[2].never);
  EXPECT_EQ(v.outputs[3].rank, 4u);
  ASSERT_EQ(v.inputs.size(), 2u);
  EXPECT_TRUE(v.inputs[0].selected && v.inputs[0].connected);
  EXPECT_EQ(v.inputs[0].symbol, "mic.fill");
  EXPECT_FALSE(v.inputs[1].connected);

  // The system's default at build time counts, not the tick's.
  set_default_output(speaker_bt);
  // Only the sim default changed since the last build, yet selection, master and EQ device all
  // follow BT now.
  v = view();
  EXPECT_TRUE(v.outputs[0].selected);
  EXPECT_FALSE(v.outputs[2].selected);
  EXPECT_EQ(v.master.device_uid, "BT");
  EXPECT_EQ(v.eq.device_name, "Kitchen Speaker");
}

TEST_F(ViewBuild, ApplicationRowsListingDuckingAndFooter) {
  state.settings.calls.duck_percent = 30;
  add_group("com.a.music", "Music", true);
  add_group("com.a.quiet", "Quiet", false);       // silent, muted: not listed, not counted
  add_group("com.a.hidden", "Hidden", true);      // never listed
  add_group("com.a.loud", "Loud", true);
  add_group("com.a.recent", "Recent", false);
  state.settings.apps["com.a.quiet"].muted = true;
  state.settings.apps["com.a.hidden"].hidden = true;
  state.settings.apps["com.a.loud"].percent = 150;
  state.ducked_apps = {"com.a.music"};
  // 29.999 s old, just inside the recently-playing window, so the row is listed but not playing.
  state.recently_playing["com.a.recent"] = clock.now() - 29s - 999ms;

  // Quiet is silent and is dropped because silent apps are not shown; Hidden is always dropped.
  SoundView v = view();
  ASSERT_EQ(v.apps.size(), 3u);
  EXPECT_EQ(v.apps[0].key, "com.a.music");
  EXPECT_EQ(v.apps[0].label, "30%");
  EXPECT_EQ(v.apps[0].fill, 0.225f);
  EXPECT_TRUE(v.apps[0].ducked && !v.apps[0].boost && v.apps[0].playing);
  EXPECT_EQ(v.apps[0].percent, 100);
  EXPECT_EQ(v.apps[1].key, "com.a.loud");
  EXPECT_EQ(v.apps[1].label, "150%");
  EXPECT_TRUE(v.apps[1].boost);
  EXPECT_EQ(v.apps[2].key, "com.a.recent");
  EXPECT_FALSE(v.apps[2].playing);
  EXPECT_EQ(v.empty, std::nullopt);
  EXPECT_EQ(v.footer, "Adjusting 1 app");  // ducking alone does not count

  // Muted while lowered: the fader stays at the stored level.
  state.settings.apps["com.a.music"].muted = true;
  v = view();
  EXPECT_EQ(v.apps[0].label, "Muted");
  EXPECT_EQ(v.apps[0].fill, 0.75f);
  EXPECT_TRUE(v.apps[0].ducked && !v.apps[0].boost);
  // Removes Music's mute so it does not add to the footer counts below.
  state.settings.apps.erase("com.a.music");

  // 30 whole seconds: gone; an instant after the build's counts as playing.
  state.recently_playing["com.a.recent"] = clock.now() - 30s;
  // Exactly 30 s old drops out, so the window is strictly shorter than 30 s.
  EXPECT_EQ(view().apps.size(), 2u);
  state.recently_playing["com.a.recent"] = clock.now() + 5s;
  // A timestamp later than the build time is still within the window.
  EXPECT_EQ(view().apps.size(), 3u);

  state.settings.show_silent_apps = true;
  v = view();
  EXPECT_EQ(v.apps.size(), 4u);  // the quiet one too, never the hidden one
  // The muted Quiet row now counts beside Loud at 150%.
  EXPECT_EQ(v.footer, "Adjusting 2 apps");
  for (const AppRow& r : v.apps) EXPECT_NE(r.key, "com.a.hidden");

  state.capture_permission = CapturePermission::Denied;
  v = view();
  EXPECT_EQ(v.apps.size(), 4u);  // still built
  EXPECT_EQ(v.empty, "permission");
  // The footer reports nothing adjusted while permission is denied, even though the rows are
  // built.
  EXPECT_EQ(v.footer, "Not adjusting any apps");

  state.capture_permission = CapturePermission::Unknown;
  state.groups.clear();
  // Stored prefs for Quiet, Hidden and Loud remain, but with no groups the footer reads as all at
  // 100%, so only the built rows are counted.
  v = view();
  EXPECT_EQ(v.empty, "none");
  EXPECT_EQ(v.footer, "All apps at 100%");
}

TEST_F(ViewBuild, RoutesShownAndNamed) {
  // Gone appears twice, and the expected route name uses the first entry's name.
  state.settings.outputs = {{"Gone", "Desk DAC", false, false}, {"Gone", "Second entry", false, false}};
  const struct {
    const char* route;
    bool fallback;
    std::optional<std::string> shown;
    std::optional<std::string> name;
  } cases[] = {
      {"BT", true, "BT", "Kitchen Speaker"},
      {"Gone", true, std::nullopt, "Desk DAC (disconnected)"},
      {"Gone", false, "Gone", "Desk DAC (disconnected)"},
      {"Mic", true, std::nullopt, "MacBook Microphone"},  // present without output: not shown, named
      {"Unknown", true, std::nullopt, std::nullopt},
  };
  // One group whose route changes in each case.
  add_group("com.a.player", "Player", true);
  for (const auto& c : cases) {
    state.settings.apps["com.a.player"].route = c.route;
    // With fallback on, a route to a disconnected device is hidden but still named. With fallback
    // off it stays shown.
    state.settings.fallback_to_system = c.fallback;
    const SoundView v = view();
    ASSERT_EQ(v.apps.size(), 1u);
    EXPECT_EQ(v.apps[0].route, c.shown) << c.route;
    EXPECT_EQ(v.apps[0].route_name, c.name) << c.route;
    EXPECT_EQ(v.footer, "Adjusting 1 app") << c.route;  // a route counts, shown or not
  }
}

// The group that runs input gives the mic label its name. Only the key equal to call_key is marked
// on_call.
TEST_F(ViewBuild, MicrophoneCallAndRemembered) {
  add_group("com.a.music", "Music", true);
  add_group("us.zoom.xos", "Zoom", true, true);
  SoundView v = view();
  EXPECT_EQ(v.mic.name, "MacBook Microphone");
  EXPECT_TRUE(v.mic.available && v.mic.live);
  EXPECT_EQ(v.mic.label, "In use by Zoom");
  EXPECT_EQ(v.mic.hint, std::nullopt);
  EXPECT_FALSE(v.call);

  state.mic_muted = true;
  // With no mic shortcut set, a muted mic gets the hint about unmuting.
  state.settings.shortcut_mic.reset();
  state.call_key = "us.zoom.xos";
  state.call_title = "Zoom";
  // Ducking off gives the call detail saying other apps keep their level.
  state.settings.calls.duck = false;
  v = view();
  EXPECT_FALSE(v.mic.live);
  EXPECT_EQ(v.mic.label, "Microphone Muted");
  EXPECT_EQ(v.mic.hint, "Not set to unmute all");
  ASSERT_TRUE(v.call);
  EXPECT_EQ(v.call->title, "On a call \u00B7 Zoom");
  EXPECT_EQ(v.call->detail, "Other apps keep their level.");
  EXPECT_TRUE(v.apps[1].on_call);
  EXPECT_FALSE(v.apps[0].on_call);

  // Only entries that differ in more than the name are remembered, listed in key order. A missing
  // name falls back to the key, the label is "Muted" or the percent, and the last field carries
  // hidden.
  state.settings.apps["b.named.only"].name = "Named";  // only the name differs: not remembered
  state.settings.apps["a.muted"].muted = true;
  state.settings.apps["c.hidden"] = AppPref{"Hidden App", 150, false, std::nullopt, true};
  state.settings.apps["d.routed"].route = "BT";
  v = view();
  ASSERT_EQ(v.remembered.size(), 3u);
  EXPECT_EQ(v.remembered[0], (Remembered{"a.muted", "a.muted", "Muted", false}));
  EXPECT_EQ(v.remembered[1], (Remembered{"c.hidden", "Hidden App", "150%", true}));
  EXPECT_EQ(v.remembered[2], (Remembered{"d.routed", "d.routed", "100%", false}));
}

// The band fractions fit (dB + 12) / 24: -12 gives 0, NaN is treated as 0 dB and gives 0.5, and 24
// gives 1.5. Labels show a sign and one decimal, except values that round to 0.0 show "0 dB".
TEST_F(ViewBuild, EqualiserIndicatorAndSettingsExtra) {
  Curve c;
  c.preset = "Custom";
  c.preamp_db = -2.5f;
  c.bands_db = {3.0f, kNaN, 0.04f, 12.0f, -12.0f, 0, 0, 0, 0, 24.0f};
  state.settings.eq.curves["Speakers"] = c;
  state.settings.eq.enabled = true;
  // A NaN indicator fraction is expected back as 0.5.
  state.indicator = Indicator{7, "MacBook Speakers", "Built-in", kNaN, false};
  state.shell_status.update = UpdateView{"1.1.0", true};
  state.shell_status.update_note = "Checking\u2026";
  state.settings.calls.duck_percent = 45;
  // Expected as "Shift+Super+5". The mic shortcut is left unset here, and its label is expected as
  // "Ctrl+Alt+Super+M".
  state.settings.shortcut_panel = "Shift+commandorcontrol+Digit5";

  const SoundView v = view();
  EXPECT_TRUE(v.eq.enabled);
  EXPECT_EQ(v.eq.device_name, "MacBook Speakers");
  EXPECT_EQ(v.eq.preset, "Custom");
  EXPECT_EQ(v.eq.presets.size(), 9u);
  EXPECT_EQ(v.eq.preamp_label, "-2.5 dB");
  EXPECT_EQ(v.eq.bands[0].db_label, "+3.0 dB");
  EXPECT_EQ(v.eq.bands[1].db, 0.0f);  // a NaN gain shows as 0 dB
  EXPECT_EQ(v.eq.bands[1].fraction, 0.5f);
  EXPECT_EQ(v.eq.bands[2].db_label, "0 dB");
  EXPECT_EQ(v.eq.bands[4].fraction, 0.0f);
  EXPECT_EQ(v.eq.bands[9].fraction, 1.5f);  // not clamped
  EXPECT_EQ(v.eq.bands[9].label, "16k");
  // The settings copy inside the view also has the NaN gain replaced by 0.
  EXPECT_EQ(v.settings.eq.curves.at("Speakers").bands_db[1], 0.0f);
  ASSERT_TRUE(v.indicator);
  EXPECT_EQ(v.indicator->seq, 7u);
  EXPECT_EQ(v.indicator->fraction, 0.5f);
  EXPECT_EQ(v.settings_extra.version, "1.0.2");
  EXPECT_EQ(v.settings_extra.duck_label, "45%");
  EXPECT_EQ(v.settings_extra.shortcut_mic_label, "Ctrl+Alt+Super+M");
  EXPECT_EQ(v.settings_extra.shortcut_panel_label, "Shift+Super+5");
  EXPECT_EQ(v.settings_extra.update, (UpdateView{"1.1.0", true}));
  EXPECT_EQ(v.settings_extra.update_note, "Checking\u2026");
  EXPECT_FALSE(v.settings_extra.blocked);
  EXPECT_FALSE(v.settings_extra.privacy_note.empty());
  // Built twice from the same state, the views are equal even with the NaNs.
  EXPECT_TRUE(view_eq(v, view()));
}

}  // namespace
}  // namespace sound_core
