// Runs the audio engine on a simulated machine, without the application
// shell, for developers and reviewers. It prints every view the engine
// publishes and every log line, and takes commands on standard input.
//
//   quilvo_headless [--settings DIR] [world.json]
//
// Commands (one a line; "help" lists them):
//   {"type": ...}                 a UI event, as the shell would forward it
//   key up|down|mute              a volume key going down
//   mic                           the microphone shortcut
//   plug UID                      plug a device back in (or a new stereo output)
//   unplug UID                    unplug a device
//   default output|input|system UID
//   volume UID LEVEL              change a device's output volume from outside
//   play PID [output|input|both]  a process starts playing (output by default)
//   stop PID                      a process stops using audio
//   grant audio|accessibility     and deny audio|accessibility
//   status VERSION                a ShellStatus with that version text
//   quit
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "platform/opener.hpp"
#include "platform/platform.hpp"
#include "platform/private_dir.hpp"
#include "platform/signal_stack.hpp"
#include "platform/sim_world.hpp"
#include "sound_core/devices/devices.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/log.hpp"
#include "sound_core/view/view.hpp"

#if __has_include("quilvo/state_document.hpp")
#include "quilvo/state_document.hpp"
#define QUILVO_HEADLESS_DOCUMENT 1
#endif

namespace {

namespace sim = platform::sim;
using platform::AudioObjectID;

std::mutex print_mu;

// Views come from the engine thread and log lines from any thread: each line
// is written whole under one lock, so a log line can never land inside a
// view's document.
void print_line(std::string line) {
  line.push_back('\n');
  std::lock_guard lk(print_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Log lines, formatted as everywhere else, written through print_line.
class PrintSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  PrintSink() { set_formatter(sound_core::log::make_formatter()); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    print_line(std::move(line));
  }
  void flush_() override {}
};

#ifndef QUILVO_HEADLESS_DOCUMENT
// A short form of the view for builds without the state document writer.
std::string summary(const sound_core::SoundView& v) {
  nlohmann::ordered_json j;
  j["permission"] = {{"audio", v.permission.audio}, {"accessibility", v.permission.accessibility}};
  j["master"] = {{"device", v.master.device_name},
                 {"fraction", v.master.fraction},
                 {"muted", v.master.muted},
                 {"label", v.master.label}};
  auto rows = [](const std::vector<sound_core::DeviceRow>& list) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& r : list)
      a.push_back({{"uid", r.uid}, {"name", r.name}, {"selected", r.selected}, {"connected", r.connected}});
    return a;
  };
  j["outputs"] = rows(v.outputs);
  j["inputs"] = rows(v.inputs);
  auto apps = nlohmann::ordered_json::array();
  for (const auto& a : v.apps)
    apps.push_back({{"key", a.key}, {"name", a.name}, {"percent", a.percent}, {"playing", a.playing}});
  j["apps"] = std::move(apps);
  j["footer"] = v.footer;
  return j.dump();
}
#endif

std::string view_text(const sound_core::SoundView& v) {
#ifdef QUILVO_HEADLESS_DOCUMENT
  return quilvo::write_state_document(v);
#else
  return summary(v);
#endif
}

std::optional<std::uint32_t> read_u32(platform::CoreAudio& audio, AudioObjectID object,
                                      platform::AudioObjectPropertyAddress address) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  if (audio.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0) return std::nullopt;
  return value;
}

// What a device offers, read back so that it can be plugged in again.
sim::SimScope snapshot_scope(sim::SimAudioSystem& audio, AudioObjectID id, sound_core::Scope scope) {
  sim::SimScope s;
  const auto info = sound_core::device_info(audio, id, scope);
  if (info.channels == 0) return s;
  s.streams = {info.channels};
  const auto code = sound_core::scope_code(scope);
  s.can_be_default = read_u32(audio, id, {platform::kAudioDevicePropertyDeviceCanBeDefaultDevice, code, 0}).value_or(1) != 0;
  for (platform::AudioObjectPropertyElement e = 0; e < 3; ++e) {
    const platform::AudioObjectPropertyAddress a{platform::kAudioDevicePropertyVolumeScalar, code, e};
    if (!audio.AudioObjectHasProperty(id, &a)) continue;
    bool settable = false;
    (void)audio.AudioObjectIsPropertySettable(id, &a, &settable);
    s.volume[e] = sim::SimVolume{audio.volume(id, code, e).value_or(1.0f), settable};
  }
  const platform::AudioObjectPropertyAddress m{platform::kAudioDevicePropertyMute, code, 0};
  if (audio.AudioObjectHasProperty(id, &m)) {
    bool settable = false;
    (void)audio.AudioObjectIsPropertySettable(id, &m, &settable);
    s.mute = sim::SimMute{audio.muted(id, code).value_or(false), settable};
  }
  return s;
}

