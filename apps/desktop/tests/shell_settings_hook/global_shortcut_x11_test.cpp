// The settings hook on a real X server: the microphone shortcut, pressed on
// the keyboard, reaches the engine's channel as "toggleMic".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>

#include "modules/settings_hook/settings_hook.hpp"
#include "sound_core/engine/engine.hpp"
#include "xvfb_server.hpp"
#include "quilvo_test/wait.hpp"

namespace quilvo {
namespace {

TEST(GlobalShortcutX11, MicShortcutSendsToggleMicToTheEngine) {
  platform::keys::testing::XvfbServer xvfb;
  // Only a missing Xvfb skips; any other failure to start the server fails the test.
  if (xvfb.reason() == "Xvfb is not installed") GTEST_SKIP() << xvfb.reason();
  ASSERT_TRUE(xvfb.available()) << xvfb.reason();

  // QCoreApplication keeps argc and argv, so they must outlive it; argv needs a writable name.
  int argc = 1;
  char name[] = "shell_settings_hook_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  auto grabber = platform::keys::make_key_grabber({xvfb.display(), "", "x11"});
  ASSERT_EQ(grabber->unavailable_reason(), "");
  auto [tx, rx] = sound_core::make_channel<sound_core::EngineMessage>();
  sound_core::EngineHandle handle{tx, {}, std::make_shared<std::atomic<bool>>(false), {}};

  auto env = std::make_shared<SettingsHookEnv>();
  // Jobs are queued on the application's event loop and run only while spin() processes events.
  env->post_to_main = [&app](std::function<void()> job) {
    return QMetaObject::invokeMethod(&app, std::move(job), Qt::QueuedConnection);
  };
  env->shortcuts = std::make_shared<platform::keys::ShortcutRegistry>(*grabber);
  env->actions.toggle_mic = [handle] { sound_core::toggle_mic(handle); };
  std::shared_ptr<const SettingsHookEnv> shared_env = env;

  // The engine's first call, from its own thread, with the default settings.
  std::thread engine([&] { sync_desktop_settings(shared_env, std::nullopt, sound_core::Settings{}); });
  // After the join, all that is left is work the sync posted to the main thread.
  engine.join();

  // Checks `done`, then processes events for up to 20 ms, until eventually gives up.
  const auto spin = [&](auto done) {
    // `done` may take what it looks at: it is asked once per round.
    return quilvo_test::eventually([&] {
      if (done()) return true;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      return false;
    });
  };
  ASSERT_TRUE(spin([&] { return env->shortcuts->registered().size() == 1; }));

  platform::keys::testing::FakeKeyboard keyboard(xvfb.display());
  ASSERT_TRUE(keyboard.ok());
  int received = 0;
  for (int press = 0; press < 2; ++press) {  // mute, then unmute
    // Ctrl+Alt+Super+M pressed, then released in reverse order.
    for (const char* key : {"Control_L", "Alt_L", "Super_L", "m"}) ASSERT_TRUE(keyboard.key(key, true));
    for (const char* key : {"m", "Super_L", "Alt_L", "Control_L"}) ASSERT_TRUE(keyboard.key(key, false));
    // Each press must bring exactly one message; one that is not a UiEvent still counts but fails
    // the check.
    ASSERT_TRUE(spin([&] {
      auto r = rx.try_recv();
      if (r.status != sound_core::RecvStatus::Value) return false;
      const auto* ev = std::get_if<sound_core::EngineMessage::UiEvent>(&r.value->value);
      EXPECT_NE(ev, nullptr);
      if (ev) {
        EXPECT_EQ(ev->event, nlohmann::json({{"type", "toggleMic"}}));
      }
      ++received;
      return true;
    }));
  }
  EXPECT_EQ(received, 2);
  // No extra message was sent for either press.
  EXPECT_EQ(rx.try_recv().status, sound_core::RecvStatus::Empty);
  // Releases the grab before the server goes away.
  env->shortcuts->unregister_all();
}

}  // namespace
}  // namespace quilvo
