/*
 * Tests how poll_permissions turns the simulated preflight check and accessibility trust into
 * PermissionState. A preflight result of 0 means granted and 1 means denied. Anything else, a
 * missing framework or a missing preflight symbol gives unknown. Polls run only after more than
 * five seconds, and request_audio and request_accessibility clear `last_permission_poll` so the
 * next poll runs at once.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/permissions.hpp"
#include "sound_core/engine/permissions.hpp"

using namespace std::chrono_literals;
using platform::sim::SimPermissions;
using sound_core::CapturePermission;
using sound_core::PermissionState;

TEST(Permissions, PreflightResultsAndMissingFramework) {
  struct Case {
    const char* label;
    bool framework;
    bool preflight_symbol;
    int result;
    CapturePermission want;
  };
  const Case cases[] = {
      {"granted", true, true, 0, CapturePermission::Granted},
      {"denied", true, true, 1, CapturePermission::Denied},
      {"other value", true, true, 2, CapturePermission::Unknown},
      {"negative", true, true, -1, CapturePermission::Unknown},
      {"no framework", false, true, 0, CapturePermission::Unknown},
      {"no preflight symbol", true, false, 0, CapturePermission::Unknown},
  };
  // Each case gets a fresh SimPermissions and state, so the first poll always calls preflight.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SimPermissions perms;
    perms.set_framework_present(c.framework);
    perms.set_symbol_present("TCCAccessPreflight", c.preflight_symbol);
    perms.set_preflight_result(c.result);
    perms.set_trusted(true);
    PermissionState state;
    sound_core::poll_permissions(state, perms, platform::Instant(100s));
    EXPECT_EQ(state.capture_permission, c.want);
    EXPECT_TRUE(state.accessibility_trusted);
    // The service name is checked only when preflight could actually be called.
    if (c.framework && c.preflight_symbol) {
      EXPECT_EQ(perms.last_service(), "kTCCServiceAudioCapture");
    }
  }
  EXPECT_EQ(sound_core::capture_permission_text(CapturePermission::Granted), "granted");
  EXPECT_EQ(sound_core::capture_permission_text(CapturePermission::Denied), "denied");
  EXPECT_EQ(sound_core::capture_permission_text(CapturePermission::Unknown), "unknown");
}

TEST(Permissions, PollsAtMostEveryFiveSeconds) {
  SimPermissions perms;
  platform::ManualClock clock;
  PermissionState state;
  sound_core::poll_permissions(state, perms, clock.now());
  // With no earlier poll, the first call reaches preflight and records the default result, which
  // reads as granted.
  EXPECT_EQ(perms.preflight_calls(), 1);
  // This new result stays unseen until a poll actually calls preflight again.
  perms.set_preflight_result(1);

  clock.advance(4s);
  sound_core::poll_permissions(state, perms, clock.now());
  EXPECT_EQ(perms.preflight_calls(), 1);
  clock.advance(1s);  // exactly 5 s is not enough
  sound_core::poll_permissions(state, perms, clock.now());
  EXPECT_EQ(perms.preflight_calls(), 1);
  // Still granted: the poll at 5 s was skipped, so the earlier result stands.
  EXPECT_EQ(state.capture_permission, CapturePermission::Granted);
  // 5.1 s after the first poll, strictly more than five seconds, so preflight runs.
  clock.advance(100ms);
  sound_core::poll_permissions(state, perms, clock.now());
  EXPECT_EQ(perms.preflight_calls(), 2);
  EXPECT_EQ(state.capture_permission, CapturePermission::Denied);
  // The poll time recorded is the time of the poll that ran, so the next five-second window starts
  // here.
  EXPECT_EQ(state.last_permission_poll, clock.now());
}

TEST(Permissions, RequestsMakeTheNextTickPoll) {
  SimPermissions perms;
  perms.set_preflight_result(1);
  perms.set_request_outcome(0);  // the user grants when asked
  platform::ManualClock clock;
  PermissionState state;
  sound_core::poll_permissions(state, perms, clock.now());
  ASSERT_EQ(state.capture_permission, CapturePermission::Denied);

  sound_core::request_audio(state, perms);
  EXPECT_EQ(perms.request_calls(), 1);
  // The request clears the poll time, so a poll only 1 s later still runs.
  EXPECT_FALSE(state.last_permission_poll);
  clock.advance(1s);
  sound_core::poll_permissions(state, perms, clock.now());
  // The request outcome 0 set above is what the fresh poll now sees.
  EXPECT_EQ(state.capture_permission, CapturePermission::Granted);

  perms.set_prompt_grants(true);
  sound_core::request_accessibility(state, perms);
  EXPECT_EQ(perms.prompts(), 1);
  EXPECT_FALSE(state.last_permission_poll);
  clock.advance(1s);
  sound_core::poll_permissions(state, perms, clock.now());
  EXPECT_TRUE(state.accessibility_trusted);

  // Without the request function the request only schedules a poll.
  perms.set_symbol_present("TCCAccessRequest", false);
  sound_core::request_audio(state, perms);
  // The count stays at 1: without the request symbol, request_audio calls nothing and only clears
  // the poll time.
  EXPECT_EQ(perms.request_calls(), 1);
  EXPECT_FALSE(state.last_permission_poll);
}