sim::SimDeviceSpec snapshot_device(sim::SimAudioSystem& audio, AudioObjectID id) {
  sim::SimDeviceSpec d;
  d.uid = sound_core::device_uid(audio, id);
  platform::CFString name;
  std::uint32_t size = sizeof(name);
  const platform::AudioObjectPropertyAddress n{platform::kAudioObjectPropertyName,
                                               platform::kAudioObjectPropertyScopeGlobal, 0};
  if (audio.AudioObjectGetPropertyData(id, &n, 0, nullptr, &size, &name) == 0) d.name = name.value;
  d.transport = read_u32(audio, id, {platform::kAudioDevicePropertyTransportType,
                                     platform::kAudioObjectPropertyScopeGlobal, 0})
                    .value_or(0);
  d.output = snapshot_scope(audio, id, sound_core::Scope::Output);
  d.input = snapshot_scope(audio, id, sound_core::Scope::Input);
  return d;
}

struct Runner {
  sim::SimWorld& world;
  sound_core::EngineHandle& engine;
  std::map<std::string, sim::SimDeviceSpec> unplugged;

  sim::SimAudioSystem& audio() { return world.audio(); }

  void say(const std::string& text) { print_line("# " + text); }

  // Runs one command; false to quit.
  bool run(const std::string& line) {
    if (line.empty()) return true;
    if (line.front() == '{') {
      sound_core::send_ui_event(engine, line);
      return true;
    }
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    // UIDs may hold spaces: a command's last argument runs to the end of
    // the line.
    std::string rest, a, b;
    std::getline(in >> std::ws, rest);
    {
      std::istringstream r(rest);
      r >> a;
      std::getline(r >> std::ws, b);
    }

    if (cmd == "quit" || cmd == "exit") return false;
    if (cmd == "help") {
      say("{json} | key up|down|mute | mic | plug UID | unplug UID | default output|input|system UID |");
      say("volume UID LEVEL | play PID [output|input|both] | stop PID | grant|deny audio|accessibility |");
      say("status VERSION | quit");
    } else if (cmd == "key") {
      const int code = a == "up" ? 0 : a == "down" ? 1 : a == "mute" ? 7 : -1;
      if (code < 0) return say("key up|down|mute"), true;
      if (!engine.volume_keys_active->load()) say("volume keys are not active; the shell would not send this");
      (void)engine.tx.send(sound_core::EngineMessage::VolumeKey{code});
    } else if (cmd == "mic") {
      sound_core::toggle_mic(engine);
    } else if (cmd == "plug") {
      a = rest;
      if (a.empty()) return say("plug UID"), true;
      sim::SimDeviceSpec spec;
      if (auto it = unplugged.find(a); it != unplugged.end()) {
        spec = it->second;
        unplugged.erase(it);
      } else {
        spec.uid = a;
        spec.name = a;
        spec.transport = platform::kAudioDeviceTransportTypeUSB;
        spec.output = sim::SimScope::stereo(0.5f);
      }
      say("plugged " + a + " as device " + std::to_string(audio().add_device(spec)));
    } else if (cmd == "unplug") {
      a = rest;
      const auto id = audio().device_by_uid(a);
      if (id == 0) return say("no device " + a), true;
      unplugged[a] = snapshot_device(audio(), id);
      audio().remove_device(id);
      say("unplugged " + a);
    } else if (cmd == "default") {
      const auto id = audio().device_by_uid(b);
      const auto role = a == "output"  ? platform::kAudioHardwarePropertyDefaultOutputDevice
                        : a == "input" ? platform::kAudioHardwarePropertyDefaultInputDevice
                        : a == "system" ? platform::kAudioHardwarePropertyDefaultSystemOutputDevice
                                        : 0u;
      if (role == 0 || id == 0) return say("default output|input|system UID"), true;
      if (!audio().set_default_device(role, id)) say("refused");
    } else if (cmd == "volume") {
      const auto cut = rest.find_last_of(' ');
      a = cut == std::string::npos ? std::string() : rest.substr(0, cut);
      b = cut == std::string::npos ? rest : rest.substr(cut + 1);
      const auto id = audio().device_by_uid(a);
      char* end = nullptr;
      const float level = std::strtof(b.c_str(), &end);
      if (id == 0 || b.empty() || *end != '\0') return say("volume UID LEVEL"), true;
      if (!audio().set_volume(id, platform::kAudioObjectPropertyScopeOutput, 0, level) &&
          !(audio().set_volume(id, platform::kAudioObjectPropertyScopeOutput, 1, level) &&
            audio().set_volume(id, platform::kAudioObjectPropertyScopeOutput, 2, level)))
        say("the device has no output volume");
    } else if (cmd == "play" || cmd == "stop") {
      const auto object = audio().process_for_pid(std::atoi(a.c_str()));
      if (object == 0) return say("no process object for pid " + a), true;
      bool output = false, input = false;
      if (cmd == "play") {
        output = b.empty() || b == "output" || b == "both";
        input = b == "input" || b == "both";
      }
      audio().set_process_running(object, output, input);
    } else if (cmd == "grant" || cmd == "deny") {
      const bool grant = cmd == "grant";
      if (a == "audio") world.permissions().set_preflight_result(grant ? 0 : 1);
      else if (a == "accessibility") world.permissions().set_trusted(grant);
      else return say(cmd + " audio|accessibility"), true;
    } else if (cmd == "status") {
      sound_core::ShellStatus s;
      s.version = a;
      (void)engine.tx.send(s);
    } else {
      say("unknown command; try help");
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path settings_dir;
  std::optional<std::filesystem::path> world_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--settings" && i + 1 < argc) {
      settings_dir = argv[++i];
    } else if (!arg.empty() && arg.front() != '-' && !world_file) {
      world_file = arg;
    } else {
      std::fprintf(stderr, "usage: %s [--settings DIR] [world.json]\n", argv[0]);
      return 2;
    }
  }
  sound_core::log::set_stdout(false);
  auto sink = std::make_shared<PrintSink>();
  sink->set_level(spdlog::level::info);
  sound_core::log::add_sink(sink);

