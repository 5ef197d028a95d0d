// Event-to-view latency of the real engine on the simulated system in
// real-time mode: a setAppFraction event sent on the engine channel until
// the next published view shows the new percent.
//   apps:0      the demo world (three playing applications)
//   apps:200    the demo world plus 200 playing applications
//   apps:1000   the demo world plus 1,000 playing applications
//   io:1        the aggregate devices run their I/O cycles on real-time
//               threads, as in the program; io:0 leaves them idle, which
//               gives the engine's own share of the latency
// Before timing, every playing application is set off its default level, so
// each has its own tap and aggregate device. Each iteration's time is one
// event's latency (manual time); the counters give the median and the worst.
//   build/default/bench/bench_event_latency [--benchmark_filter=apps:200/io:1]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/platform.hpp"
#include "platform/sim_world.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/log.hpp"
#include "sound_core/view/view.hpp"

namespace {

namespace sim = platform::sim;
using Clock = std::chrono::steady_clock;

// The demo world with `apps` more bundled applications, each playing its own
// quiet sine on the default output.
std::string world_json(int apps) {
  auto doc = nlohmann::ordered_json::parse(sim::demo_world_json());
  for (int i = 0; i < apps; ++i) {
    const std::string name = "App" + std::to_string(i);
    const std::string path = "Applications/" + name + ".app";
    doc["bundles"].push_back({{"path", path},
                              {"executable", name},
                              {"info",
                               {{"CFBundleIdentifier", "com.example.app" + std::to_string(i)},
                                {"CFBundleName", name},
                                {"CFBundleExecutable", name}}}});
    doc["processes"].push_back({{"pid", 20000 + i},
                                {"bundle", path},
                                {"runningOutput", true},
                                {"signal", {{"type", "sine"}, {"frequency", 100.0 + i}, {"level", 0.001}}}});
  }
  return doc.dump();
}

// Keys of the applications that play in the demo world or were added.
std::vector<std::string> app_keys(int apps) {
  std::vector<std::string> keys{"org.mozilla.firefox", "com.spotify.client", "us.zoom.xos"};
  for (int i = 0; i < apps; ++i) keys.push_back("com.example.app" + std::to_string(i));
  return keys;
}

struct Views {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t seq = 0;
  std::vector<std::pair<std::string, std::uint16_t>> percents;  // of the latest view

  void publish(const sound_core::SoundView& v) {
    std::vector<std::pair<std::string, std::uint16_t>> p;
    p.reserve(v.apps.size());
    for (const auto& a : v.apps) p.emplace_back(a.key, a.percent);
    {
      std::lock_guard lk(mu);
      percents = std::move(p);
      ++seq;
    }
    cv.notify_all();
  }

  // Waits for a view published after `after` in which every key in `keys`
  // shows `percent`.
  bool wait_for(const std::vector<std::string>& keys, std::uint16_t percent, std::uint64_t after,
                Clock::duration timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] {
      if (seq <= after) return false;
      for (const auto& k : keys) {
        auto it = std::find_if(percents.begin(), percents.end(), [&](const auto& e) { return e.first == k; });
        if (it == percents.end() || it->second != percent) return false;
      }
      return true;
    });
  }

  std::uint64_t current() {
    std::lock_guard lk(mu);
    return seq;
  }
};

void send_fraction(const sound_core::EngineHandle& engine, const std::string& key, double fraction) {
  sound_core::send_ui_event(
      engine, nlohmann::json{{"type", "setAppFraction"}, {"key", key}, {"fraction", fraction}}.dump());
}

void BM_EventToView(benchmark::State& bs) {
  const int apps = static_cast<int>(bs.range(0));
  const bool real_time = bs.range(1) != 0;
  sound_core::log::set_stdout(false);
  const auto scratch = std::filesystem::temp_directory_path() /
                       ("quilvo-bench-latency-" + std::to_string(::getpid()) + "-" + std::to_string(apps) + "-" +
                        std::to_string(bs.range(1)));
  std::filesystem::remove_all(scratch);
  auto loaded = sim::load_world(world_json(apps), scratch / "bundles");
  if (!loaded.world) {
    bs.SkipWithError(("world: " + loaded.error).c_str());
    return;
  }
  auto& world = *loaded.world;
  if (real_time) world.audio().set_drive_mode(sim::DriveMode::RealTime);
  platform::RecordingOpener opener;
  platform::Platform plat{world.audio(), world.processes(), world.permissions(), opener, platform::system_clock()};
  Views views;
  auto engine = sound_core::spawn_engine(
      scratch / "settings", "1.0.0", [&](const sound_core::SoundView& v) { views.publish(v); },
      [](const sound_core::Settings*, const sound_core::Settings&) {}, plat);

  // Every application off its default: one tap each.
  const auto keys = app_keys(apps);
  const auto before = views.current();
  for (const auto& k : keys) send_fraction(engine, k, 0.3);  // 40 %
  const bool ready = views.wait_for(keys, 40, before, std::chrono::seconds(600));
  const auto deadline = Clock::now() + std::chrono::seconds(600);
  while (ready && world.audio().taps().size() < keys.size() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ready || world.audio().taps().size() < keys.size()) {
    bs.SkipWithError("the applications' taps did not all appear");
  } else {
    std::vector<double> seconds;
    std::size_t i = 0;
    for (auto _ : bs) {
      // Each round moves the next application to 60 % (timed) and back to
      // 40 % (untimed), so every event changes the view.
      const std::string& key = keys[i++ % keys.size()];
      const auto seq = views.current();
      const auto t0 = Clock::now();
      send_fraction(engine, key, 0.45);
      if (!views.wait_for({key}, 60, seq, std::chrono::seconds(60))) {
        bs.SkipWithError("no view showed the event within 60 s");
        break;
      }
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      bs.SetIterationTime(s);
      seconds.push_back(s);
      const auto back = views.current();
      send_fraction(engine, key, 0.3);
      (void)views.wait_for({key}, 40, back, std::chrono::seconds(60));
    }
    if (!seconds.empty()) {
      std::sort(seconds.begin(), seconds.end());
      bs.counters["median_ms"] = seconds[seconds.size() / 2] * 1e3;
      bs.counters["max_ms"] = seconds.back() * 1e3;
    }
    bs.counters["taps"] = double(world.audio().taps().size());
  }
  sound_core::shutdown_engine(engine);
  world.audio().set_drive_mode(sim::DriveMode::Manual);
  loaded.world.reset();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}
BENCHMARK(BM_EventToView)
    ->ArgNames({"apps", "io"})
    ->ArgsProduct({{0, 200, 1000}, {1, 0}})
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
