#pragma once
// A simulated machine, a manual clock and hooks that record what the engine
// hands out. The engine's own state stays reachable: tests run the start
// sequence here and the loop either on the test thread (one pass at a time)
// or on a thread of their own driven through the channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim_platform.hpp"
#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "platform/platform.hpp"
#include "platform/sim_audio.hpp"
#include "platform/system.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/log.hpp"

namespace sound_core::test {

using namespace std::chrono_literals;
namespace sim = platform::sim;

inline sim::SimDeviceSpec output_device(std::string uid, std::string name, float volume = 0.5f) {
  sim::SimDeviceSpec d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.output = sim::SimScope::stereo(volume);
  return d;
}

struct EngineFixture : ::testing::Test, sim::SimPlatform {
  std::filesystem::path dir;

  std::mutex mu;
  std::vector<SoundView> views;
  struct HookCall {
    bool had_old;
    Settings now;
    std::size_t listeners_at_call;
  };
  std::vector<HookCall> hook_calls;

  EngineSender tx;
  EngineStart start;
  std::unique_ptr<EngineState> state;
  std::thread loop;

  platform::AudioObjectID speakers = 0;
  platform::AudioObjectID headset = 0;

  void SetUp() override {
    log::set_stdout(false);
    dir = std::filesystem::temp_directory_path() /
          ("quilvo-engine-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    speakers = audio.add_device(output_device("BuiltInSpeakers", "MacBook Speakers"));
    headset = audio.add_device(output_device("USBHeadset", "USB Headset", 0.8f));
    audio.set_default_device(platform::kAudioHardwarePropertyDefaultOutputDevice, speakers);
    // The machine is built before the engine listens: nothing of it may
    // reach the engine as a wake.
    audio.flush_notifications();
  }

  void TearDown() override {
    if (loop.joinable()) {
      (void)tx.send(EngineMessage::Shutdown{});
      loop.join();
    }
    if (state) {
      // A test that stopped short of the teardown must not leave listeners
      // pointing into the state it drops.
      remove_property_listeners(plat, state->system_listeners);
      remove_property_listeners(plat, state->output_listeners);
    }
    state.reset();
    std::filesystem::remove_all(dir);
  }

  // The start sequence, with hooks that record.
  void start_engine() {
    auto [sender, receiver] = make_channel<EngineMessage>();
    tx = sender;
    start = EngineStart{std::move(sender), std::move(receiver), dir, "1.0.2",
                        [this](const SoundView& v) {
                          std::lock_guard lk(mu);
                          views.push_back(v);
                        },
                        [this](const Settings* old, const Settings& now) {
                          std::lock_guard lk(mu);
                          hook_calls.push_back({old != nullptr, now, audio.listener_count()});
                        },
                        std::make_shared<std::atomic<bool>>(false)};
    state = engine_start(start, plat);
  }

  // Runs the loop on a thread of its own; returns once it waits.
  void run_loop() {
    loop = std::thread([this] { engine_loop(*state, start.receiver); });
    ASSERT_TRUE(tx.wait_idle());
  }

  // Moves the clock and lets the loop act on it.
  void advance(std::chrono::nanoseconds d) {
    clock.advance(d);
    tx.wake();
    ASSERT_TRUE(tx.wait_idle());
  }

  // One pass on the test thread. A wake is queued first (through the
  // engine's own sender, which lives as long as the loop) so the wait ends
  // at once and the pass cannot block.
  bool pass_after_wait() {
    (void)state->listener_sender->send(EngineMessage::AudioChanged{});
    return engine_pass(*state, start.receiver);
  }

  std::size_t view_count() {
    std::lock_guard lk(mu);
    return views.size();
  }
};

}  // namespace sound_core::test
