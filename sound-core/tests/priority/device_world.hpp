/*
 * Gives the priority tests a machine they can change between ticks and read back afterwards.
 * DeviceWorld is a SimPlatform that also owns an EngineState built on that platform, so each step
 * the tick runs reaches the same simulated audio that the test changes. Devices enter through
 * plug() or add(), which record each new id's uid in uid_of; default_uid() and writes() turn ids
 * back into uids only through that map, so a device added to audio any other way shows as "" or
 * "?". A test changes the machine, clears the journal, calls tick(), then reads writes(), which
 * sees only journal entries made since that clear.
 */
#pragma once
// A simulated machine with a fixed catalogue of devices and call
// applications, the engine state driven through the device-priority and
// microphone steps of the tick, and the program's writes read back from the
// simulator's journal in a short form ("dOut=USB", "Mic:mute/inpt/0=1").
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim_platform.hpp"
#include "platform/clock.hpp"
#include "platform/core_audio_types.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "platform/platform.hpp"
#include "platform/sim_audio.hpp"
#include "platform/system.hpp"
#include "sound_core/devices/device_priority.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"
#include "sound_core/log.hpp"
#include "sound_core/engine/mic.hpp"

namespace sound_core::test {

namespace sim = platform::sim;

// One row of the simulated hardware: output and input decide which scopes plug() gives a stereo
// volume, and can_be_default is copied to both scopes, so Capture is an output that can be ranked
// but is marked as unable to be a default.
struct CatalogueDevice {
  const char* uid;
  const char* name;
  std::uint32_t transport;
  bool output;
  bool input;
  bool can_be_default;
};

// Built once on first use and returned by reference; plug() scans it in order and takes the first
// row whose uid matches.
inline const std::vector<CatalogueDevice>& catalogue() {
  static const std::vector<CatalogueDevice> devices = {
      {"Speakers", "MacBook Speakers", platform::kAudioDeviceTransportTypeBuiltIn, true, false, true},
      {"Mic", "MacBook Microphone", platform::kAudioDeviceTransportTypeBuiltIn, false, true, true},
      {"USB", "USB DAC", platform::kAudioDeviceTransportTypeUSB, true, false, true},
      {"Display", "LG Display", platform::kAudioDeviceTransportTypeHDMI, true, false, true},
      {"Pods", "AirPods", platform::kAudioDeviceTransportTypeBluetooth, true, true, true},
      {"Webcam", "Webcam Microphone", platform::kAudioDeviceTransportTypeUSB, false, true, true},
      {"Capture", "Capture Card", platform::kAudioDeviceTransportTypeUSB, true, false, false},
  };
  return devices;
}

struct CatalogueApp {
  const char* name;  // short name used by the scenarios
  AppIdentity identity;
};

// Zoom and Teams are enabled call applications, Muted is a disabled one,
// NoId has no bundle identifier, Player is no call application.
inline const std::vector<CatalogueApp>& app_catalogue() {
  // NoId's entry has std::nullopt in the field where the other entries repeat their bundle
  // identifier, and its first field is the bundle path instead.
  static const std::vector<CatalogueApp> apps = {
      {"Zoom", {"us.zoom.xos", "zoom.us", "/Applications/zoom.us.app", "us.zoom.xos", AppKind::App}},
      {"Teams", {"com.microsoft.teams2", "Microsoft Teams", "/Applications/Teams.app", "com.microsoft.teams2",
                 AppKind::App}},
      {"Muted", {"com.example.muted", "Muted Call", "/Applications/Muted.app", "com.example.muted", AppKind::App}},
      {"NoId", {"/Applications/NoId.app", "NoId", "/Applications/NoId.app", std::nullopt, AppKind::App}},
      {"Player", {"com.example.player", "Player", "/Applications/Player.app", "com.example.player", AppKind::App}},
  };
  return apps;
}

// Returns a fresh list on each call; NoId is listed under its bundle path, the same string that
// heads its catalogue identity.
inline std::vector<CallApp> test_call_apps() {
  return {{"us.zoom.xos", "Zoom", true},
          {"com.microsoft.teams2", "Teams", true},
          {"com.example.muted", "Muted", false},
          {"/Applications/NoId.app", "NoId", true}};
}

// Renders the four bytes most significant first, with no check for printable characters;
// 0x41424344 becomes "ABCD".
inline std::string fourcc_text(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  return s;
}

class DeviceWorld : public sim::SimPlatform {
 public:
  // Built from plat of the SimPlatform base, which is constructed before this member.
  EngineState state{plat};
  std::map<platform::AudioObjectID, std::string> uid_of;

