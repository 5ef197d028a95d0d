// The simulated audio system. One mutex (`mu`) guards the machine's state;
// listeners have their own lock and thread; each device's I/O cycle holds the
// device's `io_mu` while its procedures run, which is what makes
// AudioDeviceStop synchronous. Lock order: io_mu before mu before lmu.
#include "platform/sim_audio.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace platform::sim {

namespace {

constexpr double kTwoPi = 6.283185307179586;

bool is_io_scope(AudioObjectPropertyScope s) {
  return s == kAudioObjectPropertyScopeInput || s == kAudioObjectPropertyScopeOutput;
}

float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

double signal_at(const SimSignal& s, double t) {
  switch (s.kind) {
    case SimSignal::Kind::Sine: return s.level * std::sin(kTwoPi * s.frequency * t);
    case SimSignal::Kind::Constant: return s.level;
    case SimSignal::Kind::Silence: break;
  }
  return 0.0;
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

  std::uint32_t size() const {
    switch (type) {
      case Type::U32:
      case Type::I32:
      case Type::F32: return 4;
      case Type::F64: return 8;
      case Type::Str: return std::uint32_t(sizeof(CFString));
      case Type::Ids: return std::uint32_t(list.size() * 4);
      case Type::Layout: return audio_buffer_list_size(std::uint32_t(list.size()));
    }
    return 0;
  }
};

struct Lookup {
  OSStatus status = kAudioHardwareNoError;
  Value value;
};

Lookup fail(OSStatus s) { return Lookup{s, {}}; }
Lookup u32v(std::uint32_t u, bool settable = false) {
  Lookup l;
  l.value.type = Value::Type::U32;
  l.value.u = u;
  l.value.settable = settable;
  return l;
}

struct IoProcEntry {
  std::uintptr_t id = 0;
  AudioDeviceIOProc proc = nullptr;
  void* client = nullptr;
  bool started = false;
};

// Per-device I/O: procedures and buffers. Shared so a cycle or thread can
// finish safely while the device goes away.
struct IoState {
  std::mutex io_mu;                       // held for a whole cycle
  std::atomic<std::thread::id> cycle_thread{};
  std::vector<IoProcEntry> procs;         // guarded by the system's mu
  std::vector<IoProcEntry> snapshot;      // io_mu; capacity reserved up front
  // Buffers, allocated at creation for max_frames (io_mu).
  std::vector<std::uint32_t> in_channels, out_channels;
  std::vector<std::vector<float>> in_data, out_data;
  std::vector<std::max_align_t> in_list_mem, out_list_mem;
  AudioBufferList* in_list = nullptr;
  AudioBufferList* out_list = nullptr;
  std::uint64_t cycles = 0;  // mu
  // Real-time thread; each run has its own stop flag so a late stop never
  // touches a newer thread (thread_mu).
  std::mutex thread_mu;
  std::condition_variable thread_cv;
  std::thread thread;
  std::shared_ptr<bool> thread_stop;
};

AudioBufferList* make_list(std::vector<std::max_align_t>& mem, std::uint32_t count) {
  std::size_t bytes = audio_buffer_list_size(std::max<std::uint32_t>(count, 1));
  mem.assign((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t), std::max_align_t{});
  auto* list = reinterpret_cast<AudioBufferList*>(mem.data());
  list->mNumberBuffers = count;
  return list;
}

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
  // Playback of an output device (mu).
  std::vector<float> mix, played;
  std::uint32_t played_frames = 0;
  std::uint64_t sample_pos = 0;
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

bool address_matches(const AudioObjectPropertyAddress& reg, const AudioObjectPropertyAddress& a) {
  return (reg.mSelector == a.mSelector || reg.mSelector == kAudioObjectPropertySelectorWildcard) &&
         (reg.mScope == a.mScope || reg.mScope == kAudioObjectPropertyScopeWildcard) &&
         (reg.mElement == a.mElement || reg.mElement == kAudioObjectPropertyElementWildcard);
}

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

const char* sim_call_name(SimCall call) {
  switch (call) {
    case SimCall::GetPropertyDataSize: return "AudioObjectGetPropertyDataSize";
    case SimCall::GetPropertyData: return "AudioObjectGetPropertyData";
    case SimCall::SetPropertyData: return "AudioObjectSetPropertyData";
    case SimCall::HasProperty: return "AudioObjectHasProperty";
    case SimCall::IsPropertySettable: return "AudioObjectIsPropertySettable";
    case SimCall::AddPropertyListener: return "AudioObjectAddPropertyListener";
    case SimCall::RemovePropertyListener: return "AudioObjectRemovePropertyListener";
    case SimCall::TapClass: return "objc_getClass";
    case SimCall::TapDescriptionInit: return "CATapDescription init";
    case SimCall::CreateProcessTap: return "AudioHardwareCreateProcessTap";
    case SimCall::DestroyProcessTap: return "AudioHardwareDestroyProcessTap";
    case SimCall::CreateAggregateDevice: return "AudioHardwareCreateAggregateDevice";
    case SimCall::DestroyAggregateDevice: return "AudioHardwareDestroyAggregateDevice";
    case SimCall::CreateIOProcID: return "AudioDeviceCreateIOProcID";
    case SimCall::DestroyIOProcID: return "AudioDeviceDestroyIOProcID";
    case SimCall::DeviceStart: return "AudioDeviceStart";
    case SimCall::DeviceStop: return "AudioDeviceStop";
  }
  return "?";
}

std::optional<std::uint32_t> SimJournalEntry::u32() const {
  if (data.size() != 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, data.data(), 4);
  return v;
}

std::optional<float> SimJournalEntry::f32() const {
  if (data.size() != 4) return std::nullopt;
  float v;
  std::memcpy(&v, data.data(), 4);
  return v;
}

std::uint32_t SimScope::channels() const {
  std::uint32_t n = 0;
  for (auto c : streams) n += c;
  return n;
}

SimScope SimScope::stereo(float volume) {
  SimScope s;
  s.streams = {2};
  s.volume[0] = SimVolume{volume, true};
  s.mute = SimMute{false, true};
  return s;
}

SimScope SimScope::per_channel(std::uint32_t channels, float left, float right) {
  SimScope s;
  s.streams = {channels};
  s.volume[1] = SimVolume{left, true};
  if (channels > 1) s.volume[2] = SimVolume{right, true};
  s.mute = SimMute{false, true};
  return s;
}

double to_db(double linear) { return linear <= 1e-10 ? -200.0 : 20.0 * std::log10(linear); }

// ---------------------------------------------------------------------------

struct SimAudioSystem::Impl {
  SimOptions opt;

  mutable std::mutex mu;
  AudioObjectID next_id = 2;
  std::map<AudioObjectID, Device> devices;
  std::vector<AudioObjectID> device_order;
  std::map<AudioObjectID, Process> procs;
  std::vector<AudioObjectID> proc_order;
  std::map<AudioObjectID, Tap> taps;
  std::vector<AudioObjectID> tap_order;
  std::map<AudioObjectID, AudioObjectID> streams;  // stream -> device
  AudioObjectID d_out = 0, d_in = 0, s_out = 0;
  std::vector<SimFailure> failures;
  std::vector<SimJournalEntry> journal;
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, std::uint32_t> shortfalls;
  bool tap_class = true;
  bool init_nil = false;
  std::mt19937_64 rng;
  std::uintptr_t next_proc_id = 1;
  DriveMode mode = DriveMode::Manual;
  std::uint32_t rt_frames = 512;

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

  explicit Impl(SimOptions o) : opt(o) {
    if (opt.uuid_seed != 0) {
      rng.seed(opt.uuid_seed);
    } else {
      std::random_device rd;
      rng.seed((std::uint64_t(rd()) << 32) ^ rd());
    }
    if (opt.max_frames == 0) opt.max_frames = 1;
    notifier = std::thread([this] { notifier_main(); });
  }

  // ---- listeners ----
  void notify(AudioObjectID obj, AudioObjectPropertySelector sel,
              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
              AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
    {
      std::lock_guard lk(lmu);
      queue.emplace_back(obj, AudioObjectPropertyAddress{sel, scope, element});
    }
    lcv.notify_all();
  }

