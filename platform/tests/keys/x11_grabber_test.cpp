// The X11 backend against a private Xvfb, with keys pressed through XTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QCoreApplication>

#include "platform_keys/key_grabber.hpp"
#include "xvfb_server.hpp"
#include "quilvo_test/wait.hpp"

namespace platform::keys {
namespace {

// Each test gets a fresh Xvfb server, a grabber connected to it and a fake keyboard. One
// QCoreApplication serves the whole suite.
class X11Grabber : public ::testing::Test {
 protected:
  // Qt keeps references to argc and argv, so they are statics that outlive the application. An
  // application is created only if none exists yet.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "platform_keys_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) app_ = new QCoreApplication(argc, argv);
  }

  void SetUp() override {
    xvfb_ = std::make_unique<testing::XvfbServer>();
    // Only a missing Xvfb binary skips the test; any other failure to start the server fails it.
    if (xvfb_->reason() == "Xvfb is not installed") GTEST_SKIP() << xvfb_->reason();
    ASSERT_TRUE(xvfb_->available()) << xvfb_->reason();
    // This asks for the X11 backend on the private display.
    grabber_ = make_key_grabber({xvfb_->display(), "", "x11"});
    // An empty reason means the backend is usable.
    ASSERT_EQ(grabber_->unavailable_reason(), "");
    keyboard_ = std::make_unique<testing::FakeKeyboard>(xvfb_->display());
    ASSERT_TRUE(keyboard_->ok());
  }

  // The grabber and the keyboard are released before the server that their connections point to.
  void TearDown() override {
    grabber_.reset();
    keyboard_.reset();
    xvfb_.reset();
  }

