// The exit steps: the engine is shut down and joined before the run marker
// goes, whatever its teardown takes; the single instance is given up first.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop/single_instance.hpp"
#include "quilvo/crash/crash_capture.hpp"
#include "quilvo/run_folders.hpp"
#include "shell_fixture.hpp"
#include "sound_core/log.hpp"
#include "quilvo_test/wait.hpp"

namespace shell_test {
namespace {

// Shared between the test and the engine thread. The thread fills the last three results during
// its teardown, and the test reads them after the exit steps return.
struct SlowEngine {
  sound_core::EngineReceiver rx;
  std::filesystem::path marker;
  bool got_shutdown = false;
  bool marker_there_at_end = false;
  // Left empty, teardown skips the lock check and instance_free_at_teardown stays false.
  std::filesystem::path instance_lock{};  // when set: is it free at teardown?
  bool instance_free_at_teardown = false;
};

// Whether another process could take the instance lock now.
bool lock_is_free(const std::filesystem::path& lock) {
  // Opens without creating, so a missing lock file counts as not free.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes this fail at once if another descriptor holds the lock, instead of blocking.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // a lock taken here goes with the descriptor
  return free;
}

// Receives until Shutdown, a non-value status, or the wait limit; any other message is ignored.
// Only Shutdown sets got_shutdown.
extern "C" void* slow_engine_main(void* arg) {
  auto* e = static_cast<SlowEngine*>(arg);
  for (;;) {
    // The deadline keeps a test that never sends Shutdown from hanging the thread forever.
    auto r = e->rx.recv_until(platform::system_clock().now() + quilvo_test::kWaitLimit, platform::system_clock());
    if (r.status != sound_core::RecvStatus::Value) break;
    if (std::holds_alternative<sound_core::EngineMessage::Shutdown>(r.value->value)) {
      e->got_shutdown = true;
      break;
    }
  }
  // A slow teardown: microphones, taps, the settings save.
  if (!e->instance_lock.empty()) e->instance_free_at_teardown = lock_is_free(e->instance_lock);
  // This gives exit steps that do not wait for the join 300 ms to remove the marker first, which
  // would make marker_there_at_end false.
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
  // Writes this run's run-marker into the folder, as start-up does.
  quilvo::crash::init_crash_capture(folder, [] { return std::optional<std::string>(); });
  ASSERT_TRUE(std::filesystem::exists(dir / "run-marker"));

  auto [tx, rx] = sound_core::make_channel<sound_core::EngineMessage>();
  // The remaining fields keep their defaults: no lock check, and all results false.
  SlowEngine engine{std::move(rx), dir / "run-marker"};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, slow_engine_main, &engine), 0);
  auto engine_thread = std::make_shared<sound_core::EngineThread>();
  // The exit steps are expected to join this thread and empty the handle, as checked at the end.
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
  // An Exit run event drives the same exit steps as the app's own end.
  quilvo::on_run_event(app, exit_event);

  EXPECT_TRUE(engine.got_shutdown);
  // The marker was still there when teardown finished, so its removal came only after the join.
  EXPECT_TRUE(engine.marker_there_at_end);
  EXPECT_FALSE(std::filesystem::exists(dir / "run-marker"));
  EXPECT_THAT(log.lines(), ::testing::Contains("[quilvo_lib][INFO] app exiting cleanly"));
  EXPECT_FALSE(engine_thread->handle.has_value());
}

TEST_F(ExitSteps, TheInstanceIsGivenUpBeforeTheEngineTearsDown) {
  // A launch during a long teardown must find the instance free.
  const auto run = tmp_.path() / "run";
  // The runtime folder is owner-only, as such folders are.
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  // XDG_RUNTIME_DIR is changed only while building, so the lock lands under `run`. The old value,
  // or its absence, is restored right after.
  const char* was = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> previous = was ? std::optional<std::string>(was) : std::nullopt;
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  auto built = pd::Builder(quilvo::app_info(quilvo::make_app_config()))
                   .plugin(pd::single_instance_plugin(nullptr))
                   .build();
  if (previous) setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(built.app) << built.error;
  const auto lock = run / "com.morrant.quilvo.lock";
  // While the app holds the single instance, no other descriptor can take the lock.
  ASSERT_FALSE(lock_is_free(lock));

  auto [tx, rx] = sound_core::make_channel<sound_core::EngineMessage>();
  // A marker path that never exists, because only the instance lock matters in this test.
  SlowEngine engine{std::move(rx), tmp_.path() / "no-marker"};
  engine.instance_lock = lock;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, slow_engine_main, &engine), 0);
  auto engine_thread = std::make_shared<sound_core::EngineThread>();
  engine_thread->handle.emplace(thread);
  const auto app = built.app->handle();
  app.manage(std::make_shared<quilvo::AppState>(
      sound_core::EngineHandle{std::move(tx), {}, std::make_shared<std::atomic<bool>>(false), engine_thread},
      sound_core::Settings{}));

  quilvo::run_exit_steps(app);
  EXPECT_TRUE(engine.got_shutdown);
  // The lock was free when teardown began, so the instance was released before the engine tore
  // down.
  EXPECT_TRUE(engine.instance_free_at_teardown);
  EXPECT_FALSE(std::filesystem::exists(run / "com.morrant.quilvo.sock"));
}

// The first app has no AppState, and the fixture's engine has no thread. Each run still reaches
// its one "app exiting cleanly" line.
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