  void notifier_main() {
    set_thread_name("sim-notify");
    {
      std::lock_guard lk(lmu);
      notifier_id = std::this_thread::get_id();
    }
    std::unique_lock lk(lmu);
    std::vector<std::shared_ptr<Registration>> matched;
    for (;;) {
      lcv.wait(lk, [&] { return notifier_stop || !queue.empty(); });
      if (notifier_stop) return;
      auto [obj, addr] = queue.front();
      queue.pop_front();
      notifier_busy = true;
      matched.clear();
      for (auto& r : regs)
        if (r->active && r->object == obj && address_matches(r->address, addr)) matched.push_back(r);
      for (auto& r : matched) {
        if (!r->active) continue;  // removed meanwhile: no call starts after removal
        r->running++;
        notifier_current = r.get();
        lk.unlock();
        r->proc(obj, 1, &addr, r->client);
        lk.lock();
        notifier_current = nullptr;
        r->running--;
        lcv.notify_all();
      }
      matched.clear();
      notifier_busy = false;
      lcv.notify_all();
    }
  }

  // ---- failure injection / journal (mu held) ----
  std::optional<OSStatus> injected(SimCall call, AudioObjectID obj, const AudioObjectPropertyAddress* a) {
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      const SimFailure& f = *it;
      if (f.call != call) continue;
      if (f.object && *f.object != obj) continue;
      if (f.selector && (!a || *f.selector != a->mSelector)) continue;
      if (f.scope && (!a || *f.scope != a->mScope)) continue;
      if (f.element && (!a || *f.element != a->mElement)) continue;
      OSStatus s = f.status;
      if (f.once) failures.erase(it);
      return s;
    }
    return std::nullopt;
  }

  void record(SimCall call, AudioObjectID obj, OSStatus status, std::string text = {},
              const AudioObjectPropertyAddress* a = nullptr, const void* data = nullptr, std::uint32_t size = 0) {
    SimJournalEntry e;
    e.call = call;
    e.object = obj;
    if (a) e.address = *a;
    e.text = std::move(text);
    if (data && size && size <= 8) {  // scalars only: a text write is no byte image
      auto* p = static_cast<const std::uint8_t*>(data);
      e.data.assign(p, p + size);
    }
    e.status = status;
    journal.push_back(std::move(e));
  }

  // ---- objects (mu held) ----
  Device* device(AudioObjectID id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }
  // The I/O procedure `pid` registered on `d`, or null (also when `d` is null).
  static IoProcEntry* io_proc(Device* d, std::uintptr_t pid) {
    if (!d) return nullptr;
    auto it = std::find_if(d->io->procs.begin(), d->io->procs.end(), [&](const IoProcEntry& p) { return p.id == pid; });
    return it == d->io->procs.end() ? nullptr : &*it;
  }
  Device* device_by_uid(const std::string& uid) {
    for (auto id : device_order) {
      Device& d = devices.at(id);
      if (d.spec.uid && *d.spec.uid == uid) return &d;
    }
    return nullptr;
  }
  Tap* tap_by_uid(const std::string& uid) {
    for (auto& [id, t] : taps)
      if (t.desc.UUIDString() == uid) return &t;
    return nullptr;
  }
  bool object_exists(AudioObjectID id) const {
    return id == kAudioObjectSystemObject || devices.count(id) || procs.count(id) || taps.count(id) ||
           streams.count(id);
  }

  SimScope& scope_of(Device& d, AudioObjectPropertyScope s) {
    return s == kAudioObjectPropertyScopeInput ? d.spec.input : d.spec.output;
  }

  void alloc_playback(Device& d) {
    std::uint32_t ch = d.spec.output.channels();
    d.mix.assign(std::size_t(opt.max_frames) * ch, 0.0f);
    d.played.assign(std::size_t(opt.max_frames) * ch, 0.0f);
    d.played_frames = 0;
  }

  void alloc_io(Device& d) {
    IoState& io = *d.io;
    io.in_channels = d.spec.input.streams;
    io.out_channels = d.spec.output.streams;
    io.in_data.clear();
    io.out_data.clear();
    for (auto c : io.in_channels) io.in_data.emplace_back(std::size_t(opt.max_frames) * c, 0.0f);
    for (auto c : io.out_channels) io.out_data.emplace_back(std::size_t(opt.max_frames) * c, 0.0f);
    io.in_list = make_list(io.in_list_mem, std::uint32_t(io.in_channels.size()));
    io.out_list = make_list(io.out_list_mem, std::uint32_t(io.out_channels.size()));
    io.snapshot.reserve(64);
  }

  AudioObjectID insert_device(Device d) {
    d.id = next_id++;
    for (std::size_t i = 0; i < d.spec.input.streams.size(); ++i) {
      d.in_streams.push_back(next_id);
      streams[next_id++] = d.id;
    }
    for (std::size_t i = 0; i < d.spec.output.streams.size(); ++i) {
      d.out_streams.push_back(next_id);
      streams[next_id++] = d.id;
    }
    alloc_playback(d);
    alloc_io(d);
    AudioObjectID id = d.id;
    devices.emplace(id, std::move(d));
    device_order.push_back(id);
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return id;
  }

  bool can_take_role(AudioObjectPropertySelector role, AudioObjectID id) {
    Device* d = device(id);
    if (!d) return false;
    const SimScope& s = role == kAudioHardwarePropertyDefaultInputDevice ? d->spec.input : d->spec.output;
    return !d->aggregate && s.channels() > 0 && s.can_be_default;
  }

  AudioObjectID* role_slot(AudioObjectPropertySelector role) {
    if (role == kAudioHardwarePropertyDefaultOutputDevice) return &d_out;
    if (role == kAudioHardwarePropertyDefaultInputDevice) return &d_in;
    if (role == kAudioHardwarePropertyDefaultSystemOutputDevice) return &s_out;
    return nullptr;
  }

  void set_role(AudioObjectPropertySelector role, AudioObjectID id) {
    AudioObjectID* slot = role_slot(role);
    if (*slot == id) return;
    *slot = id;
    notify(kAudioObjectSystemObject, role);
  }

  // The system picks a default when there is none, or the old one went away.
  void repair_defaults() {
    for (auto role : {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultInputDevice,
                      kAudioHardwarePropertyDefaultSystemOutputDevice}) {
      AudioObjectID* slot = role_slot(role);
      if (*slot != 0 && devices.count(*slot)) continue;
      AudioObjectID pick = 0;
      for (auto id : device_order)
        if (!devices.at(id).spec.hidden && can_take_role(role, id)) {
          pick = id;
          break;
        }
      set_role(role, pick);
    }
  }

  // ---- properties (mu held) ----
  Lookup lookup(AudioObjectID obj, const AudioObjectPropertyAddress& a, std::uint32_t qsize, const void* q) {
    if (!object_exists(obj)) return fail(kAudioHardwareBadObjectError);
    const auto sel = a.mSelector;
    const bool main_el = a.mElement == kAudioObjectPropertyElementMain;
    if (obj == kAudioObjectSystemObject) {
      if (!main_el) return fail(kAudioHardwareUnknownPropertyError);
      Lookup l;
      l.value.type = Value::Type::Ids;
      if (sel == kAudioHardwarePropertyDevices) {
        l.value.list = device_order;
        return l;
      }
      if (sel == kAudioHardwarePropertyProcessObjectList) {
        l.value.list = proc_order;
        return l;
      }
      if (sel == kAudioHardwarePropertyTapList) {
        l.value.list = tap_order;
        return l;
      }
      if (sel == kAudioHardwarePropertyTranslatePIDToProcessObject) {
        if (qsize != 4 || !q) return fail(kAudioHardwareBadPropertySizeError);
        std::int32_t pid;
        std::memcpy(&pid, q, 4);
        AudioObjectID found = 0;
        for (auto id : proc_order)
          if (procs.at(id).spec.pid == pid) {
            found = id;
            break;
          }
        return u32v(found);
      }
      if (AudioObjectID* slot = role_slot(sel)) return u32v(*slot, true);
      return fail(kAudioHardwareUnknownPropertyError);
    }
    if (Device* d = device(obj)) return device_lookup(*d, a);
    if (auto it = procs.find(obj); it != procs.end()) {
      if (!main_el) return fail(kAudioHardwareUnknownPropertyError);
      const SimProcessSpec& p = it->second.spec;
      if (sel == kAudioProcessPropertyPID) {
        Lookup l;
        l.value.type = Value::Type::I32;
        l.value.i = p.pid;
        return l;
      }
      if (sel == kAudioProcessPropertyIsRunningOutput) return u32v(p.running_output ? 1 : 0);
      if (sel == kAudioProcessPropertyIsRunningInput) return u32v(p.running_input ? 1 : 0);
      return fail(kAudioHardwareUnknownPropertyError);
    }
    if (auto it = taps.find(obj); it != taps.end()) {
      if (!main_el) return fail(kAudioHardwareUnknownPropertyError);
      Lookup l;
      l.value.type = Value::Type::Str;
      if (sel == kAudioTapPropertyUID) l.value.s = it->second.desc.UUIDString();
      else if (sel == kAudioObjectPropertyName) l.value.s = it->second.desc.name();
      else return fail(kAudioHardwareUnknownPropertyError);
      return l;
    }
    return fail(kAudioHardwareUnknownPropertyError);  // streams carry no properties here
  }

