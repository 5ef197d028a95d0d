// The volume-key tap through the simulated backend: install when trusted
// (retrying until then), the key decode, and what is swallowed.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "../support/qt_test_app.hpp"
#include "chrome/key_tap.hpp"

namespace {

using namespace quilvo_ui;

std::vector<std::pair<int, bool>> g_calls;
bool g_consume = true;
bool key_callback(int32_t code, bool down) {
  g_calls.emplace_back(code, down);
  return g_consume;
}

struct KeyTapTest : ::testing::Test {
  KeyTap tap;
  SimulatedKeyBackend* backend = nullptr;
  void SetUp() override {
    auto b = std::make_unique<SimulatedKeyBackend>();
    backend = b.get();
    tap.setBackend(std::move(b));
    tap.setKeyCallback(key_callback);
    tap.setRetryInterval(40);
    g_calls.clear();
    g_consume = true;
  }
};

TEST_F(KeyTapTest, InstallsOnceTrustedThenStopsRetrying) {
  tap.start();
  EXPECT_FALSE(tap.installed());
  EXPECT_TRUE(tap.retrying());
  ui_test::pump(100);
  EXPECT_FALSE(backend->installed());
  backend->setTrusted(true);  // granted later: the next firing installs
  ui_test::pump(500, [&] { return tap.installed(); });
  EXPECT_TRUE(backend->installed());
  EXPECT_EQ(backend->enables, 1);
  ui_test::pump(500, [&] { return !tap.retrying(); });
  EXPECT_FALSE(tap.retrying());
}

TEST_F(KeyTapTest, FailingInstallIsRetriedLikeNoTrust) {
  backend->setTrusted(true);
  backend->failInstall = true;
  tap.start();
  EXPECT_FALSE(tap.installed());
  backend->failInstall = false;
  ui_test::pump(500, [&] { return tap.installed(); });
  EXPECT_TRUE(tap.installed());
}

TEST_F(KeyTapTest, KeyDecodeAndSwallowing) {
  backend->setTrusted(true);
  tap.start();
  ASSERT_TRUE(tap.installed());

  // Mute pressed and released with a consuming callback: both swallowed.
  EXPECT_FALSE(backend->deliver(volumeKeyEvent(7, true)));
  EXPECT_FALSE(backend->deliver(volumeKeyEvent(7, false)));
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, bool>>{{7, true}, {7, false}}));

  struct Case {
    SystemDefinedEvent event;
    bool passes;
    bool called;
  };
  SystemDefinedEvent brightness = volumeKeyEvent(2, true);
  SystemDefinedEvent play = volumeKeyEvent(16, true);
  SystemDefinedEvent other_subtype = volumeKeyEvent(0, true);
  other_subtype.subtype = 7;
  SystemDefinedEvent unreadable = volumeKeyEvent(0, true);
  unreadable.readable = false;
  SystemDefinedEvent repeat = volumeKeyEvent(1, true);
  repeat.data1 |= 1;  // the repeat bit is not looked at
  SystemDefinedEvent high_bits = volumeKeyEvent(0, false);
  high_bits.data1 |= std::int64_t{0x7} << 40;  // only the low 32 bits count
  const Case cases[] = {
      {volumeKeyEvent(0, true), false, true}, {volumeKeyEvent(1, false), false, true},
      {brightness, true, false},              {play, true, false},
      {other_subtype, true, false},           {unreadable, true, false},
      {repeat, false, true},                  {high_bits, false, true},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    EXPECT_EQ(backend->deliver(c.event), c.passes) << std::hex << c.event.data1;
    EXPECT_EQ(!g_calls.empty(), c.called) << std::hex << c.event.data1;
  }
  g_calls.clear();
  backend->deliver(repeat);
  backend->deliver(high_bits);
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, bool>>{{1, true}, {0, false}}));

  // The shell's "not consumed" lets the key change the system volume.
  g_consume = false;
  EXPECT_TRUE(backend->deliver(volumeKeyEvent(0, true)));
  // Without a callback every key passes.
  tap.setKeyCallback(nullptr);
  g_calls.clear();
  EXPECT_TRUE(backend->deliver(volumeKeyEvent(0, true)));
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(KeyTapTest, DisabledTapIsEnabledAgain) {
  backend->setTrusted(true);
  tap.start();
  SystemDefinedEvent timeout;
  timeout.type = kTapDisabledByTimeout;
  EXPECT_TRUE(backend->deliver(timeout));  // the report itself passes
  EXPECT_EQ(backend->enables, 1);
  ui_test::pump(200, [&] { return backend->enables == 2; });
  EXPECT_EQ(backend->enables, 2);
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace

#include "chrome/grabber_key_backend.hpp"
#include "platform_keys/key_grabber.hpp"

namespace {

// Over the desktop's grabs: grabbed only while wanted, each grabbed key
// handed to the shell's callback.
TEST(GrabberBackend, GrabsOnlyWhileWanted) {
  auto sim = std::make_unique<platform::keys::SimKeyGrabber>();
  auto* grabber = sim.get();
  bool trusted = false;
  KeyTap tap;
  auto backend = std::make_unique<GrabberKeyBackend>(std::move(sim), [&] { return trusted; });
  auto* b = backend.get();
  tap.setBackend(std::move(backend));
  tap.setKeyCallback(key_callback);
  tap.setRetryInterval(30);
  g_calls.clear();
  g_consume = true;

  tap.setWanted(true);
  tap.start();
  EXPECT_FALSE(tap.installed());
  EXPECT_FALSE(grabber->volume_keys_grabbed());
  trusted = true;
  ui_test::pump(500, [&] { return tap.installed(); });
  ASSERT_TRUE(tap.installed());
  EXPECT_TRUE(b->grabbing());  // wanted before the install: grabbed at install
  EXPECT_TRUE(grabber->volume_key(7, true));
  EXPECT_TRUE(grabber->volume_key(7, false));
  EXPECT_EQ(g_calls, (std::vector<std::pair<int, bool>>{{7, true}, {7, false}}));

  tap.setWanted(false);
  EXPECT_FALSE(grabber->volume_keys_grabbed());
  EXPECT_FALSE(grabber->volume_key(0, true));  // the system gets it
  tap.setWanted(true);
  EXPECT_TRUE(grabber->volume_keys_grabbed());
}

}  // namespace
