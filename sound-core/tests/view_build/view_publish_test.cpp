// Publishing through the engine's own tick: equal views go out once, and a
// non-finite level never makes every tick publish.
#include <gtest/gtest.h>

#include <limits>

#include "../engine/engine_fixture.hpp"
#include "sound_core/view/view_build.hpp"

namespace sound_core::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using ViewPublish = EngineFixture;

TEST_F(ViewPublish, NonFiniteLevelsShowAsDefaultsAndPublishOnce) {
  start_engine();
  state->indicator = Indicator{1, "MacBook Speakers", "Built-in", kNaN, false};
  state->settings.eq.curves["BuiltInSpeakers"].bands_db[3] = kNaN;
  state->settings.eq.curves["BuiltInSpeakers"].preamp_db = std::numeric_limits<float>::infinity();
  state->settings.soft_volume["BuiltInSpeakers"] = kNaN;
  for (int i = 0; i < 3; ++i) tick(*state, clock.now());
  ASSERT_EQ(view_count(), 1u);
  const SoundView& v = views[0];
  ASSERT_TRUE(v.indicator);
  EXPECT_EQ(v.indicator->fraction, 0.5f);
  EXPECT_EQ(v.eq.bands[3].db, 0.0f);
  EXPECT_EQ(v.eq.preamp_db, 0.0f);
  EXPECT_EQ(v.eq.preamp_label, "0 dB");
  EXPECT_EQ(v.settings.soft_volume.at("BuiltInSpeakers"), 0.5f);

  // A new indicator alone publishes again, once.
  state->indicator->seq = 2;
  tick(*state, clock.now());
  tick(*state, clock.now());
  EXPECT_EQ(view_count(), 2u);
}

// With nothing else changing, a new indicator sequence number alone makes
// the very next tick publish, and only that tick.
TEST_F(ViewPublish, ANewIndicatorSequenceAlonePublishesOnTheNextTick) {
  start_engine();
  state->indicator = Indicator{1, "MacBook Speakers", "Built-in", 0.25f, false};
  tick(*state, clock.now());
  tick(*state, clock.now());
  ASSERT_EQ(view_count(), 1u);

  state->indicator->seq = 2;
  tick(*state, clock.now());
  ASSERT_EQ(view_count(), 2u);
  SoundView expected = views[0];
  ASSERT_TRUE(expected.indicator);
  expected.indicator->seq = 2;
  EXPECT_TRUE(view_eq(views[1], expected));
  tick(*state, clock.now());
  EXPECT_EQ(view_count(), 2u);
}

}  // namespace
}  // namespace sound_core::test
