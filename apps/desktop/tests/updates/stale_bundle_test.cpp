// The replaced-bundle watcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sound_core/log.hpp"
#include "update_fixture.hpp"

namespace quilvo::modules::test {
namespace {

using namespace std::chrono_literals;

// Reading the same unchanged file twice must give equal fingerprints, a missing path gives an
// empty one, and clearing only the modification time is enough to make two fingerprints unequal.
TEST(StaleBundle, FingerprintsDifferByInodeSizeOrTime) {
  TempDir d;
  const auto f = d.path() / "exe";
  write_file(f, bytes_of("aaaa"));
  const auto first = bundle_fingerprint(f);
  ASSERT_TRUE(first);
  EXPECT_EQ(bundle_fingerprint(f), first);
  EXPECT_FALSE(bundle_fingerprint(d.path() / "missing"));
  BundleFingerprint no_time = *first;
  no_time.modified.reset();
  EXPECT_NE(no_time, *first);
}

// Each case changes the executable in a different way; the watcher must notice it, log exactly
// once, publish the restart offer, and let installUpdate restart without fetching the manifest.
TEST(StaleBundle, AReplacedExecutableOffersARestartOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"same size, new file",
       [](const fs::path& exe) {
         // Copying to a sibling and renaming it over the original keeps size and content, so only
         // the new inode shows the change.
         const auto next = exe.parent_path() / "quilvo.new";
         write_file(next, read_file(exe), fs::perms(0755));
         fs::rename(next, exe);
       }},
      {"touched",
       [](const fs::path& exe) {
         // The first entry leaves the access time alone with UTIME_OMIT; the second sets the
         // modification time to a fixed second, so only the time differs.
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
       }},
      {"deleted, then written anew",
       [](const fs::path& exe) {
         const auto kept = read_file(exe);
         fs::remove(exe);
         std::this_thread::sleep_for(150ms);  // several looks at a missing file
         write_file(exe, kept, fs::perms(0755));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sound_core::log::Capture cap;
    UpdateTimings t = World::test_timings();
    // A 10 ms interval makes each 50 ms wait span several looks.
    t.watch_interval = 10ms;
    World w(World::test_options(), t);
    start_update_tasks(*w.app);
    // Several unchanged looks happen first, so a false report at start would fail the check below.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(w.app->bundle_replaced.load());
    c.change(w.exe);
    ASSERT_TRUE(eventually([&] { return w.app->bundle_replaced.load(); }));
    // Further looks after the change show that the log line is not repeated.
    std::this_thread::sleep_for(50ms);
    const auto msgs = cap.messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "app bundle replaced on disk; offering a restart to finish the update"), 1);
    EXPECT_EQ(w.statuses().back().update, (sound_core::UpdateView{"a new build", true}));

    // "installUpdate" now restarts at once, without asking the server.
    handle_install_update(*w.app);
    EXPECT_EQ(w.restarts.load(), 1);
    EXPECT_EQ(w.server.hits("/quilvo/latest.json"), 0);
  }
}

// Removing the file alone must not count as a replacement; only a file coming back, as in the
// deleted-then-written case, does.
TEST(StaleBundle, NoChangeWhileTheExecutableIsMissing) {
  UpdateTimings t = World::test_timings();
  t.watch_interval = 10ms;
  World w(World::test_options(), t);
  start_update_tasks(*w.app);
  fs::remove(w.exe);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(w.app->bundle_replaced.load());
}

}  // namespace
}  // namespace quilvo::modules::test