  Lookup device_lookup(Device& d, const AudioObjectPropertyAddress& a) {
    const auto sel = a.mSelector;
    const bool main_el = a.mElement == kAudioObjectPropertyElementMain;
    Lookup l;
    // Global properties answer in any scope, as on the HAL.
    if (sel == kAudioDevicePropertyDeviceUID || sel == kAudioObjectPropertyName) {
      const auto& text = sel == kAudioDevicePropertyDeviceUID ? d.spec.uid : d.spec.name;
      if (!main_el || !text) return fail(kAudioHardwareUnknownPropertyError);
      l.value.type = Value::Type::Str;
      l.value.s = *text;
      return l;
    }
    if (sel == kAudioDevicePropertyIsHidden) return main_el ? u32v(d.spec.hidden ? 1 : 0) : fail(kAudioHardwareUnknownPropertyError);
    if (sel == kAudioDevicePropertyTransportType) return main_el ? u32v(d.spec.transport) : fail(kAudioHardwareUnknownPropertyError);
    if (sel == kAudioDevicePropertyNominalSampleRate) {
      if (!main_el) return fail(kAudioHardwareUnknownPropertyError);
      l.value.type = Value::Type::F64;
      l.value.d = d.spec.sample_rate;
      return l;
    }
    if (sel == kAudioDevicePropertyStreams) {
      if (!main_el) return fail(kAudioHardwareUnknownPropertyError);
      l.value.type = Value::Type::Ids;
      if (a.mScope != kAudioObjectPropertyScopeOutput) l.value.list = d.in_streams;
      if (a.mScope == kAudioObjectPropertyScopeGlobal) l.value.list.insert(l.value.list.end(), d.out_streams.begin(), d.out_streams.end());
      if (a.mScope == kAudioObjectPropertyScopeOutput) l.value.list = d.out_streams;
      return l;
    }
    if (!is_io_scope(a.mScope)) return fail(kAudioHardwareUnknownPropertyError);
    SimScope& s = scope_of(d, a.mScope);
    if (sel == kAudioDevicePropertyDeviceCanBeDefaultDevice)
      return main_el ? u32v(!d.aggregate && s.can_be_default && s.channels() > 0 ? 1 : 0)
                     : fail(kAudioHardwareUnknownPropertyError);
    if (sel == kAudioDevicePropertyStreamConfiguration) {
      if (!main_el) return fail(kAudioHardwareUnknownPropertyError);
      l.value.type = Value::Type::Layout;
      l.value.list = s.streams;
      return l;
    }
    if (sel == kAudioDevicePropertyVolumeScalar) {
      if (a.mElement > 2 || !s.volume[a.mElement]) return fail(kAudioHardwareUnknownPropertyError);
      l.value.type = Value::Type::F32;
      l.value.f = s.volume[a.mElement]->value;
      l.value.settable = s.volume[a.mElement]->settable;
      return l;
    }
    if (sel == kAudioDevicePropertyMute) {
      if (!main_el || !s.mute) return fail(kAudioHardwareUnknownPropertyError);
      return u32v(s.mute->muted ? 1 : 0, s.mute->settable);
    }
    return fail(kAudioHardwareUnknownPropertyError);
  }

  // A validated write (mu held). Returns the status.
  OSStatus write(AudioObjectID obj, const AudioObjectPropertyAddress& a, std::uint32_t size, const void* data) {
    Lookup l = lookup(obj, a, 0, nullptr);
    if (l.status != kAudioHardwareNoError) return l.status;
    if (!l.value.settable) return kAudioHardwareIllegalOperationError;
    if (size != l.value.size() || !data) return kAudioHardwareBadPropertySizeError;
    if (obj == kAudioObjectSystemObject) {
      std::uint32_t id;
      std::memcpy(&id, data, 4);
      if (!can_take_role(a.mSelector, id)) return kAudioHardwareIllegalOperationError;
      set_role(a.mSelector, id);
      return kAudioHardwareNoError;
    }
    Device& d = *device(obj);
    if (a.mSelector == kAudioDevicePropertyVolumeScalar) {
      float v;
      std::memcpy(&v, data, 4);
      set_volume_value(d, a.mScope, a.mElement, v);
    } else {
      std::uint32_t v;
      std::memcpy(&v, data, 4);
      set_mute_value(d, a.mScope, v != 0);
    }
    return kAudioHardwareNoError;
  }

  void set_volume_value(Device& d, AudioObjectPropertyScope scope, AudioObjectPropertyElement el, float v) {
    SimVolume& vol = *scope_of(d, scope).volume[el];
    // Bitwise compare: a NaN written twice is no change, 0.0 vs -0.0 is one.
    if (std::memcmp(&vol.value, &v, sizeof v) == 0) return;
    vol.value = v;
    notify(d.id, kAudioDevicePropertyVolumeScalar, scope, el);
  }

  void set_mute_value(Device& d, AudioObjectPropertyScope scope, bool m) {
    SimMute& mute = *scope_of(d, scope).mute;
    if (mute.muted == m) return;
    mute.muted = m;
    notify(d.id, kAudioDevicePropertyMute, scope, kAudioObjectPropertyElementMain);
  }

  // ---- audio (mu held) ----
  bool tap_captures(const Tap& t, AudioObjectID proc) const {
    const auto& list = t.desc.processes();
    bool listed = std::find(list.begin(), list.end(), proc) != list.end();
    return t.desc.isExclusive() ? !listed : listed;
  }

  bool tap_being_read(const Tap& t) const {
    for (const auto& [id, d] : devices)
      if (d.aggregate && d.tap_autostart && d.io_running() &&
          std::find(d.tap_uids.begin(), d.tap_uids.end(), t.desc.UUIDString()) != d.tap_uids.end())
        return true;
    return false;
  }

  bool direct_path_muted(AudioObjectID proc) const {
    for (const auto& [id, t] : taps) {
      if (!tap_captures(t, proc)) continue;
      if (t.desc.muteBehavior() == CATapMuted) return true;
      if (t.desc.muteBehavior() == CATapMutedWhenTapped && tap_being_read(t)) return true;
    }
    return false;
  }

  // Zeroes the device's mix and adds the direct paths of the processes
  // playing on it.
  void begin_mix(Device& d, std::uint32_t frames) {
    const std::uint32_t ch = d.spec.output.channels();
    std::fill(d.mix.begin(), d.mix.begin() + std::ptrdiff_t(frames) * ch, 0.0f);
    if (ch == 0 || d.id != d_out) return;
    for (auto pid : proc_order) {
      const Process& p = procs.at(pid);
      if (!p.spec.running_output || p.spec.signal.kind == SimSignal::Kind::Silence || direct_path_muted(pid))
        continue;
      for (std::uint32_t j = 0; j < frames; ++j) {
        float x = float(signal_at(p.spec.signal, double(d.sample_pos + j) / d.spec.sample_rate));
        d.mix[std::size_t(j) * ch] += x;
        if (ch > 1) d.mix[std::size_t(j) * ch + 1] += x;
      }
    }
  }

