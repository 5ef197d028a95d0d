// Update checks, background staging, install and restart against a loopback
// HTTPS server.
#include <gtest/gtest.h>

#include <algorithm>

#include "quilvo/modules/manifest.hpp"
#include "sound_core/log.hpp"
#include "update_fixture.hpp"

namespace quilvo::modules::test {
namespace {

using namespace std::chrono_literals;

// Names every entry in the folder that holds the bundle; tests expect exactly {"quilvo"}, so an
// old bundle or a temporary copy left beside it fails them. Entries come in directory order, so
// the comparison only holds steady while one entry is expected.
std::vector<std::string> leftovers(const World& w) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(w.bundle.parent_path())) names.push_back(e.path().filename().string());
  return names;
}

// Position of the first line that starts with `prefix`, or -1 when there is none. A missing later
// line gives -1, so an EXPECT_LT that compares two positions also fails when that line was never
// logged.
std::ptrdiff_t index_of(const std::vector<std::string>& lines, std::string_view prefix) {
  const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  return it == lines.end() ? -1 : it - lines.begin();
}

TEST(UpdateFlow, CheckStagesInTheBackgroundThenInstallsTheStagedArchiveAndRestarts) {
  sound_core::log::Capture cap;
  World w;
  w.publish_signed("1.0.3");
  const std::string archive_path = "/quilvo/quilvo-1.0.3.tar.gz";

  // The check returns at once with the offer not yet ready, while the archive is staged in the
  // background.
  auto r = check_for_update(*w.app);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.offer, (UpdateOffer{"1.0.3", false}));
  // The offer is noted before its status is sent: both, then.
  ASSERT_TRUE(eventually([&] { return w.last() == UpdateOffer{"1.0.3", true} && w.statuses().size() >= 2; }));
  // The staged archive has arrived as bytes, not as a version alone.
  EXPECT_TRUE(w.staging_holds("1.0.3", true));
  const auto statuses = w.statuses();
  // Exactly two statuses: the offer as not ready, then as ready. A third would mean a status was
  // sent twice.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].update, (sound_core::UpdateView{"1.0.3", false}));
  EXPECT_EQ(statuses[1].update, (sound_core::UpdateView{"1.0.3", true}));

  // A small archive with an announced length: one progress line, after the
  // last chunk, before the completion line.
  const auto msgs = cap.messages();
  // Only the length is compared. A fresh archive of the same version has the length of the one
  // served, though its gzip time may differ.
  const auto size = bundle_archive("1.0.3").size();
  const auto progress = std::count_if(msgs.begin(), msgs.end(), [](auto& m) { return m.starts_with("update download "); });
  EXPECT_EQ(progress, 1);
  // For an archive of, say, 2000 bytes, the expected line is "update download 2000/2000": the
  // whole announced length, reported once.
  const auto line = index_of(msgs, "update download " + std::to_string(size) + "/" + std::to_string(size));
  ASSERT_GE(line, 0);
  EXPECT_LT(line, index_of(msgs, "update payload downloaded"));
  EXPECT_GE(index_of(msgs, "staged update 1.0.3 (" + std::to_string(size) + " bytes)"), 0);

  // The version is already staged: ready at once, no second download.
  r = check_for_update(*w.app);
  EXPECT_EQ(r.offer, (UpdateOffer{"1.0.3", true}));
  // Still one request for the archive, so the ready answer came from staging.
  EXPECT_EQ(w.server.hits(archive_path), 1);

  ASSERT_TRUE(spawn_ui_install(*w.app));
  // The restart is counted by the World's hook, not done for real.
  ASSERT_TRUE(eventually([&] { return w.restarts.load() == 1; }));
  EXPECT_EQ(w.installed_version(), "1.0.3");
  EXPECT_NE(text_of(w.exe).find("quilvo 1.0.3"), std::string::npos);
  EXPECT_EQ(leftovers(w), std::vector<std::string>{"quilvo"});  // the old bundle is gone
  EXPECT_TRUE(w.staging_empty());
  EXPECT_EQ(w.server.hits(archive_path), 1);  // installed from the staged bytes
  EXPECT_TRUE(cap.contains("update 1.0.3 installed — restarting"));
  // Waits a little so that a second restart, if one came late, would be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.restarts.load(), 1);
}

// One way a download goes wrong. `serve` changes the server after the good manifest is up, and
// `message` must appear both in the log and in the install error.
struct BadDownload {
  const char* name;
  std::function<void(World&)> serve;  // after a good manifest is published
  const char* message;
};

