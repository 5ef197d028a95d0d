// The reconcile's decisions: which applications get a tap, at which gain and
// on which output; the hold, the retry, ducking, the gate, the rest tap and
// the parameter writes.
#include <pthread.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "mixer_fixture.hpp"

namespace sound_core::test {
namespace {

using MixerTest = MixerFixture;

TEST_F(MixerTest, WhoGetsATapAndWithWhichGain) {
  struct Case {
    const char* name;
    std::uint16_t percent;
    bool muted;
    std::optional<std::string> route;
    bool fallback;
    bool tapped;
    float gain;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"unity", 100, false, {}, false, false, 1.0f, ""},
      {"half", 50, false, {}, false, true, 0.5f, "BuiltInSpeakers"},
      {"just above unity", 101, false, {}, false, true, 1.01f, "BuiltInSpeakers"},
      {"muted", 100, true, {}, false, true, 0.0f, "BuiltInSpeakers"},
      {"routed", 100, false, "USBHeadset", false, true, 1.0f, "USBHeadset"},
      {"routed to the default", 100, false, "BuiltInSpeakers", false, false, 1.0f, ""},
      {"route gone, no fallback", 100, false, "Gone", false, true, 0.0f, "BuiltInSpeakers"},
      {"route gone, fallback", 100, false, "Gone", true, false, 1.0f, ""},
      {"route gone, fallback, 70 %", 70, false, "Gone", true, true, 0.7f, "BuiltInSpeakers"},
      {"muted, route gone, fallback", 100, true, "Gone", true, true, 0.0f, "BuiltInSpeakers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state->groups.clear();
    state->settings.apps.clear();
    clear_taps(*state);
    add_app("com.example.a", 440.0);
    pref("com.example.a") = AppPref{"A", c.percent, c.muted, c.route, false};
    state->settings.fallback_to_system = c.fallback;
    reconcile();
    const TapEntry* e = tap_of("com.example.a");
    ASSERT_EQ(e != nullptr, c.tapped);
    EXPECT_FALSE(state->rest_tap);  // no curve, volume control present
    if (!e) continue;
    EXPECT_EQ(e->params->load_gain(), c.gain);
    EXPECT_EQ(e->params->load_tau_ms(), 1.0f);  // a new tap starts at its target
    EXPECT_EQ(e->target_uid, c.target);
    EXPECT_EQ(e->tap.output_uid, c.target);
    EXPECT_EQ(e->objects, state->groups[0].objects);
  }
}

TEST_F(MixerTest, TapNoLongerWantedIsHeldForEightSecondsAndReused) {
  add_app("com.example.a", 440.0);
  pref("com.example.a").percent = 80;
  reconcile();
  ASSERT_TRUE(tap_of("com.example.a"));
  const auto agg = tap_of("com.example.a")->tap.aggregate_id;

  pref("com.example.a").percent = 100;
  advance(1s);
  reconcile();
  const TapEntry* e = tap_of("com.example.a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->idle_since, clock.now());
  EXPECT_EQ(e->params->load_gain(), 1.0f);  // held at the plan's gain
  EXPECT_EQ(e->params->load_tau_ms(), 20.0f);

  advance(7900ms);
  reconcile();
  ASSERT_TRUE(tap_of("com.example.a"));

  // Wanted again within the hold: the same tap, no rebuild.
  pref("com.example.a").percent = 90;
  audio.clear_journal();
  reconcile();
  e = tap_of("com.example.a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tap.aggregate_id, agg);
  EXPECT_FALSE(e->idle_since);
  EXPECT_EQ(e->params->load_gain(), 0.9f);
  EXPECT_EQ(journal_count(sim::SimCall::CreateProcessTap), 0u);

  // Not wanted again: gone once 8 s have passed.
  pref("com.example.a").percent = 100;
  reconcile();
  advance(7999ms);
  reconcile();
  EXPECT_TRUE(tap_of("com.example.a"));
  advance(1ms);
  reconcile();
  EXPECT_FALSE(tap_of("com.example.a"));
  EXPECT_EQ(aggregate_count(), 0u);
}

TEST_F(MixerTest, ChangedProcessesOrGoneApplicationEndTheTapAtOnce) {
  auto a = add_app("com.example.a", 440.0);
  pref("com.example.a").percent = 50;
  state->settings.eq.enabled = true;
  state->settings.eq.curves["BuiltInSpeakers"].bands_db[3] = 3.0f;
  reconcile();
  ASSERT_TRUE(tap_of("com.example.a"));
  ASSERT_TRUE(state->rest_tap);
  EXPECT_EQ(state->rest_tap->objects, std::vector<std::uint32_t>{a});

  // A helper joins the group: rebuilt in the same tick, rest tap too.
  auto helper = audio.add_process({7777, true, false, sim::SimSignal::sine(800.0, 0.1)});
  state->groups[0].objects.push_back(helper);
  const auto old_agg = tap_of("com.example.a")->tap.aggregate_id;
  reconcile();
  ASSERT_TRUE(tap_of("com.example.a"));
  EXPECT_NE(tap_of("com.example.a")->tap.aggregate_id, old_agg);
  EXPECT_EQ(tap_of("com.example.a")->objects, (std::vector<std::uint32_t>{a, helper}));
  auto sorted = std::vector<std::uint32_t>{a, helper};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(state->rest_tap->objects, sorted);

  // Gone: dropped at once, also when not wanted.
  state->groups.clear();
  reconcile();
  EXPECT_TRUE(state->taps.empty());
  EXPECT_TRUE(state->rest_tap->objects.empty());
}

TEST_F(MixerTest, FailedCreationIsRetriedOnlyAfterTenSeconds) {
  log::Capture cap;
  add_app("com.example.a", 440.0);
  pref("com.example.a").percent = 50;
  audio.inject_failure({sim::SimCall::CreateProcessTap, {}, {}, {}, {}, -50, false});
  reconcile();
  EXPECT_FALSE(tap_of("com.example.a"));
  EXPECT_TRUE(cap.contains("tap for com.example.a failed: AudioHardwareCreateProcessTap failed (-50)"));
  EXPECT_EQ(state->retry_after.at("com.example.a"), clock.now() + 10s);
  audio.clear_failures();

  audio.clear_journal();
  for (int i = 0; i < 9; ++i) {
    advance(1s);
    reconcile();
  }
  advance(999ms);
  reconcile();
  EXPECT_FALSE(tap_of("com.example.a"));
  EXPECT_EQ(journal_count(sim::SimCall::CreateProcessTap), 0u);

  advance(1ms);
  reconcile();
  EXPECT_TRUE(tap_of("com.example.a"));
  EXPECT_TRUE(state->retry_after.empty());
}

TEST_F(MixerTest, RepeatedFailuresRetryEveryTenSecondsAndLogOncePerReason) {
  log::Capture cap;
  add_app("com.example.a", 440.0);
  pref("com.example.a").percent = 50;
  auto failed_lines = [&] {
    std::size_t n = 0;
    for (const auto& m : cap.messages()) n += m.find("tap for com.example.a failed") != std::string::npos;
    return n;
  };
  // One tick a second; the creation keeps failing.
  auto tries_over = [&](std::chrono::seconds span) {
    audio.clear_journal();
    for (auto t = 0s; t < span; t += 1s) {
      reconcile();
      advance(1s);
    }
    return journal_count(sim::SimCall::CreateProcessTap);
  };
  audio.inject_failure({sim::SimCall::CreateProcessTap, {}, {}, {}, {}, -50, false});
  // Tries at 0, 10, ... 150 s, and on at the same pace: the wait does not grow.
  EXPECT_EQ(tries_over(151s), 16u);
  EXPECT_EQ(tries_over(300s), 30u);
  EXPECT_EQ(failed_lines(), 1u);

  // A new reason is logged once.
  audio.clear_failures();
  audio.inject_failure({sim::SimCall::CreateProcessTap, {}, {}, {}, {}, -66, false});
  advance(10s);
  reconcile();
  EXPECT_EQ(failed_lines(), 2u);
  EXPECT_TRUE(cap.contains("tap for com.example.a failed: AudioHardwareCreateProcessTap failed (-66)"));
  EXPECT_EQ(state->retry_after.at("com.example.a"), clock.now() + 10s);

  // Another tap wanted (a new route) failing for the same reason: not logged again.
  pref("com.example.a").route = "USBHeadset";
  advance(10s);
  reconcile();
  EXPECT_EQ(state->retry_after.at("com.example.a"), clock.now() + 10s);
  EXPECT_EQ(failed_lines(), 2u);

  // Success forgets it all: the next failure is logged again.
  audio.clear_failures();
  advance(10s);
  reconcile();
  ASSERT_TRUE(tap_of("com.example.a"));
  EXPECT_TRUE(state->tap_failures.empty());
  audio.inject_failure({sim::SimCall::CreateProcessTap, {}, {}, {}, {}, -66, false});
  pref("com.example.a").route.reset();
  reconcile();
  EXPECT_EQ(state->retry_after.at("com.example.a"), clock.now() + 10s);
  EXPECT_EQ(failed_lines(), 3u);

  // The rest tap alike: tried at 0, 10, 20 and 30 s, logged once.
  state->settings.eq.enabled = true;
  state->settings.eq.curves["BuiltInSpeakers"].preamp_db = -3.0f;
  system.set_own_pid(31337);
  auto rest_lines = [&] {
    std::size_t n = 0;
    for (const auto& m : cap.messages()) n += m.find("rest tap failed") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 40; ++i) {
    reconcile();
    advance(1s);
  }
  EXPECT_EQ(rest_lines(), 1u);
  EXPECT_EQ(state->rest_retry_after, clock.now());  // 10 s after the try at 30 s

  // Its success forgets the reason too: a new rest tap (the application
  // gone, so nothing is left out of it) failing for it again is logged again.
  audio.clear_failures();
  system.set_own_pid(4242);
  reconcile();
  ASSERT_TRUE(state->rest_tap);
  EXPECT_EQ(rest_lines(), 1u);
  system.set_own_pid(31337);
  state->groups.clear();
  reconcile();
  EXPECT_FALSE(state->rest_tap);
  EXPECT_EQ(rest_lines(), 2u);
  EXPECT_EQ(cap.messages().back(), "rest tap failed: Quilvo's own audio process is not known yet");
}

TEST_F(MixerTest, ATapWhoseDeviceCannotStartAThreadWaitsForItsRetry) {
  log::Capture cap;
  add_app("com.example.a", 440.0);
  pref("com.example.a").percent = 50;
  audio.set_drive_mode(sim::DriveMode::RealTime);
  {
    // No thread can be had, as under a per-user process limit: every new
    // thread asks for more stack than there is memory.
    pthread_attr_t old_attr;
    ASSERT_EQ(pthread_getattr_default_np(&old_attr), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t(1) << 46);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
    reconcile();
    advance(1s);
    reconcile();
    ASSERT_EQ(pthread_setattr_default_np(&old_attr), 0);
    pthread_attr_destroy(&old_attr);
  }
  EXPECT_FALSE(tap_of("com.example.a"));
  EXPECT_TRUE(cap.contains("tap for com.example.a failed: AudioDeviceStart failed"));
  EXPECT_EQ(state->retry_after.at("com.example.a"), clock.now() - 1s + 10s);
  EXPECT_EQ(aggregate_count(), 0u);
  audio.set_drive_mode(sim::DriveMode::Manual);
}

TEST_F(MixerTest, BlockedRebuildLeavesTheOldTapRunning) {
  add_app("com.example.a", 440.0);
  pref("com.example.a").percent = 50;
  state->retry_after["com.example.a"] = clock.now() + 5s;
  reconcile();
  EXPECT_FALSE(tap_of("com.example.a"));  // blocked, nothing to keep
  state->retry_after.clear();
  reconcile();
  ASSERT_TRUE(tap_of("com.example.a"));
  const auto agg = tap_of("com.example.a")->tap.aggregate_id;

  // Routed elsewhere while blocked: the old tap plays on with the new gain.
  state->retry_after["com.example.a"] = clock.now() + 5s;
  pref("com.example.a").route = "USBHeadset";
  pref("com.example.a").percent = 60;
  reconcile();
  ASSERT_TRUE(tap_of("com.example.a"));
  EXPECT_EQ(tap_of("com.example.a")->tap.aggregate_id, agg);
  EXPECT_EQ(tap_of("com.example.a")->target_uid, "BuiltInSpeakers");
  advance(5s);
  reconcile();
  EXPECT_EQ(tap_of("com.example.a")->target_uid, "USBHeadset");
  EXPECT_EQ(tap_of("com.example.a")->params->load_gain(), 0.6f);
}

TEST_F(MixerTest, RestTapKeepsItsRetryTimeApartFromAnEmptyKey) {
  log::Capture cap;
  add_app("", 440.0);  // an application whose key is the empty text
  pref("").percent = 50;
  state->settings.eq.enabled = true;
  state->settings.eq.curves["BuiltInSpeakers"].preamp_db = -3.0f;

  // The rest tap fails (our own process is not known), the application's does not.
  system.set_own_pid(31337);
  reconcile();
  EXPECT_TRUE(cap.contains("rest tap failed: Quilvo's own audio process is not known yet"));
  EXPECT_TRUE(tap_of(""));
  EXPECT_FALSE(state->rest_tap);
  EXPECT_EQ(state->rest_retry_after, clock.now() + 10s);
  EXPECT_TRUE(state->retry_after.empty());

  // The application's tap can still be rebuilt while the rest tap waits.
  system.set_own_pid(4242);
  pref("").route = "USBHeadset";
  advance(1s);
  reconcile();
  EXPECT_EQ(tap_of("")->target_uid, "USBHeadset");
  EXPECT_FALSE(state->rest_tap);
  advance(9s);
  reconcile();
  ASSERT_TRUE(state->rest_tap);
  EXPECT_FALSE(state->rest_retry_after);
}

TEST_F(MixerTest, DuckingDuringACall) {
  add_app("com.example.a", 440.0);  // 100 %, no tap before the call
  add_app("com.example.b", 1000.0);  // 80 %, tapped before the call
  add_app("com.example.quiet", 2000.0, 0.15, false);  // not playing
  add_app("us.zoom.xos", 3000.0);  // the call application
  pref("com.example.b").percent = 80;
  reconcile();
  ASSERT_FALSE(tap_of("com.example.a"));
  ASSERT_TRUE(tap_of("com.example.b"));

  state->call_key = "us.zoom.xos";
  advance(1s);
  reconcile();
  EXPECT_EQ(state->ducked_apps, (std::unordered_set<std::string>{"com.example.a", "com.example.b"}));
  ASSERT_TRUE(tap_of("com.example.a"));
  EXPECT_EQ(tap_of("com.example.a")->params->load_gain(), 0.3f);
  EXPECT_EQ(tap_of("com.example.a")->params->load_tau_ms(), 1.0f);
  EXPECT_EQ(tap_of("com.example.b")->params->load_gain(), 0.8f * 0.3f);
  EXPECT_EQ(tap_of("com.example.b")->params->load_tau_ms(), 400.0f);
  EXPECT_FALSE(tap_of("us.zoom.xos"));
  EXPECT_FALSE(tap_of("com.example.quiet"));

  advance(1s);
  reconcile();
  EXPECT_EQ(tap_of("com.example.b")->params->load_tau_ms(), 20.0f);

  // A late starter is ducked from its first playing tick.
  state->groups[2].runs_output = true;
  reconcile();
  ASSERT_TRUE(tap_of("com.example.quiet"));
  EXPECT_EQ(tap_of("com.example.quiet")->params->load_gain(), 0.3f);

  // The call ends: back to the levels with 400 ms, the unity ones held.
  state->call_key.reset();
  advance(1s);
  reconcile();
  EXPECT_TRUE(state->ducked_apps.empty());
  EXPECT_EQ(tap_of("com.example.a")->params->load_gain(), 1.0f);
  EXPECT_EQ(tap_of("com.example.a")->params->load_tau_ms(), 400.0f);
  EXPECT_TRUE(tap_of("com.example.a")->idle_since);
  EXPECT_EQ(tap_of("com.example.b")->params->load_gain(), 0.8f);
  EXPECT_EQ(tap_of("com.example.b")->params->load_tau_ms(), 400.0f);
}

TEST_F(MixerTest, NoDuckingAtOneHundredPercentOrWithDuckingOff) {
  add_app("com.example.a", 440.0);
  add_app("us.zoom.xos", 3000.0);
  state->call_key = "us.zoom.xos";
  state->settings.calls.duck_percent = 100;
  reconcile();
  EXPECT_TRUE(state->taps.empty());
  state->settings.calls.duck_percent = 30;
  state->settings.calls.duck = false;
  reconcile();
  EXPECT_TRUE(state->taps.empty());
  EXPECT_TRUE(state->ducked_apps.empty());
}

TEST_F(MixerTest, GateEndsEveryTapAndOpensAgain) {
  add_app("com.example.a", 440.0);
  pref("com.example.a").percent = 50;
  state->settings.eq.enabled = true;
  state->settings.eq.curves["BuiltInSpeakers"].bands_db[0] = 2.0f;
  state->retry_after["com.example.other"] = clock.now() + 5s;
  reconcile();
  ASSERT_TRUE(tap_of("com.example.a"));
  ASSERT_TRUE(state->rest_tap);

  state->capture_permission = CapturePermission::Denied;
  reconcile();
  EXPECT_TRUE(state->taps.empty());
  EXPECT_FALSE(state->rest_tap);
  EXPECT_TRUE(state->retry_after.empty());
  EXPECT_EQ(aggregate_count(), 0u);

  state->capture_permission = CapturePermission::Unknown;
  reconcile();
  EXPECT_TRUE(tap_of("com.example.a"));
  EXPECT_TRUE(state->rest_tap);

  audio.set_tap_class_present(false);
  reconcile();
  EXPECT_TRUE(state->taps.empty());
  EXPECT_FALSE(state->rest_tap);
}

TEST_F(MixerTest, RestTapForACurveOrASoftVolumeAndItsParameters) {
  add_app("com.example.a", 440.0);
  reconcile();
  EXPECT_FALSE(state->rest_tap);

  // Curves within 0.05 dB, or any curve with the equaliser off, are inactive.
  state->settings.eq.curves["BuiltInSpeakers"].bands_db[2] = 0.049f;
  state->settings.eq.enabled = true;
  reconcile();
  EXPECT_FALSE(state->rest_tap);
  state->settings.eq.curves["BuiltInSpeakers"].bands_db[2] = -20.0f;
  state->settings.eq.curves["BuiltInSpeakers"].preamp_db = std::numeric_limits<float>::quiet_NaN();
  reconcile();
  ASSERT_TRUE(state->rest_tap);
  EXPECT_TRUE(state->rest_tap->objects.empty());
  EXPECT_EQ(state->rest_tap->target_uid, "BuiltInSpeakers");
  auto eq = state->rest_tap->params->try_read_eq();
  ASSERT_TRUE(eq);
  EXPECT_TRUE(eq->fields.enabled);
  EXPECT_EQ(eq->fields.bands_db[2], -12.0f);
  EXPECT_EQ(eq->fields.preamp_db, -12.0f);  // NaN does not pass the limit
  EXPECT_EQ(state->rest_tap->params->load_factor(), 1.0f);
  // An application at 100 % is never tapped, the rest tap carries it.
  EXPECT_TRUE(state->taps.empty());

  // Every tick rewrites the block under the counter.
  const auto seq = state->rest_tap->params->load_seq();
  reconcile();
  EXPECT_EQ(state->rest_tap->params->load_seq(), seq + 2);

  state->settings.eq.enabled = false;
  reconcile();
  EXPECT_FALSE(state->rest_tap);

  // A default output without a volume control: soft volume, 0.5 without an entry.
  auto fixed = sim_output("HDMI", "Display");
  fixed.output.volume[0].reset();
  auto hdmi = audio.add_device(fixed);
  audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, hdmi);
  pref("com.example.a").percent = 50;
  reconcile();
  ASSERT_TRUE(state->rest_tap);
  EXPECT_EQ(state->rest_tap->target_uid, "HDMI");
  EXPECT_EQ(state->rest_tap->params->load_factor(), 0.5f);
  EXPECT_EQ(tap_of("com.example.a")->params->load_factor(), 0.5f);
  EXPECT_FALSE(state->rest_tap->params->try_read_eq()->fields.enabled);
  state->settings.soft_volume["HDMI"] = std::numeric_limits<float>::quiet_NaN();
  reconcile();
  EXPECT_EQ(state->rest_tap->params->load_factor(), 0.0f);
  state->settings.soft_volume["HDMI"] = 3.0f;
  reconcile();
  EXPECT_EQ(state->rest_tap->params->load_factor(), 1.0f);
}

TEST_F(MixerTest, DefaultOutputChangeRebuildsTapsAndBlockedRestTapTakesTheNewValues) {
  add_app("com.example.a", 440.0);
  pref("com.example.a").percent = 50;
  state->settings.eq.enabled = true;
  state->settings.eq.curves["BuiltInSpeakers"].bands_db[4] = 4.0f;
  state->settings.eq.curves["USBHeadset"].bands_db[4] = -4.0f;
  reconcile();
  ASSERT_TRUE(state->rest_tap);
  const auto rest_agg = state->rest_tap->tap.aggregate_id;

  audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, headset);
  state->rest_retry_after = clock.now() + 5s;
  reconcile();
  EXPECT_EQ(tap_of("com.example.a")->target_uid, "USBHeadset");
  ASSERT_TRUE(state->rest_tap);
  EXPECT_EQ(state->rest_tap->tap.aggregate_id, rest_agg);
  EXPECT_EQ(state->rest_tap->target_uid, "BuiltInSpeakers");
  EXPECT_EQ(state->rest_tap->params->try_read_eq()->fields.bands_db[4], -4.0f);

  advance(5s);
  reconcile();
  EXPECT_EQ(state->rest_tap->target_uid, "USBHeadset");
  EXPECT_NE(state->rest_tap->tap.aggregate_id, rest_agg);

  // No default output: nothing wanted, no rest tap; held taps run out.
  audio.inject_failure({sim::SimCall::GetPropertyData, platform::kAudioObjectSystemObject,
                        platform::kAudioHardwarePropertyDefaultOutputDevice, {}, {}, -1, false});
  ASSERT_FALSE(default_output_device(audio));
  reconcile();
  EXPECT_FALSE(state->rest_tap);
  ASSERT_TRUE(tap_of("com.example.a"));
  advance(8s);
  reconcile();
  EXPECT_FALSE(tap_of("com.example.a"));
}

TEST(ApplyTapParams, LimitsAreNanSafe) {
  TapParams p;
  ActiveCurves curves;
  ActiveCurve c;
  c.preamp_db = 20.0f;
  c.bands_db.fill(std::numeric_limits<float>::quiet_NaN());
  c.bands_db[1] = -30.0f;
  c.bands_db[2] = 5.5f;
  curves["X"] = c;
  SoftFactors soft{{"X", -1.0f}, {"Y", 0.25f}};
  apply_tap_params(curves, soft, "X", p);
  auto eq = p.try_read_eq();
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->seq, 2u);
  EXPECT_TRUE(eq->fields.enabled);
  EXPECT_EQ(eq->fields.preamp_db, 12.0f);
  EXPECT_EQ(eq->fields.bands_db[0], -12.0f);
  EXPECT_EQ(eq->fields.bands_db[1], -12.0f);
  EXPECT_EQ(eq->fields.bands_db[2], 5.5f);
  EXPECT_EQ(p.load_factor(), 0.0f);

  apply_tap_params(curves, soft, "Y", p);
  eq = p.try_read_eq();
  EXPECT_EQ(eq->seq, 4u);
  EXPECT_FALSE(eq->fields.enabled);
  EXPECT_EQ(eq->fields.preamp_db, 0.0f);
  EXPECT_EQ(eq->fields.bands_db[2], 0.0f);
  EXPECT_EQ(p.load_factor(), 0.25f);
  apply_tap_params(curves, soft, "Z", p);
  EXPECT_EQ(p.load_factor(), 1.0f);
}

}  // namespace
}  // namespace sound_core::test
