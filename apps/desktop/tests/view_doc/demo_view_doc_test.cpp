// The state document of the demo world's first view, compared byte for byte
// with a stored copy. Run with QUILVO_UPDATE_GOLDEN=1 to rewrite the copy
// after a deliberate change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/platform.hpp"
#include "platform/sim_world.hpp"
#include "quilvo/state_document.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/log.hpp"
#include "sound_core/view/view.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sound_core;

// QUILVO_TEST_DATA comes from the build; the stored copy lives outside the per-run folder, so
// TearDown never removes it.
const fs::path kGolden = fs::path(QUILVO_TEST_DATA) / "view_doc" / "demo_first_view.json";
// Bundles live in a per-run folder; the document names it by this mark.
constexpr std::string_view kBundleMark = "$BUNDLES";

// Binary mode keeps line endings exactly as stored, so the comparison sees the file's own bytes.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each search resumes after the inserted text, so a replacement is not matched again; e.g.
// "/tmp/q/a /tmp/q/b" with from "/tmp/q" becomes "$BUNDLES/a $BUNDLES/b".
void replace_all(std::string& s, const std::string& from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

struct DemoWorld : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    log::set_stdout(false);
    // The process id keeps parallel runs apart; removing first clears anything left by an earlier
    // run with the same id.
    dir = fs::temp_directory_path() / ("quilvo-view-doc-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "settings");
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(DemoWorld, FirstViewDocumentMatchesTheStoredCopy) {
  auto load = platform::sim::load_demo_world(dir / "bundles");
  ASSERT_TRUE(load.world) << load.error;
  auto& world = *load.world;
  world.audio().flush_notifications();
  platform::RecordingOpener opener;
  // This clock moves only when set, so every time the view carries, and so the document, is the
  // same on each run.
  platform::ManualClock clock;
  platform::Platform plat{world.audio(), world.processes(), world.permissions(), opener, clock};

  std::vector<SoundView> views;
  auto [tx, rx] = make_channel<EngineMessage>();
  EngineStart start{tx,
                    std::move(rx),
                    dir / "settings",
                    "1.0.2",
                    [&](const SoundView& v) { views.push_back(v); },
                    [](const Settings*, const Settings&) {},
                    std::make_shared<std::atomic<bool>>(false)};
  auto state = engine_start(start, plat);
  // The first tick comes after the loop's first wait.
  clock.set(loop_deadline(*state, clock.now()));
  tick(*state, clock.now());
  // Teardown comes before the count check, so the engine is already stopped if the assertion
  // returns early; the single tick must have published exactly one view.
  engine_teardown(*state, start.receiver);
  ASSERT_EQ(views.size(), 1u);

  std::string doc = quilvo::write_state_document(views[0]);
  ASSERT_TRUE(nlohmann::json::accept(doc));
  // Bundle paths embed the per-run folder, which changes with the process id; swapping its root
  // for the mark makes documents from different runs comparable.
  replace_all(doc, world.bundle_root().string(), kBundleMark);
  doc += '\n';

  // Update mode writes the document and then skips, so it never compares against what it has just
  // written.
  if (const char* update = std::getenv("QUILVO_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    fs::create_directories(kGolden.parent_path());
    std::ofstream(kGolden, std::ios::binary) << doc;
    GTEST_SKIP() << "rewrote " << kGolden;
  }
  ASSERT_TRUE(fs::exists(kGolden)) << kGolden << " is missing; run with QUILVO_UPDATE_GOLDEN=1";
  EXPECT_EQ(doc, read_file(kGolden)) << "run with QUILVO_UPDATE_GOLDEN=1 after a deliberate change";
}

}  // namespace
