// What the listener hears once the mixer has reconciled: every application
// plays a tone of its own frequency, and each output device's level of each
// tone is measured after a few pumped I/O cycles.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "../mixer/mixer_fixture.hpp"
#include "quilvo_test/wait.hpp"

namespace sound_core::test {
namespace {

constexpr double kA = 440.0;
constexpr double kB = 1000.0;
constexpr double kCall = 3000.0;
constexpr std::uint32_t kCycle = 8192;
constexpr double kSilentDb = -90.0;

struct MixerE2E : MixerFixture {
  double base_a = 0, base_b = 0, base_call = 0;

  void SetUp() override {
    MixerFixture::SetUp();
    add_app("com.example.alpha", kA);
    add_app("com.example.beta", kB);
    add_app("us.zoom.xos", kCall);
    // Untouched levels, straight from the processes' own path.
    reconcile();
    listen();
    base_a = db(speakers, kA);
    base_b = db(speakers, kB);
    base_call = db(speakers, kCall);
    ASSERT_NEAR(base_a, platform::sim::to_db(0.15), 0.1);
  }

  // Enough cycles for any 20 ms glide to settle; the last one is measured.
  void listen(int cycles = 4) {
    for (int i = 0; i < cycles; ++i) ASSERT_TRUE(audio.pump(kCycle));
  }
  double db(platform::AudioObjectID device, double f) const { return audio.level_db_at(device, f, 0); }
};

TEST_F(MixerE2E, HalfLevelPlaysSixDecibelsLowerAndOthersUnchanged) {
  pref("com.example.alpha").percent = 50;
  reconcile();
  listen();
  EXPECT_NEAR(db(speakers, kA), base_a - 6.02, 0.02);
  EXPECT_NEAR(db(speakers, kB), base_b, 0.02);
  EXPECT_NEAR(db(speakers, kCall), base_call, 0.02);
  // Right channel too.
  EXPECT_NEAR(audio.level_db_at(speakers, kA, 1), base_a - 6.02, 0.02);

  // Back to 100 %: the held tap glides back to unity.
  pref("com.example.alpha").percent = 100;
  reconcile();
  listen();
  EXPECT_NEAR(db(speakers, kA), base_a, 0.02);
}

TEST_F(MixerE2E, MutedApplicationIsSilent) {
  pref("com.example.alpha").muted = true;
  reconcile();
  listen();
  EXPECT_LT(db(speakers, kA), kSilentDb);
  EXPECT_NEAR(db(speakers, kB), base_b, 0.02);
}

TEST_F(MixerE2E, RoutedApplicationPlaysOnTheHeadsetOnly) {
  pref("com.example.alpha").route = "USBHeadset";
  reconcile();
  listen();
  EXPECT_NEAR(db(headset, kA), base_a, 0.02);
  EXPECT_LT(db(speakers, kA), kSilentDb);
  EXPECT_NEAR(db(speakers, kB), base_b, 0.02);
  EXPECT_LT(db(headset, kB), kSilentDb);

  // The headset disappears and there is no fallback: silenced on the default.
  audio.remove_device(headset);
  reconcile();
  listen();
  EXPECT_LT(db(speakers, kA), kSilentDb);
}

TEST_F(MixerE2E, ActiveCurveOnTheDefaultOutputShapesTheRestOfTheSystem) {
  state->settings.eq.enabled = true;
  state->settings.eq.curves["BuiltInSpeakers"].bands_db[5] = 6.0f;  // 1000 Hz
  reconcile();
  ASSERT_TRUE(state->rest_tap);
  ASSERT_TRUE(state->taps.empty());
  listen();
  // At the band's centre the gain is the band's value, heard once (the
  // processes' own path is silent while the rest tap runs).
  EXPECT_NEAR(db(speakers, kB), base_b + 6.0, 0.05);
  EXPECT_GT(db(speakers, kA), base_a);

  // An application with its own tap is left out of the rest tap, not doubled.
  pref("com.example.beta").percent = 50;
  reconcile();
  listen();
  EXPECT_NEAR(db(speakers, kB), base_b + 6.0 - 6.02, 0.05);

  state->settings.eq.enabled = false;
  pref("com.example.beta").percent = 100;
  reconcile();
  listen();
  EXPECT_FALSE(state->rest_tap);
  EXPECT_NEAR(db(speakers, kB), base_b, 0.02);
}

TEST_F(MixerE2E, SoftVolumeOfAnOutputWithoutVolumeControl) {
  auto fixed = sim_output("HDMI", "Display");
  fixed.output.volume[0].reset();
  auto hdmi = audio.add_device(fixed);
  audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, hdmi);
  state->settings.soft_volume["HDMI"] = 0.25f;
  pref("com.example.alpha").percent = 50;
  reconcile();
  listen();
  EXPECT_NEAR(db(hdmi, kB), base_b + 20 * std::log10(0.25), 0.02);
  EXPECT_NEAR(db(hdmi, kA), base_a + 20 * std::log10(0.125), 0.02);
}

TEST_F(MixerE2E, CallDucksEveryOtherApplicationWhileItLasts) {
  state->call_key = "us.zoom.xos";
  reconcile();
  listen();
  const double duck_db = 20 * std::log10(0.3);
  EXPECT_NEAR(db(speakers, kA), base_a + duck_db, 0.02);
  EXPECT_NEAR(db(speakers, kB), base_b + duck_db, 0.02);
  EXPECT_NEAR(db(speakers, kCall), base_call, 0.02);

  // The call ends: one tick with the slow glide, then the usual one.
  state->call_key.reset();
  advance(1s);
  reconcile();
  listen(1);
  EXPECT_LT(db(speakers, kA), base_a - 0.5);  // still on its way up
  advance(1s);
  reconcile();
  listen();
  EXPECT_NEAR(db(speakers, kA), base_a, 0.02);
  EXPECT_NEAR(db(speakers, kB), base_b, 0.02);
}

TEST_F(MixerE2E, FailureAtAnyCreateCallLeavesNothingBehind) {
  const sim::SimCall calls[] = {sim::SimCall::CreateProcessTap, sim::SimCall::CreateAggregateDevice,
                                sim::SimCall::CreateIOProcID, sim::SimCall::DeviceStart};
  pref("com.example.alpha").percent = 50;
  for (auto call : calls) {
    SCOPED_TRACE(sim::sim_call_name(call));
    log::Capture cap;
    clear_taps(*state);
    audio.clear_journal();
    audio.inject_failure({call, {}, {}, {}, {}, -10851, false});
    reconcile();
    audio.clear_failures();
    EXPECT_TRUE(cap.contains(std::string("tap for com.example.alpha failed: ") + sim::sim_call_name(call) +
                             " failed (-10851)"));
    EXPECT_TRUE(state->taps.empty());
    EXPECT_TRUE(audio.taps().empty());
    EXPECT_EQ(aggregate_count(), 0u);
    // Every object the attempt created was destroyed again.
    std::size_t made = 0, unmade = 0;
    for (const auto& e : audio.journal()) {
      const bool created = e.status == 0 && (e.call == sim::SimCall::CreateProcessTap ||
                                             e.call == sim::SimCall::CreateAggregateDevice ||
                                             e.call == sim::SimCall::CreateIOProcID);
      const bool destroyed = e.call == sim::SimCall::DestroyProcessTap ||
                             e.call == sim::SimCall::DestroyAggregateDevice ||
                             e.call == sim::SimCall::DestroyIOProcID;
      made += created;
      unmade += destroyed;
    }
    EXPECT_EQ(made, unmade);
    // Meanwhile the application plays on its own path, unchanged.
    listen();
    EXPECT_NEAR(db(speakers, kA), base_a, 0.02);
  }
}


// Real-time drive: the I/O threads render while the engine side rewrites the
// parameter blocks, rebuilds a tap and drops everything (run under TSan).
TEST_F(MixerE2E, ReconcileWhileDevicesRunOnTheirOwnThreads) {
  audio.set_drive_mode(sim::DriveMode::RealTime, 512);
  auto wait_cycles = [&](platform::AudioObjectID device, std::uint64_t n) {
    const std::uint64_t start = audio.io_cycles(device);
    return quilvo_test::eventually([&] { return audio.io_cycles(device) >= start + n; }, quilvo_test::kWaitLimit,
                                   std::chrono::milliseconds(1));
  };
  state->settings.eq.enabled = true;
  state->settings.eq.curves["BuiltInSpeakers"].bands_db[5] = 3.0f;
  pref("com.example.alpha").percent = 50;
  reconcile();
  ASSERT_TRUE(tap_of("com.example.alpha"));
  ASSERT_TRUE(state->rest_tap);
  const auto agg = tap_of("com.example.alpha")->tap.aggregate_id;
  ASSERT_TRUE(wait_cycles(agg, 3));
  for (int i = 0; i < 50; ++i) {
    pref("com.example.alpha").percent = static_cast<std::uint16_t>(20 + i);
    state->settings.eq.curves["BuiltInSpeakers"].bands_db[i % 10] = float(i % 7) - 3.0f;
    state->call_key = i % 2 ? std::optional<std::string>("us.zoom.xos") : std::nullopt;
    advance(100ms);
    reconcile();
  }
  EXPECT_TRUE(wait_cycles(agg, 3));
  pref("com.example.alpha").route = "USBHeadset";
  reconcile();
  ASSERT_TRUE(tap_of("com.example.alpha"));
  EXPECT_TRUE(wait_cycles(tap_of("com.example.alpha")->tap.aggregate_id, 3));
  clear_taps(*state);
  audio.set_drive_mode(sim::DriveMode::Manual);
  EXPECT_EQ(aggregate_count(), 0u);
}

}  // namespace
}  // namespace sound_core::test
