// The status the update module sends the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "update_fixture.hpp"

namespace quilvo::modules::test {
namespace {

using sound_core::BlockedView;
using sound_core::UpdateView;

TEST(ShellStatus, CarriesTheOfferTheReplacedBundleTheNoteAndTheBlock) {
  World w;
  publish_shell_status(*w.app);
  auto st = w.statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0], (sound_core::ShellStatus{"1.0.2", std::nullopt, std::nullopt, std::nullopt}));

  w.app->bundle_replaced = true;
  EXPECT_EQ(current_shell_status(*w.app).update, (UpdateView{"a new build", true}));
  set_last_update(*w.app, {"2.0.0", false});  // an offer wins over the replaced bundle
  EXPECT_EQ(w.statuses().back().update, (UpdateView{"2.0.0", false}));

  {
    std::lock_guard lk(w.app->gate.mu);
    w.app->gate.block = GateBlock{"1.0.2", "withdrawn", std::nullopt};
  }
  set_update_note(w.app->updater, kNoteUpToDate);
  publish_shell_status(*w.app);
  const auto last = w.statuses().back();
  EXPECT_EQ(last.blocked, (BlockedView{"withdrawn", std::nullopt}));
  EXPECT_EQ(last.update_note, std::optional<std::string>(kNoteUpToDate));
  set_update_note(w.app->updater, std::nullopt);
  EXPECT_EQ(current_shell_status(*w.app).update_note, std::nullopt);
}

TEST(ShellStatus, NothingIsSentBeforeTheShellStateIsRegistered) {
  World w(World::test_options(), World::test_timings(), /*register_engine=*/false);
  publish_shell_status(*w.app);
  set_last_update(*w.app, {"1.0.3", false});
  EXPECT_TRUE(w.statuses().empty());
}

TEST(ShellStatus, APublishStalledBeforeItsSendIsNotOvertaken) {
  World w;
  // The first publish stalls between its snapshot and its send while a
  // newer one starts; it goes on once the newer one has either been sent
  // past it (the fault) or is held back until the first is out.
  std::atomic<int> built{0};
  std::thread newer;
  w.app->seams.status_built = [&] {
    if (built.fetch_add(1) != 0) return;
    newer = std::thread([&] { set_last_update(*w.app, {"2.0.0", true}); });
    const auto held_by_us = [&] {
      return std::async(std::launch::async, [&] {
               const bool free = w.app->publish_mu.try_lock();
               if (free) w.app->publish_mu.unlock();
               return !free;
             }).get();
    };
    ASSERT_TRUE(eventually([&] { return built.load() > 1 || held_by_us(); }, std::chrono::seconds(60)));
  };
  set_last_update(*w.app, {"1.0.3", false});
  newer.join();
  const auto st = w.statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st.back().update, (UpdateView{"2.0.0", true}));
  EXPECT_EQ(st.back(), current_shell_status(*w.app));
}

}  // namespace
}  // namespace quilvo::modules::test
