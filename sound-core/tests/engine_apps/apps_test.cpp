/*
 * Checks how the app resolver turns a process into an identity (key, name, kind, bundle path) and
 * how scan_processes groups audio process objects by that key. AppsFixture writes real bundles
 * under a temporary root and fills a SimProcessTable whose paths point into them. Tests then call
 * identify_process, scan_processes over FakeAudio or the simulated audio system, and resolve_app
 * against those files. IdentityTable covers most identity rules through a table of cases. The
 * other tests cover caching, group order, expiry of recently playing entries, the depth limit on
 * property lists read on the engine thread, and the path and text helpers.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_audio.hpp"
#include "platform/bundles.hpp"
#include "platform/sim_audio.hpp"
#include "platform/system.hpp"
#include "quilvo_test/nested_plist.hpp"
#include "sound_core/apps/apps.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/log.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::BundleSpec;
using platform::sim::SimProcess;
using platform::sim::SimProcessTable;
using sound_core::AppKind;

namespace {

// A machine with real bundles on disk and a process table pointing into it.
class AppsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/quilvo-apps-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    bundle("Player.app", {{"CFBundleIdentifier", std::string("com.example.player")}, {"CFBundleName", std::string("Player")}});
    // A second bundle shares Player's identifier but has a different name, so two copies map to
    // one key.
    bundle("Elsewhere/Player.app", {{"CFBundleIdentifier", std::string("com.example.player")},
                                    {"CFBundleName", std::string("Player Two")}});
    bundle("A.app", {{"CFBundleIdentifier", std::string("com.example.a")}, {"CFBundleName", std::string("A")}});
    // B.app lies inside A.app's Frameworks folder, which makes it a helper of A.
    bundle("A.app/Contents/Frameworks/B.app", {{"CFBundleIdentifier", std::string("com.example.b")},
                                               {"CFBundleName", std::string("B Helper")}});
    bundle("Term.app", {{"CFBundleIdentifier", std::string("com.example.term")}, {"CFBundleName", std::string("Term")}});
    bundle("NoId.app", {{"CFBundleName", std::string("NoId App")}});
    bundle("EmptyId.app", {{"CFBundleIdentifier", std::string("")}, {"CFBundleName", std::string("Empty")}});
    // The display name is only an ASCII space and a U+3000 space. The cases expect the name Foo,
    // not this bundle's CFBundleName.
    bundle("Foo.app", {{"CFBundleIdentifier", std::string("com.example.foo")},
                       {"CFBundleDisplayName", std::string(" \u3000")},
                       {"CFBundleName", std::string("Player")}});
    // The identifier is an integer rather than a string.
    bundle("IdNum.app", {{"CFBundleIdentifier", std::int64_t(7)}, {"CFBundleName", std::string("Num")}});
    // This bundle is written as a binary property list rather than XML.
    BundleSpec bin{"Applications/Bin.app", "", {}, platform::PlistFormat::Binary, false};
    bin.info = {{"CFBundleIdentifier", std::string("com.example.bin")},
                {"CFBundleDisplayName", std::string("Binary Player")}};
    ASSERT_TRUE(platform::write_bundle(root_, bin).ok());
    // Valid, but over the size cap: it must read as unreadable.
    bundle("Big.app", {{"CFBundleIdentifier", std::string("com.example.big")},
                       {"Padding", std::string(sound_core::kMaxInfoPlistBytes, 'x')}});
    bundle("Bad.app", {});
    // The text stops mid-element, so the property list is malformed.
    ASSERT_EQ(platform::write_raw_info_plist(app("Bad.app"), "<plist><dict><key>CFBundleIdentifier"), "");
    bundle("Arr.app", {});
    // This property list is valid, but its top level is an array.
    ASSERT_EQ(platform::write_raw_info_plist(app("Arr.app"), encode_array()), "");
    // This bundle has an identifier and no name; the cases expect Solo, the bundle's file name.
    bundle("Solo.app", {{"CFBundleIdentifier", std::string("com.example.solo")}});

    // The fields are pid, parent pid, executable path (nullopt when unreadable) and responsible
    // pid.
    table_.add({101, 1, exe("Player.app", "Player"), std::nullopt});
    table_.add({102, 130, exe("A.app/Contents/Frameworks/B.app", "B"), std::nullopt});
    // Pid 103 is a system tool whose responsible process is Term (104).
    table_.add({103, 1, "/usr/bin/afplay", 104});
    table_.add({104, 1, exe("Term.app", "Term"), std::nullopt});
    // Pid 105 is a child of Term with no responsible pid, so it can only be traced through its
    // parent.
    table_.add({105, 104, "/usr/bin/afplay", std::nullopt});
    table_.add({106, 1, "/opt/tools/bin/player", std::nullopt});
    table_.add({107, 1, "/usr/local/bin/player", std::nullopt});
    table_.add({108, 1, "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock", std::nullopt});
    table_.add({109, 1, "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", std::nullopt});
    table_.add({110, 1, "/System/Applications/Music.app/Contents/MacOS/Music", std::nullopt});
    // Pid 111 has no readable path.
    table_.add({111, 1, std::nullopt, std::nullopt});
    table_.add({112, 1, exe("NoId.app", "NoId"), std::nullopt});
    table_.add({113, 1, exe("EmptyId.app", "EmptyId"), std::nullopt});
    table_.add({114, 1, exe("Foo.app", "Foo"), std::nullopt});
    table_.add({115, 1, exe("Big.app", "Big"), std::nullopt});
    table_.add({116, 1, exe("Bad.app", "Bad"), std::nullopt});
    table_.add({117, 1, exe("Bin.app", "Bin"), std::nullopt});
    table_.add({118, 1, exe("Arr.app", "Arr"), std::nullopt});
    table_.add({119, 1, exe("IdNum.app", "IdNum"), std::nullopt});
    // Pid 120 names itself as its responsible process, and pid 121 names 0.
    table_.add({120, 1, exe("Player.app", "Player"), 120});
    table_.add({121, 1, exe("Player.app", "Player"), 0});
    table_.add({122, 1, app("Solo.app"), std::nullopt});
    // Pid 123's parent is a login process, and that process's parent is Term, so Term is the
    // grandparent.
    table_.add({123, 124, "/usr/bin/afplay", std::nullopt});
    table_.add({124, 104, "/usr/bin/login", std::nullopt});
    table_.add({125, 1, "/usr/bin/afplay", std::nullopt});
    // Pid 130 is A itself, the parent of helper 102.
    table_.add({130, 1, exe("A.app", "A"), std::nullopt});
    table_.add({132, 1, exe("Elsewhere/Player.app", "Player"), std::nullopt});
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void bundle(const std::string& rel, std::vector<std::pair<std::string, platform::InfoValue>> info) {
    BundleSpec spec{"Applications/" + rel, "", std::move(info), platform::PlistFormat::Xml, false};
    // A fatal assertion inside this void helper returns only from the helper, not from the test
    // that called it.
    auto r = platform::write_bundle(root_, spec);
    ASSERT_TRUE(r.ok()) << r.error;
  }
  static std::string encode_array() { return "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"; }
  std::string app(const std::string& rel) const { return (root_ / "Applications" / rel).string(); }
  std::string exe(const std::string& rel, const std::string& name) const {
    return app(rel) + "/Contents/MacOS/" + name;
  }

  fs::path root_;
  // The table is built with 4242. The scan tests treat that pid as the process running the scan
  // and never list it.
  SimProcessTable table_{4242};
};

}  // namespace

TEST_F(AppsFixture, IdentityTable) {
  struct Reuse {
    std::optional<std::string> path;
    std::uint32_t object;
  };
  struct Case {
    const char* label;
    std::int32_t pid;
    bool helpers;
    bool responsibility;
    std::string key;  // "@X.app" stands for the bundle path of X.app
    std::string name;
    AppKind kind;
    std::optional<Reuse> reuse = std::nullopt;  // the pid then belongs to another process
  };
  // Among the rules shown: with helpers on, a nested helper takes the outer bundle's identity. A
  // system tool takes the identity of its responsible process, or without responsibility that of
  // its nearest app ancestor. Other system paths become system. A plain executable becomes proc:
  // plus its file name. An unusable identifier falls back to the bundle path as the key.
  const std::vector<Case> cases = {
      {"bundle", 101, true, true, "com.example.player", "Player", AppKind::App},
      {"nested helper, helpers on", 102, true, true, "com.example.a", "A", AppKind::App},
      {"nested helper, helpers off", 102, false, true, "com.example.b", "B Helper", AppKind::App},
      {"bundle path itself", 122, true, true, "com.example.solo", "Solo", AppKind::App},
      {"responsible process", 103, true, true, "com.example.term", "Term", AppKind::App},
      {"responsible process, helpers off", 103, false, true, "system", "macOS", AppKind::System},
      {"responsible is itself", 120, true, true, "com.example.player", "Player", AppKind::App},
      {"responsible is 0", 121, true, true, "com.example.player", "Player", AppKind::App},
      {"no responsibility: parent", 105, true, false, "com.example.term", "Term", AppKind::App},
      {"no responsibility: grandparent", 123, true, false, "com.example.term", "Term", AppKind::App},
      {"no responsibility, no ancestor", 103, true, false, "system", "macOS", AppKind::System},
      {"system path alone", 125, true, true, "system", "macOS", AppKind::System},
      {"/usr/local is the system's", 107, true, true, "system", "macOS", AppKind::System},
      {"system bundle", 108, true, true, "system", "macOS", AppKind::System},
      {"Finder", 109, true, true, "/System/Library/CoreServices/Finder.app", "Finder", AppKind::App},
      {"system application", 110, true, true, "/System/Applications/Music.app", "Music", AppKind::App},
      {"unreadable path", 111, true, true, "system", "macOS", AppKind::System},
      {"plain executable", 106, true, true, "proc:player", "player", AppKind::Process},
      {"no identifier", 112, true, true, "@NoId.app", "NoId App", AppKind::App},
      {"empty identifier", 113, true, true, "", "Empty", AppKind::App},
      {"identifier not a string", 119, true, true, "@IdNum.app", "Num", AppKind::App},
      {"blank display name", 114, true, true, "com.example.foo", "Foo", AppKind::App},
      {"binary property list", 117, true, true, "com.example.bin", "Binary Player", AppKind::App},
      {"property list over 1 MiB", 115, true, true, "@Big.app", "Big", AppKind::App},
      {"malformed property list", 116, true, true, "@Bad.app", "Bad", AppKind::App},
      {"top level not a dictionary", 118, true, true, "@Arr.app", "Arr", AppKind::App},
      {"reused pid, new process", 101, true, true, "proc:tool", "tool", AppKind::Process,
       Reuse{"/opt/other/bin/tool", 9001}},
      {"reused pid, same path", 101, true, true, "com.example.player", "Player", AppKind::App,
       Reuse{std::nullopt, 9002}},
      {"pid gone unreadable", 106, true, true, "system", "macOS", AppKind::System, Reuse{"", 1106}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Whether responsibility is available is set per case before the resolver reads the table.
    table_.set_responsibility_present(c.responsibility);
    // Each case gets a fresh resolver, so no case sees what an earlier one cached.
    sound_core::AppResolver resolver;
    sound_core::init_resolver(resolver, table_, c.helpers);
    // The object id is derived from the pid, so 101 gives 1101. That keeps it apart from the reuse
    // objects 9001, 9002 and 1106.
    const std::uint32_t object = static_cast<std::uint32_t>(c.pid) + 1000;
    auto id = sound_core::identify_process(resolver, table_, c.pid, object);
    std::optional<SimProcess> saved;
    // For reuse cases the pid is identified once. Its table entry is then replaced, and it is
    // identified again under a new object id.
    if (c.reuse) {
      saved = table_.find(c.pid);
      SimProcess next = *saved;
      // An empty path string means the path became unreadable; a missing path keeps the old one.
      if (c.reuse->path) next.path = c.reuse->path->empty() ? std::nullopt : c.reuse->path;
      table_.add(next);
      // A new object for the same pid is what makes the resolver check again. With the same path,
      // the result keeps its identity.
      id = sound_core::identify_process(resolver, table_, c.pid, c.reuse->object);
    }
    // The @ form is expanded to the full bundle path under the temporary root.
    const std::string key = c.key.rfind("@", 0) == 0 ? app(c.key.substr(1)) : c.key;
    EXPECT_EQ(id.key, key);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.kind, c.kind);
    // A bundle path exists exactly when the kind is App.
    EXPECT_EQ(id.bundle_path.has_value(), c.kind == AppKind::App);
    EXPECT_EQ(resolver.by_pid.at(c.pid).identity, id) << "the result is cached";
    // The original entry is restored so later cases see the fixture's table.
    if (saved) table_.add(*saved);
  }
}

TEST_F(AppsFixture, CacheHoldsWhileObjectAndPathStay) {
  sound_core::AppResolver resolver;
  sound_core::init_resolver(resolver, table_, true);
  auto first = sound_core::identify_process(resolver, table_, 101, 5);
  // The bundle's facts are cached: a changed property list is not read again.
  bundle("Player.app", {{"CFBundleIdentifier", std::string("com.example.changed")}});
  // The same pid and object return the cached identity without reading the file again.
  EXPECT_EQ(sound_core::identify_process(resolver, table_, 101, 5), first);
  // Pid 132 is the other copy of Player and gets the same key from its own bundle.
  EXPECT_EQ(sound_core::identify_process(resolver, table_, 132, 6).key, "com.example.player");
  // Turning helpers off empties the per-pid cache.
  sound_core::set_group_helpers(resolver, false);
  EXPECT_TRUE(resolver.by_pid.empty());
  // The result still has the first identifier, so the bundle's facts outlive the per-pid cache.
  EXPECT_EQ(sound_core::identify_process(resolver, table_, 101, 5), first);
}

TEST_F(AppsFixture, ScanGroupsByKeyInOrder) {
  test::FakeAudio audio;
  // The fields are object, pid, running output and running input.
  audio.objects = {
      {11, 101, true, false},   // Player
      {12, 4242, true, true},   // our own process
      {13, 0, true, false},     // no pid
      {14, 125, true, false},   // afplay alone: the system's
      {15, 102, false, true},   // B helper: part of A
      {16, 130, true, false},   // A itself
      {17, 131, true, false},   // pid unreadable
      {18, 106, true, true},    // plain executable, flags unreadable
      {19, 132, false, false},  // another copy of Player
  };
  // These property reads fail. Object 17 loses its pid and is dropped, while 18 loses its flags
  // but is kept.
  audio.failing = {{17, platform::kAudioProcessPropertyPID},
                   {18, platform::kAudioProcessPropertyIsRunningOutput},
                   {18, platform::kAudioProcessPropertyIsRunningInput}};
  sound_core::ProcessState state;
  sound_core::init_resolver(state.resolver, table_, true);
  const platform::Instant now(500s);
  sound_core::scan_processes(state, audio, table_, now);

  std::vector<std::uint32_t> objects;
  for (const auto& p : state.processes) objects.push_back(p.object);
  // Objects 12 (the table's own pid), 13 (pid 0) and 17 (unreadable pid) are left out of the
  // processes.
  EXPECT_EQ(objects, (std::vector<std::uint32_t>{11, 14, 15, 16, 18, 19}));
  // Object 14 is listed as a process but its system identity forms no group. The groups follow the
  // order of each key's first object.
  ASSERT_EQ(state.groups.size(), 3u);
  EXPECT_EQ(state.groups[0].identity.key, "com.example.player");
  EXPECT_EQ(state.groups[0].identity.name, "Player");
  EXPECT_EQ(state.groups[0].identity.bundle_path, app("Player.app"));
  EXPECT_EQ(state.groups[0].objects, (std::vector<std::uint32_t>{11, 19}));
  EXPECT_EQ(state.groups[0].pids, (std::vector<std::int32_t>{101, 132}));
  EXPECT_EQ(state.groups[1].identity.key, "com.example.a");
  EXPECT_EQ(state.groups[1].objects, (std::vector<std::uint32_t>{15, 16}));
  // The flags combine across a group's members: 15 runs input and 16 runs output.
  EXPECT_TRUE(state.groups[1].runs_output && state.groups[1].runs_input);
  EXPECT_EQ(state.groups[2].identity.key, "proc:player");
  // Object 18's unreadable flags count as not running.
  EXPECT_FALSE(state.groups[2].runs_output || state.groups[2].runs_input);
  // Only groups that run output or input are stamped with now, which gives player and A here.
  EXPECT_EQ(state.recently_playing.size(), 2u);
  EXPECT_EQ(state.recently_playing.at("com.example.a"), now);

  // Helpers off splits the helper out; back on, the cached bundle facts return.
  bundle("A.app", {{"CFBundleIdentifier", std::string("com.example.a")}, {"CFBundleName", std::string("Renamed")}});
  sound_core::set_group_helpers(state.resolver, false);
  sound_core::scan_processes(state, audio, table_, now);
  // With helpers off, B is split out into its own group at index 1, because object 15 comes before
  // 16.
  ASSERT_EQ(state.groups.size(), 4u);
  EXPECT_EQ(state.groups[1].identity.key, "com.example.b");
  sound_core::set_group_helpers(state.resolver, true);
  sound_core::scan_processes(state, audio, table_, now);
  ASSERT_EQ(state.groups.size(), 3u);
  // With helpers back on, the cached bundle facts still give the old name A.
  EXPECT_EQ(state.groups[1].identity.name, "A");

  // A process that leaves drops out of the cache; its pid, reused by a new
  // process with a new object, is identified afresh.
  audio.objects.erase(audio.objects.begin());
  sound_core::scan_processes(state, audio, table_, now);
  EXPECT_EQ(state.resolver.by_pid.count(101), 0u);
  // Pid 101 is now a new tool process with a new object, and it gets a new identity.
  table_.add({101, 1, "/opt/other/bin/tool", std::nullopt});
  audio.objects.push_back({40, 101, true, false});
  sound_core::scan_processes(state, audio, table_, now);
  EXPECT_EQ(state.groups.back().identity.key, "proc:tool");

  // One pid behind two objects: each object re-identifies the pid, and both
  // land in the one group.
  audio.objects.push_back({41, 101, false, false});
  sound_core::scan_processes(state, audio, table_, now);
  EXPECT_EQ(state.groups.back().identity.key, "proc:tool");
  EXPECT_EQ(state.groups.back().objects, (std::vector<std::uint32_t>{40, 41}));
  EXPECT_EQ(state.groups.back().pids, (std::vector<std::int32_t>{101, 101}));

  // An unreadable list empties everything.
  audio.list_fails = true;
  sound_core::scan_processes(state, audio, table_, now);
  EXPECT_TRUE(state.processes.empty());
  EXPECT_TRUE(state.groups.empty());
  EXPECT_TRUE(state.resolver.by_pid.empty());
}

TEST_F(AppsFixture, ShortListAndRecentlyPlaying) {
  test::FakeAudio audio;
  audio.objects = {{11, 101, false, false}, {16, 130, false, false}, {19, 132, false, false}};
  // With the shortfall, the list read returns one fewer object than exist, so only the first two
  // come back.
  audio.list_shortfall = 1;
  EXPECT_EQ(sound_core::process_object_list(audio), (std::vector<platform::AudioObjectID>{11, 16}));

  sound_core::ProcessState state;
  const platform::Instant now(1000s);
  // The entries are timed at 119 s ago, 120 s ago and 5 s in the future. Only the 120 s entry is
  // dropped, and a future entry is kept.
  state.recently_playing = {{"at 119 s", now - 119s}, {"at 120 s", now - 120s}, {"ahead", now + 5s}};
  sound_core::scan_processes(state, audio, table_, now);
  EXPECT_EQ(state.recently_playing.count("at 119 s"), 1u);
  EXPECT_EQ(state.recently_playing.count("at 120 s"), 0u);
  EXPECT_EQ(state.recently_playing.count("ahead"), 1u);
  // All three objects are silent, so no group is added to recently_playing.
  EXPECT_EQ(state.recently_playing.count("com.example.player"), 0u) << "silent groups are not playing";
}

TEST_F(AppsFixture, ScanOnTheSimulatedAudioSystem) {
  platform::sim::SimAudioSystem audio(platform::sim::SimOptions{4242, 16384, 1});
  // A process on pid 101 runs output with a sine signal. The one on pid 106 runs input only.
  const auto player = audio.add_process({101, true, false, platform::sim::SimSignal::sine(440, 0.5)});
  const auto tool = audio.add_process({106, false, true, {}});
  sound_core::ProcessState state;
  sound_core::init_resolver(state.resolver, table_, true);
  sound_core::scan_processes(state, audio, table_, platform::Instant(10s));
  ASSERT_EQ(state.groups.size(), 2u);
  EXPECT_EQ(state.groups[0].identity.key, "com.example.player");
  EXPECT_EQ(state.groups[0].objects, std::vector<std::uint32_t>{player});
  EXPECT_TRUE(state.groups[0].runs_output);
  EXPECT_EQ(state.groups[1].identity.key, "proc:player");
  EXPECT_EQ(state.groups[1].objects, std::vector<std::uint32_t>{tool});
  EXPECT_TRUE(state.groups[1].runs_input);
  // The scan lists no process with pid 4242.
  for (const auto& p : state.processes) EXPECT_NE(p.pid, 4242);
}

TEST_F(AppsFixture, ResolveChosenBundle) {
  sound_core::AppResolver resolver;
  // An executable path inside a bundle resolves to that bundle's identity.
  auto id = sound_core::resolve_app(resolver, exe("Player.app", "Player"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->key, "com.example.player");
  EXPECT_EQ(id->bundle_path, app("Player.app"));
  // NoId.app has no identifier, so resolve_app refuses it, even though identify_process would key
  // it by path.
  EXPECT_FALSE(sound_core::resolve_app(resolver, app("NoId.app")));
  // A path that does not exist is refused.
  EXPECT_FALSE(sound_core::resolve_app(resolver, "/nowhere/Thing.app"));
}

// All inside the read cap, and far deeper than libplist's recursion gets on
// the engine's stack; the third behind a DOCTYPE whose quoted identifier
// holds a "[", which a scan that does not skip quotes takes for the start of
// an internal subset running to the end of the file.
TEST_F(AppsFixture, DeeplyNestedInfoPlistIsRefusedOnTheEngineStack) {
  ASSERT_EQ(platform::write_raw_info_plist(app("DeepBin.app"), quilvo_test::binary_nested_arrays(30000)), "");
  // This XML nests 69000 levels and still fits within the read cap.
  const std::string xml = quilvo_test::xml_nested_arrays(69000);
  ASSERT_LE(xml.size(), sound_core::kMaxInfoPlistBytes);
  ASSERT_EQ(platform::write_raw_info_plist(app("DeepXml.app"), xml), "");
  // The DOCTYPE prefix keeps the same nesting behind it.
  const std::string hidden = "<!DOCTYPE plist PUBLIC \"[\" \"x\">" + xml;
  ASSERT_LE(hidden.size(), sound_core::kMaxInfoPlistBytes);
  ASSERT_EQ(platform::write_raw_info_plist(app("HiddenXml.app"), hidden), "");

  sound_core::log::Capture cap;
  std::vector<sound_core::BundleInfo> infos;
  std::optional<sound_core::AppIdentity> chosen;
  // The reads run on start_engine_thread so they happen with the engine's stack size.
  sound_core::JoinHandle thread = sound_core::start_engine_thread([&] {
    sound_core::AppResolver resolver;
    infos.push_back(sound_core::read_bundle_info(resolver, app("DeepBin.app")));
    infos.push_back(sound_core::read_bundle_info(resolver, app("DeepXml.app")));
    infos.push_back(sound_core::read_bundle_info(resolver, app("HiddenXml.app")));
    // A separate resolver makes resolve_app read the files itself instead of reusing facts cached
    // by the first resolver.
    sound_core::AppResolver add_app;
    chosen = sound_core::resolve_app(add_app, app("DeepXml.app"));
    // HiddenXml is tried only if DeepXml was accepted. The test expects both to be refused.
    if (!chosen) chosen = sound_core::resolve_app(add_app, app("HiddenXml.app"));
  });
  thread.join();

  ASSERT_EQ(infos.size(), 3u);
  // A refused property list leaves the name as the bundle's file name without .app.
  EXPECT_EQ(infos[0].name, "DeepBin");
  EXPECT_EQ(infos[1].name, "DeepXml");
  EXPECT_EQ(infos[2].name, "HiddenXml");
  EXPECT_FALSE(infos[0].bundle_id);
  EXPECT_FALSE(chosen);
  // Each refused bundle gets its own message naming the 128-level limit.
  EXPECT_TRUE(cap.contains("/DeepBin.app ignored: property list nested deeper than 128 levels"));
  EXPECT_TRUE(cap.contains("/DeepXml.app ignored: property list nested deeper than 128 levels"));
  EXPECT_TRUE(cap.contains("/HiddenXml.app ignored: property list nested deeper than 128 levels"));
}

TEST(AppPaths, RootsSystemPathsAndText) {
  using sound_core::bundle_root;
  // The root is the outermost .app folder on the path.
  EXPECT_EQ(bundle_root("/Applications/A.app/Contents/Frameworks/B.app/Contents/MacOS/B"), "/Applications/A.app");
  EXPECT_EQ(bundle_root("/Applications/Solo.app"), "/Applications/Solo.app");
  // A folder named app without the suffix is not a bundle.
  EXPECT_EQ(bundle_root("/Applications/app/tool"), std::nullopt);
  // A component ending in .apple does not count as .app.
  EXPECT_EQ(bundle_root("/x/Foo.apple/y"), std::nullopt);

  // The check is case-sensitive, as /system/lower shows. A bare /usr is not a system path, while
  // paths under /usr/ are.
  const std::pair<const char*, bool> system_paths[] = {
      {"/usr/bin/afplay", true},
      {"/System/Library/CoreServices/Dock.app", true},
      {"/Library/Apple/x", true},
      {"/private/var/folders/x", true},
      {"/Library/Developer/CommandLineTools/usr/bin/x", true},
      {"/Library/Developer/CoreSimulator/Volumes/x", true},
      {"/Volumes/Sim/iOS.simruntime/Contents/Resources/RuntimeRoot/usr/x", true},
      {"/opt/tools/bin/player", false},
      {"/Applications/Safari.app", false},
      {"/system/lower", false},
      {"/usr", false},
  };
  for (const auto& [path, want] : system_paths) EXPECT_EQ(sound_core::is_system_path(path), want) << path;

  // A valid two-byte sequence is kept as it is.
  EXPECT_EQ(sound_core::utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  // A lone invalid byte becomes one U+FFFD.
  EXPECT_EQ(sound_core::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence at the end becomes a single U+FFFD.
  EXPECT_EQ(sound_core::utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
  // An encoded surrogate gives one U+FFFD for each of its three bytes.
  EXPECT_EQ(sound_core::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AppPaths, InvalidUtf8InPathsIsReplaced) {
  SimProcessTable table(1);
  // The executable's file name holds an invalid byte.
  table.add({50, 1, std::string("/opt/bin/pl\xFFyer"), std::nullopt});
  sound_core::AppResolver resolver;
  sound_core::init_resolver(resolver, table, true);
  auto id = sound_core::identify_process(resolver, table, 50, 1);
  // The proc: key keeps the file name, with U+FFFD in place of the invalid byte.
  EXPECT_EQ(id.key, "proc:pl\xEF\xBF\xBDyer");
}
