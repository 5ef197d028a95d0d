#pragma once
// A whole simulated machine described by one JSON file: audio devices and
// defaults, application bundles written to disk with real Info.plist files,
// processes (pid, parent, responsible pid, executable, audio signal), and the
// permission states. A built-in demo world serves when no file is given.
//
// Format (keys in lowerCamelCase; unknown keys are refused so typos show):
// {
//   "self": {"pid": 4242, "path": "/Applications/Quilvo.app/Contents/MacOS/Quilvo"},
//   "devices": [{
//     "uid": "BuiltInSpeakerDevice",       // string, or null: unreadable
//     "name": "MacBook Pro Speakers",      // string, or null/absent: unreadable
//     "transport": "bltn",                 // four-character code
//     "hidden": false, "sampleRate": 48000,
//     "output": {"streams": [2], "canBeDefault": true,
//                "volume": 0.5 | [main, left, right] (each a number, null, or
//                          {"value": 0.5, "settable": false}),
//                "mute": false | {"muted": false, "settable": true} | null},
//     "input": {...}}],
//   "defaults": {"output": uid, "input": uid, "system": uid},
//   "bundles": [{"path": "Applications/Tempo.app", "executable": "Tempo",
//                "info": {"CFBundleIdentifier": "...", "CFBundleName": "..."},
//                "format": "xml" | "binary", "withoutInfo": false}],
//   "processes": [{"pid": 501, "ppid": 1, "responsible": 501,
//                  "bundle": "Applications/Tempo.app" | "path": "/abs/exe",
//                  "audioObject": true, "runningOutput": true, "runningInput": false,
//                  "signal": {"type": "sine", "frequency": 440, "level": 0.3}
//                            | {"type": "constant", "level": 0.1} | {"type": "silence"}}],
//   "permissions": {"tccFramework": true, "capture": "granted" | "denied" | "unknown" | int,
//                   "requestOutcome": same as capture, "accessibility": false, "promptGrants": false,
//                   "responsibility": true}
// }
// A process with "bundle" runs that bundle's executable (under the bundle
// folder); one with neither "bundle" nor "path" has an unreadable path.
// Bounds: a world file of 16 MiB, nesting of 32 levels, texts of 4096 bytes,
// 512 channels in all; 4096 bundles, each path 1024 bytes and 16 folders
// deep at most, 16384 bundle folders and 16 MiB of Info.plist files in all.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/permissions.hpp"
#include "platform/sim_audio.hpp"
#include "platform/system.hpp"

namespace platform::sim {

class SimWorld {
 public:
  SimWorld(Pid own_pid, std::string own_path, std::filesystem::path bundle_root);

  SimAudioSystem& audio() { return audio_; }
  SimProcessTable& processes() { return processes_; }
  SimPermissions& permissions() { return permissions_; }
  const std::filesystem::path& bundle_root() const { return bundle_root_; }

 private:
  SimProcessTable processes_;
  SimPermissions permissions_;
  SimAudioSystem audio_;
  std::filesystem::path bundle_root_;
};

struct WorldLoad {
  std::unique_ptr<SimWorld> world;  // null on error
  std::string error;                // what is wrong and where, e.g. "devices[1].output.streams: ..."
};

// Builds the world of `json_text`; bundles are written below `bundle_root`
// (created when missing).
WorldLoad load_world(std::string_view json_text, const std::filesystem::path& bundle_root);
WorldLoad load_world_file(const std::filesystem::path& file, const std::filesystem::path& bundle_root);
WorldLoad load_demo_world(const std::filesystem::path& bundle_root);

// The demo world: built-in speakers and microphone, a USB headset, a
// Bluetooth speaker without hardware volume, a browser (with a helper that
// plays its audio), a music player, a call application and a system process.
std::string_view demo_world_json();

}  // namespace platform::sim