  // The end signals are taken by a thread of our own (below), so they are
  // blocked before any other thread exists and inherits the mask.
  sigset_t end_signals;
  sigemptyset(&end_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&end_signals, sig);
  pthread_sigmask(SIG_BLOCK, &end_signals, nullptr);

  // A fresh folder of our own: a name another user could guess and plant
  // links under would have us write through them.
  std::string scratch_error;
  const auto made = platform::make_temp_dir(platform::temp_base(), "quilvo-headless-", scratch_error);
  if (!made) {
    std::fprintf(stderr, "scratch folder: %s\n", scratch_error.c_str());
    return 1;
  }
  const std::filesystem::path scratch = *made;
  const bool own_settings_dir = settings_dir.empty();
  if (own_settings_dir) settings_dir = scratch / "settings";

  auto loaded = world_file ? sim::load_world_file(*world_file, scratch / "bundles")
                           : sim::load_demo_world(scratch / "bundles");
  std::error_code ec;
  if (!loaded.world) {
    std::fprintf(stderr, "%s: %s\n", world_file ? world_file->c_str() : "demo world", loaded.error.c_str());
    std::filesystem::remove_all(scratch, ec);
    return 1;
  }
  auto& world = *loaded.world;
  world.audio().set_drive_mode(sim::DriveMode::RealTime);

  const char* opener_program = std::getenv("QUILVO_OPENER");
  platform::ProgramOpener opener(opener_program && *opener_program ? opener_program : "xdg-open");
  platform::Platform plat{world.audio(), world.processes(), world.permissions(), opener, platform::system_clock()};

  auto engine = sound_core::spawn_engine(
      settings_dir, "1.0.2", [](const sound_core::SoundView& v) { print_line("view " + view_text(v)); },
      [](const sound_core::Settings* old, const sound_core::Settings&) {
        print_line(old ? "# settings saved" : "# settings loaded");
      },
      plat);
  print_line("# engine started; settings in " + settings_dir.string() + "; type help for commands");

  // An end signal stops the engine and removes the scratch folder, as quit
  // does; the process then ends with the signal's status.
  std::thread([end_signals, engine, scratch] {
    const platform::SignalStack signal_stack;
    int sig = 0;
    if (sigwait(&end_signals, &sig) != 0) return;
    sound_core::shutdown_engine(engine);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    // Not fflush(nullptr): the main thread holds standard input's lock.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(128 + sig);
  }).detach();

  Runner runner{world, engine, {}};
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!runner.run(line)) break;
  }
  sound_core::shutdown_engine(engine);
  world.audio().set_drive_mode(sim::DriveMode::Manual);
  loaded.world.reset();
  // The scratch folder (bundles, and the settings unless --settings named a
  // folder of the caller's) goes whole.
  std::filesystem::remove_all(scratch, ec);
  sound_core::log::remove_sink(sink);
  return 0;
}