  // Runs the event loop until `done` or a generous limit.
  static bool spin_until(const std::function<bool()>& done) {
    // eventually reports false once its time limit passes. Each pass handles pending events for at
    // most 20 ms before it tests the condition again.
    return quilvo_test::eventually([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      return done();
    });
  }
  // Lets the loop run a little to see that nothing more arrives.
  static void settle() {
    // For 200 ms the loop keeps handling events, so late callbacks can still arrive before the
    // test checks for them.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < limit) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  // Holds whatever is down long enough for the fast auto-repeat.
  static void hold() {
    // 400 ms of holding, with fast_repeat set, produces several auto-repeat events.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < limit) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  void keys(std::initializer_list<std::pair<const char*, bool>> sequence) {
    // ASSERT in a helper only leaves the helper, so the calling test carries on after a failed
    // key.
    for (const auto& [name, down] : sequence) ASSERT_TRUE(keyboard_->key(name, down)) << name;
  }

  // The application is shared by all tests of the suite and is never deleted.
  static inline QCoreApplication* app_ = nullptr;
  std::unique_ptr<testing::XvfbServer> xvfb_;
  std::unique_ptr<KeyGrabber> grabber_;
  std::unique_ptr<testing::FakeKeyboard> keyboard_;
};

TEST_F(X11Grabber, ShortcutPressRepeatAndReleaseArriveOnce) {
  std::vector<KeyState> seen;
  // The parse result is dereferenced without a check; the text is known to be valid.
  auto grabbed = grabber_->grab(*parse_shortcut("Control+Alt+KeyM").shortcut,
                                [&](KeyState s) { seen.push_back(s); });
  ASSERT_TRUE(grabbed) << grabbed.error;

  // A held key repeats as presses only; the modifiers go up before the key.
  keyboard_->fast_repeat();
  keys({{"Control_L", true}, {"Alt_L", true}, {"m", true}});
  hold();
  // Releasing the modifiers before the key must still deliver the release.
  keys({{"Alt_L", false}, {"Control_L", false}, {"m", false}});
  ASSERT_TRUE(spin_until([&] { return seen.size() >= 2; }));
  settle();
  // A held key must produce exactly one press and one release, with no repeated presses or
  // releases.
  EXPECT_EQ(seen, (std::vector<KeyState>{KeyState::Pressed, KeyState::Released}));

  // Other modifiers, or none, do not reach the grab.
  seen.clear();
  // Control+M without Alt, and then a bare M, match neither the grabbed combination nor any grab.
  keys({{"Control_L", true}, {"m", true}, {"m", false}, {"Control_L", false}, {"m", true}, {"m", false}});
  settle();
  EXPECT_TRUE(seen.empty());
}

TEST_F(X11Grabber, ShortcutWorksWithNumLockAndCapsLockOn) {
  int pressed = 0;
  ASSERT_TRUE(grabber_->grab(*parse_shortcut("Super+Digit1").shortcut, [&](KeyState s) {
    pressed += s == KeyState::Pressed;
  }));
  // Toggling Num Lock and Caps Lock leaves both lock modifiers on while the shortcut is pressed,
  // and the grab must still match.
  keys({{"Num_Lock", true}, {"Num_Lock", false}, {"Caps_Lock", true}, {"Caps_Lock", false}});
  keys({{"Super_L", true}, {"1", true}, {"1", false}, {"Super_L", false}});
  // pressed adds 1 for each press, because the bool converts to 1.
  EXPECT_TRUE(spin_until([&] { return pressed == 1; }));
}

TEST_F(X11Grabber, RefusesACombinationHeldElsewhereAndReleasesOnUngrab) {
  const auto shortcut = *parse_shortcut("Control+Shift+KeyK").shortcut;
  // Another client grabs it first.
  Display* other = keyboard_->display();
  // The fake keyboard's own display connection serves as the other client.
  const KeyCode k = XKeysymToKeycode(other, XStringToKeysym("k"));
  XGrabKey(other, k, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  // XSync makes sure the other client's grab has reached the server before the grabber tries the
  // same combination.
  XSync(other, False);
  const auto refused = grabber_->grab(shortcut, [](KeyState) {});
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, "key combination is held by another program");
  XUngrabKey(other, k, ControlMask | ShiftMask, DefaultRootWindow(other));
  XSync(other, False);

  int pressed = 0;
  const auto first = grabber_->grab(shortcut, [&](KeyState s) { pressed += s == KeyState::Pressed; });
  ASSERT_TRUE(first) << first.error;
  // Grabbing the same combination twice through one grabber is refused.
  EXPECT_EQ(grabber_->grab(shortcut, [](KeyState) {}).error, "key combination already grabbed");
  // After ungrab, pressing the combination must deliver nothing.
  grabber_->ungrab(*first.id);
  keys({{"Control_L", true}, {"Shift_L", true}, {"k", true}, {"k", false}, {"Shift_L", false}, {"Control_L", false}});
  settle();
  EXPECT_EQ(pressed, 0);
}

TEST_F(X11Grabber, VolumeKeysGiveCodesWithEveryRepeat) {
  // A keycode of 0 means the keysym is not in the server's keymap.
  if (XKeysymToKeycode(keyboard_->display(), XStringToKeysym("XF86AudioMute")) == 0) {
    GTEST_SKIP() << "this X server's keymap has no volume keys";
  }
  std::vector<std::pair<std::int32_t, bool>> seen;
  const auto grabbed = grabber_->grab_volume_keys([&](std::int32_t code, bool down) { seen.emplace_back(code, down); });
  ASSERT_TRUE(grabbed) << grabbed.error;
  keyboard_->fast_repeat();
  keys({{"XF86AudioMute", true}, {"XF86AudioMute", false}, {"XF86AudioLowerVolume", true},
        {"XF86AudioLowerVolume", false}, {"XF86AudioRaiseVolume", true}});
  hold();
  keys({{"XF86AudioRaiseVolume", false}});
  // The wait ends at the final release of volume up, which is the last event expected.
  ASSERT_TRUE(spin_until([&] { return !seen.empty() && seen.back() == std::pair(volume_up, false); }));
  const std::vector<std::pair<std::int32_t, bool>> start{
      {volume_mute, true}, {volume_mute, false}, {volume_down, true}, {volume_down, false}, {volume_up, true}};
  // Start holds 5 entries and the final release adds 1, so more than 7 entries means the held key
  // produced at least 2 repeats.
  ASSERT_GT(seen.size(), start.size() + 2) << "the held key repeats";
  EXPECT_TRUE(std::equal(start.begin(), start.end(), seen.begin()));
  // Every entry between the first five and the final release must be a repeated volume-up press.
  EXPECT_TRUE(std::all_of(seen.begin() + 5, seen.end() - 1, [](auto p) { return p == std::pair(volume_up, true); }));
}

TEST(KeyBackend, WaylandAndMissingDisplayGrabNothingAndSayWhy) {
  // Two sessions that point at Wayland and one with no display at all.
  for (const KeySession& session : {KeySession{":0", "wayland-0", ""}, KeySession{":0", "", "wayland"},
                                   KeySession{"", "", "x11"}}) {
    const auto grabber = make_key_grabber(session);
    EXPECT_NE(grabber->unavailable_reason(), "");
    const auto refused = grabber->grab({Control, "KeyM"}, [](KeyState) {});
    EXPECT_FALSE(refused);
    // The refusal repeats the reason the backend gave for being unavailable.
    EXPECT_EQ(refused.error, grabber->unavailable_reason());
  }
}

}  // namespace
}  // namespace platform::keys
