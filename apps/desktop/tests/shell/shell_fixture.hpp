#pragma once
// A built application without plugins, with the shell's states: AppState on
// a hand-made engine channel (no engine thread), an opener that records, and
// update hooks that count.
#include <pthread.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/app.hpp"
#include "platform/opener.hpp"
#include "quilvo/app.hpp"
#include "quilvo/app_config.hpp"
#include "quilvo/audio_host.hpp"
#include "recording_ui.hpp"
#include "sound_core/engine/engine.hpp"
#include "temp_dir.hpp"

namespace shell_test {

namespace pd = platform::desktop;

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_STATE_HOME", (tmp_.path() / "state").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
    recording_ui::clear();
    built_ = pd::Builder(quilvo::app_info(quilvo::make_app_config())).build();
    ASSERT_TRUE(built_.app) << built_.error;
    app_ = built_.app->handle();
    auto [tx, rx] = sound_core::make_channel<sound_core::EngineMessage>();
    rx_ = std::make_unique<sound_core::EngineReceiver>(std::move(rx));
    keys_active_ = std::make_shared<std::atomic<bool>>(false);
    sound_core::EngineHandle handle{std::move(tx), tmp_.path() / "data", keys_active_,
                                    std::make_shared<sound_core::EngineThread>()};
    app_.manage(std::make_shared<quilvo::AppState>(std::move(handle), sound_core::Settings{}));
    auto host = std::make_shared<quilvo::AudioHost>();
    host->opener = opener_;
    app_.manage(host);
    auto hooks = std::make_shared<quilvo::UpdateHooks>();
    hooks->check_updates = [this](const pd::AppHandle&) { ++checks_; };
    hooks->install_update = [this](const pd::AppHandle&) { ++installs_; };
    app_.manage(hooks);
  }

  // Everything the engine was sent so far.
  std::vector<sound_core::EngineMessage> drain() {
    std::vector<sound_core::EngineMessage> out;
    for (;;) {
      auto r = rx_->try_recv();
      if (r.status != sound_core::RecvStatus::Value) break;
      out.push_back(std::move(*r.value));
    }
    return out;
  }

  // Runs the loop until an exit request passes (or 3 s) and returns the
  // codes of the exit requests it saw.
  std::vector<std::optional<int>> run_loop() {
    std::vector<std::optional<int>> requests;
    QTimer::singleShot(3000, qApp, [app = app_] { app.exit(99); });
    built_.app->run([&](const pd::AppHandle&, pd::RunEvent& e) {
      if (e.kind == pd::RunEvent::Kind::ExitRequested) requests.push_back(e.code);
    });
    return requests;
  }

  TempDir tmp_;
  pd::BuildResult built_;
  pd::AppHandle app_;
  std::unique_ptr<sound_core::EngineReceiver> rx_;
  std::shared_ptr<std::atomic<bool>> keys_active_;
  std::shared_ptr<platform::RecordingOpener> opener_ = std::make_shared<platform::RecordingOpener>();
  int checks_ = 0;
  int installs_ = 0;
};

}  // namespace shell_test