  // Applies the device's volume and mute and keeps the result as played.
  void finish_mix(Device& d, std::uint32_t frames) {
    const std::uint32_t ch = d.spec.output.channels();
    const SimScope& s = d.spec.output;
    for (std::uint32_t c = 0; c < ch; ++c) {
      float g = 1.0f;
      if (s.volume[0]) g *= clamp01(s.volume[0]->value);
      if (c < 2 && s.volume[c + 1]) g *= clamp01(s.volume[c + 1]->value);
      if (s.mute && s.mute->muted) g = 0.0f;
      for (std::uint32_t j = 0; j < frames; ++j) d.played[std::size_t(j) * ch + c] = d.mix[std::size_t(j) * ch + c] * g;
    }
    d.played_frames = frames;
    d.sample_pos += frames;
  }

  // Fills an aggregate device's input buffers and clears its output buffers.
  void fill_aggregate_input(Device& agg, std::uint32_t frames) {
    IoState& io = *agg.io;
    // Run on the clock of the first sub-device, so a tapped signal stays in
    // phase with its own direct path.
    if (!agg.subdevices.empty())
      if (Device* sub = device(agg.subdevices.front())) agg.sample_pos = sub->sample_pos;
    std::size_t tap_first = io.in_channels.size() - agg.tap_uids.size();
    for (std::size_t b = 0; b < io.in_channels.size(); ++b) {
      auto& buf = io.in_data[b];
      const std::uint32_t ch = io.in_channels[b];
      std::fill(buf.begin(), buf.begin() + std::ptrdiff_t(frames) * ch, 0.0f);
      if (b >= tap_first && agg.tap_autostart) {
        const Tap* t = tap_by_uid(agg.tap_uids[b - tap_first]);
        if (t) {
          for (auto pid : proc_order) {
            const Process& p = procs.at(pid);
            if (!p.spec.running_output || !tap_captures(*t, pid)) continue;
            for (std::uint32_t j = 0; j < frames; ++j) {
              float x = float(signal_at(p.spec.signal, double(agg.sample_pos + j) / agg.spec.sample_rate));
              for (std::uint32_t c = 0; c < ch; ++c) buf[std::size_t(j) * ch + c] += x;
            }
          }
        }
      }
      *audio_buffer_at(io.in_list, std::uint32_t(b)) = AudioBuffer{ch, frames * ch * 4, buf.data()};
    }
    for (std::size_t b = 0; b < io.out_channels.size(); ++b) {
      auto& buf = io.out_data[b];
      const std::uint32_t ch = io.out_channels[b];
      std::fill(buf.begin(), buf.begin() + std::ptrdiff_t(frames) * ch, 0.0f);
      *audio_buffer_at(io.out_list, std::uint32_t(b)) = AudioBuffer{ch, frames * ch * 4, buf.data()};
    }
    io.in_list->mNumberBuffers = std::uint32_t(io.in_channels.size());
    io.out_list->mNumberBuffers = std::uint32_t(io.out_channels.size());
  }

  // Adds what an aggregate device's procedures wrote into its sub-devices' mixes.
  void route_aggregate_output(Device& agg, std::uint32_t frames) {
    IoState& io = *agg.io;
    std::size_t b = 0;
    for (auto sub_id : agg.subdevices) {
      Device* sub = device(sub_id);
      const std::size_t nstreams = sub ? sub->spec.output.streams.size() : 0;
      std::uint32_t dev_ch = sub ? sub->spec.output.channels() : 0;
      std::uint32_t first = 0;
      for (std::size_t k = 0; k < nstreams && b < io.out_channels.size(); ++k, ++b) {
        const std::uint32_t ch = io.out_channels[b];
        const auto& buf = io.out_data[b];
        for (std::uint32_t j = 0; j < frames; ++j)
          for (std::uint32_t c = 0; c < ch && first + c < dev_ch; ++c)
            sub->mix[std::size_t(j) * dev_ch + first + c] += buf[std::size_t(j) * ch + c];
        first += ch;
      }
    }
  }

  // One I/O cycle of an aggregate device. standalone: also renders the
  // sub-devices around it (real-time mode, where no pump does).
  void run_cycle(const std::shared_ptr<IoState>& io, AudioObjectID id, std::uint32_t frames, bool standalone) {
    std::lock_guard io_lk(io->io_mu);
    AudioTimeStamp ts{};
    {
      std::lock_guard lk(mu);
      Device* agg = device(id);
      if (!agg || agg->io != io) return;
      io->snapshot.clear();
      for (const auto& p : io->procs)
        if (p.started) io->snapshot.push_back(p);
      if (io->snapshot.empty()) return;
      fill_aggregate_input(*agg, frames);
      ts.mSampleTime = double(agg->sample_pos);
      ts.mHostTime = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
      ts.mRateScalar = 1.0;
      ts.mFlags = 3;  // sample time and host time valid
    }
    io->cycle_thread.store(std::this_thread::get_id());
    for (const auto& p : io->snapshot) {
      // Reset sizes a procedure may have changed in the previous call.
      for (std::uint32_t b = 0; b < io->out_list->mNumberBuffers; ++b)
        audio_buffer_at(io->out_list, b)->mDataByteSize = frames * io->out_channels[b] * 4;
      p.proc(id, &ts, io->in_list, &ts, io->out_list, &ts, p.client);
    }
    io->cycle_thread.store(std::thread::id{});
    std::lock_guard lk(mu);
    Device* agg = device(id);
    if (!agg || agg->io != io) return;
    if (standalone)
      for (auto sub_id : agg->subdevices)
        if (Device* sub = device(sub_id)) begin_mix(*sub, frames);
    route_aggregate_output(*agg, frames);
    if (standalone)
      for (auto sub_id : agg->subdevices)
        if (Device* sub = device(sub_id)) finish_mix(*sub, frames);
    agg->sample_pos += frames;
    io->cycles++;
  }

