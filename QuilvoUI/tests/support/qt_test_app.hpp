#pragma once
// One offscreen QApplication for a test binary, made before the first test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <functional>

#include "sound_core/log.hpp"

namespace ui_test {

inline QApplication& app() {
  static int argc = 1;
  static char arg0[] = "quilvo_ui_tests";
  static char* argv[] = {arg0, nullptr};
  static QApplication* instance = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    sound_core::log::set_stdout(false);
    return new QApplication(argc, argv);
  }();
  return *instance;
}

struct QtEnvironment : ::testing::Environment {
  void SetUp() override { app(); }
};
inline ::testing::Environment* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs the event loop for `ms`, or until `done` holds.
inline bool pump(int ms, const std::function<bool()>& done = {}) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (done && done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return done ? done() : true;
}

}  // namespace ui_test
