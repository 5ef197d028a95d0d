// Objects and their properties: the property calls, building the machine,
// failure injection and the journal.
#include <cstring>

#include "platform/signal_stack.hpp"
#include "sim_audio/impl.hpp"

namespace platform::sim {

namespace {

// A failed lookup: the given status and an empty value.
Lookup fail(OSStatus s) { return Lookup{s, {}}; }
// A successful 32-bit unsigned lookup. It is settable only when asked, so most such properties are
// refused by write().
Lookup u32v(std::uint32_t u, bool settable = false) {
  Lookup l;
  l.value.type = Value::Type::U32;
  l.value.u = u;
  l.value.settable = settable;
  return l;
}

}  // namespace

// The byte size that GetPropertyData and write() expect for each type. A string takes the size of
// the CFString holder, not the length of its text. Ids take 4 bytes each, so three devices give
// 12. A layout takes a buffer list header plus one AudioBuffer per stream.
std::uint32_t Value::size() const {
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

// A recorded write reads back only when exactly 4 bytes were kept. An 8-byte write, or one with no
// data, gives nullopt.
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

// The sum of the streams' channel counts. For example, streams {2, 2} give 4.
std::uint32_t SimScope::channels() const {
  std::uint32_t n = 0;
  for (auto c : streams) n += c;
  return n;
}

// One two-channel stream with a settable main volume on element 0 and a settable mute, but no
// per-channel volumes.
SimScope SimScope::stereo(float volume) {
  SimScope s;
  s.streams = {2};
  s.volume[0] = SimVolume{volume, true};
  s.mute = SimMute{false, true};
  return s;
}

// One stream with settable per-channel volumes on element 1 and, from two channels up, on element
// 2. There is no main volume. output_gains applies elements 1 and 2 only to channels 0 and 1.
SimScope SimScope::per_channel(std::uint32_t channels, float left, float right) {
  SimScope s;
  s.streams = {channels};
  s.volume[1] = SimVolume{left, true};
  if (channels > 1) s.volume[2] = SimVolume{right, true};
  s.mute = SimMute{false, true};
  return s;
}


// A nonzero uuid_seed makes the generator repeatable; otherwise it is seeded from two
// random_device draws. max_frames is raised to at least 1, so buffers sized by it are never empty
// and the clamp of rt_frames to [1, max_frames] has a valid range. The notifier thread starts last
// and runs until the destructor sets notifier_stop.
SimAudioSystem::Impl::Impl(SimOptions o) : opt(o) {
  if (opt.uuid_seed != 0) {
    rng.seed(opt.uuid_seed);
  } else {
    std::random_device rd;
    rng.seed((std::uint64_t(rd()) << 32) ^ rd());
  }
  if (opt.max_frames == 0) opt.max_frames = 1;
  notifier = std::thread([this] {
    const SignalStack signal_stack;
    notifier_main();
  });
}

// ---- failure injection / journal (mu held) ----

std::optional<OSStatus> SimAudioSystem::Impl::injected(SimCall call, AudioObjectID obj, const AudioObjectPropertyAddress* a) {
  // Returns the status of the first failure, in insertion order, whose call and every set filter
  // match. An address filter never matches a call made without an address. A one-time failure is
  // erased on its first use, and the return right after the erase leaves the dead iterator unused.
  // Other failures keep firing until clear_failures.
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

void SimAudioSystem::Impl::record(SimCall call, AudioObjectID obj, OSStatus status, std::string text,
            const AudioObjectPropertyAddress* a, const void* data, std::uint32_t size) {
  // While the journal is off, calls leave no trace and nothing is allocated.
  if (!journal_kept) return;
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
  // The program runs on this system for days: past the cap the older half
  // goes, so the journal keeps the recent calls without growing for ever.
  if (journal.size() >= kJournalCap)
    journal.erase(journal.begin(), journal.begin() + std::ptrdiff_t(kJournalCap / 2));
  // Past kJournalCap, the oldest half is dropped in one step, not one entry per call.
  journal.push_back(std::move(e));
}

// Returns null when no device has this id, including ids of processes, taps and streams.
Device* SimAudioSystem::Impl::device(AudioObjectID id) {
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : &it->second;
}
// The I/O procedure `pid` registered on `d`, or null (also when `d` is null).
IoProcEntry* SimAudioSystem::Impl::io_proc(Device* d, std::uintptr_t pid) {
  // Matches on the numeric id handed out by AudioDeviceCreateIOProcID, not on the procedure's
  // function pointer, so the same function registered twice gives two separate entries.
  if (!d) return nullptr;
  auto it = std::find_if(d->io->procs.begin(), d->io->procs.end(), [&](const IoProcEntry& p) { return p.id == pid; });
  return it == d->io->procs.end() ? nullptr : &*it;
}
// Returns the first device in device_order whose spec has a uid equal to this one. Devices without
// a uid never match.
Device* SimAudioSystem::Impl::device_by_uid(const std::string& uid) {
  for (auto id : device_order) {
    Device& d = devices.at(id);
    if (d.spec.uid && *d.spec.uid == uid) return &d;
  }
  return nullptr;
}
Tap* SimAudioSystem::Impl::tap_by_uid(const std::string& uid) {
  for (auto& [id, t] : taps)
    if (t.desc.UUIDString() == uid) return &t;
  return nullptr;
}
// The system object plus any id in the device, process, tap or stream tables. Streams count as
// objects here, even though lookup gives them no properties.
bool SimAudioSystem::Impl::object_exists(AudioObjectID id) const {
  return id == kAudioObjectSystemObject || devices.count(id) || procs.count(id) || taps.count(id) ||
         streams.count(id);
}

// Any scope other than input, global included, maps to the output scope. Callers that need an
// input or output scope check is_io_scope first.
SimScope& SimAudioSystem::Impl::scope_of(Device& d, AudioObjectPropertyScope s) {
  return s == kAudioObjectPropertyScopeInput ? d.spec.input : d.spec.output;
}

// The device takes the next id, then each of its input streams and then each output stream takes
// the following ones. With next_id 10, one input stream and two output streams, the device is 10,
// the streams are 11, 12 and 13, and next_id ends at 14. Buffers are sized before the device is
// moved into the map.
AudioObjectID SimAudioSystem::Impl::insert_device(Device d) {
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
  reroute();
  notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  return id;
}

bool SimAudioSystem::Impl::erase_device(AudioObjectID id) {
  auto it = devices.find(id);
  if (it == devices.end()) return false;
  // gone is set before erasing. A cycle that still holds this IoState through its shared pointer
  // then returns without touching the device.
  it->second.io->gone = true;
  devices.erase(it);
  std::erase(device_order, id);
  std::erase_if(streams, [&](const auto& kv) { return kv.second == id; });
  reroute();
  notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  // Runs after the device has left devices, so any role it held is handed to another device or set
  // to 0.
  repair_defaults();
  return true;
}

// Aggregate devices can never take a role. The device also needs channels in the scope the role
// uses: input for the default input, output for both output roles.
bool SimAudioSystem::Impl::can_take_role(AudioObjectPropertySelector role, AudioObjectID id) {
  Device* d = device(id);
  if (!d) return false;
  const SimScope& s = role == kAudioHardwarePropertyDefaultInputDevice ? d->spec.input : d->spec.output;
  return !d->aggregate && s.channels() > 0 && s.can_be_default;
}

// Returns null for any other selector. lookup relies on this to answer exactly these three
// selectors as settable device ids.
AudioObjectID* SimAudioSystem::Impl::role_slot(AudioObjectPropertySelector role) {
  if (role == kAudioHardwarePropertyDefaultOutputDevice) return &d_out;
  if (role == kAudioHardwarePropertyDefaultInputDevice) return &d_in;
  if (role == kAudioHardwarePropertyDefaultSystemOutputDevice) return &s_out;
  return nullptr;
}

// role must be one of the three that role_slot maps; every caller here passes only those. An
// unchanged slot gives no reroute and no notification.
void SimAudioSystem::Impl::set_role(AudioObjectPropertySelector role, AudioObjectID id) {
  AudioObjectID* slot = role_slot(role);
  if (*slot == id) return;
  *slot = id;
  reroute();
  notify(kAudioObjectSystemObject, role);
}

// The system picks a default when there is none, or the old one went away.
void SimAudioSystem::Impl::repair_defaults() {
  // A slot is kept while its device exists. Otherwise the first visible device in device_order
  // that can take the role is picked, or 0 when there is none, and set_role notifies only if that
  // changed the slot.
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
Lookup SimAudioSystem::Impl::lookup(AudioObjectID obj, const AudioObjectPropertyAddress& a, std::uint32_t qsize, const void* q) {
  // Devices first: most calls are about them.
  if (Device* d = device(obj)) return device_lookup(*d, a);
  // An unknown id is a bad object. A known id without the property is an unknown property.
  if (!object_exists(obj)) return fail(kAudioHardwareBadObjectError);
  const auto sel = a.mSelector;
  const bool main_el = a.mElement == kAudioObjectPropertyElementMain;
  if (obj == kAudioObjectSystemObject) {
    // System properties exist only on the main element.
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
      // The qualifier must be exactly one 4-byte pid. A pid with no process still succeeds and
      // gives 0.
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
    // The default-device selectors read as settable ids; any other system selector is unknown.
    if (AudioObjectID* slot = role_slot(sel)) return u32v(*slot, true);
    return fail(kAudioHardwareUnknownPropertyError);
  }
  if (auto it = procs.find(obj); it != procs.end()) {
    if (!main_el) return fail(kAudioHardwareUnknownPropertyError);
    const SimProcessSpec& p = it->second.spec;
    if (sel == kAudioProcessPropertyPID) {
      Lookup l;
      l.value.type = Value::Type::I32;
      l.value.i = p.pid;
      return l;
    }
    // Running flags are reported as 1 or 0.
    if (sel == kAudioProcessPropertyIsRunningOutput) return u32v(p.running_output ? 1 : 0);
    if (sel == kAudioProcessPropertyIsRunningInput) return u32v(p.running_input ? 1 : 0);
    return fail(kAudioHardwareUnknownPropertyError);
  }
  if (auto it = taps.find(obj); it != taps.end()) {
    if (!main_el) return fail(kAudioHardwareUnknownPropertyError);
    Lookup l;
    l.value.type = Value::Type::Str;
    // A tap answers only its UID and its name, both as strings.
    if (sel == kAudioTapPropertyUID) l.value.s = it->second.desc.UUIDString();
    else if (sel == kAudioObjectPropertyName) l.value.s = it->second.desc.name();
    else return fail(kAudioHardwareUnknownPropertyError);
    return l;
  }
  return fail(kAudioHardwareUnknownPropertyError);  // streams carry no properties here
}

Lookup SimAudioSystem::Impl::device_lookup(Device& d, const AudioObjectPropertyAddress& a) {
  const auto sel = a.mSelector;
  const bool main_el = a.mElement == kAudioObjectPropertyElementMain;
  Lookup l;
  // Global properties answer in any scope, as on the HAL.
  if (sel == kAudioDevicePropertyDeviceUID || sel == kAudioObjectPropertyName) {
    const auto& text = sel == kAudioDevicePropertyDeviceUID ? d.spec.uid : d.spec.name;
    // A device whose spec has no uid or no name reports that property as unknown rather than
    // empty.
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
  // The input scope gives the input streams, the global scope gives input then output, and the
  // output scope gives output only. Device 10 above, read in the global scope, gives {11, 12, 13}.
  // Any other scope takes the first branch and gets the input list.
  if (sel == kAudioDevicePropertyStreams) {
    if (!main_el) return fail(kAudioHardwareUnknownPropertyError);
    l.value.type = Value::Type::Ids;
    if (a.mScope != kAudioObjectPropertyScopeOutput) l.value.list = d.in_streams;
    if (a.mScope == kAudioObjectPropertyScopeGlobal) l.value.list.insert(l.value.list.end(), d.out_streams.begin(), d.out_streams.end());
    if (a.mScope == kAudioObjectPropertyScopeOutput) l.value.list = d.out_streams;
    return l;
  }
  // The properties below exist only in the input or output scope.
  if (!is_io_scope(a.mScope)) return fail(kAudioHardwareUnknownPropertyError);
  SimScope& s = scope_of(d, a.mScope);
  // The same rule as can_take_role, read per scope.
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
    // Element 0 is the main volume; elements 1 and 2 are the first two channels. An element above
    // 2, or a control the scope lacks, is unknown. Settability follows the control's own flag.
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
OSStatus SimAudioSystem::Impl::write(AudioObjectID obj, const AudioObjectPropertyAddress& a, std::uint32_t size, const void* data) {
  // The checks run in order: the property must exist, be settable, be written with exactly its
  // size, and come with data. Any failure returns before anything changes.
  Lookup l = lookup(obj, a, 0, nullptr);
  if (l.status != kAudioHardwareNoError) return l.status;
  if (!l.value.settable) return kAudioHardwareIllegalOperationError;
  if (size != l.value.size() || !data) return kAudioHardwareBadPropertySizeError;
  if (obj == kAudioObjectSystemObject) {
    std::uint32_t id;
    // A settable system property is a default-device slot, so the 4 bytes are a device id, which
    // must still pass can_take_role.
    std::memcpy(&id, data, 4);
    if (!can_take_role(a.mSelector, id)) return kAudioHardwareIllegalOperationError;
    set_role(a.mSelector, id);
    return kAudioHardwareNoError;
  }
  Device& d = *device(obj);
  // A volume write holds a float; a mute write holds a 32-bit flag, where any nonzero value mutes.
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

void SimAudioSystem::Impl::set_volume_value(Device& d, AudioObjectPropertyScope scope, AudioObjectPropertyElement el, float v) {
  // The caller has already checked that the volume control exists. The notification carries the
  // exact scope and element that were written.
  SimVolume& vol = *scope_of(d, scope).volume[el];
  // Bitwise compare: a NaN written twice is no change, 0.0 vs -0.0 is one.
  if (std::memcmp(&vol.value, &v, sizeof v) == 0) return;
  vol.value = v;
  regain();
  notify(d.id, kAudioDevicePropertyVolumeScalar, scope, el);
}

// An unchanged value gives no regain and no notification.
void SimAudioSystem::Impl::set_mute_value(Device& d, AudioObjectPropertyScope scope, bool m) {
  SimMute& mute = *scope_of(d, scope).mute;
  if (mute.muted == m) return;
  mute.muted = m;
  regain();
  notify(d.id, kAudioDevicePropertyMute, scope, kAudioObjectPropertyElementMain);
}


// ---------------------------------------------------------------------------

SimAudioSystem::SimAudioSystem(SimOptions options) : impl_(std::make_unique<Impl>(options)) {
  // The program's own process is registered first, so it leads proc_order and is found by its pid.
  SimProcessSpec own;
  own.pid = options.own_pid;
  add_process(own);
}

// Each device's procedures and threads are stopped first, with mu released while they are waited
// for. After that the notifier is stopped and joined. Notifications still in the queue are
// dropped, because the loop checks notifier_stop before it pops.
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
  // An injected failure makes the property look absent; the failure's status itself is not visible
  // to this call.
  if (impl_->injected(SimCall::HasProperty, object, address)) return false;
  // 'id2p' exists even though a read needs the qualifier.
  if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject)
    return address->mElement == kAudioObjectPropertyElementMain;
  // Otherwise, a property exists when a lookup without a qualifier succeeds.
  return impl_->lookup(object, *address, 0, nullptr).status == kAudioHardwareNoError;
}

OSStatus SimAudioSystem::AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                       bool* out_is_settable) {
  if (!address || !out_is_settable) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(impl_->mu);
  if (auto s = impl_->injected(SimCall::IsPropertySettable, object, address)) return *s;
  Lookup l = impl_->lookup(object, *address, 0, nullptr);
  // The translate-pid property reports as not settable even though its lookup without a qualifier
  // fails with a size error. That is why this check comes after the lookup but before its status
  // is used.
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
  // The shortfall set by set_list_shortfall applies only to GetPropertyData, so a caller that
  // sizes its buffer here can receive fewer ids than announced.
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
  // room is in bytes. Scalar types need at least their own size and report exactly that size as
  // written.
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
    // The shortfall drops that many ids from the end, and a small buffer truncates further without
    // an error. For example, 5 ids, a drop of 2 and a room of 8 give 2 ids and a size of 8. A drop
    // at or above the count gives 0.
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
      // The header's count is always the full number of streams, but only the buffers that fit
      // whole are written, each with the stream's channel count and no data. Three streams with
      // room for one buffer give a count of 3, one buffer, and audio_buffer_list_size(1).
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

// The qualifier is ignored. Every call is recorded, failures included, with its bytes only when
// data is non-null.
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

// ---- building ----

AudioObjectID SimAudioSystem::add_device(const SimDeviceSpec& spec) {
  // A sample rate at or below 0 becomes 48000. repair_defaults runs after the insert, so the first
  // capable device fills any empty role.
  std::lock_guard lk(impl_->mu);
  Device d;
  d.spec = spec;
  if (d.spec.sample_rate <= 0) d.spec.sample_rate = 48000.0;
  AudioObjectID id = impl_->insert_device(std::move(d));
  impl_->repair_defaults();
  return id;
}

// Existence is checked first, then stop_all runs with mu released to wait for the cycle and join
// the thread. The erase then happens under mu, and it returns false if the device was removed in
// the meantime.
bool SimAudioSystem::remove_device(AudioObjectID device) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->device(device)) return false;
  }
  impl_->stop_all(device);
  std::lock_guard lk(impl_->mu);
  return impl_->erase_device(device);
}

// An unknown role or an unfit device gives false. Choosing the current default again gives true
// without a notification.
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
  // An element above 2, a scope that is neither input nor output, or a missing control gives
  // false. Writing the same bits gives true without a notification.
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

// Processes draw from the same next_id as devices and streams, so ids stay unique across all kinds
// of object.
AudioObjectID SimAudioSystem::add_process(const SimProcessSpec& spec) {
  std::lock_guard lk(impl_->mu);
  AudioObjectID id = impl_->next_id++;
  impl_->procs.emplace(id, Process{id, spec});
  impl_->proc_order.push_back(id);
  impl_->reroute();
  impl_->notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  return id;
}

bool SimAudioSystem::remove_process(AudioObjectID process) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->procs.erase(process)) return false;
  std::erase(impl_->proc_order, process);
  impl_->reroute();
  impl_->notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  return true;
}