// Replaces only the archive's route, so the published manifest still points here.
void serve_archive(World& w, Server::Handler h) { w.server.route("/quilvo/quilvo-1.0.3.tar.gz", std::move(h)); }

TEST(UpdateFlow, BadDownloadsFailWithoutTouchingTheInstallationAndALaterCheckRetries) {
  const Bytes good = bundle_archive("1.0.3");
  const std::vector<BadDownload> cases = {
      {"bad signature",
       [&](World& w) { w.publish("1.0.3", good, sign(material().good, bundle_archive("6.6.6"))); },
       "update signature: signature verification failed"},
      {"wrong key id", [&](World& w) { w.publish("1.0.3", good, sign(material().other, good)); },
       "does not match the public key"},
      {"legacy signature, tampered archive",
       [&](World& w) {
         // One bit flipped in the middle of the archive. The legacy signature still covers the
         // untouched bytes, so verification must catch the change.
         Bytes tampered = good;
         tampered[tampered.size() / 2] ^= 1;
         w.publish("1.0.3", tampered, sign(material().good, good, /*legacy=*/true));
       },
       "update signature: signature verification failed"},
      {"truncated transfer",
       [&](World& w) {
         serve_archive(w, [&](const httplib::Request&, httplib::Response& res) {
           // Announces the full length but writes half, then returns false to end the transfer
           // early.
           res.set_content_provider(good.size(), "application/octet-stream",
                                    [&](size_t, size_t, httplib::DataSink& sink) {
                                      sink.write(reinterpret_cast<const char*>(good.data()), good.size() / 2);
                                      return false;
                                    });
         });
       },
       "could not download the update"},
      {"oversized, announced",
       [&](World& w) { serve_archive(w, [](auto&, httplib::Response& res) { res.set_content(std::string(2 << 20, 'x'), "application/octet-stream"); }); },
       "response larger than 1048576 bytes"},
      {"oversized, not announced",
       [&](World& w) {
         serve_archive(w, [](auto&, httplib::Response& res) {
           // Chunked, so no length is announced. 64 KiB blocks run up to 4 MiB, and the client has
           // to cut the body off itself once it passes 1048576 bytes, after 16 blocks.
           res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
             if (offset >= (4u << 20)) {
               sink.done();
               return true;
             }
             const std::string block(64 * 1024, 'x');
             return sink.write(block.data(), block.size());
           });
         });
       },
       "response larger than 1048576 bytes"},
      {"stalled server",
       [&](World& w) {
         serve_archive(w, [&w, &good](auto&, httplib::Response& res) {
           res.set_content_provider(good.size(), "application/octet-stream",
                                    [&w, &good](size_t, size_t, httplib::DataSink& sink) {
                                      // Sends 100 bytes, then stalls until the server is released
                                      // or 30 s pass. The failure must come from the client's
                                      // low-speed limit, which is well under the 30 s stall.
                                      sink.write(reinterpret_cast<const char*>(good.data()), 100);
                                      w.server.hold(30s);
                                      return false;
                                    });
         });
       },
       "could not download the update: Operation too slow"},
      {"redirect to http",
       [&](World& w) {
         // Sends the client to plain http on the server's own port. The download must fail either
         // way.
         const std::string to = "http://127.0.0.1:" + std::to_string(w.server.port) + "/quilvo/plain.tar.gz";
         serve_archive(w, [to](auto&, httplib::Response& res) { res.set_redirect(to); });
       },
       "could not download the update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log capture and World for each case, so hit counts and log lines from one case never
    // reach the next.
    sound_core::log::Capture cap;
    World w;
    w.publish("1.0.3", good, sign(material().good, good));
    c.serve(w);

    auto r = check_for_update(*w.app);
    EXPECT_EQ(r.offer, (UpdateOffer{"1.0.3", false}));
    // The failure shows up in the log only, since the check itself already returned the offer.
    ASSERT_TRUE(eventually([&] { return cap.contains("staging update 1.0.3 failed: "); }));
    EXPECT_TRUE(cap.contains(c.message));
    ASSERT_TRUE(eventually([&] { return w.staging_empty(); }));
    EXPECT_EQ(w.last(), (UpdateOffer{"1.0.3", false}));

    // Install downloads again in the foreground and hits the same fault. The error it returns
    // carries the case's message, and the log names the stage, "download".
    const auto err = install_update(*w.app);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find(c.message), std::string::npos) << *err;
    EXPECT_TRUE(cap.contains("update install failed at download: " + *err));
    EXPECT_EQ(w.installed_version(), "1.0.2");
    EXPECT_EQ(leftovers(w), std::vector<std::string>{"quilvo"});
    EXPECT_EQ(w.restarts.load(), 0);

    // The server mends its release: the next check downloads again.
    w.publish_signed("1.0.3");
    // The result is ignored. The fresh staging run is seen through `last()` turning ready.
    check_for_update(*w.app);
    EXPECT_TRUE(eventually([&] { return w.last() == UpdateOffer{"1.0.3", true}; }));
  }
}