  // ---- real-time threads ----
  void start_thread(Device& d) {
    IoState& io = *d.io;
    std::lock_guard tl(io.thread_mu);
    if (io.thread.joinable()) return;
    auto stop = std::make_shared<bool>(false);
    io.thread_stop = stop;
    auto io_ptr = d.io;
    AudioObjectID id = d.id;
    std::uint32_t frames = rt_frames;
    double rate = d.spec.sample_rate > 0 ? d.spec.sample_rate : 48000.0;
    io.thread = std::thread([this, io_ptr, stop, id, frames, rate] {
      set_thread_name("sim-io-" + std::to_string(id));
      auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(double(frames) / rate));
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        {
          std::unique_lock tl(io_ptr->thread_mu);
          if (io_ptr->thread_cv.wait_until(tl, next, [&] { return *stop; })) return;
        }
        run_cycle(io_ptr, id, frames, true);
        next += period;
        auto now = std::chrono::steady_clock::now();
        if (next < now - period * 4) next = now;  // fell far behind: do not burst
      }
    });
  }

  // Stops a device's thread (mu NOT held). Joins unless called from it.
  static void stop_thread(IoState& io) {
    std::thread t;
    {
      std::lock_guard tl(io.thread_mu);
      if (io.thread_stop) *io.thread_stop = true;
      t = std::move(io.thread);
    }
    io.thread_cv.notify_all();
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }

  // Stops the thread of a device that went idle; a start that raced in
  // meanwhile gets its thread back (mu NOT held).
  void settle_thread(AudioObjectID id, const std::shared_ptr<IoState>& io) {
    stop_thread(*io);
    std::lock_guard lk(mu);
    Device* d = device(id);
    if (d && d->io == io && d->aggregate && d->io_running() && mode == DriveMode::RealTime) start_thread(*d);
  }

  // Waits until a running cycle of `io` has returned (mu NOT held).
  static void wait_cycle(IoState& io) {
    if (io.cycle_thread.load() == std::this_thread::get_id()) return;  // stopping from inside the procedure
    std::lock_guard wait(io.io_mu);
  }

  // ---- aggregate description ----
  OSStatus parse_aggregate(const CFDictionary& dict, Device& out) {
    auto str = [&](const char* key) -> const std::string* {
      const CFValue* v = dict.find(key);
      return v ? v->as_string() : nullptr;
    };
    auto flag = [&](const char* key, bool fallback, bool& ok) -> bool {
      const CFValue* v = dict.find(key);
      if (!v) return fallback;
      if (const bool* b = v->as_bool()) return *b;
      if (const std::int64_t* n = v->as_integer()) return *n != 0;
      ok = false;
      return fallback;
    };
    const std::string* uid = str(kAudioAggregateDeviceUIDKey);
    const std::string* name = str(kAudioAggregateDeviceNameKey);
    if (!uid || uid->empty() || device_by_uid(*uid)) return kAudioHardwareBadDictionaryError;
    if (dict.find(kAudioAggregateDeviceNameKey) && !name) return kAudioHardwareBadDictionaryError;
    bool ok = true;
    flag(kAudioAggregateDeviceIsPrivateKey, false, ok);
    flag(kAudioAggregateDeviceIsStackedKey, false, ok);
    out.tap_autostart = flag(kAudioAggregateDeviceTapAutoStartKey, false, ok);
    if (!ok) return kAudioHardwareBadDictionaryError;
    for (const char* key : {kAudioAggregateDeviceMainSubDeviceKey, kAudioAggregateDeviceClockDeviceKey}) {
      const CFValue* v = dict.find(key);
      if (!v) continue;
      if (!v->as_string() || !device_by_uid(*v->as_string())) return kAudioHardwareBadDictionaryError;
    }
    if (const CFValue* v = dict.find(kAudioAggregateDeviceSubDeviceListKey)) {
      if (!v->as_array()) return kAudioHardwareBadDictionaryError;
      for (const CFValue& e : *v->as_array()) {
        const CFDictionary* sd = e.as_dictionary();
        const CFValue* su = sd ? sd->find(kAudioSubDeviceUIDKey) : nullptr;
        Device* sub = su && su->as_string() ? device_by_uid(*su->as_string()) : nullptr;
        if (!sub || sub->aggregate) return kAudioHardwareBadDictionaryError;
        out.subdevices.push_back(sub->id);
      }
    }
    if (const CFValue* v = dict.find(kAudioAggregateDeviceTapListKey)) {
      if (!v->as_array()) return kAudioHardwareBadDictionaryError;
      for (const CFValue& e : *v->as_array()) {
        const CFDictionary* td = e.as_dictionary();
        const CFValue* tu = td ? td->find(kAudioSubTapUIDKey) : nullptr;
        if (!tu || !tu->as_string() || !tap_by_uid(*tu->as_string())) return kAudioHardwareBadDictionaryError;
        if (const CFValue* drift = td->find(kAudioSubTapDriftCompensationKey); drift && !drift->is_bool() && !drift->is_integer())
          return kAudioHardwareBadDictionaryError;
        out.tap_uids.push_back(*tu->as_string());
      }
    }
    out.aggregate = true;
    out.description = dict;
    out.spec.uid = *uid;
    out.spec.name = name ? *name : std::string();
    out.spec.transport = kAudioDeviceTransportTypeAggregate;
    out.spec.hidden = false;
    // The clock device sets the rate; else the main sub-device, else the first.
    Device* clock = nullptr;
    for (const char* key : {kAudioAggregateDeviceClockDeviceKey, kAudioAggregateDeviceMainSubDeviceKey})
      if (!clock && str(key)) clock = device_by_uid(*str(key));
    if (!clock && !out.subdevices.empty()) clock = device(out.subdevices.front());
    out.spec.sample_rate = clock ? clock->spec.sample_rate : 48000.0;
    out.sample_pos = clock ? clock->sample_pos : 0;
    out.spec.output = SimScope{};
    out.spec.input = SimScope{};
    out.spec.output.can_be_default = out.spec.input.can_be_default = false;
    for (auto sub_id : out.subdevices) {
      const Device& sub = devices.at(sub_id);
      for (auto c : sub.spec.input.streams) out.spec.input.streams.push_back(c);
      for (auto c : sub.spec.output.streams) out.spec.output.streams.push_back(c);
    }
    for (std::size_t i = 0; i < out.tap_uids.size(); ++i) out.spec.input.streams.push_back(2);
    return kAudioHardwareNoError;
  }

  std::string make_uuid() {
    std::uint64_t a = rng(), b = rng();
    a = (a & ~0xF000ull) | 0x4000ull;                          // version 4
    b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 10
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", unsigned(a >> 32), unsigned((a >> 16) & 0xFFFF),
                  unsigned(a & 0xFFFF), unsigned(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return buf;
  }

  // Stops every procedure of a device and waits for it (mu NOT held on entry;
  // taken inside).
  void stop_all(AudioObjectID id) {
    std::shared_ptr<IoState> io;
    {
      std::lock_guard lk(mu);
      Device* d = device(id);
      if (!d) return;
      io = d->io;
      for (auto& p : io->procs) p.started = false;
    }
    wait_cycle(*io);
    stop_thread(*io);
  }

  // Measurement helpers (mu held).
  std::vector<float> channel_samples(AudioObjectID id, std::uint32_t channel) const {
    auto it = devices.find(id);
    if (it == devices.end()) return {};
    const Device& d = it->second;
    const std::uint32_t ch = d.spec.output.channels();
    std::vector<float> out;
    if (channel >= ch) return out;
    out.reserve(d.played_frames);
    for (std::uint32_t j = 0; j < d.played_frames; ++j) out.push_back(d.played[std::size_t(j) * ch + channel]);
    return out;
  }
};

// ---------------------------------------------------------------------------

SimAudioSystem::SimAudioSystem(SimOptions options) : impl_(std::make_unique<Impl>(options)) {
  SimProcessSpec own;
  own.pid = options.own_pid;
  add_process(own);
}

SimAudioSystem::~SimAudioSystem() {
  std::vector<AudioObjectID> ids;
  {
    std::lock_guard lk(impl_->mu);
    ids = impl_->device_order;
  }
  for (auto id : ids) impl_->stop_all(id);
  {
    std::lock_guard lk(impl_->lmu);
    impl_->notifier_stop = true;
  }
  impl_->lcv.notify_all();
  impl_->notifier.join();
}

// ---- properties ----

bool SimAudioSystem::AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (!address) return false;
  std::lock_guard lk(impl_->mu);
  if (impl_->injected(SimCall::HasProperty, object, address)) return false;
  // 'id2p' exists even though a read needs the qualifier.
  if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject)
    return address->mElement == kAudioObjectPropertyElementMain;
  return impl_->lookup(object, *address, 0, nullptr).status == kAudioHardwareNoError;
}