bool SimAudioSystem::set_process_running(AudioObjectID process, bool output, bool input) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->procs.find(process);
  if (it == impl_->procs.end()) return false;
  SimProcessSpec& p = it->second.spec;
  // Only the output flag can change what is heard, so only it marks the routing for rebuilding;
  // the input flag only notifies.
  if (p.running_output != output) {
    p.running_output = output;
    impl_->reroute();
    impl_->notify(process, kAudioProcessPropertyIsRunningOutput);
  }
  if (p.running_input != input) {
    p.running_input = input;
    impl_->notify(process, kAudioProcessPropertyIsRunningInput);
  }
  return true;
}

// A new signal changes only the samples, so the routing is rebuilt but no listener is notified.
bool SimAudioSystem::set_process_signal(AudioObjectID process, SimSignal signal) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->procs.find(process);
  if (it == impl_->procs.end()) return false;
  it->second.spec.signal = signal;
  impl_->reroute();
  return true;
}

// Returns the first process with this pid in proc_order, or 0 when there is none.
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

void SimAudioSystem::set_list_shortfall(AudioObjectID object, AudioObjectPropertySelector selector,
                                        std::uint32_t drop) {
  std::lock_guard lk(impl_->mu);
  // A drop of 0 removes the entry, so the full list is returned again.
  if (drop == 0) impl_->shortfalls.erase({object, selector});
  else impl_->shortfalls[{object, selector}] = drop;
}

void SimAudioSystem::inject_failure(const SimFailure& failure) {
  std::lock_guard lk(impl_->mu);
  // Failures are appended, so an earlier matching failure takes precedence over this one.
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

void SimAudioSystem::keep_journal(bool keep) {
  std::lock_guard lk(impl_->mu);
  impl_->journal_kept = keep;
  // Turning the journal off also frees its memory. Turning it back on starts from empty.
  if (!keep) {
    impl_->journal.clear();
    impl_->journal.shrink_to_fit();
  }
}

}  // namespace platform::sim