  // The three flags set here are overwritten by run() from each scenario's flags; tests that build
  // a DeviceWorld directly keep them off unless they set them.
  DeviceWorld() {
    log::set_stdout(false);
    state.settings.calls.apps = test_call_apps();
    state.settings.calls.keep_builtin_mic = false;
    state.settings.calls.airpods_hq = false;
    state.settings.alerts_follow_output = false;
  }

  // A spec without a uid is recorded as "?", which is then what writes() prints for that device.
  platform::AudioObjectID add(const sim::SimDeviceSpec& spec) {
    auto id = audio.add_device(spec);
    uid_of[id] = spec.uid.value_or("?");
    return id;
  }

  // An unknown uid reports a test failure and returns 0 without adding a device.
  platform::AudioObjectID plug(const std::string& uid) {
    for (const auto& c : catalogue()) {
      if (uid != c.uid) continue;
      sim::SimDeviceSpec spec;
      spec.uid = c.uid;
      spec.name = c.name;
      spec.transport = c.transport;
      if (c.output) spec.output = sim::SimScope::stereo(0.5f);
      if (c.input) spec.input = sim::SimScope::stereo(0.7f);
      spec.output.can_be_default = c.can_be_default;
      spec.input.can_be_default = c.can_be_default;
      return add(spec);
    }
    ADD_FAILURE() << "no catalogue device " << uid;
    return 0;
  }

  platform::AudioObjectID id(const std::string& uid) const { return audio.device_by_uid(uid); }

  void unplug(const std::string& uid) { EXPECT_TRUE(audio.remove_device(id(uid))) << uid; }

  // A change made by the system or by the user in the system's settings.
  void set_default(platform::AudioObjectPropertySelector role, const std::string& uid) {
    EXPECT_TRUE(audio.set_default_device(role, id(uid))) << uid;
  }

  // Returns "" when the default id is not in uid_of, which is then what a step's expected output
  // must hold.
  std::string default_uid(platform::AudioObjectPropertySelector role) const {
    auto id = audio.default_device(role);
    auto it = uid_of.find(id);
    return it == uid_of.end() ? "" : it->second;
  }

  // An application starts or stops using the microphone (its group as the
  // process scan would leave it).
  void mic_use(const std::string& app, bool on) {
    // Every group whose identity name matches is removed first, so repeating call+X leaves one
    // group and call-X removes it; only then, when on, a fresh group marked as running input is
    // added.
    std::erase_if(state.groups, [&](const AppGroup& g) { return g.identity.name == find_app(app).name; });
    if (!on) return;
    AppGroup g;
    g.identity = find_app(app);
    g.runs_input = true;
    state.groups.push_back(g);
  }

  static AppIdentity find_app(const std::string& name) {
    for (const auto& a : app_catalogue())
      if (name == a.name) return a.identity;
    ADD_FAILURE() << "no catalogue app " << name;
    return {};
  }

  // The tick's device, merge, priority and microphone steps.
  void tick() {
    // The device list is read afresh from the simulator before the merge, priority and microphone
    // steps run on it, in that order.
    state.devices = list_devices(audio);
    merge_seen_devices_step(state);
    priority_step(state);
    reapply_mic_mute(state);
  }

  // The program's writes since the journal was last cleared.
  std::vector<std::string> writes() const {
    // Only SetPropertyData entries count. A write to the system object prints the selector and the
    // uid of the device id it carries ("dOut=USB"); any other object prints uid, selector, scope
    // and element, then a float for the volume scalar or an integer otherwise, with -1 or 99 when
    // the value cannot be read as that type. A nonzero status appends " (failed)".
    std::vector<std::string> out;
    for (const auto& e : audio.journal()) {
      if (e.call != sim::SimCall::SetPropertyData) continue;
      std::ostringstream s;
      if (e.object == platform::kAudioObjectSystemObject) {
        auto v = e.u32();
        auto it = v ? uid_of.find(*v) : uid_of.end();
        s << fourcc_text(e.address.mSelector) << "=" << (it == uid_of.end() ? "?" : it->second);
      } else {
        auto it = uid_of.find(e.object);
        s << (it == uid_of.end() ? "?" : it->second) << ":" << fourcc_text(e.address.mSelector) << "/"
          << fourcc_text(e.address.mScope) << "/" << e.address.mElement << "=";
        if (e.address.mSelector == platform::kAudioDevicePropertyVolumeScalar)
          s << e.f32().value_or(-1.0f);
        else
          s << e.u32().value_or(99);
      }
      if (e.status != 0) s << " (failed)";
      out.push_back(s.str());
    }
    return out;
  }

  // Keeps only the uids, so the never and calls marks are not part of any comparison made through
  // it.
  std::vector<std::string> ranked(const RankedList& list) const {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.uid);
    return out;
  }
};

}  // namespace sound_core::test
