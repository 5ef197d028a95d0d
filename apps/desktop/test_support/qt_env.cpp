// One Qt application for the whole binary, offscreen.
#include <QApplication>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The last argument 0 keeps a platform already set in the environment; only an unset one
    // becomes offscreen.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  // QApplication requires argc and argv to outlive it, so they are members beside app_, not locals
  // of SetUp.
  int argc_ = 1;
  char name_[16] = "shell_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

const auto* const env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
