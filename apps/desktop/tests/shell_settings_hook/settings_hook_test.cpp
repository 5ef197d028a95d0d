/*
 * Tests sync_desktop_settings and apply_shortcuts against a fake launch agent, a simulated key
 * grabber and a harness that queues main-thread jobs instead of running them.
 * sync_desktop_settings queries and changes the launch agent within the call itself.
 * Activation-policy and shortcut changes instead arrive as posted jobs, which a test runs with
 * run_jobs before checking their effect. apply_shortcuts is also tested on its own against the
 * registry: which combinations end up registered, which warnings are logged and which action a key
 * press triggers.
 */
#include "modules/settings_hook/settings_hook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sound_core/log.hpp"

namespace quilvo {
namespace {

using platform::keys::KeyState;
using platform::keys::Shortcut;
using sound_core::Settings;

// Records every call by name in calls, so tests compare the exact sequence; a non-empty
// query_error makes the query report no state, and a non-empty change_error makes enable and
// disable return it.
class FakeAgent final : public LaunchAgent {
 public:
  // Starts false, so a sync that wants launch at login must call enable, as
  // FirstCallWithDefaultsSetsEverything expects.
  std::optional<bool> enabled = false;
  std::string query_error;   // the query fails with it
  std::string change_error;  // enable and disable fail with it
  std::vector<std::string> calls;

  Query is_enabled() override {
    calls.push_back("query");
    if (!query_error.empty()) return {std::nullopt, query_error};
    return {enabled, {}};
  }
  std::string enable() override { return change(true); }
  std::string disable() override { return change(false); }

 private:
  std::string change(bool on) {
    calls.push_back(on ? "enable" : "disable");
    // State changes only on success, so a failed enable leaves the entry off.
    if (change_error.empty()) enabled = on;
    return change_error;
  }
};

// Builds a SettingsHookEnv whose callbacks write into this harness's fields; they capture this, so
// env must not be used after the harness is gone.
struct Harness {
  std::vector<std::function<void()>> jobs;
  // When false, post_to_main refuses each job, returning false without queuing it.
  bool posting_works = true;
  std::vector<ActivationPolicy> policies;
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  platform::keys::SimKeyGrabber grabber;
  std::shared_ptr<platform::keys::ShortcutRegistry> registry =
      std::make_shared<platform::keys::ShortcutRegistry>(grabber);
  int panel_toggles = 0;
  int mic_toggles = 0;
  std::shared_ptr<const SettingsHookEnv> env;

  Harness() {
    auto e = std::make_shared<SettingsHookEnv>();
    e->post_to_main = [this](std::function<void()> job) {
      if (!posting_works) return false;
      jobs.push_back(std::move(job));
      return true;
    };
    e->set_activation_policy = [this](ActivationPolicy p) { policies.push_back(p); };
    e->launch_agent = agent;
    e->shortcuts = registry;
    // Panel action first, mic action second; the counters show which one a key press reached.
    e->actions = {[this] { ++panel_toggles; }, [this] { ++mic_toggles; }};
    env = std::move(e);
  }

  void run_jobs() {
    // Moving the queue out first lets a running job post new jobs without disturbing this loop;
    // they wait for the next run_jobs.
    auto pending = std::move(jobs);
    jobs.clear();
    for (auto& job : pending) job();
  }

