// The application slider heard end to end on the demo world: the event is
// handled like any message from the shell, the next tick taps the
// application, and its tone on the default output drops by the slider's gain.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "event_world.hpp"
#include "platform/sim_world.hpp"
#include "sound_core/engine/engine.hpp"

namespace sound_core::test {
namespace {

constexpr double kZoomTone = 1000.0;  // the demo world's call application
constexpr std::uint32_t kCycle = 8192;

struct SliderCase {
  double fraction;
  std::uint16_t percent;
  double drop_db;  // 20·log10(percent / 100)
};

TEST(SetAppFractionHeard, DemoWorldApplicationPlaysLowerByTheSlidersGain) {
  for (const SliderCase c : {SliderCase{0.5, 67, -3.478}, SliderCase{0.375, 50, -6.021}}) {
    SCOPED_TRACE(c.fraction);
    log::set_stdout(false);
    const auto root = std::filesystem::temp_directory_path() / ("quilvo-events-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    auto load = sim::load_demo_world(root);
    ASSERT_TRUE(load.world) << load.error;
    DemoEngine demo(root, std::move(load.world));
    auto& world = *demo.world;
    auto& clock = demo.clock;
    auto& state = demo.state;
    const auto speakers = world.audio().device_by_uid("BuiltInSpeakerDevice");

    const auto listen = [&] {
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(world.audio().pump(kCycle));
    };
    tick(state, clock.now());
    listen();
    const double before = world.audio().level_db_at(speakers, kZoomTone);
    ASSERT_GT(before, -60.0);
    ASSERT_EQ(state.taps.count("us.zoom.xos"), 0u);

    handle_message(state, EngineMessage::UiEvent{
                              nlohmann::json{{"type", "setAppFraction"}, {"key", "us.zoom.xos"}, {"fraction", c.fraction}}});
    EXPECT_EQ(state.settings.apps.at("us.zoom.xos").percent, c.percent);
    clock.advance(std::chrono::seconds(1));
    tick(state, clock.now());
    listen();
    EXPECT_EQ(state.taps.count("us.zoom.xos"), 1u);
    EXPECT_NEAR(world.audio().level_db_at(speakers, kZoomTone) - before, c.drop_db, 0.02);

    clear_taps(state);
  }
}

}  // namespace
}  // namespace sound_core::test
