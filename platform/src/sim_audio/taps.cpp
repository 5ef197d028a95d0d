// Process taps and aggregate devices: tap descriptions, creating and
// destroying taps and aggregate devices, and reading an aggregate device's
// description.
#include "sim_audio/impl.hpp"

namespace platform::sim {

OSStatus SimAudioSystem::Impl::parse_aggregate(const CFDictionary& dict, Device& out) {
  // Looks up a key and yields its string value; null when the key is absent or holds a non-string.
  auto str = [&](const char* key) -> const std::string* {
    const CFValue* v = dict.find(key);
    return v ? v->as_string() : nullptr;
  };
  // Reads an optional boolean: an absent key gives the fallback, an integer counts as true when
  // nonzero, and any other type clears ok while still returning the fallback.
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
  // The UID must be a non-empty string that no existing device already uses.
  if (!uid || uid->empty() || device_by_uid(*uid)) return kAudioHardwareBadDictionaryError;
  // A missing name is allowed and becomes an empty name, but a name key holding a non-string is
  // rejected.
  if (dict.find(kAudioAggregateDeviceNameKey) && !name) return kAudioHardwareBadDictionaryError;
  bool ok = true;
  // The private and stacked flags are only type-checked here; their values are discarded.
  flag(kAudioAggregateDeviceIsPrivateKey, false, ok);
  flag(kAudioAggregateDeviceIsStackedKey, false, ok);
  out.tap_autostart = flag(kAudioAggregateDeviceTapAutoStartKey, false, ok);
  if (!ok) return kAudioHardwareBadDictionaryError;
  // The main sub-device and the clock device are optional, but when present each must be a string
  // naming an existing device.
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
      // Each sub-device must exist and must not itself be an aggregate.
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
      // A drift-compensation entry is optional, but if present it must be a bool or an integer.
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
  // The clock key is tried before the main key, so when both are set the clock device wins.
  for (const char* key : {kAudioAggregateDeviceClockDeviceKey, kAudioAggregateDeviceMainSubDeviceKey})
    if (!clock && str(key)) clock = device_by_uid(*str(key));
  if (!clock && !out.subdevices.empty()) clock = device(out.subdevices.front());
  // With no clock, main or sub-device at all, the rate falls back to 48000.0.
  out.spec.sample_rate = clock ? clock->spec.sample_rate : 48000.0;
  if (clock) {
    // The clock device's play lock is held while its sample position is copied, so the aggregate
    // starts at that device's current position.
    std::lock_guard pl(clock->play->mu);
    out.io->sample_pos = clock->play->sample_pos;
  }
  out.spec.output = SimScope{};
  out.spec.input = SimScope{};
  // An aggregate can never be chosen as the default input or output.
  out.spec.output.can_be_default = out.spec.input.can_be_default = false;
  // Sub-device stream lists are appended in sub-device list order; for example, sub-devices with
  // inputs {2} and {1} give the aggregate inputs {2, 1}.
  for (auto sub_id : out.subdevices) {
    const Device& sub = devices.at(sub_id);
    for (auto c : sub.spec.input.streams) out.spec.input.streams.push_back(c);
    for (auto c : sub.spec.output.streams) out.spec.output.streams.push_back(c);
  }
  // Each listed tap then appends one more input stream entry of 2 after the sub-devices' inputs.
  for (std::size_t i = 0; i < out.tap_uids.size(); ++i) out.spec.input.streams.push_back(2);
  return kAudioHardwareNoError;
}

std::string SimAudioSystem::Impl::make_uuid() {
  // The first word supplies the first three groups and the second word supplies the last two,
  // formatted as 8-4-4-4-12 hex digits.
  std::uint64_t a = rng(), b = rng();
  a = (a & ~0xF000ull) | 0x4000ull;                          // version 4
  // This clears the top two bits and then sets the highest one.
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 10
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", unsigned(a >> 32), unsigned((a >> 16) & 0xFFFF),
                unsigned(a & 0xFFFF), unsigned(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

// Stops every procedure of a device and waits for it (mu NOT held on entry;

// ---- taps ----

bool SimAudioSystem::CATapDescriptionClassExists() {
  std::lock_guard lk(impl_->mu);
  // An injected failure makes the class look absent, even when tap_class is set.
  if (impl_->injected(SimCall::TapClass, kAudioObjectSystemObject, nullptr)) return false;
  return impl_->tap_class;
}

std::optional<CATapDescription> SimAudioSystem::initStereoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
  std::lock_guard lk(impl_->mu);
  // Both initialisers fail the same way, and each successful call gets a freshly generated UUID.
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
  // A null output pointer is rejected before locking and is not recorded.
  if (!out_tap) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(impl_->mu);
  OSStatus status = kAudioHardwareNoError;
  // An injected status takes precedence over every real check.
  if (auto s = impl_->injected(SimCall::CreateProcessTap, kAudioObjectSystemObject, nullptr)) status = *s;
  else if (!impl_->tap_class || description.UUIDString().empty() || impl_->tap_by_uid(description.UUIDString()))
    status = kAudioHardwareIllegalOperationError;
  AudioObjectID id = 0;
  if (status == kAudioHardwareNoError) {
    id = impl_->next_id++;
    impl_->taps.emplace(id, Tap{id, description});
    // tap_order keeps creation order for taps(), while the map gives lookup by id.
    impl_->tap_order.push_back(id);
    // Routing is recomputed before listeners hear that the tap list changed.
    impl_->reroute();
    *out_tap = id;
    impl_->notify(kAudioObjectSystemObject, kAudioHardwarePropertyTapList);
  }
  // Every attempt is recorded, with id 0 when creation failed.
  impl_->record(SimCall::CreateProcessTap, id, status, description.UUIDString());
  return status;
}

OSStatus SimAudioSystem::AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  std::lock_guard lk(impl_->mu);
  OSStatus status = kAudioHardwareNoError;
  std::string uid;
  // On failure uid stays empty, so the record carries no UUID.
  if (auto s = impl_->injected(SimCall::DestroyProcessTap, tap, nullptr)) status = *s;
  else if (auto it = impl_->taps.find(tap); it == impl_->taps.end()) status = kAudioHardwareBadObjectError;
  else {
    uid = it->second.desc.UUIDString();
    impl_->taps.erase(it);
    // Both the map and the ordered list must drop the tap to stay consistent.
    std::erase(impl_->tap_order, tap);
    impl_->reroute();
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
  // The UID is read before parsing so that even a rejected creation is recorded under it.
  std::string uid = uidv && uidv->as_string() ? *uidv->as_string() : std::string();
  OSStatus status = kAudioHardwareNoError;
  // The device is built into a local value and only inserted after parsing fully succeeds, so a
  // rejected dictionary leaves no partial device behind.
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
    // An injected status wins over the existence and aggregate checks.
    if (auto s = impl_->injected(SimCall::DestroyAggregateDevice, device, nullptr)) status = *s;
    else if (!d) status = kAudioHardwareBadObjectError;
    else if (!d->aggregate) status = kAudioHardwareIllegalOperationError;
    // The UID is captured whenever the device exists, including on injected failures.
    if (d && d->spec.uid) uid = *d->spec.uid;
    if (status != kAudioHardwareNoError) {
      impl_->record(SimCall::DestroyAggregateDevice, device, status, uid);
      return status;
    }
  }
  // The inner scope has ended, so mu is released while stop_all stops the device's procedures; mu
  // is then retaken to erase the device.
  impl_->stop_all(device);
  std::lock_guard lk(impl_->mu);
  impl_->erase_device(device);
  impl_->record(SimCall::DestroyAggregateDevice, device, kAudioHardwareNoError, uid);
  return kAudioHardwareNoError;
}


std::vector<AudioObjectID> SimAudioSystem::taps() const {
  std::lock_guard lk(impl_->mu);
  // This returns a copy of tap_order, in creation order.
  return impl_->tap_order;
}

std::optional<CATapDescription> SimAudioSystem::tap_description(AudioObjectID tap) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->taps.find(tap);
  if (it == impl_->taps.end()) return std::nullopt;
  return it->second.desc;
}

// Only aggregate devices have a stored description; for any other id this returns nullopt.
std::optional<CFDictionary> SimAudioSystem::aggregate_description(AudioObjectID device) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  // Non-aggregate devices are treated the same as unknown ids.
  if (!d || !d->aggregate) return std::nullopt;
  return d->description;
}

void SimAudioSystem::set_tap_class_present(bool present) {
  std::lock_guard lk(impl_->mu);
  // This flag gates the class check, both initialisers and tap creation.
  impl_->tap_class = present;
}

void SimAudioSystem::set_tap_init_returns_nil(bool returns_nil) {
  std::lock_guard lk(impl_->mu);
  // While this is set, both initialisers return nullopt even when the tap class is present.
  impl_->init_nil = returns_nil;
}

}  // namespace platform::sim
