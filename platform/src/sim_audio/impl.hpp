#pragma once
// The simulated audio system's inner state, shared by its source files:
//   objects.cpp     objects, properties, building, failures and journal
//   taps.cpp        process taps and aggregate devices
//   io.cpp          I/O procedures, cycles, routing and real-time threads
//   listeners.cpp   property listeners and their notifier thread
//   measure.cpp     what output devices played
//
// Locks, in the order they may be taken:
//   IoState::io_mu     held for a whole I/O cycle of one aggregate device;
//                      what makes AudioDeviceStop synchronous
//   Impl::mu           the machine's objects; never held while samples are
//                      mixed or an I/O procedure runs, and a cycle takes it
//                      only after a change, so property calls do not wait
//                      for running cycles
//   Playback::mu       one device's mix and played buffers
//   Impl::lmu          listener registrations and the notification queue
// What the cycles need to know about taps and mutes is worked out once per
// change of the machine (a Routing), not once per cycle and process.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sim_audio.hpp"

namespace platform::sim {

constexpr double kTwoPi = 6.283185307179586;

inline bool is_io_scope(AudioObjectPropertyScope s) {
  return s == kAudioObjectPropertyScopeInput || s == kAudioObjectPropertyScopeOutput;
}

inline float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

inline void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// A property's value as the system holds it.
struct Value {
  enum class Type { U32, I32, F32, F64, Str, Ids, Layout } type = Type::U32;
  std::uint32_t u = 0;
  std::int32_t i = 0;
  float f = 0;
  double d = 0;
  std::string s;
  std::vector<std::uint32_t> list;  // ids, or channel counts for Layout
  bool settable = false;

  std::uint32_t size() const;
};

struct Lookup {
  OSStatus status = kAudioHardwareNoError;
  Value value;
};

struct IoProcEntry {
  std::uintptr_t id = 0;
  AudioDeviceIOProc proc = nullptr;
  void* client = nullptr;
  bool started = false;
};

// What a device plays: its mix of one cycle and the result after volume and
// mute. Shared so a cycle can finish while the device goes away.
struct Playback {
  std::mutex mu;
  std::vector<float> mix, played;
  std::uint32_t channels = 0;  // the output scope's, fixed at creation
  std::uint32_t streams = 0;
  double rate = 48000.0;
  std::uint32_t played_frames = 0;
  std::uint64_t sample_pos = 0;
};

struct Routing;

// Per-device I/O: procedures and buffers. Shared so a cycle or thread can
// finish safely while the device goes away.
struct IoState {
  std::mutex io_mu;  // held for a whole cycle
  std::atomic<std::thread::id> cycle_thread{};
  std::vector<IoProcEntry> procs;  // guarded by the system's mu
  // The rest is io_mu's, set up before the device is published.
  std::vector<IoProcEntry> snapshot;
  std::vector<std::uint32_t> in_channels, out_channels;
  std::vector<std::vector<float>> in_data, out_data;
  std::vector<std::max_align_t> in_list_mem, out_list_mem;
  AudioBufferList* in_list = nullptr;
  AudioBufferList* out_list = nullptr;
  std::uint64_t sample_pos = 0;
  // What a cycle needs of the machine, read under the system lock only when
  // the machine's generation moved since: started procedures (snapshot), the
  // routing, the sub-devices with their gains per channel.
  std::uint64_t plan_generation = 0;
  std::shared_ptr<const Routing> routing;
  double rate = 48000.0;
  std::size_t tap_count = 0;
  std::vector<AudioObjectID> sub_ids;
  std::vector<std::shared_ptr<Playback>> subs;
  std::vector<Playback*> locked;  // the live ones among subs, sorted, each once
  std::vector<std::vector<float>> sub_gains;
  std::atomic<bool> gone{false};  // the device was destroyed
  std::atomic<std::uint64_t> cycles{0};
  // Real-time thread; each run has its own stop flag so a late stop never
  // touches a newer thread (thread_mu).
  std::mutex thread_mu;
  std::condition_variable thread_cv;
  std::thread thread;
  std::shared_ptr<bool> thread_stop;
};

struct Device {
  AudioObjectID id = 0;
  SimDeviceSpec spec;
  std::vector<AudioObjectID> in_streams, out_streams;
  bool aggregate = false;
  // Aggregate devices.
  CFDictionary description;
  std::vector<AudioObjectID> subdevices;  // present at creation, in order
  std::vector<std::string> tap_uids;
  bool tap_autostart = false;
  std::shared_ptr<Playback> play = std::make_shared<Playback>();
  std::shared_ptr<IoState> io = std::make_shared<IoState>();

  bool io_running() const {
    return std::any_of(io->procs.begin(), io->procs.end(), [](const IoProcEntry& p) { return p.started; });
  }
};

struct Process {
  AudioObjectID id = 0;
  SimProcessSpec spec;
};

struct Tap {
  AudioObjectID id = 0;
  CATapDescription desc;
};

struct Registration {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* client;
  bool active = true;
  int running = 0;
};

// Who is heard where, as of one state of the machine. Immutable once built;
// cycles read it without the lock.
struct Routing {
  AudioObjectID default_output = 0;
  // Signals playing on the default output's direct path (not muted by a tap).
  std::vector<SimSignal> direct;
  // Per aggregate device reading its taps: the signals of each tap input, in
  // tap-list order.
  std::unordered_map<AudioObjectID, std::vector<std::vector<SimSignal>>> tap_inputs;
};

// Adds `s` from sample `pos` at `rate` into `out` (frames × stride, first
// `channels` of each frame).
void add_signal(const SimSignal& s, std::uint64_t pos, double rate, std::uint32_t frames, float* out,
                std::uint32_t stride, std::uint32_t channels);

struct SimAudioSystem::Impl {
  SimOptions opt;

