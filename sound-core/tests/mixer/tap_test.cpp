// create_tap and drop_tap against the simulated audio system: names, UIDs,
// the aggregate description, the rest tap's own process, every failure text
// with nothing left behind, input skip, sample rate and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "mixer_fixture.hpp"

namespace sound_core::test {
namespace {

using platform::CFArray;
using platform::CFDictionary;

// Builds on the mixer fixture with one playing application added in SetUp and a TapParams block
// shared with every tap made here, so reference counts on that block show who still holds it.
struct TapTest : MixerFixture {
  std::shared_ptr<TapParams> params = std::make_shared<TapParams>();
  platform::AudioObjectID app = 0;

  void SetUp() override {
    MixerFixture::SetUp();
    app = add_app("com.example.alpha", 440.0);
  }

  // Passes the simulated system's own pid, so the rest-tap cases depend on whatever pid the test
  // last set with set_own_pid.
  TapResult create(TapSpec spec, const std::string& uid = "BuiltInSpeakers") {
    return create_tap(audio, system.getpid(), std::move(spec), uid, params);
  }
};

TEST_F(TapTest, ApplicationTapNamesAndDescribesItsObjects) {
  // The counter is read before the call: the tap takes the number n for its name and aggregate UID
  // while the counter moves on to n + 1.
  const std::uint64_t n = tap_counter.load();
  TapResult r = create({false, {app}});
  ASSERT_TRUE(r.ok()) << r.error;
  Tap& tap = *r.tap;
  EXPECT_EQ(tap_counter.load(), n + 1);

  auto desc = audio.tap_description(tap.tap_id);
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->name(), "Quilvo tap " + std::to_string(n));
  EXPECT_TRUE(desc->isPrivate());
  EXPECT_EQ(desc->muteBehavior(), platform::CATapMutedWhenTapped);
  EXPECT_FALSE(desc->isExclusive());
  // The application tap reaches the platform unchanged, without our own process.
  EXPECT_EQ(desc->processes(), std::vector<std::uint32_t>{app});
  // 36 characters is the length of a UUID in its usual hyphenated text form.
  EXPECT_EQ(desc->UUIDString().size(), 36u);