OSStatus SimAudioSystem::AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                       bool* out_is_settable) {
  if (!address || !out_is_settable) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(impl_->mu);
  if (auto s = impl_->injected(SimCall::IsPropertySettable, object, address)) return *s;
  Lookup l = impl_->lookup(object, *address, 0, nullptr);
  if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject &&
      address->mElement == kAudioObjectPropertyElementMain) {
    *out_is_settable = false;
    return kAudioHardwareNoError;
  }
  if (l.status != kAudioHardwareNoError) return l.status;
  *out_is_settable = l.value.settable;
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                        std::uint32_t qualifier_data_size, const void* qualifier_data,
                                                        std::uint32_t* out_data_size) {
  if (!address || !out_data_size) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(impl_->mu);
  if (auto s = impl_->injected(SimCall::GetPropertyDataSize, object, address)) return *s;
  Lookup l = impl_->lookup(object, *address, qualifier_data_size, qualifier_data);
  if (l.status != kAudioHardwareNoError) return l.status;
  *out_data_size = l.value.size();
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                    std::uint32_t qualifier_data_size, const void* qualifier_data,
                                                    std::uint32_t* io_data_size, void* out_data) {
  if (!address || !io_data_size || !out_data) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(impl_->mu);
  if (auto s = impl_->injected(SimCall::GetPropertyData, object, address)) return *s;
  Lookup l = impl_->lookup(object, *address, qualifier_data_size, qualifier_data);
  if (l.status != kAudioHardwareNoError) return l.status;
  Value& v = l.value;
  const std::uint32_t room = *io_data_size;
  switch (v.type) {
    case Value::Type::U32:
    case Value::Type::I32:
    case Value::Type::F32: {
      if (room < 4) return kAudioHardwareBadPropertySizeError;
      if (v.type == Value::Type::U32) std::memcpy(out_data, &v.u, 4);
      if (v.type == Value::Type::I32) std::memcpy(out_data, &v.i, 4);
      if (v.type == Value::Type::F32) std::memcpy(out_data, &v.f, 4);
      *io_data_size = 4;
      return kAudioHardwareNoError;
    }
    case Value::Type::F64:
      if (room < 8) return kAudioHardwareBadPropertySizeError;
      std::memcpy(out_data, &v.d, 8);
      *io_data_size = 8;
      return kAudioHardwareNoError;
    case Value::Type::Str:
      if (room < sizeof(CFString)) return kAudioHardwareBadPropertySizeError;
      static_cast<CFString*>(out_data)->value = v.s;
      *io_data_size = std::uint32_t(sizeof(CFString));
      return kAudioHardwareNoError;
    case Value::Type::Ids: {
      std::size_t n = v.list.size();
      if (auto it = impl_->shortfalls.find({object, address->mSelector}); it != impl_->shortfalls.end())
        n = it->second >= n ? 0 : n - it->second;
      n = std::min<std::size_t>(n, room / 4);
      if (n) std::memcpy(out_data, v.list.data(), n * 4);
      *io_data_size = std::uint32_t(n * 4);
      return kAudioHardwareNoError;
    }
    case Value::Type::Layout: {
      if (room < 4) return kAudioHardwareBadPropertySizeError;
      // As many whole buffers as fit.
      std::uint32_t fit = room < kAudioBufferListHeaderSize
                              ? 0
                              : (room - kAudioBufferListHeaderSize) / std::uint32_t(sizeof(AudioBuffer));
      std::uint32_t n = std::min<std::uint32_t>(fit, std::uint32_t(v.list.size()));
      auto* bytes = static_cast<std::uint8_t*>(out_data);
      std::uint32_t count = std::uint32_t(v.list.size());
      std::memcpy(bytes, &count, 4);
      for (std::uint32_t b = 0; b < n; ++b) {
        AudioBuffer buf{v.list[b], 0, nullptr};
        std::memcpy(bytes + kAudioBufferListHeaderSize + b * sizeof(AudioBuffer), &buf, sizeof buf);
      }
      *io_data_size = n ? audio_buffer_list_size(n) : std::min<std::uint32_t>(room, kAudioBufferListHeaderSize);
      return kAudioHardwareNoError;
    }
  }
  return kAudioHardwareUnspecifiedError;
}

OSStatus SimAudioSystem::AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                    std::uint32_t, const void*, std::uint32_t data_size,
                                                    const void* data) {
  if (!address) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(impl_->mu);
  OSStatus status;
  if (auto s = impl_->injected(SimCall::SetPropertyData, object, address)) status = *s;
  else status = impl_->write(object, *address, data_size, data);
  impl_->record(SimCall::SetPropertyData, object, status, {}, address, data, data ? data_size : 0);
  return status;
}

// ---- listeners ----

OSStatus SimAudioSystem::AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                        AudioObjectPropertyListenerProc listener, void* client_data) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard lk(impl_->mu);
    if (auto s = impl_->injected(SimCall::AddPropertyListener, object, address)) return *s;
    if (!impl_->object_exists(object)) return kAudioHardwareBadObjectError;
  }
  std::lock_guard lk(impl_->lmu);
  auto reg = std::make_shared<Registration>();
  *reg = Registration{object, *address, listener, client_data, true, 0};
  impl_->regs.push_back(std::move(reg));
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::AudioObjectRemovePropertyListener(AudioObjectID object,
                                                           const AudioObjectPropertyAddress* address,
                                                           AudioObjectPropertyListenerProc listener,
                                                           void* client_data) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard lk(impl_->mu);
    if (auto s = impl_->injected(SimCall::RemovePropertyListener, object, address)) return *s;
  }
  std::unique_lock lk(impl_->lmu);
  auto& regs = impl_->regs;
  auto it = std::find_if(regs.begin(), regs.end(), [&](const std::shared_ptr<Registration>& r) {
    return r->object == object && r->address == *address && r->proc == listener && r->client == client_data;
  });
  if (it == regs.end()) return kAudioHardwareUnknownPropertyError;
  std::shared_ptr<Registration> reg = *it;
  regs.erase(it);
  reg->active = false;
  // Wait for a running call, except the one we may be inside of.
  const bool inside = std::this_thread::get_id() == impl_->notifier_id && impl_->notifier_current == reg.get();
  impl_->lcv.wait(lk, [&] { return reg->running == (inside ? 1 : 0); });
  return kAudioHardwareNoError;
}

void SimAudioSystem::flush_notifications() {
  std::unique_lock lk(impl_->lmu);
  if (std::this_thread::get_id() == impl_->notifier_id) return;
  impl_->lcv.wait(lk, [&] { return impl_->queue.empty() && !impl_->notifier_busy; });
}

std::size_t SimAudioSystem::listener_count() const {
  std::lock_guard lk(impl_->lmu);
  return impl_->regs.size();
}

// ---- taps ----

bool SimAudioSystem::CATapDescriptionClassExists() {
  std::lock_guard lk(impl_->mu);
  if (impl_->injected(SimCall::TapClass, kAudioObjectSystemObject, nullptr)) return false;
  return impl_->tap_class;
}

std::optional<CATapDescription> SimAudioSystem::initStereoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->tap_class || impl_->init_nil ||
      impl_->injected(SimCall::TapDescriptionInit, kAudioObjectSystemObject, nullptr))
    return std::nullopt;
  return CATapDescription(std::move(processes), false, impl_->make_uuid());
}

std::optional<CATapDescription> SimAudioSystem::initStereoGlobalTapButExcludeProcesses(
    std::vector<AudioObjectID> processes) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->tap_class || impl_->init_nil ||
      impl_->injected(SimCall::TapDescriptionInit, kAudioObjectSystemObject, nullptr))
    return std::nullopt;
  return CATapDescription(std::move(processes), true, impl_->make_uuid());
}

OSStatus SimAudioSystem::AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID* out_tap) {
  if (!out_tap) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(impl_->mu);
  OSStatus status = kAudioHardwareNoError;
  if (auto s = impl_->injected(SimCall::CreateProcessTap, kAudioObjectSystemObject, nullptr)) status = *s;
  else if (!impl_->tap_class || description.UUIDString().empty() || impl_->tap_by_uid(description.UUIDString()))
    status = kAudioHardwareIllegalOperationError;
  AudioObjectID id = 0;
  if (status == kAudioHardwareNoError) {
    id = impl_->next_id++;
    impl_->taps.emplace(id, Tap{id, description});
    impl_->tap_order.push_back(id);
    *out_tap = id;
    impl_->notify(kAudioObjectSystemObject, kAudioHardwarePropertyTapList);
  }
  impl_->record(SimCall::CreateProcessTap, id, status, description.UUIDString());
  return status;
}

OSStatus SimAudioSystem::AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  std::lock_guard lk(impl_->mu);
  OSStatus status = kAudioHardwareNoError;
  std::string uid;
  if (auto s = impl_->injected(SimCall::DestroyProcessTap, tap, nullptr)) status = *s;
  else if (auto it = impl_->taps.find(tap); it == impl_->taps.end()) status = kAudioHardwareBadObjectError;
  else {
    uid = it->second.desc.UUIDString();
    impl_->taps.erase(it);
    std::erase(impl_->tap_order, tap);
    impl_->notify(kAudioObjectSystemObject, kAudioHardwarePropertyTapList);
  }
  impl_->record(SimCall::DestroyProcessTap, tap, status, uid);
  return status;
}

