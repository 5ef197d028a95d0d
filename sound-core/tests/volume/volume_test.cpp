// Master level and mute on hardware and soft-volume outputs, the sixteen
// volume-key steps with the indicator, and the volume-keys flag.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../events/event_world.hpp"
#include "platform/sim_world.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/engine/volume.hpp"

namespace sound_core::test {
namespace {

using nlohmann::json;

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The program's volume and mute writes, in order: "volm/0=0.7", "mute=1".
std::vector<std::string> writes(const EventWorld& w) {
  // Only SetPropertyData calls are kept. The sentinels -1 and 99 expose a write whose payload
  // could not be read, and a refused write gets " (failed)", for example "mute=1 (failed)".
  std::vector<std::string> out;
  for (const auto& e : w.audio.journal()) {
    if (e.call != sim::SimCall::SetPropertyData) continue;
    std::ostringstream s;
    if (e.address.mSelector == platform::kAudioDevicePropertyVolumeScalar)
      s << "volm/" << e.address.mElement << "=" << e.f32().value_or(-1.0f);
    else if (e.address.mSelector == platform::kAudioDevicePropertyMute)
      s << "mute=" << e.u32().value_or(99);
    else
      s << "other";
    if (e.status != 0) s << " (failed)";
    out.push_back(s.str());
  }
  return out;
}

// ---- Volume keys on a soft-volume output ----

struct KeyCase {
  const char* label;
  // Judging by the table, code 0 steps up, 1 steps down, 7 toggles mute and any other code is
  // ignored.
  std::optional<float> start;  // absent: no softVolume entry
  std::int32_t code;
  std::optional<float> level;  // absent: still no entry
  const char* caption;         // nullptr: no indicator
};

// Levels move in sixteenths. A missing, NaN or infinite entry starts at 8/16 = 0.5, so one step up
// gives 0.5625, shown as "56%". A level of 0.53 × 16 = 8.48 rounds to 8 and steps to 0.5625, while
// 0.54 × 16 = 8.64 rounds to 9 and steps to 10/16 = 0.625, shown as "63%".
TEST(VolumeKeys, SixteenStepsWithIndicator) {
  const std::vector<KeyCase> cases = {
      {"up from none", std::nullopt, 0, 0.5625f, "Display volume · 56%"},
      {"down from none", std::nullopt, 1, 0.4375f, "Display volume · 44%"},
      {"down to silence", 0.0625f, 1, 0.0f, "Muted"},
      {"down at silence", 0.0f, 1, 0.0f, "Muted"},
      {"up at full", 1.0f, 0, 1.0f, "Display volume · 100%"},
      {"0.53 rounds to 8 steps", 0.53f, 0, 0.5625f, "Display volume · 56%"},
      {"0.54 rounds to 9 steps", 0.54f, 0, 0.625f, "Display volume · 63%"},
      {"NaN counts as none", kNaN, 0, 0.5625f, "Display volume · 56%"},
      {"infinity counts as none", std::numeric_limits<float>::infinity(), 1, 0.4375f, "Display volume · 44%"},
      {"mute at 0.4", 0.4f, 7, 0.0f, "Muted"},
      {"other code ignored", 0.3f, 3, 0.3f, nullptr},
      {"other code, no entry", std::nullopt, -1, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh world per case, so the save count and indicator sequence start from zero.
    EventWorld w(test_name());
    // The BT speaker has no hardware volume; its level lives under the uid BtSpeaker.
    w.use_output(w.bt);
    if (c.start) w.state.settings.soft_volume["BtSpeaker"] = *c.start;
    int saves = 0;
    // Counts each settings save so the test can tell an immediate save from a deferred one.
    w.state.settings_hook = [&](const Settings*, const Settings&) { ++saves; };

    handle_volume_key(w.state, c.code);

    const auto& sv = w.state.settings.soft_volume;
    if (c.level) {
      ASSERT_EQ(sv.count("BtSpeaker"), 1u);
      EXPECT_EQ(sv.at("BtSpeaker"), *c.level);
    } else {
      EXPECT_EQ(sv.count("BtSpeaker"), 0u);
    }
    EXPECT_TRUE(writes(w).empty());  // nothing is written to the device
    // Ignored codes change nothing: no indicator, sequence still 0, no save and no settings file.
    if (!c.caption) {
      EXPECT_FALSE(w.state.indicator.has_value());
      EXPECT_EQ(w.state.indicator_seq, 0u);
      EXPECT_EQ(saves, 0);
      EXPECT_FALSE(std::filesystem::exists(w.state.settings_path));
      continue;
    }
    // Saved at once, without the debounce.
    EXPECT_EQ(saves, 1);
    // A key saves at once, so no debounce timestamp is left pending and saved_settings already
    // holds the new level.
    EXPECT_FALSE(w.state.dirty_since.has_value());
    EXPECT_EQ(w.state.saved_settings.soft_volume.at("BtSpeaker"), *c.level);
    ASSERT_TRUE(w.state.indicator.has_value());
    // The first key raises sequence 1, and the indicator is muted when the level is at or below 0.
    EXPECT_EQ(*w.state.indicator, (Indicator{1, "Bluetooth Speaker", c.caption, *c.level, *c.level <= 0.0f}));
  }
}

TEST(VolumeKeys, MuteKeyRemembersAndRestores) {
  EventWorld w(test_name());
  w.use_output(w.bt);
  auto& sv = w.state.settings.soft_volume;
  sv["BtSpeaker"] = 0.4f;
  // The first mute stores 0.4 in soft_mute_levels. The second restores it and erases the entry,
  // and each press raises the indicator sequence.
  handle_volume_key(w.state, 7);
  EXPECT_EQ(sv.at("BtSpeaker"), 0.0f);
  EXPECT_EQ(w.state.soft_mute_levels.at("BtSpeaker"), 0.4f);
  handle_volume_key(w.state, 7);
  EXPECT_EQ(sv.at("BtSpeaker"), 0.4f);
  EXPECT_TRUE(w.state.soft_mute_levels.empty());
  EXPECT_EQ(w.state.indicator->caption, "Display volume · 40%");
  EXPECT_EQ(w.state.indicator->seq, 2u);
  EXPECT_FALSE(w.state.indicator->muted);

  // Muted at 0 with nothing remembered (after a restart): stays 0, then 1/16.
  sv["BtSpeaker"] = 0.0f;
  // Muting at 0 remembers 0. Unmuting from a remembered 0 gives one step, 1/16 = 0.0625, shown as
  // "6%".
  handle_volume_key(w.state, 7);
  EXPECT_EQ(sv.at("BtSpeaker"), 0.0f);
  EXPECT_EQ(w.state.soft_mute_levels.at("BtSpeaker"), 0.0f);
  handle_volume_key(w.state, 7);
  EXPECT_EQ(sv.at("BtSpeaker"), 0.0625f);
  EXPECT_EQ(w.state.indicator->caption, "Display volume · 6%");
  EXPECT_EQ(w.state.indicator->seq, 4u);
}

TEST(VolumeKeys, IndicatorOffStillChangesAndSaves) {
  EventWorld w(test_name());
  w.use_output(w.bt);
  handle_volume_key(w.state, 0);
  const Indicator first = *w.state.indicator;
  // With the indicator turned off the level still steps from 0.5625 to 0.625 and is saved, but the
  // indicator and its sequence stay as after the first key.
  w.state.settings.show_indicator = false;
  handle_volume_key(w.state, 0);
  EXPECT_EQ(w.state.settings.soft_volume.at("BtSpeaker"), 0.625f);
  EXPECT_EQ(w.state.saved_settings.soft_volume.at("BtSpeaker"), 0.625f);
  EXPECT_EQ(*w.state.indicator, first);
  EXPECT_EQ(w.state.indicator_seq, 1u);
}

TEST(VolumeKeys, HardwareVolumeOrNoDefaultOutputIgnoresKeys) {
  EventWorld w(test_name());
  // The world's own default output has hardware volume, so none of the three keys writes, stores
  // or raises anything.
  for (std::int32_t code : {0, 1, 7}) handle_volume_key(w.state, code);
  EXPECT_TRUE(writes(w).empty());
  EXPECT_FALSE(w.state.indicator.has_value());
  EXPECT_TRUE(w.state.settings.soft_volume.empty());

  // The default output is not among the last tick's devices.
  w.use_output(w.bt);
  // The default is a soft output, but it is absent from the listed devices, so the key is ignored.
  w.state.devices.clear();
  handle_volume_key(w.state, 0);
  EXPECT_FALSE(w.state.indicator.has_value());
  EXPECT_TRUE(w.state.settings.soft_volume.empty());
}

// ---- Master slider and mute button ----

TEST(MasterSoft, SliderEndsAToggledMute) {
  EventWorld w(test_name());
  w.use_output(w.bt);
  auto& sv = w.state.settings.soft_volume;
  sv["BtSpeaker"] = 0.8f;
  // Muting stores 0.8. A slider move then ends the mute and clears the remembered level, and the
  // next mute remembers 0.3. These writes leave a pending debounced save, unlike keys.
  w.send({{"type", "toggleMasterMute"}});
  EXPECT_EQ(sv.at("BtSpeaker"), 0.0f);
  w.send({{"type", "setMaster"}, {"fraction", 0.3}});
  EXPECT_EQ(sv.at("BtSpeaker"), 0.3f);
  EXPECT_TRUE(w.state.soft_mute_levels.empty());
  w.send({{"type", "toggleMasterMute"}});
  EXPECT_EQ(sv.at("BtSpeaker"), 0.0f);
  EXPECT_EQ(w.state.soft_mute_levels.at("BtSpeaker"), 0.3f);
  EXPECT_TRUE(w.state.dirty_since.has_value());
  EXPECT_FALSE(w.state.indicator.has_value());  // only keys raise the indicator

  // Out-of-range, NaN and non-finite inputs never store a non-finite level.
  w.send({{"type", "setMaster"}, {"fraction", 7}});
  // 7 is clamped to 1.0 and NaN to 0.
  EXPECT_EQ(sv.at("BtSpeaker"), 1.0f);
  set_master_volume(w.state, kNaN);
  EXPECT_EQ(sv.at("BtSpeaker"), 0.0f);
  sv["BtSpeaker"] = kNaN;
  w.state.soft_mute_levels.clear();
  toggle_master_mute(w.state);
  // A NaN stored level is remembered as 0.5 on mute.
  EXPECT_EQ(w.state.soft_mute_levels.at("BtSpeaker"), 0.5f);
  w.state.soft_mute_levels["BtSpeaker"] = kNaN;
  toggle_master_mute(w.state);
  // A NaN remembered level unmutes like a remembered 0, to 0.0625.
  EXPECT_EQ(sv.at("BtSpeaker"), 0.0625f);
}

TEST(MasterHardware, SliderWritesVolumeAndUnmutes) {
  EventWorld w(test_name());
  w.audio.set_mute(w.speakers, platform::kAudioObjectPropertyScopeOutput, true);
  w.use_output(w.speakers);

  // Moving to 0 writes only the volume and leaves the device muted. A nonzero level also writes
  // mute=0.
  w.send({{"type", "setMaster"}, {"fraction", 0}});
  EXPECT_EQ(writes(w), (std::vector<std::string>{"volm/0=0"}));
  EXPECT_EQ(w.audio.muted(w.speakers, platform::kAudioObjectPropertyScopeOutput), true);

  w.audio.clear_journal();
  w.send({{"type", "setMaster"}, {"fraction", 0.7}});
  EXPECT_EQ(writes(w), (std::vector<std::string>{"volm/0=0.7", "mute=0"}));
  EXPECT_EQ(w.audio.volume(w.speakers, platform::kAudioObjectPropertyScopeOutput, 0), 0.7f);
  EXPECT_EQ(w.audio.muted(w.speakers, platform::kAudioObjectPropertyScopeOutput), false);
  // Hardware changes touch neither softVolume nor the pending save.
  EXPECT_TRUE(w.state.settings.soft_volume.empty());
  EXPECT_FALSE(w.state.dirty_since.has_value());
}

TEST(MasterHardware, TwoTogglesInOneDrainUndoEachOther) {
  EventWorld w(test_name());
  w.send({{"type", "toggleMasterMute"}});
  w.send({{"type", "toggleMasterMute"}});
  // The second toggle writes the opposite of the first, so it starts from the state the first
  // toggle left.
  EXPECT_EQ(writes(w), (std::vector<std::string>{"mute=1", "mute=0"}));
  EXPECT_EQ(w.audio.muted(w.speakers, platform::kAudioObjectPropertyScopeOutput), false);
  EXPECT_FALSE(w.state.dirty_since.has_value());

  // A refused write leaves the engine's record as the system has it.
  w.audio.clear_journal();
  // Zero-initialised, then aimed only at mute writes on the speakers.
  sim::SimFailure refuse{};
  refuse.call = sim::SimCall::SetPropertyData;
  refuse.object = w.speakers;
  refuse.selector = platform::kAudioDevicePropertyMute;
  w.audio.inject_failure(refuse);
  w.send({{"type", "toggleMasterMute"}});
  EXPECT_EQ(writes(w), (std::vector<std::string>{"mute=1 (failed)"}));
  EXPECT_FALSE(find_device_by_id(w.state.devices, w.speakers)->output.muted);
}

// ---- The volume-keys flag ----

struct FlagCase {
  const char* label;
  bool display_volume_keys;
  bool trusted;
  // True selects the BT speaker as default, false the hardware speakers.
  bool soft_default;    // the Bluetooth speaker is the default output
  bool default_listed;  // the default output is in the tick's list
  bool active;
};

TEST(VolumeKeysFlag, SetAtEveryTickFromFourConditions) {
  const std::vector<FlagCase> cases = {
      {"all met", true, true, true, true, true},
      {"setting off", false, true, true, true, false},
      {"not trusted", true, false, true, true, false},
      {"default not listed", true, true, true, false, false},
      {"hardware volume", true, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EventWorld w(test_name());
    // Starts at the opposite of the expected value, so a pass proves the update wrote the flag.
    w.state.volume_keys_active = std::make_shared<std::atomic<bool>>(!c.active);
    w.use_output(c.soft_default ? w.bt : w.speakers);
    if (!c.default_listed) w.state.devices.clear();
    w.state.settings.display_volume_keys = c.display_volume_keys;
    w.state.accessibility_trusted = c.trusted;
    update_volume_keys_active(w.state);
    EXPECT_EQ(w.state.volume_keys_active->load(), c.active);
  }
}

// ---- The demo world ----

TEST(DemoWorld, VolumeKeyOnTheBluetoothSpeakerRaisesTheIndicator) {
  // A per-process temporary root keeps runs of this test from sharing demo files.
  const auto root = std::filesystem::temp_directory_path() / ("quilvo-volume-demo-" + std::to_string(::getpid()));
  auto load = sim::load_demo_world(root);
  ASSERT_TRUE(load.world) << load.error;
  DemoEngine demo(root, std::move(load.world));
  auto& world = *demo.world;
  auto& state = demo.state;
  const auto bt = world.audio().device_by_uid("00-11-22-33-44-55:output");
  ASSERT_TRUE(world.audio().set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, bt));
  state.devices = list_devices(world.audio());

  // The message path reaches the same key handling: one step up from no entry gives 0.5625 and
  // indicator sequence 1.
  handle_message(state, EngineMessage::VolumeKey{0});
  EXPECT_EQ(state.settings.soft_volume.at("00-11-22-33-44-55:output"), 0.5625f);
  ASSERT_TRUE(state.indicator.has_value());
  EXPECT_EQ(*state.indicator, (Indicator{1, "Bluetooth Speaker", "Display volume · 56%", 0.5625f, false}));
}

}  // namespace
}  // namespace sound_core::test