TEST(UpdateFlow, InstallUsesTheVersionTheServerOffersNow) {
  {
    sound_core::log::Capture cap;
    World w;
    // With the running version offered, install's re-check finds nothing newer and stops before
    // any download.
    w.publish_signed("1.0.2");  // the running version: nothing newer
    const auto err = install_update(*w.app);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "no update is available any more");
    EXPECT_TRUE(cap.contains("update install failed at re-check: no update is available any more"));
    EXPECT_EQ(w.installed_version(), "1.0.2");
  }
  {
    // Staged bytes of 1.0.3, the server now offers 1.0.4: 1.0.4 is
    // downloaded and installed, the staged bytes stay.
    World w;
    {
      // The guard is dropped at the end of this block, before install needs staging.
      auto lk = lock_staging(w.app->updater);
      w.app->updater.staging = StagedUpdate{"1.0.3", bundle_archive("1.0.3")};
    }
    w.publish_signed("1.0.4");
    // An empty result means success. The 1.0.4 offered now wins over the staged 1.0.3.
    EXPECT_FALSE(install_update(*w.app));
    EXPECT_EQ(w.installed_version(), "1.0.4");
    EXPECT_EQ(w.restarts.load(), 1);
    EXPECT_TRUE(w.staging_holds("1.0.3", true));
  }
}

TEST(UpdateFlow, OneInstallAtATime) {
  sound_core::log::Capture cap;
  World w;
  std::atomic<bool> open{false};
  // Hold the re-check until the second request has been made. The archive
  // served is the one signed: two archives made a second apart differ in
  // their gzip header's time.
  const auto archive = bundle_archive("1.0.3");
  w.server.serve("/quilvo/quilvo-1.0.3.tar.gz", archive);
  nlohmann::json manifest = {{"version", "1.0.3"},
                             {"platforms",
                              {{current_platform(),
                                {{"url", w.server.url("/quilvo/quilvo-1.0.3.tar.gz")},
                                 {"signature", sign(material().good, archive)}}}}}};
  // Holds every manifest request until `open` is set, so the first install stays at its re-check
  // while the second request is made. `releasing` lets the server stop if the test fails first.
  w.server.route("/quilvo/latest.json", [&, body = manifest.dump()](auto&, httplib::Response& res) {
    while (!open && !w.server.releasing) std::this_thread::sleep_for(5ms);
    res.set_content(body, "application/json");
  });
  ASSERT_TRUE(spawn_ui_install(*w.app));
  // Refused at once while the first install is still held.
  EXPECT_FALSE(spawn_ui_install(*w.app));
  EXPECT_TRUE(cap.contains("update install already running; request ignored"));
  open = true;
  ASSERT_TRUE(eventually([&] { return w.restarts.load() == 1; }));
  // One archive request in all: the refused install fetched nothing.
  EXPECT_EQ(w.server.hits("/quilvo/quilvo-1.0.3.tar.gz"), 1);
  EXPECT_EQ(w.installed_version(), "1.0.3");
}

TEST(UpdateFlow, ConcurrentChecksAndNewerOffersDuringADownload) {
  sound_core::log::Capture cap;
  World w;
  const auto archive = bundle_archive("1.0.3");
  w.publish("1.0.3", archive, sign(material().good, archive));
  std::atomic<bool> open{false};
  // Holds the archive until `open` is set, so both checks run during the download.
  w.server.route("/quilvo/quilvo-1.0.3.tar.gz", [&](auto&, httplib::Response& res) {
    while (!open && !w.server.releasing) std::this_thread::sleep_for(5ms);
    res.set_content(std::string(archive.begin(), archive.end()), "application/octet-stream");
  });

  // Two checks while the download runs: one download.
  check_for_update(*w.app);
  // Waits for the download request to arrive before the second check.
  ASSERT_TRUE(eventually([&] { return w.server.hits("/quilvo/quilvo-1.0.3.tar.gz") == 1; }));
  // The second check still offers 1.0.3 as not ready and starts no second download, which the hit
  // count below confirms.
  EXPECT_EQ(check_for_update(*w.app).offer, (UpdateOffer{"1.0.3", false}));

  // A newer offer takes `staging` over while 1.0.3 still downloads: the
  // finished 1.0.3 archive is dropped and never offered as ready.
  {
    auto lk = lock_staging(w.app->updater);
    // A newer offer with no bytes yet. The finished 1.0.3 download must not replace it.
    w.app->updater.staging = StagedUpdate{"1.0.9", std::nullopt};
  }
  open = true;
  ASSERT_TRUE(eventually([&] { return cap.contains("staged update 1.0.3"); }));
  // Time for a wrong status or a second request to show up after the staged line.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.server.hits("/quilvo/quilvo-1.0.3.tar.gz"), 1);
  EXPECT_EQ(w.last(), (UpdateOffer{"1.0.3", false}));
  EXPECT_TRUE(w.staging_holds("1.0.9", false));
}

