// Single instance within one process: the lock decides the role, a later
// launch reaches the first, and a socket left by a killed process is taken
// over.
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop/single_instance.hpp"

namespace pd = platform::desktop;
using Role = pd::InstanceClaim::Role;

namespace {

class SingleInstance : public ::testing::Test {
 protected:
  SingleInstance() {
    char tmpl[] = "/tmp/quilvo-si-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~SingleInstance() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pd::InstanceClaim claim(std::vector<std::string> args, std::function<void(std::vector<std::string>, std::string)> cb) {
    return pd::claim_instance(dir_, "com.morrant.quilvo", args, "/work/here", std::move(cb));
  }
  // Runs the event loop until `done` or 3 s.
  static void pump_until(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  std::filesystem::path dir_;
};

TEST_F(SingleInstance, SecondLaunchIsHandedToTheFirst) {
  std::vector<std::vector<std::string>> launches;
  std::string cwd;
  auto first = claim({"quilvo"}, [&](std::vector<std::string> a, std::string wd) {
    launches.push_back(std::move(a));
    cwd = std::move(wd);
  });
  ASSERT_EQ(first.role, Role::Primary) << first.error;
  auto second = claim({"quilvo", "--login"}, nullptr);
  EXPECT_EQ(second.role, Role::Secondary) << second.error;
  pump_until([&] { return !launches.empty(); });
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_THAT(launches[0], ::testing::ElementsAre("quilvo", "--login"));
  EXPECT_EQ(cwd, "/work/here");
}

TEST_F(SingleInstance, AStaleSocketIsTakenOverAndClosingFreesTheInstance) {
  // What a killed process leaves: the socket file, but no lock holder.
  std::ofstream(dir_ / "com.morrant.quilvo.sock") << "stale";
  auto first = claim({}, nullptr);
  ASSERT_EQ(first.role, Role::Primary) << first.error;
  pd::close_instance(*first.server);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "com.morrant.quilvo.sock"));
  auto next = claim({}, nullptr);
  EXPECT_EQ(next.role, Role::Primary) << next.error;
}

TEST_F(SingleInstance, NoUsableFolderFails) {
  auto c = pd::claim_instance(dir_ / "missing", "com.morrant.quilvo", {}, "", nullptr);
  EXPECT_EQ(c.role, Role::Failed);
  EXPECT_THAT(c.error, ::testing::HasSubstr("cannot open"));
}

}  // namespace
