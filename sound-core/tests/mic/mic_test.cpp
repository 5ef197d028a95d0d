// The microphone mute on the simulated machine: round trips per kind of
// device, hot-plug while muted, restore at the engine's exit, and output-only
// devices left alone. Writes are read back from the simulator's journal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../priority/device_world.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/engine/mic.hpp"

namespace sound_core::test {
namespace {

using Texts = std::vector<std::string>;
// Short alias for the input scope, used in every read and write of a microphone here.
constexpr auto kIn = platform::kAudioObjectPropertyScopeInput;

// A USB device whose name equals its UID, with the given input scope and no output scope set.
sim::SimDeviceSpec input_device(const std::string& uid, sim::SimScope input) {
  sim::SimDeviceSpec d;
  d.uid = uid;
  d.name = uid;
  d.transport = platform::kAudioDeviceTransportTypeUSB;
  d.input = std::move(input);
  return d;
}

// What the microphone looks like now: "muted 0.7" / "unmuted 0.6/0.8".
std::string looks(const DeviceWorld& w, const std::string& uid) {
  const auto id = w.id(uid);
  // A device with no mute property reads as "unmuted".
  std::string s = w.audio.muted(id, kIn).value_or(false) ? "muted" : "unmuted";
  const char* sep = " ";
  // Elements 0 to 2 are tried. Any element without a volume is skipped, and each value is cut to
  // three characters, so 0.700000 shows as "0.7".
  for (platform::AudioObjectPropertyElement e = 0; e < 3; ++e) {
    if (auto v = w.audio.volume(id, kIn, e)) {
      s += sep + std::to_string(*v).substr(0, 3);
      sep = "/";
    }
  }
  return s;
}

// The journal is cleared first, so the writes returned are those of this one toggle.
Texts toggle(DeviceWorld& w) {
  w.audio.clear_journal();
  toggle_mic_mute(w.state);
  return w.writes();
}

TEST(Mic, RoundTripPerKindOfDevice) {
  struct Case {
    const char* name;
    sim::SimScope input;
    bool mute_write_fails;
    Texts on_writes;
    std::string while_on;
    Texts off_writes;
    std::string after;
  };
  // A stereo scope at 0.7 with the given mute state. The last flag decides whether volume element
  // 0 is settable.
  auto with_mute = [](bool muted, bool settable, bool volume_settable) {
    auto s = sim::SimScope::stereo(0.7f);
    s.mute = sim::SimMute{muted, settable};
    s.volume[0]->settable = volume_settable;
    return s;
  };
  auto per_channel = sim::SimScope::per_channel(2, 0.6f, 0.8f);
  // With its mute property removed, the device can be silenced only through its per-channel
  // volumes.
  per_channel.mute.reset();
  // Journal entries read device:selector/scope/element=value. A device already muted before gets
  // mute 1 written back on restore. A failed mute write falls back to volume 0, and the saved 0.7
  // is then written back. With nothing settable, no write happens, yet the device is still
  // recorded as saved.
  const std::vector<Case> cases = {
      {"settable mute: the volume is never touched", with_mute(false, true, true), false,
       {"M:mute/inpt/0=1"}, "muted 0.7", {"M:mute/inpt/0=0"}, "unmuted 0.7"},
      {"already muted before stays muted", with_mute(true, true, true), false,
       {"M:mute/inpt/0=1"}, "muted 0.7", {"M:mute/inpt/0=1"}, "muted 0.7"},
      {"volume only: each channel comes back at its own level", per_channel, false,
       {"M:volm/inpt/1=0", "M:volm/inpt/2=0"}, "unmuted 0.0/0.0", {"M:volm/inpt/1=0.6", "M:volm/inpt/2=0.8"},
       "unmuted 0.6/0.8"},
      {"mute write failing falls back to volume 0", with_mute(false, true, true), true,
       {"M:mute/inpt/0=1 (failed)", "M:volm/inpt/0=0"}, "unmuted 0.0",
       {"M:mute/inpt/0=0 (failed)", "M:volm/inpt/0=0.7"}, "unmuted 0.7"},
      {"mute not settable: volume 0", with_mute(false, false, true), false,
       {"M:volm/inpt/0=0"}, "unmuted 0.0", {"M:volm/inpt/0=0.7"}, "unmuted 0.7"},
      {"nothing settable: recorded, left audible", with_mute(false, false, false), false,
       {}, "unmuted 0.7", {}, "unmuted 0.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorld w;
    w.plug("Speakers");
    w.add(input_device("M", c.input));
    if (c.mute_write_fails) {
      // The failure is limited to the mute selector of M, so its writes show "(failed)" while
      // volume writes go through.
      sim::SimFailure f{};
      f.call = sim::SimCall::SetPropertyData;
      f.object = w.id("M");
      f.selector = platform::kAudioDevicePropertyMute;
      w.audio.inject_failure(f);
    }
    EXPECT_EQ(toggle(w), c.on_writes);
    EXPECT_TRUE(w.state.mic_muted);
    EXPECT_EQ(w.state.saved_mic_state.count("M"), 1u);
    EXPECT_EQ(looks(w, "M"), c.while_on);
    // The tick leaves a saved device alone.
    w.audio.clear_journal();
    w.tick();
    EXPECT_EQ(w.writes(), Texts{});
    EXPECT_EQ(toggle(w), c.off_writes);
    EXPECT_FALSE(w.state.mic_muted);
    EXPECT_TRUE(w.state.saved_mic_state.empty());
    EXPECT_EQ(looks(w, "M"), c.after);
  }
}

TEST(Mic, HotPlugWhileMuted) {
  DeviceWorld w;
  w.plug("Speakers");
  w.plug("Mic");
  w.tick();
  // Only Mic has an input, so it is the only device written.
  EXPECT_EQ(toggle(w), Texts{"Mic:mute/inpt/0=1"});

  // Plugged while on: muted at the next tick.
  w.plug("Webcam");
  w.audio.clear_journal();
  w.tick();
  // A device plugged in while the mute is on is muted at the next tick.
  EXPECT_EQ(w.writes(), Texts{"Webcam:mute/inpt/0=1"});

  // Unmuted elsewhere while on: left alone until toggled off and on again.
  w.audio.set_mute(w.id("Mic"), kIn, false);
  w.audio.clear_journal();
  w.tick();
  EXPECT_EQ(w.writes(), Texts{});
  EXPECT_EQ(looks(w, "Mic"), "unmuted 0.7");

  // Toggling off restores both devices saved while the mute was on, each to unmuted.
  EXPECT_EQ(toggle(w), (Texts{"Mic:mute/inpt/0=0", "Webcam:mute/inpt/0=0"}));

  // Plugged after the mute is off: not touched.
  w.plug("Pods");
  w.audio.clear_journal();
  w.tick();
  EXPECT_EQ(w.writes(), Texts{});

  // The next toggle on covers all three present microphones, including Pods, which was plugged in
  // after the mute was off.
  EXPECT_EQ(toggle(w), (Texts{"Mic:mute/inpt/0=1", "Webcam:mute/inpt/0=1", "Pods:mute/inpt/0=1"}));
}

TEST(Mic, DeviceGoneWhileMutedKeepsItsMute) {
  DeviceWorld w;
  w.plug("Mic");
  w.plug("Webcam");
  toggle(w);
  w.unplug("Webcam");
  // The unplugged Webcam is dropped from the saved state, so only Mic is restored.
  EXPECT_EQ(toggle(w), Texts{"Mic:mute/inpt/0=0"});
  EXPECT_TRUE(w.state.saved_mic_state.empty());

  // Back again: it keeps the mute the program gave it and is not restored.
  w.plug("Webcam");
  // Webcam comes back already muted, so the state saved at the next toggle on is muted, and the
  // toggle off writes mute 1 back.
  w.audio.set_mute(w.id("Webcam"), kIn, true);
  EXPECT_EQ(toggle(w), (Texts{"Mic:mute/inpt/0=1", "Webcam:mute/inpt/0=1"}));
  EXPECT_EQ(toggle(w), (Texts{"Mic:mute/inpt/0=0", "Webcam:mute/inpt/0=1"}));
}

TEST(Mic, OutputOnlyDevicesAreNeverWritten) {
  DeviceWorld w;
  w.plug("Speakers");
  w.plug("USB");
  w.plug("Pods");  // output and input
  // Speakers and USB are never written; only Pods, which has an input, is muted.
  EXPECT_EQ(toggle(w), Texts{"Pods:mute/inpt/0=1"});
  w.audio.clear_journal();
  w.tick();
  // The tick in between has written nothing to the output-only devices, and the off toggle touches
  // only Pods.
  EXPECT_EQ(toggle(w), Texts{"Pods:mute/inpt/0=0"});
}

// The engine's exit with the microphones muted puts every present one back.
TEST(Mic, ExitWhileMutedRestores) {
  log::set_stdout(false);
  sim::SimPlatform sim;
  auto& audio = sim.audio;
  auto& clock = sim.clock;
  auto& plat = sim.plat;
  // The directory is named per process and is cleared before the engine starts and again at the
  // end.
  const auto dir = std::filesystem::temp_directory_path() / ("quilvo-mic-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  auto volume_only = sim::SimScope::per_channel(2, 0.3f, 0.9f);
  volume_only.mute.reset();
  auto mic = audio.add_device(input_device("Mic", volume_only));
  auto cam = audio.add_device(input_device("Cam", sim::SimScope::stereo(0.5f)));
  {
    auto [tx, rx] = make_channel<EngineMessage>();
    EngineStart start{std::move(tx), std::move(rx), dir, "1.0.2", {}, {}, std::make_shared<std::atomic<bool>>(false)};
    auto state = engine_start(start, plat);
    tick(*state, clock.now());
    toggle_mic_mute(*state);
    // The volume-only mic has its channels set to 0, while the camera, which has a mute, is muted.
    EXPECT_EQ(audio.volume(mic, kIn, 1), 0.0f);
    EXPECT_EQ(audio.muted(cam, kIn), true);
    // Teardown undoes the microphone mute and empties the saved state.
    engine_teardown(*state, start.receiver);
    EXPECT_FALSE(state->mic_muted);
    EXPECT_TRUE(state->saved_mic_state.empty());
  }
  // Checked after the state has gone out of scope: each channel is back at its own level, 0.3 and
  // 0.9.
  EXPECT_EQ(audio.volume(mic, kIn, 1), 0.3f);
  EXPECT_EQ(audio.volume(mic, kIn, 2), 0.9f);
  EXPECT_EQ(audio.muted(cam, kIn), false);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sound_core::test