TEST(UpdateFlow, UserCheckShowsCheckingThenItsOutcome) {
  struct Case {
    const char* name;
    // With no manifest published, the check gets a server error.
    const char* version;  // null: the server has no manifest
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {"server error", nullptr, kNoteCheckFailed},
      {"nothing newer", "1.0.2", kNoteUpToDate},
      {"an update", "1.0.3", std::nullopt},
  };
  // One World for all rows, in order. A later publish replaces the manifest, and the first row
  // runs before anything is published.
  World w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.version) w.publish_signed(c.version);
    // Only statuses sent after this count are looked at.
    const auto before = w.statuses().size();
    handle_check_updates(*w.app);
    auto st = w.statuses();
    ASSERT_GT(st.size(), before);
    // The "checking" status is already there when handle_check_updates returns, so it is sent
    // before the check finishes.
    EXPECT_EQ(st[before].update_note, std::optional<std::string>(kNoteChecking));
    ASSERT_TRUE(eventually([&] {
      st = w.statuses();
      // Waits for a final status other than "checking". For an update the note is empty and the
      // offer is shown instead.
      return st.back().update_note == c.note && st.back().update_note != std::optional<std::string>(kNoteChecking);
    }));
  }
  EXPECT_EQ(w.statuses().back().update->version, "1.0.3");
}

TEST(UpdateFlow, PeriodicCheckFollowsTheSettingAndStopsAtOnce) {
  UpdateTimings t = World::test_timings();
  // First check at once, then every 20 ms. With the setting off for 200 ms, some ten passes see it
  // and fetch nothing.
  t.first_check = 0ms;
  t.check_interval = 20ms;
  World w(World::test_options(), t);
  w.publish_signed("1.0.2");
  w.check_updates = false;
  auto self = w.app;
  // The task holds its own copy of the app pointer, so the app outlives the World's handle while
  // the task runs.
  ASSERT_TRUE(w.app->tasks.spawn([self](std::stop_token) { run_update_checks(*self); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.server.hits("/quilvo/latest.json"), 0);
  w.check_updates = true;
  // At least two fetches show the loop kept running once the setting came on.
  EXPECT_TRUE(eventually([&] { return w.server.hits("/quilvo/latest.json") >= 2; }));
}

TEST(UpdateFlow, ExitEndsSleepsAndStalledTransfersAtOnce) {
  UpdaterOptions o = World::test_options();
  // Two-minute transfer limits, so only stopping can end the stalled manifest within the test.
  o.manifest_limits.total_timeout = 120s;
  o.manifest_limits.low_speed_time = 120s;
  World w(o);  // every wait is an hour long, the transfer may stall for two minutes
  w.server.route("/quilvo/latest.json", [&](auto&, httplib::Response& res) {
    // The manifest body never arrives. The handler stalls until the server is released or 60 s
    // pass.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink&) {
      w.server.hold(60s);
      return false;
    });
  });
  auto self = w.app;
  // Starts the periodic checks, whose sleeps last an hour under test timings.
  start_update_tasks(*w.app);
  ASSERT_TRUE(w.app->tasks.spawn([self](std::stop_token) { ui_check_updates(*self); }));
  ASSERT_TRUE(eventually([&] { return w.server.hits("/quilvo/latest.json") == 1; }));
  // Far below the hour-long sleeps and the stalled transfer's limits.
  EXPECT_TRUE(stop_update_tasks(*w.app, 10s));
  // Once stopped, the task set takes no new work.
  EXPECT_FALSE(w.app->tasks.spawn([](std::stop_token) {}));
}

}  // namespace
}  // namespace quilvo::modules::test