// ---- aggregate devices ----

OSStatus SimAudioSystem::AudioHardwareCreateAggregateDevice(const CFDictionary& description,
                                                            AudioObjectID* out_device) {
  if (!out_device) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(impl_->mu);
  const CFValue* uidv = description.find(kAudioAggregateDeviceUIDKey);
  std::string uid = uidv && uidv->as_string() ? *uidv->as_string() : std::string();
  OSStatus status = kAudioHardwareNoError;
  Device d;
  if (auto s = impl_->injected(SimCall::CreateAggregateDevice, kAudioObjectSystemObject, nullptr)) status = *s;
  else status = impl_->parse_aggregate(description, d);
  AudioObjectID id = 0;
  if (status == kAudioHardwareNoError) {
    id = impl_->insert_device(std::move(d));
    *out_device = id;
  }
  impl_->record(SimCall::CreateAggregateDevice, id, status, uid);
  return status;
}

OSStatus SimAudioSystem::AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
  std::string uid;
  {
    std::lock_guard lk(impl_->mu);
    OSStatus status = kAudioHardwareNoError;
    Device* d = impl_->device(device);
    if (auto s = impl_->injected(SimCall::DestroyAggregateDevice, device, nullptr)) status = *s;
    else if (!d) status = kAudioHardwareBadObjectError;
    else if (!d->aggregate) status = kAudioHardwareIllegalOperationError;
    if (d && d->spec.uid) uid = *d->spec.uid;
    if (status != kAudioHardwareNoError) {
      impl_->record(SimCall::DestroyAggregateDevice, device, status, uid);
      return status;
    }
  }
  impl_->stop_all(device);
  std::lock_guard lk(impl_->mu);
  if (impl_->devices.erase(device)) {
    std::erase(impl_->device_order, device);
    std::erase_if(impl_->streams, [&](const auto& kv) { return kv.second == device; });
    impl_->notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    impl_->repair_defaults();
  }
  impl_->record(SimCall::DestroyAggregateDevice, device, kAudioHardwareNoError, uid);
  return kAudioHardwareNoError;
}

// ---- I/O procedures ----

OSStatus SimAudioSystem::AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                                   AudioDeviceIOProcID* out_proc_id) {
  if (!out_proc_id) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(impl_->mu);
  OSStatus status = kAudioHardwareNoError;
  Device* d = impl_->device(device);
  if (auto s = impl_->injected(SimCall::CreateIOProcID, device, nullptr)) status = *s;
  else if (!d) status = kAudioHardwareBadObjectError;
  else if (!proc) status = kAudioHardwareIllegalOperationError;
  std::string text;
  if (status == kAudioHardwareNoError) {
    IoProcEntry e{impl_->next_proc_id++, proc, client_data, false};
    d->io->procs.push_back(e);
    *out_proc_id = reinterpret_cast<AudioDeviceIOProcID>(e.id);
    text = std::to_string(e.id);
  }
  impl_->record(SimCall::CreateIOProcID, device, status, text);
  return status;
}

OSStatus SimAudioSystem::AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  const auto pid = reinterpret_cast<std::uintptr_t>(proc_id);
  std::shared_ptr<IoState> io;
  bool was_started = false;
  bool idle = false;
  {
    std::lock_guard lk(impl_->mu);
    OSStatus status = kAudioHardwareNoError;
    Device* d = impl_->device(device);
    if (auto s = impl_->injected(SimCall::DestroyIOProcID, device, nullptr)) status = *s;
    else if (!d) status = kAudioHardwareBadObjectError;
    else {
      auto it = std::find_if(d->io->procs.begin(), d->io->procs.end(), [&](const IoProcEntry& e) { return e.id == pid; });
      if (it == d->io->procs.end()) status = kAudioHardwareIllegalOperationError;
      else {
        was_started = it->started;
        d->io->procs.erase(it);
        io = d->io;
        idle = !d->io_running();
      }
    }
    impl_->record(SimCall::DestroyIOProcID, device, status, std::to_string(pid));
    if (status != kAudioHardwareNoError) return status;
  }
  // A started procedure is stopped first, with the same guarantee as a stop.
  if (was_started) Impl::wait_cycle(*io);
  if (was_started && idle) impl_->settle_thread(device, io);
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  const auto pid = reinterpret_cast<std::uintptr_t>(proc_id);
  std::lock_guard lk(impl_->mu);
  OSStatus status = kAudioHardwareNoError;
  Device* d = impl_->device(device);
  IoProcEntry* e = Impl::io_proc(d, pid);
  if (auto s = impl_->injected(SimCall::DeviceStart, device, nullptr)) status = *s;
  else if (!d) status = kAudioHardwareBadObjectError;
  else if (!e) status = kAudioHardwareIllegalOperationError;
  if (status == kAudioHardwareNoError && !e->started) {
    e->started = true;
    if (d->aggregate && impl_->mode == DriveMode::RealTime) impl_->start_thread(*d);
  }
  impl_->record(SimCall::DeviceStart, device, status, std::to_string(pid));
  return status;
}

OSStatus SimAudioSystem::AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  const auto pid = reinterpret_cast<std::uintptr_t>(proc_id);
  std::shared_ptr<IoState> io;
  bool idle = false;
  {
    std::lock_guard lk(impl_->mu);
    OSStatus status = kAudioHardwareNoError;
    Device* d = impl_->device(device);
    IoProcEntry* e = Impl::io_proc(d, pid);
    if (auto s = impl_->injected(SimCall::DeviceStop, device, nullptr)) status = *s;
    else if (!d) status = kAudioHardwareBadObjectError;
    else if (!e) status = kAudioHardwareIllegalOperationError;
    impl_->record(SimCall::DeviceStop, device, status, std::to_string(pid));
    if (status != kAudioHardwareNoError) return status;
    e->started = false;
    io = d->io;
    idle = !d->io_running();
  }
  Impl::wait_cycle(*io);
  if (idle) impl_->settle_thread(device, io);
  return kAudioHardwareNoError;
}

// ---- building ----

AudioObjectID SimAudioSystem::add_device(const SimDeviceSpec& spec) {
  std::lock_guard lk(impl_->mu);
  Device d;
  d.spec = spec;
  if (d.spec.sample_rate <= 0) d.spec.sample_rate = 48000.0;
  AudioObjectID id = impl_->insert_device(std::move(d));
  impl_->repair_defaults();
  return id;
}

bool SimAudioSystem::remove_device(AudioObjectID device) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->device(device)) return false;
  }
  impl_->stop_all(device);
  std::lock_guard lk(impl_->mu);
  if (!impl_->devices.erase(device)) return false;
  std::erase(impl_->device_order, device);
  std::erase_if(impl_->streams, [&](const auto& kv) { return kv.second == device; });
  impl_->notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  impl_->repair_defaults();
  return true;
}

bool SimAudioSystem::set_default_device(AudioObjectPropertySelector role, AudioObjectID device) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->role_slot(role) || !impl_->can_take_role(role, device)) return false;
  impl_->set_role(role, device);
  return true;
}

AudioObjectID SimAudioSystem::default_device(AudioObjectPropertySelector role) const {
  std::lock_guard lk(impl_->mu);
  AudioObjectID* slot = impl_->role_slot(role);
  return slot ? *slot : 0;
}

bool SimAudioSystem::set_volume(AudioObjectID device, AudioObjectPropertyScope scope,
                                AudioObjectPropertyElement element, float value) {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  if (!d || !is_io_scope(scope) || element > 2 || !impl_->scope_of(*d, scope).volume[element]) return false;
  impl_->set_volume_value(*d, scope, element, value);
  return true;
}

bool SimAudioSystem::set_mute(AudioObjectID device, AudioObjectPropertyScope scope, bool muted) {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  if (!d || !is_io_scope(scope) || !impl_->scope_of(*d, scope).mute) return false;
  impl_->set_mute_value(*d, scope, muted);
  return true;
}

