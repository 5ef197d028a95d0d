#include "platform/sim_world.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace platform;
using namespace platform::sim;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/quilvo-world-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::optional<std::string> pid_path(const SimProcessTable& t, Pid pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE] = {};
  int n = t.proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, std::size_t(n));
}

}  // namespace

TEST(SimWorld, DemoWorldBuildsTheMachine) {
  TempDir dir;
  WorldLoad load = load_demo_world(dir.path);
  ASSERT_TRUE(load.world) << load.error;
  SimWorld& w = *load.world;
  SimAudioSystem& audio = w.audio();

  AudioObjectID spk = audio.device_by_uid("BuiltInSpeakerDevice");
  AudioObjectID bt = audio.device_by_uid("00-11-22-33-44-55:output");
  ASSERT_NE(spk, 0u);
  ASSERT_NE(bt, 0u);
  EXPECT_EQ(audio.devices().size(), 4u);
  EXPECT_EQ(audio.default_device(kAudioHardwarePropertyDefaultOutputDevice), spk);
  EXPECT_EQ(audio.default_device(kAudioHardwarePropertyDefaultInputDevice),
            audio.device_by_uid("BuiltInMicrophoneDevice"));
  // The Bluetooth speaker has no hardware volume at all.
  AudioObjectPropertyAddress volm{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
  for (AudioObjectPropertyElement e : {0u, 1u, 2u}) {
    volm.mElement = e;
    EXPECT_FALSE(audio.AudioObjectHasProperty(bt, &volm));
  }

  // Bundles are on disk with a real Info.plist; processes run their executables.
  fs::path firefox = dir.path / "Applications/Firefox.app";
  EXPECT_TRUE(fs::exists(firefox / "Contents/Info.plist"));
  EXPECT_EQ(pid_path(w.processes(), 502),
            fs::absolute(firefox / "Contents/MacOS/plugin-container.app/Contents/MacOS/plugin-container").string());
  EXPECT_EQ(audio.process_for_pid(501), 0u);  // the browser itself plays nothing
  EXPECT_NE(audio.process_for_pid(502), 0u);
  EXPECT_NE(audio.process_for_pid(w.processes().getpid()), 0u);
  EXPECT_TRUE(w.permissions().preflight_result() == 0);

  // What plays: the helper's 440 Hz and the music's 330 Hz at the speakers' volume 0.5.
  ASSERT_TRUE(audio.pump(4800));
  EXPECT_NEAR(audio.level_at(spk, 440), 0.125, 0.005);
  EXPECT_NEAR(audio.level_at(spk, 330), 0.15, 0.005);
  EXPECT_NEAR(audio.level_at(spk, 1000), 0.1, 0.005);
  EXPECT_LT(audio.level_db_at(spk, 880), -60);  // the system process is not playing
}

TEST(SimWorld, WorldFileFromDisk) {
  TempDir dir;
  WorldLoad load = load_world_file(fs::path(QUILVO_TEST_DATA) / "world_small.json", dir.path);
  ASSERT_TRUE(load.world) << load.error;
  SimWorld& w = *load.world;
  EXPECT_EQ(w.processes().getpid(), 900);
  EXPECT_NE(w.audio().process_for_pid(900), 0u);
  AudioObjectID hdmi = w.audio().device_by_uid("hdmi-1");
  AudioObjectPropertyAddress volm{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0};
  bool settable = true;
  ASSERT_EQ(w.audio().AudioObjectIsPropertySettable(hdmi, &volm, &settable), 0);
  EXPECT_FALSE(settable);
  EXPECT_EQ(w.audio().muted(hdmi, kAudioObjectPropertyScopeOutput), true);
  EXPECT_EQ(w.audio().devices().size(), 3u);
  EXPECT_EQ(pid_path(w.processes(), 1201), std::nullopt);
  EXPECT_EQ(pid_path(w.processes(), 1202), "/usr/local/bin/player");
  EXPECT_EQ(w.audio().process_for_pid(1202), 0u);
  EXPECT_FALSE(w.processes().dlsym_default(kResponsibilitySymbol));
  EXPECT_EQ(w.permissions().preflight_result(), 7);
  EXPECT_TRUE(fs::exists(dir.path / "Applications/Plain.app/Contents/Info.plist"));
}

// Inputs that would exhaust the stack or memory are refused with a position
// and a reason, and a failed load leaves no folder of its own behind.
TEST(SimWorld, OversizedWorldsAreRefusedAndLeaveNothingBehind) {
  const std::string deep = "{\"devices\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string many = "{\"devices\": [";
  for (int d = 0; d < 200; ++d) {
    many += (d ? "," : "") + std::string("{\"uid\": \"d") + std::to_string(d) + "\", \"output\": {\"streams\": [";
    for (int st = 0; st < 64; ++st) many += st ? ",64" : "64";
    many += "]}}";
  }
  many += "]}";
  // Few channels by count, but each keeps buffers of the largest cycle.
  std::string wide = "{\"devices\": [";
  for (int d = 0; d < 9; ++d)
    wide += (d ? ",{\"uid\": \"d" : "{\"uid\": \"d") + std::to_string(d) + "\", \"output\": {\"streams\": [64]}}";
  wide += "]}";
  const auto bundles_of = [](int count, const std::string& below) {
    std::string text = "{\"bundles\": [";
    for (int b = 0; b < count; ++b) text += (b ? ",{\"path\": \"B" : "{\"path\": \"B") + std::to_string(b) + below + "\"}";
    return text + "]}";
  };
  std::string sixteen_deep;
  for (int d = 0; d < 15; ++d) sixteen_deep += "/d";
  // Each name fits a file system's 255 bytes; only the whole is too long.
  const auto path_of = [](std::size_t bytes) {
    std::string path = "A.app";
    while (path.size() < bytes) path += "/" + std::string(std::min<std::size_t>(200, bytes - path.size() - 1), 'p');
    return path;
  };
  // One bundle's Info.plist of 830 × 4096 '&', each written as "&amp;": over 16 MiB.
  std::string big_info = R"({"bundles": [{"path": "A.app", "info": {)";
  for (int k = 0; k < 830; ++k) big_info += (k ? ",\"k" : "\"k") + std::to_string(k) + "\": \"" + std::string(4096, '&') + "\"";
  big_info += "}}]}";
  const std::pair<std::string, std::string> cases[] = {
      {deep, "nested deeper than 32 levels at line 1, column 44"},
      {many, "devices[0].output.streams: more than 512 channels in all (64 MiB of buffers)"},
      {wide, "devices[8].output.streams: more than 512 channels in all (64 MiB of buffers)"},
      {bundles_of(4097, ".app"), "bundles: more than 4096 bundles"},
      {bundles_of(1, sixteen_deep + "/e"), "bundles[0].path: deeper than 16 folders"},
      {R"({"bundles": [{"path": ")" + path_of(1025) + R"("}]})", "bundles[0].path: longer than 1024 bytes"},
      // 18 folders a bundle (its 16 and Contents/MacOS): the 911th goes over.
      {bundles_of(1000, sixteen_deep), "bundles[910].path: more than 16384 bundle folders in all"},
      {big_info, "bundles[0].info: more than 16 MiB of Info.plist files in all"},
      // Texts end up in the settings file, which must stay readable.
      {R"({"devices": [{"uid": ")" + std::string(4097, 'u') + R"("}]})",
       "devices[0].uid: a text longer than 4096 bytes"},
      {R"({"bundles": [{"path": "A.app", "info": {"CFBundleIdentifier": ")" + std::string(4097, 'k') + R"("}}]})",
       "bundles[0].info.CFBundleIdentifier: a text longer than 4096 bytes"},
  };
  for (const auto& [text, want] : cases) {
    TempDir dir;
    const fs::path root = dir.path / "scratch" / "bundles";
    WorldLoad load = load_world(text, root);
    EXPECT_FALSE(load.world);
    EXPECT_EQ(load.error, want);
    EXPECT_FALSE(fs::exists(root));
  }

  // Each bound itself is allowed.
  TempDir dir;
  WorldLoad at_bound = load_world(R"({"bundles": [{"path": ")" + path_of(1024) + R"("}]})", dir.path / "bundles");
  ASSERT_TRUE(at_bound.world) << at_bound.error;
  EXPECT_TRUE(fs::exists(dir.path / "bundles" / path_of(1024) / "Contents/Info.plist"));

  // The world file itself: only a regular file is read.
  const fs::path fifo = dir.path / "world.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WorldLoad load = load_world_file(fifo, dir.path / "bundles");
  EXPECT_FALSE(load.world);
  EXPECT_EQ(load.error, "cannot read " + fifo.string() + ": not a regular file");
}

// Reading takes time in proportion to the text, however many keys one
// object has: a million would take hours if each new key were looked up
// among the ones before it. Members keep the order written, so the first
// bad one is the one reported.
TEST(SimWorld, AnObjectOfAMillionKeysIsReadInOnePass) {
  std::string text = R"({"self": {)";
  for (int k = 999999; k >= 0; --k) text += "\"k" + std::to_string(k) + (k ? "\": 0," : "\": 0");
  text += "}}";
  TempDir dir;
  WorldLoad load = load_world(text, dir.path);
  EXPECT_FALSE(load.world);
  EXPECT_EQ(load.error, "self: unknown key \"k999999\"");
}

// A key given twice keeps its first place and takes its last value, as a
// JSON object read whole would have it.
TEST(SimWorld, ARepeatedKeyKeepsItsPlaceAndTakesItsLastValue) {
  TempDir dir;
  WorldLoad load = load_world(R"({"self": {"pid": 5, "pid": 7},
      "bundles": [{"path": "A.app", "info": {"Z": "first", "CFBundleName": "A", "Z": "last", "Z": "latest"}}]})",
                              dir.path);
  ASSERT_TRUE(load.world) << load.error;
  EXPECT_EQ(load.world->processes().getpid(), 7);
  std::ifstream in(dir.path / "A.app/Contents/Info.plist");
  const std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(plist.find("first"), std::string::npos);
  EXPECT_EQ(plist.find(">last<"), std::string::npos);
  EXPECT_EQ(plist.find("<key>Z</key>"), plist.rfind("<key>Z</key>"));
  EXPECT_LT(plist.find("<key>Z</key>"), plist.find("latest"));
  EXPECT_LT(plist.find("latest"), plist.find("<key>CFBundleName</key>"));
}

