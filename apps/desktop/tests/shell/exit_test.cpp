// The exit steps: the engine is shut down and joined before the run marker
// goes, whatever its teardown takes.
#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilvo/crash/crash_capture.hpp"
#include "shell_fixture.hpp"
#include "sound_core/log.hpp"

namespace shell_test {
namespace {

struct SlowEngine {
  sound_core::EngineReceiver rx;
  std::filesystem::path marker;
  bool got_shutdown = false;
  bool marker_there_at_end = false;
};

extern "C" void* slow_engine_main(void* arg) {
  auto* e = static_cast<SlowEngine*>(arg);
  for (;;) {
    auto r = e->rx.recv_until(platform::system_clock().now() + std::chrono::seconds(5), platform::system_clock());
    if (r.status != sound_core::RecvStatus::Value) break;
    if (std::holds_alternative<sound_core::EngineMessage::Shutdown>(r.value->value)) {
      e->got_shutdown = true;
      break;
    }
  }
  // A slow teardown: microphones, taps, the settings save.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  e->marker_there_at_end = std::filesystem::exists(e->marker);
  return nullptr;
}

using ExitSteps = ShellFixture;

TEST_F(ExitSteps, MarkerGoesOnlyAfterTheEngineWasJoined) {
  const auto dir = tmp_.path() / "state" / "com.morrant.quilvo";
  std::filesystem::create_directories(dir);
  // This run's own marker, as start-up writes it.
  quilvo::FolderResult folder;
  folder.path = dir;
  quilvo::crash::init_crash_capture(folder, [] { return std::optional<std::string>(); });
  ASSERT_TRUE(std::filesystem::exists(dir / "run-marker"));

  auto [tx, rx] = sound_core::make_channel<sound_core::EngineMessage>();
  SlowEngine engine{std::move(rx), dir / "run-marker"};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, slow_engine_main, &engine), 0);
  auto engine_thread = std::make_shared<sound_core::EngineThread>();
  engine_thread->handle.emplace(thread);
  // A second application whose AppState holds the slow engine.
  auto built = pd::Builder(quilvo::app_info(quilvo::make_app_config())).build();
  ASSERT_TRUE(built.app);
  const auto app = built.app->handle();
  app.manage(std::make_shared<quilvo::AppState>(
      sound_core::EngineHandle{std::move(tx), {}, std::make_shared<std::atomic<bool>>(false), engine_thread},
      sound_core::Settings{}));

  sound_core::log::Capture log;
  pd::RunEvent exit_event;
  exit_event.kind = pd::RunEvent::Kind::Exit;
  quilvo::on_run_event(app, exit_event);

  EXPECT_TRUE(engine.got_shutdown);
  EXPECT_TRUE(engine.marker_there_at_end);
  EXPECT_FALSE(std::filesystem::exists(dir / "run-marker"));
  EXPECT_THAT(log.lines(), ::testing::Contains("[quilvo_lib][INFO] app exiting cleanly"));
  EXPECT_FALSE(engine_thread->handle.has_value());
}

TEST_F(ExitSteps, WithoutAnEngineOrAMarkerTheStepsStillEnd) {
  auto built = pd::Builder(quilvo::app_info(quilvo::make_app_config())).build();
  ASSERT_TRUE(built.app);
  sound_core::log::Capture log;
  quilvo::run_exit_steps(built.app->handle());
  // The fixture's own AppState: its engine channel has no thread to join.
  quilvo::run_exit_steps(app_);
  EXPECT_THAT(log.messages(), ::testing::ElementsAre("app exiting cleanly", "app exiting cleanly"));
}

}  // namespace
}  // namespace shell_test