  // Formats each registered shortcut back to text, so a differently ordered input such as
  // "Super+Alt+Control+KeyM" shows up as "Control+Alt+Super+KeyM".
  std::vector<std::string> registered() const {
    std::vector<std::string> out;
    for (const auto& s : registry->registered()) out.push_back(platform::keys::format_shortcut(s));
    return out;
  }
};

Shortcut shortcut(const char* text) { return *platform::keys::parse_shortcut(text).shortcut; }

TEST(SettingsHook, FirstCallWithDefaultsSetsEverything) {
  Harness h;
  sync_desktop_settings(h.env, std::nullopt, Settings{});
  EXPECT_EQ(h.agent->calls, (std::vector<std::string>{"query", "enable"}));
  // One job sets the activation policy and one applies shortcuts; with defaults that gives
  // Accessory and only the mic combination registered.
  ASSERT_EQ(h.jobs.size(), 2u);
  h.run_jobs();
  EXPECT_EQ(h.policies, std::vector<ActivationPolicy>{ActivationPolicy::Accessory});
  EXPECT_EQ(h.registered(), std::vector<std::string>{"Control+Alt+Super+KeyM"});
}

// Each case keeps default settings as the old value and changes only the new copy. The agent is
// queried on every call, even when nothing relevant changed, and is brought back into line with
// open_at_login. A query that fails changes nothing and logs nothing.
TEST(SettingsHook, DecisionTableOverOldAndNew) {
  struct Case {
    const char* name;
    bool has_old;
    std::function<void(Settings&)> change;  // applied to the new settings
    std::function<void(FakeAgent&)> agent;  // agent state before the call
    std::vector<ActivationPolicy> policies;
    std::vector<std::string> agent_calls;
    bool shortcut_job;
    std::string warning;
  };
  const auto none = [](Settings&) {};
  const auto in_sync = [](FakeAgent& a) { a.enabled = true; };
  const std::vector<Case> cases{
      {"nothing relevant changed", true, [](Settings& s) { s.show_silent_apps = true; }, in_sync, {}, {"query"}, false,
       ""},
      {"showInDock on", true, [](Settings& s) { s.show_in_dock = true; }, in_sync, {ActivationPolicy::Regular},
       {"query"}, false, ""},
      {"panel shortcut set", true, [](Settings& s) { s.shortcut_panel = "Alt+KeyP"; }, in_sync, {}, {"query"}, true,
       ""},
      {"mic shortcut cleared", true, [](Settings& s) { s.shortcut_mic.reset(); }, in_sync, {}, {"query"}, true, ""},
      {"entry removed by hand comes back", true, none, [](FakeAgent& a) { a.enabled = false; }, {},
       {"query", "enable"}, false, ""},
      {"openAtLogin off", true, [](Settings& s) { s.open_at_login = false; }, in_sync, {}, {"query", "disable"},
       false, ""},
      {"enable fails", true, none,
       [](FakeAgent& a) {
         a.enabled = false;
         a.change_error = "disk full";
       },
       {}, {"query", "enable"}, false, "launch at login change failed: disk full"},
      {"query fails", true, [](Settings& s) { s.open_at_login = false; },
       [](FakeAgent& a) { a.query_error = "unreadable"; }, {}, {"query"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    sound_core::log::Capture log;
    c.agent(*h.agent);
    // Only calls made by sync_desktop_settings are compared.
    h.agent->calls.clear();
    Settings old;
    Settings now = old;
    c.change(now);
    sync_desktop_settings(h.env, c.has_old ? std::optional(old) : std::nullopt, now);
    EXPECT_EQ(h.agent->calls, c.agent_calls);
    const std::size_t shortcut_jobs = c.shortcut_job ? 1 : 0;
    // For example, "showInDock on" expects one policy job and no shortcut job: 1 + 0 = 1.
    EXPECT_EQ(h.jobs.size(), c.policies.size() + shortcut_jobs);
    h.run_jobs();
    EXPECT_EQ(h.policies, c.policies);
    if (c.warning.empty()) {
      EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
    } else {
      // log.lines carries the logger prefix, while log.messages holds the bare text.
      EXPECT_THAT(log.lines(), ::testing::ElementsAre("[quilvo_lib][WARN] " + c.warning));
    }
  }
}

// A refused post drops the job, but the agent calls still happen because they do not go through
// post_to_main.
TEST(SettingsHook, JobsThatCannotBePostedAreDropped) {
  Harness h;
  h.posting_works = false;
  sync_desktop_settings(h.env, std::nullopt, Settings{});
  EXPECT_TRUE(h.jobs.empty());
  EXPECT_EQ(h.agent->calls, (std::vector<std::string>{"query", "enable"}));  // not a main-thread job
}

// Both texts name one combination: mic registers first, so the panel attempt fails with a warning
// that quotes the panel text as written, and a press toggles only the microphone.
TEST(ApplyShortcuts, SameCombinationTwiceGoesToTheMicrophone) {
  Harness h;
  sound_core::log::Capture log;
  Settings s;
  s.shortcut_mic = "Control+Alt+Super+KeyM";
  s.shortcut_panel = "Super+Alt+Control+KeyM";  // the same keys, written otherwise
  apply_shortcuts(*h.registry, h.env->actions, s);
  EXPECT_EQ(h.registered(), std::vector<std::string>{"Control+Alt+Super+KeyM"});
  EXPECT_THAT(log.messages(), ::testing::ElementsAre("panel shortcut Super+Alt+Control+KeyM not registered: key "
                                                     "combination already registered"));
  h.grabber.press(shortcut("Control+Alt+Super+KeyM"), KeyState::Pressed);
  EXPECT_EQ(h.mic_toggles, 1);
  EXPECT_EQ(h.panel_toggles, 0);
}

// An unknown key warns and skips that shortcut only; an empty or absent text registers nothing and
// logs nothing; a failing grab warns once for each shortcut.
TEST(ApplyShortcuts, InvalidEmptyAndAbsentTextsAndAFailingGrab) {
  struct Case {
    std::optional<std::string> mic;
    std::optional<std::string> panel;
    std::string grab_error;
    std::vector<std::string> registered;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"Control+Bogus", "Alt+KeyP", "", {"Alt+KeyP"}, {"mic shortcut Control+Bogus not registered: unknown key \"Bogus\""}},
      {"", std::nullopt, "", {}, {}},
      {std::nullopt, "", "", {}, {}},
      {"Control+Alt+Super+KeyM", "Alt+KeyP", "global key grabs are not available in a Wayland session", {},
       {"mic shortcut Control+Alt+Super+KeyM not registered: global key grabs are not available in a Wayland session",
        "panel shortcut Alt+KeyP not registered: global key grabs are not available in a Wayland session"}},
      {"Control+\x1b[2J", std::nullopt, "", {}, {"mic shortcut Control+\\x1b[2J not registered: unknown key \"?[2J\""}},
  };
  for (const auto& c : cases) {
    Harness h;
    sound_core::log::Capture log;
    // Whatever was registered before is gone after the job.
    ASSERT_EQ(h.registry->register_shortcut("Shift+KeyX", {}), "");
    h.grabber.fail_grabs(c.grab_error);
    Settings s;
    s.shortcut_mic = c.mic;
    s.shortcut_panel = c.panel;
    apply_shortcuts(*h.registry, h.env->actions, s);
    EXPECT_EQ(h.registered(), c.registered);
    EXPECT_EQ(log.messages(), c.warnings);
    EXPECT_FALSE(h.grabber.press(shortcut("Shift+KeyX"), KeyState::Pressed));
  }
}

// Each combination is pressed and released once; counts of 1 show a release does nothing. The mic
// combination is the default, left unchanged in s.
TEST(ApplyShortcuts, HandlersActOnPressOnly) {
  Harness h;
  Settings s;
  s.shortcut_panel = "Alt+KeyP";
  apply_shortcuts(*h.registry, h.env->actions, s);
  for (const char* text : {"Alt+KeyP", "Control+Alt+Super+KeyM"}) {
    h.grabber.press(shortcut(text), KeyState::Pressed);
    h.grabber.press(shortcut(text), KeyState::Released);
  }
  EXPECT_EQ(h.panel_toggles, 1);
  EXPECT_EQ(h.mic_toggles, 1);
}

}  // namespace
}  // namespace quilvo