  // The aggregate UID joins a fixed prefix, the own pid (4242 unless a test changes it) and the
  // tap's number.
  const std::string agg_uid = "com.morrant.quilvo.4242." + std::to_string(n);
  EXPECT_EQ(audio.device_by_uid(agg_uid), tap.aggregate_id);
  auto dict = audio.aggregate_description(tap.aggregate_id);
  ASSERT_TRUE(dict);
  const CFDictionary expected{
      {"name", "Quilvo"},
      {"uid", agg_uid},
      {"private", true},
      {"stacked", false},
      {"master", "BuiltInSpeakers"},
      {"clock", "BuiltInSpeakers"},
      {"subdevices", CFArray{CFDictionary{{"uid", "BuiltInSpeakers"}}}},
      {"taps", CFArray{CFDictionary{{"uid", desc->UUIDString()}, {"drift", true}}}},
      {"tapautostart", true},
  };
  // Both master and clock name the output UID passed to create, and the single subdevice is that
  // same output.
  EXPECT_EQ(*dict, expected);  // the same nine keys in the same order
  EXPECT_TRUE(audio.is_running(tap.aggregate_id));
  EXPECT_EQ(tap.spec, (TapSpec{false, {app}}));
  EXPECT_EQ(tap.output_uid, "BuiltInSpeakers");
  // The tap, its context and the caller each hold the block.
  EXPECT_EQ(params.use_count(), 3);
}

// An exclusive tap describes the processes it leaves out; our own process must be among them, so
// create_tap adds it when missing and never twice.
TEST_F(TapTest, RestTapExcludesOurOwnProcessExactlyOnce) {
  const auto own = audio.process_for_pid(system.getpid());
  ASSERT_NE(own, 0u);
  struct Case {
    std::vector<std::uint32_t> given;
    std::vector<std::uint32_t> described;
  };
  // Traced: {} becomes {own}; {app} becomes {app, own} with own appended at the end; {own, app} is
  // kept as it is because own is already present.
  for (const Case& c : {Case{{}, {own}}, Case{{app}, {app, own}}, Case{{own, app}, {own, app}}}) {
    TapResult r = create({true, c.given});
    ASSERT_TRUE(r.ok()) << r.error;
    auto desc = audio.tap_description(r.tap->tap_id);
    ASSERT_TRUE(desc);
    EXPECT_TRUE(desc->isExclusive());
    EXPECT_EQ(desc->processes(), c.described);
    EXPECT_EQ(r.tap->spec.processes, c.given);  // the caller's description is left as given
  }
}

// Each case arranges one failure, checks the error text and checks that every platform object made
// before the failing step was destroyed again.
TEST_F(TapTest, EveryFailureHasItsTextUsesItsNumberAndLeavesNothing) {
  struct Case {
    std::function<void()> arrange;
    bool exclude;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[&] { audio.set_tap_class_present(false); }, false, "process taps need macOS 14.2"},
      {[&] { system.set_own_pid(31337); }, true, "Quilvo's own audio process is not known yet"},
      {[&] { audio.set_tap_init_returns_nil(true); }, false, "CATapDescription init returned nil"},
      {[&] { audio.inject_failure({sim::SimCall::CreateProcessTap, {}, {}, {}, {}, -50, false}); }, false,
       "AudioHardwareCreateProcessTap failed (-50)"},
      {[&] { audio.inject_failure({sim::SimCall::CreateAggregateDevice, {}, {}, {}, {}, 1852797029, false}); },
       false, "AudioHardwareCreateAggregateDevice failed (1852797029)"},
      {[&] { audio.inject_failure({sim::SimCall::CreateIOProcID, {}, {}, {}, {}, -1, false}); }, false,
       "AudioDeviceCreateIOProcID failed (-1)"},
      {[&] { audio.inject_failure({sim::SimCall::DeviceStart, {}, {}, {}, {}, -10851, false}); }, false,
       "AudioDeviceStart failed (-10851)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    audio.clear_journal();
    c.arrange();
    const std::uint64_t n = tap_counter.load();
    TapResult r = create({c.exclude, {app}});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, c.text);
    EXPECT_EQ(tap_counter.load(), n + 1);  // a failed call still uses up its number
    EXPECT_TRUE(audio.taps().empty());
    EXPECT_EQ(aggregate_count(), 0u);
    // Whatever was created was destroyed again.
    EXPECT_EQ(journal_count(sim::SimCall::CreateProcessTap) - journal_count(sim::SimCall::DestroyProcessTap),
              c.text.starts_with("AudioHardwareCreateProcessTap") ? 1u : 0u);
    // Only calls with status 0 created something, so these counts are what the matching destroy
    // calls must equal.
    std::size_t created_aggregates = 0, created_procs = 0;
    for (const auto& e : audio.journal()) {
      if (e.call == sim::SimCall::CreateAggregateDevice && e.status == 0) ++created_aggregates;
      if (e.call == sim::SimCall::CreateIOProcID && e.status == 0) ++created_procs;
    }
    EXPECT_EQ(journal_count(sim::SimCall::DestroyAggregateDevice), created_aggregates);
    EXPECT_EQ(journal_count(sim::SimCall::DestroyIOProcID), created_procs);
    // After any failure neither a tap nor a render context keeps the block, leaving the caller's
    // reference alone.
    EXPECT_EQ(params.use_count(), 1);
    // All arrangements are undone whichever one the case used, so the next case starts from a
    // working simulated system.
    audio.set_tap_class_present(true);
    audio.set_tap_init_returns_nil(false);
    system.set_own_pid(4242);
    audio.clear_failures();
  }
  // Numbering goes on after failures.
  const std::uint64_t n = tap_counter.load();
  TapResult r = create({false, {app}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(audio.tap_description(r.tap->tap_id)->name(), "Quilvo tap " + std::to_string(n));
}

// input_skip counts input streams, not channels: the interface with two 2-channel streams gives 2,
// the headset's one stream gives 1, and an unknown UID gives 0.
TEST_F(TapTest, InputSkipCountsTheOutputDevicesOwnInputStreams) {
  EXPECT_EQ(input_skip(audio, "BuiltInSpeakers"), 0u);
  EXPECT_EQ(input_skip(audio, "USBHeadset"), 1u);
  EXPECT_EQ(input_skip(audio, "Gone"), 0u);
  auto two = sim_output("Interface", "Audio Interface");
  two.input.streams = {2, 2};
  audio.add_device(two);
  EXPECT_EQ(input_skip(audio, "Interface"), 2u);

  // The context created for the headset records the same skip count that input_skip reports for
  // it.
  TapResult r = create({false, {app}}, "USBHeadset");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.tap->context->input_skip, 1u);
  // The stream count that cannot be read gives 0.
  audio.inject_failure({sim::SimCall::GetPropertyData, {}, platform::kAudioDevicePropertyStreams, {}, {}, -1, false});
  audio.inject_failure(
      {sim::SimCall::GetPropertyDataSize, {}, platform::kAudioDevicePropertyStreams, {}, {}, -1, false});
  EXPECT_EQ(input_skip(audio, "USBHeadset"), 0u);
}

// Gain and factor are written before creation, so the render state must pick them up at once
// instead of ramping from another value.
TEST_F(TapTest, RenderStateStartsAtTheTargetWithTheDevicesRate) {
  params->set_gain(0.5f);
  params->set_factor(0.5f);
  EqFields eq;
  eq.enabled = true;
  eq.bands_db[5] = 6.0f;
  params->write_eq(eq);

  auto slow = sim_output("Slow", "Slow");
  slow.sample_rate = 44100.0;
  audio.add_device(slow);
  TapResult r = create({false, {app}}, "Slow");
  ASSERT_TRUE(r.ok());
  const RenderState& st = r.tap->context->state;
  EXPECT_EQ(st.sample_rate, 44100.0f);
  // The starting gain is gain times factor: 0.5 × 0.5 = 0.25.
  EXPECT_EQ(st.gain, 0.25f);
  // The curve already written is designed before the first sample.
  EXPECT_TRUE(st.eq_on);
  EXPECT_EQ(st.last_seq, params->load_seq());
  // A first coefficient other than 1.0 shows that band 5's filter was computed from the 6 dB
  // written above, not left as pass-through.
  EXPECT_NE(st.coeffs[5][0], 1.0f);
}

// A failed read and every unusable value (zero, negative, NaN, infinity, and 1e300, which does not
// fit a float) all end at 48000.
TEST_F(TapTest, UnusableSampleRateFallsBackTo48000) {
  {
    audio.inject_failure(
        {sim::SimCall::GetPropertyData, {}, platform::kAudioDevicePropertyNominalSampleRate, {}, {}, -1, false});
    TapResult r = create({false, {app}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.tap->context->state.sample_rate, 48000.0f);
    audio.clear_failures();
  }
  for (double rate : {0.0, -44100.0, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(rate);
    // Appending the current device count gives each iteration a new UID, so each rate is tested on
    // a device of its own.
    auto odd = sim_output("Odd" + std::to_string(audio.devices().size()), "Odd");
    odd.sample_rate = rate;
    audio.add_device(odd);
    TapResult r = create({false, {app}}, *odd.uid);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.tap->context->state.sample_rate, 48000.0f);
  }
}

// Teardown runs in the opposite order to creation: stop, then the IO proc, then the aggregate,
// then the process tap.
TEST_F(TapTest, DropTearsDownInReverseOrder) {
  TapResult r = create({false, {app}});
  ASSERT_TRUE(r.ok());
  const auto agg = r.tap->aggregate_id;
  const auto tap_id = r.tap->tap_id;
  audio.clear_journal();
  drop_tap(*r.tap);
  std::vector<sim::SimCall> calls;
  for (const auto& e : audio.journal()) {
    calls.push_back(e.call);
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(calls, (std::vector<sim::SimCall>{sim::SimCall::DeviceStop, sim::SimCall::DestroyIOProcID,
                                             sim::SimCall::DestroyAggregateDevice,
                                             sim::SimCall::DestroyProcessTap}));
  EXPECT_FALSE(audio.is_aggregate(agg));
  EXPECT_FALSE(audio.tap_description(tap_id));
  // Once dropped, the tap and its context no longer hold the block.
  EXPECT_EQ(params.use_count(), 1);
  // The emptied tap's destructor makes no further call.
  audio.clear_journal();
  // drop_tap leaves the Tap emptied, so destroying it must not repeat any platform call.
  r.tap.reset();
  EXPECT_TRUE(audio.journal().empty());
}

TEST_F(TapTest, ContextIsKeptWhenTheDeviceCannotBeConfirmedStopped) {
  // The leak checker is paused because this test keeps the render context alive on purpose.
  [[maybe_unused]] LeakCheckPause pause;
  for (auto call : {sim::SimCall::DeviceStop, sim::SimCall::DestroyIOProcID}) {
    SCOPED_TRACE(sim::sim_call_name(call));
    log::Capture cap;
    // Read on each pass, since the context kept on the previous pass still holds one reference.
    const long before = params.use_count();
    TapResult r = create({false, {app}});
    ASSERT_TRUE(r.ok());
    audio.inject_failure({call, {}, {}, {}, {}, -1, false});
    // A failing stop or IO proc removal means a callback could still be running, so the context
    // and its reference to the block are kept while the rest is destroyed.
    drop_tap(*r.tap);
    audio.clear_failures();
    // The leaked context still holds the block a late callback may read.
    EXPECT_EQ(params.use_count(), before + 1);
    std::size_t warnings = 0;
    for (const auto& m : cap.messages())
      if (m.find("could not be stopped") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1u);
    // Everything else is still torn down.
    EXPECT_TRUE(audio.taps().empty());
    EXPECT_EQ(aggregate_count(), 0u);
  }
}

}  // namespace
}  // namespace sound_core::test