std::optional<float> SimAudioSystem::volume(AudioObjectID device, AudioObjectPropertyScope scope,
                                            AudioObjectPropertyElement element) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  if (!d || !is_io_scope(scope) || element > 2) return std::nullopt;
  const auto& v = impl_->scope_of(*d, scope).volume[element];
  return v ? std::optional<float>(v->value) : std::nullopt;
}

std::optional<bool> SimAudioSystem::muted(AudioObjectID device, AudioObjectPropertyScope scope) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  if (!d || !is_io_scope(scope)) return std::nullopt;
  const auto& m = impl_->scope_of(*d, scope).mute;
  return m ? std::optional<bool>(m->muted) : std::nullopt;
}

AudioObjectID SimAudioSystem::device_by_uid(const std::string& uid) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device_by_uid(uid);
  return d ? d->id : 0;
}

std::vector<AudioObjectID> SimAudioSystem::devices() const {
  std::lock_guard lk(impl_->mu);
  return impl_->device_order;
}

bool SimAudioSystem::is_aggregate(AudioObjectID device) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  return d && d->aggregate;
}

bool SimAudioSystem::is_running(AudioObjectID device) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  return d && d->io_running();
}

AudioObjectID SimAudioSystem::add_process(const SimProcessSpec& spec) {
  std::lock_guard lk(impl_->mu);
  AudioObjectID id = impl_->next_id++;
  impl_->procs.emplace(id, Process{id, spec});
  impl_->proc_order.push_back(id);
  impl_->notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  return id;
}

bool SimAudioSystem::remove_process(AudioObjectID process) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->procs.erase(process)) return false;
  std::erase(impl_->proc_order, process);
  impl_->notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  return true;
}

bool SimAudioSystem::set_process_running(AudioObjectID process, bool output, bool input) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->procs.find(process);
  if (it == impl_->procs.end()) return false;
  SimProcessSpec& p = it->second.spec;
  if (p.running_output != output) {
    p.running_output = output;
    impl_->notify(process, kAudioProcessPropertyIsRunningOutput);
  }
  if (p.running_input != input) {
    p.running_input = input;
    impl_->notify(process, kAudioProcessPropertyIsRunningInput);
  }
  return true;
}

bool SimAudioSystem::set_process_signal(AudioObjectID process, SimSignal signal) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->procs.find(process);
  if (it == impl_->procs.end()) return false;
  it->second.spec.signal = signal;
  return true;
}

AudioObjectID SimAudioSystem::process_for_pid(std::int32_t pid) const {
  std::lock_guard lk(impl_->mu);
  for (auto id : impl_->proc_order)
    if (impl_->procs.at(id).spec.pid == pid) return id;
  return 0;
}

std::vector<AudioObjectID> SimAudioSystem::processes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->proc_order;
}

std::int32_t SimAudioSystem::own_pid() const { return impl_->opt.own_pid; }

std::vector<AudioObjectID> SimAudioSystem::taps() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tap_order;
}

std::optional<CATapDescription> SimAudioSystem::tap_description(AudioObjectID tap) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->taps.find(tap);
  if (it == impl_->taps.end()) return std::nullopt;
  return it->second.desc;
}

std::optional<CFDictionary> SimAudioSystem::aggregate_description(AudioObjectID device) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  if (!d || !d->aggregate) return std::nullopt;
  return d->description;
}

void SimAudioSystem::set_tap_class_present(bool present) {
  std::lock_guard lk(impl_->mu);
  impl_->tap_class = present;
}

void SimAudioSystem::set_tap_init_returns_nil(bool returns_nil) {
  std::lock_guard lk(impl_->mu);
  impl_->init_nil = returns_nil;
}

void SimAudioSystem::set_list_shortfall(AudioObjectID object, AudioObjectPropertySelector selector,
                                        std::uint32_t drop) {
  std::lock_guard lk(impl_->mu);
  if (drop == 0) impl_->shortfalls.erase({object, selector});
  else impl_->shortfalls[{object, selector}] = drop;
}

void SimAudioSystem::inject_failure(const SimFailure& failure) {
  std::lock_guard lk(impl_->mu);
  impl_->failures.push_back(failure);
}

void SimAudioSystem::clear_failures() {
  std::lock_guard lk(impl_->mu);
  impl_->failures.clear();
}

std::vector<SimJournalEntry> SimAudioSystem::journal() const {
  std::lock_guard lk(impl_->mu);
  return impl_->journal;
}

void SimAudioSystem::clear_journal() {
  std::lock_guard lk(impl_->mu);
  impl_->journal.clear();
}

// ---- driving ----

bool SimAudioSystem::pump(std::uint32_t frames) {
  if (frames == 0 || frames > impl_->opt.max_frames) return false;
  std::vector<std::pair<AudioObjectID, std::shared_ptr<IoState>>> aggregates;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->mode == DriveMode::RealTime) return false;  // the threads render
    for (auto id : impl_->device_order) {
      Device& d = impl_->devices.at(id);
      if (d.aggregate) {
        if (d.io_running()) aggregates.emplace_back(id, d.io);
      } else {
        impl_->begin_mix(d, frames);
      }
    }
  }
  for (auto& [id, io] : aggregates) impl_->run_cycle(io, id, frames, false);
  std::lock_guard lk(impl_->mu);
  for (auto id : impl_->device_order) {
    Device& d = impl_->devices.at(id);
    if (!d.aggregate) impl_->finish_mix(d, frames);
  }
  return true;
}

void SimAudioSystem::set_drive_mode(DriveMode mode, std::uint32_t frames) {
  std::vector<std::shared_ptr<IoState>> to_stop;
  {
    std::lock_guard lk(impl_->mu);
    impl_->mode = mode;
    impl_->rt_frames = std::clamp<std::uint32_t>(frames, 1, impl_->opt.max_frames);
    for (auto id : impl_->device_order) {
      Device& d = impl_->devices.at(id);
      if (!d.aggregate) continue;
      if (mode == DriveMode::RealTime && d.io_running()) impl_->start_thread(d);
      if (mode == DriveMode::Manual) to_stop.push_back(d.io);
    }
  }
  for (auto& io : to_stop) Impl::stop_thread(*io);
}

DriveMode SimAudioSystem::drive_mode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->mode;
}

std::uint64_t SimAudioSystem::io_cycles(AudioObjectID device) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  return d ? d->io->cycles : 0;
}

std::vector<float> SimAudioSystem::played(AudioObjectID device) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  if (!d) return {};
  return std::vector<float>(d->played.begin(),
                            d->played.begin() + std::ptrdiff_t(d->played_frames) * d->spec.output.channels());
}

std::uint32_t SimAudioSystem::played_channels(AudioObjectID device) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  return d ? d->spec.output.channels() : 0;
}

double SimAudioSystem::level_at(AudioObjectID device, double frequency, std::uint32_t channel) const {
  std::vector<float> x;
  double rate;
  {
    std::lock_guard lk(impl_->mu);
    Device* d = impl_->device(device);
    if (!d) return 0.0;
    x = impl_->channel_samples(device, channel);
    rate = d->spec.sample_rate;
  }
  const std::size_t n = x.size();
  if (n < 2) return 0.0;
  // One DFT bin at an arbitrary frequency, Hann-windowed against leakage
  // from the other sources.
  const double w = kTwoPi * frequency / rate;
  double re = 0, im = 0, wsum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double win = 0.5 - 0.5 * std::cos(kTwoPi * double(i) / double(n - 1));
    re += win * x[i] * std::cos(w * double(i));
    im -= win * x[i] * std::sin(w * double(i));
    wsum += win;
  }
  if (frequency == 0.0) return std::abs(re) / wsum;
  return 2.0 * std::sqrt(re * re + im * im) / wsum;
}

double SimAudioSystem::level_db_at(AudioObjectID device, double frequency, std::uint32_t channel) const {
  return to_db(level_at(device, frequency, channel));
}

double SimAudioSystem::rms_db(AudioObjectID device, std::uint32_t channel) const {
  std::vector<float> x;
  {
    std::lock_guard lk(impl_->mu);
    x = impl_->channel_samples(device, channel);
  }
  if (x.empty()) return -200.0;
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return to_db(std::sqrt(sum / double(x.size())));
}

}  // namespace platform::sim