// The event-latency benchmark's largest world: the demo world's bundles and
// a thousand more, each with a playing process.
TEST(SimWorld, AThousandPlayingApplicationsLoad) {
  std::string bundles, processes;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    bundles += (i ? "," : "") + std::string(R"({"path": "Applications/App)") + n + R"(.app", "executable": "App)" +
               n + R"(", "info": {"CFBundleIdentifier": "com.example.app)" + n + R"("}})";
    processes += (i ? "," : "") + std::string(R"({"pid": )") + std::to_string(20000 + i) +
                 R"(, "bundle": "Applications/App)" + n + R"(.app", "runningOutput": true})";
  }
  TempDir dir;
  WorldLoad load = load_world(R"({"bundles": [)" + bundles + R"(], "processes": [)" + processes + "]}", dir.path);
  ASSERT_TRUE(load.world) << load.error;
  EXPECT_EQ(pid_path(load.world->processes(), 20999),
            fs::absolute(dir.path / "Applications/App999.app/Contents/MacOS/App999").string());
  EXPECT_TRUE(fs::exists(dir.path / "Applications/App999.app/Contents/Info.plist"));
  EXPECT_NE(load.world->audio().process_for_pid(20999), 0u);
}

TEST(SimWorld, BadWorldsSayWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"{", "not valid JSON: parse error at line 1, column 2: "},
      {"{\n  \"devices\": [\n    {\"uid\": \"a\",}\n  ]\n}", "not valid JSON: parse error at line 3, column 17: "},
      {R"({"devics": []})", "world: unknown key \"devics\""},
      {R"({"devices": [{"uid": "a"}, {"uid": "a"}]})", "devices[1].uid: used by an earlier device"},
      {R"({"devices": [{"uid": "a", "output": {"streams": [0]}}]})", "devices[0].output.streams:"},
      {R"({"devices": [{"uid": "a", "transport": "usb"}]})", "devices[0].transport:"},
      {R"({"devices": [{"uid": "a", "input": {"streams": [1]}}], "defaults": {"output": "a"}})",
       "defaults.output: that device cannot take this role"},
      {R"({"processes": [{"pid": 5, "bundle": "Nope.app"}]})", "processes[0].bundle:"},
      {R"({"bundles": [{"path": "../Evil.app"}]})", "bundles[0].path: must stay below the bundle folder"},
      {R"({"bundles": [{"path": "/tmp/Evil.app"}]})", "bundles[0].path: must stay below the bundle folder"},
      {R"({"bundles": [{"path": "..\u0000x/Evil.app"}]})", "bundles[0].path: must stay below the bundle folder"},
      {R"({"processes": [{"pid": 5}, {"pid": 5}]})", "processes[1].pid:"},
      {R"({"processes": [{"pid": 5, "signal": {"type": "saw"}}]})", "processes[0].signal.type:"},
      {R"({"permissions": {"capture": "maybe"}})", "permissions.capture:"},
      {R"({"devices": [{"uid": "a", "output": {"streams": [2], "volume": 1.5}}]})",
       "devices[0].output.volume: a volume is a number from 0 to 1"},
      {R"({"devices": [{"uid": "a", "output": {"streams": [2], "volume": [null, 0.5, -0.1]}}]})",
       "devices[0].output.volume[2]: a volume is a number from 0 to 1"},
      {R"({"devices": [{"uid": "a", "output": {"streams": [2], "volume": [null, {"value": 1e300}, null]}}]})",
       "devices[0].output.volume[1].value: a volume is a number from 0 to 1"},
  };
  for (const auto& [text, want] : cases) {
    TempDir dir;
    WorldLoad load = load_world(text, dir.path);
    EXPECT_FALSE(load.world) << text;
    EXPECT_EQ(load.error.rfind(want, 0), 0u) << text << " -> " << load.error;
  }
}