  mutable std::mutex mu;
  AudioObjectID next_id = 2;
  std::unordered_map<AudioObjectID, Device> devices;
  std::vector<AudioObjectID> device_order;
  std::unordered_map<AudioObjectID, Process> procs;
  std::vector<AudioObjectID> proc_order;
  std::unordered_map<AudioObjectID, Tap> taps;
  std::vector<AudioObjectID> tap_order;
  std::unordered_map<AudioObjectID, AudioObjectID> streams;  // stream -> device
  AudioObjectID d_out = 0, d_in = 0, s_out = 0;
  std::vector<SimFailure> failures;
  static constexpr std::size_t kJournalCap = 16384;
  std::vector<SimJournalEntry> journal;
  bool journal_kept = true;
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, std::uint32_t> shortfalls;
  bool tap_class = true;
  bool init_nil = false;
  std::mt19937_64 rng;
  std::uintptr_t next_proc_id = 1;
  DriveMode mode = DriveMode::Manual;
  std::uint32_t rt_frames = 512;
  // Rebuilt on the first cycle after any change that moves a signal.
  std::shared_ptr<const Routing> routing;
  bool routing_stale = true;
  // Moves (under mu) with every change a cycle depends on; a cycle whose
  // plan is of the present generation takes no system lock.
  std::atomic<std::uint64_t> generation{1};

  // Listeners.
  mutable std::mutex lmu;
  std::condition_variable lcv;
  std::vector<std::shared_ptr<Registration>> regs;
  std::deque<std::pair<AudioObjectID, AudioObjectPropertyAddress>> queue;
  bool notifier_busy = false;
  bool notifier_stop = false;
  Registration* notifier_current = nullptr;
  std::thread notifier;
  std::thread::id notifier_id;

  explicit Impl(SimOptions o);

  // ---- listeners (listeners.cpp) ----
  void notify(AudioObjectID obj, AudioObjectPropertySelector sel,
              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
              AudioObjectPropertyElement element = kAudioObjectPropertyElementMain);
  void notifier_main();

  // ---- failures, journal, objects, properties (objects.cpp; mu held) ----
  std::optional<OSStatus> injected(SimCall call, AudioObjectID obj, const AudioObjectPropertyAddress* a);
  void record(SimCall call, AudioObjectID obj, OSStatus status, std::string text = {},
              const AudioObjectPropertyAddress* a = nullptr, const void* data = nullptr, std::uint32_t size = 0);
  Device* device(AudioObjectID id);
  static IoProcEntry* io_proc(Device* d, std::uintptr_t pid);
  Device* device_by_uid(const std::string& uid);
  Tap* tap_by_uid(const std::string& uid);
  bool object_exists(AudioObjectID id) const;
  SimScope& scope_of(Device& d, AudioObjectPropertyScope s);
  void alloc_playback(Device& d);
  void alloc_io(Device& d);
  AudioObjectID insert_device(Device d);
  // Unpublishes a device (mu held; its procedures already stopped).
  bool erase_device(AudioObjectID id);
  bool can_take_role(AudioObjectPropertySelector role, AudioObjectID id);
  AudioObjectID* role_slot(AudioObjectPropertySelector role);
  void set_role(AudioObjectPropertySelector role, AudioObjectID id);
  void repair_defaults();
  Lookup lookup(AudioObjectID obj, const AudioObjectPropertyAddress& a, std::uint32_t qsize, const void* q);
  Lookup device_lookup(Device& d, const AudioObjectPropertyAddress& a);
  OSStatus write(AudioObjectID obj, const AudioObjectPropertyAddress& a, std::uint32_t size, const void* data);
  void set_volume_value(Device& d, AudioObjectPropertyScope scope, AudioObjectPropertyElement el, float v);
  void set_mute_value(Device& d, AudioObjectPropertyScope scope, bool m);

  // ---- taps and aggregate devices (taps.cpp; mu held) ----
  OSStatus parse_aggregate(const CFDictionary& dict, Device& out);
  std::string make_uuid();

  // ---- I/O (io.cpp) ----
  // Something that decides who is heard where changed (mu held).
  void reroute() {
    routing_stale = true;
    generation.fetch_add(1);
  }
  // A device's volume or mute changed (mu held).
  void regain() { generation.fetch_add(1); }
  // The routing of the present state, rebuilt when stale (mu held).
  std::shared_ptr<const Routing> current_routing();
  // The gain of each output channel of `d` after volume and mute (mu held).
  static void output_gains(const Device& d, std::vector<float>& gains);
  static void begin_mix(Playback& p, const Routing& r, AudioObjectID id, std::uint32_t frames);
  static void finish_mix(Playback& p, const std::vector<float>& gains, std::uint32_t frames);
  void run_cycle(const std::shared_ptr<IoState>& io, AudioObjectID id, std::uint32_t frames, bool standalone);
  // False when no thread could be started.
  bool start_thread(Device& d);
  static void stop_thread(IoState& io);
  void settle_thread(AudioObjectID id, const std::shared_ptr<IoState>& io);
  static void wait_cycle(IoState& io);
  void stop_all(AudioObjectID id);

  // ---- measurement (measure.cpp) ----
  // A device's playback, or null (takes mu).
  std::shared_ptr<Playback> playback(AudioObjectID id);
};

}  // namespace platform::sim
