/*
 * Reads the platform's audio object properties to build the tick's device list, and to read or set
 * defaults, volumes and mutes. device_ids fetches the system object's device array. list_devices
 * walks that array and leaves out hidden devices, devices without a UID and the engine's own
 * devices. It fills each Device from read_u32 and read_text, plus one device_info per scope.
 * device_info takes the channel count from the stream configuration, then averages the readable
 * volume elements and reads the mute state. Failed reads come back as empty optionals, zero counts
 * or empty lists, and the device is still built from what could be read.
 */
#include "sound_core/devices/devices.hpp"

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <limits>

namespace sound_core {

namespace {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::CoreAudio;

constexpr AudioObjectPropertyAddress global(platform::AudioObjectPropertySelector selector) {
  return {selector, platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
}

// Reads a 32-bit property; a failed call or a reply shorter than four bytes gives nullopt.
std::optional<std::uint32_t> read_u32(CoreAudio& audio, AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  if (audio.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0 || size < sizeof(value))
    return std::nullopt;
  return value;
}

// Reads a string property through the platform's CFString wrapper and moves its text out; a failed
// call gives nullopt.
std::optional<std::string> read_text(CoreAudio& audio, AudioObjectID object, const AudioObjectPropertyAddress& address) {
  platform::CFString text;
  std::uint32_t size = sizeof(text);
  if (audio.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &text) != 0) return std::nullopt;
  return std::move(text.value);
}

}  // namespace

// Reads in two steps: the size first, then the data into a buffer holding that many IDs. A failed
// size read, a size of zero or a size smaller than one ID gives an empty list. Example: 20 bytes
// with 4-byte IDs gives 5 slots.
std::vector<AudioObjectID> device_ids(CoreAudio& audio) {
  const auto address = global(platform::kAudioHardwarePropertyDevices);
  std::uint32_t size = 0;
  if (audio.AudioObjectGetPropertyDataSize(platform::kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0 ||
      size == 0)
    return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return {};
  std::uint32_t got = std::uint32_t(ids.size() * sizeof(AudioObjectID));
  if (audio.AudioObjectGetPropertyData(platform::kAudioObjectSystemObject, &address, 0, nullptr, &got,
                                       ids.data()) != 0)
    return {};
  // The list may have shrunk between the two reads.
  ids.resize(std::min<std::size_t>(ids.size(), got / sizeof(AudioObjectID)));
  return ids;
}

std::optional<std::string> device_uid(CoreAudio& audio, AudioObjectID device) {
  return read_text(audio, device, global(platform::kAudioDevicePropertyDeviceUID));
}

namespace {

// False when the query fails, as well as when the property is read-only.
bool is_settable(CoreAudio& audio, AudioObjectID device, const AudioObjectPropertyAddress& address) {
  bool settable = false;
  return audio.AudioObjectIsPropertySettable(device, &address, &settable) == 0 && settable;
}

// Total channels of a 'slay' buffer list, counting only buffers whose channel
// count lies inside the bytes returned.
std::uint32_t stream_channels(CoreAudio& audio, AudioObjectID device, Scope scope) {
  const AudioObjectPropertyAddress address{platform::kAudioDevicePropertyStreamConfiguration, scope_code(scope),
                                           platform::kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  // A failed size read or an empty reply gives 0 channels, and device_info then treats the scope
  // as absent.
  if (audio.AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != 0 || size == 0) return 0;
  // 8-byte aligned storage for the list.
  std::vector<std::uint64_t> storage((std::size_t(size) + 7) / 8, 0);
  std::uint32_t got = size;
  if (audio.AudioObjectGetPropertyData(device, &address, 0, nullptr, &got, storage.data()) != 0) return 0;
  // Bytes beyond the size first asked for are ignored, since the storage holds no more than that.
  got = std::min(got, size);
  const auto* bytes = reinterpret_cast<const unsigned char*>(storage.data());
  if (got < 4) return 0;
  std::uint32_t count = 0;
  // The first four bytes hold the buffer count. Each buffer's channel count is the first four
  // bytes of its entry, found at header plus index times stride.
  std::memcpy(&count, bytes, 4);
  if (count == 0) return 0;
  constexpr std::size_t header = offsetof(platform::AudioBufferList, mBuffers);
  constexpr std::size_t stride = sizeof(platform::AudioBuffer);
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = header + std::size_t(i) * stride;
    // A buffer whose count field would run past the reply ends the sum. Example: a reply that
    // claims 2 buffers but holds the header and only one full buffer adds just the first buffer's
    // channels.
    if (at + 4 > got) break;
    std::uint32_t channels = 0;
    std::memcpy(&channels, bytes + at, 4);
    total += channels;
  }
  // The sum is kept in 64 bits and capped at the 32-bit maximum, so many large buffers cannot wrap
  // it.
  return std::uint32_t(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

platform::AudioObjectPropertyScope scope_code(Scope scope) {
  return scope == Scope::Output ? platform::kAudioObjectPropertyScopeOutput : platform::kAudioObjectPropertyScopeInput;
}

// Maps the transport property's four-character code to a TransportKind. Any code not listed
// becomes Other, and two different codes both map to Bluetooth.
TransportKind transport_kind(std::uint32_t code) {
  using platform::fourcc;
  switch (code) {
    case fourcc("bltn"): return TransportKind::BuiltIn;
    case fourcc("usb "): return TransportKind::Usb;
    case fourcc("blue"):
    case fourcc("blea"): return TransportKind::Bluetooth;
    case fourcc("hdmi"): return TransportKind::Hdmi;
    case fourcc("dprt"): return TransportKind::DisplayPort;
    case fourcc("airp"): return TransportKind::AirPlay;
    case fourcc("thun"): return TransportKind::Thunderbolt;
    case fourcc("virt"): return TransportKind::Virtual;
    case fourcc("grup"): return TransportKind::Aggregate;
    default: return TransportKind::Other;
  }
}

// Label for display. HDMI and DisplayPort share one label, and Other falls back to unnamed_device.
std::string_view transport_caption(TransportKind kind) {
  switch (kind) {
    case TransportKind::BuiltIn: return "Built-in";
    case TransportKind::Usb: return "USB";
    case TransportKind::Bluetooth: return "Bluetooth";
    case TransportKind::Hdmi:
    case TransportKind::DisplayPort: return "Display";
    case TransportKind::AirPlay: return "AirPlay";
    case TransportKind::Thunderbolt: return "Thunderbolt";
    case TransportKind::Virtual: return "Virtual";
    case TransportKind::Aggregate: return "Aggregate";
    case TransportKind::Other: break;
  }
  return unnamed_device;
}

// Gives each kind its own fixed name, unlike transport_caption, and spells out Other.
std::string_view transport_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::BuiltIn: return "BuiltIn";
    case TransportKind::Usb: return "Usb";
    case TransportKind::Bluetooth: return "Bluetooth";
    case TransportKind::Hdmi: return "Hdmi";
    case TransportKind::DisplayPort: return "DisplayPort";
    case TransportKind::AirPlay: return "AirPlay";
    case TransportKind::Thunderbolt: return "Thunderbolt";
    case TransportKind::Virtual: return "Virtual";
    case TransportKind::Aggregate: return "Aggregate";
    case TransportKind::Other: break;
  }
  return "Other";
}

// Prefers the main element: if it has a volume, only element 0 is returned. Otherwise elements 1
// and 2 are each returned if present, so a device with volume on both gives {1, 2} and one with
// neither gives an empty list.
std::vector<platform::AudioObjectPropertyElement> volume_channels(CoreAudio& audio, AudioObjectID device,
                                                                  Scope scope) {
  auto has = [&](platform::AudioObjectPropertyElement element) {
    const AudioObjectPropertyAddress address{platform::kAudioDevicePropertyVolumeScalar, scope_code(scope), element};
    return audio.AudioObjectHasProperty(device, &address);
  };
  if (has(0)) return {0};
  std::vector<platform::AudioObjectPropertyElement> out;
  for (platform::AudioObjectPropertyElement e : {1u, 2u})
    if (has(e)) out.push_back(e);
  return out;
}

// Reads the volume scalar of one element; a failed call or a short reply gives nullopt.
std::optional<float> read_volume_scalar(CoreAudio& audio, AudioObjectID device, Scope scope,
                                        platform::AudioObjectPropertyElement element) {
  const AudioObjectPropertyAddress address{platform::kAudioDevicePropertyVolumeScalar, scope_code(scope), element};
  float value = 0.0f;
  std::uint32_t size = sizeof(value);
  if (audio.AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value) != 0 || size < sizeof(value))
    return std::nullopt;
  return value;
}

ScopeInfo device_info(CoreAudio& audio, AudioObjectID device, Scope scope) {
  ScopeInfo info;
  info.channels = stream_channels(audio, device, scope);
  // A scope with no channels returns an empty ScopeInfo and skips the volume and mute reads.
  if (info.channels == 0) return ScopeInfo{};

  const auto elements = volume_channels(audio, device, scope);
  float sum = 0.0f;
  std::uint32_t read = 0;
  for (auto e : elements) {
    if (auto v = read_volume_scalar(audio, device, scope, e)) {
      sum += *v;
      ++read;
    }
  }
  // The volume is the mean of the elements that could be read; for example, 0.4 and 0.8 give 0.6.
  // If none could be read, volume keeps its default.
  if (read > 0) info.volume = sum / float(read);
  for (auto e : elements) {
    const AudioObjectPropertyAddress address{platform::kAudioDevicePropertyVolumeScalar, scope_code(scope), e};
    // Volume counts as settable as soon as any one element is settable.
    if (is_settable(audio, device, address)) {
      info.volume_settable = true;
      break;
    }
  }

  const AudioObjectPropertyAddress mute{platform::kAudioDevicePropertyMute, scope_code(scope),
                                        platform::kAudioObjectPropertyElementMain};
  // Mute is read from the main element only, and a failed read leaves muted at its default.
  // mute_settable needs both the property and its settable flag.
  if (auto m = read_u32(audio, device, mute)) info.muted = *m != 0;
  info.mute_settable = audio.AudioObjectHasProperty(device, &mute) && is_settable(audio, device, mute);
  return info;
}

std::vector<Device> list_devices(CoreAudio& audio) {
  std::vector<Device> out;
  for (AudioObjectID id : device_ids(audio)) {
    // Hidden devices are skipped; a failed read of the hidden flag counts as not hidden.
    if (auto hidden = read_u32(audio, id, global(platform::kAudioDevicePropertyIsHidden)); hidden && *hidden != 0)
      continue;
    auto uid = device_uid(audio, id);
    // A device whose UID cannot be read is left out, since every lookup in the engine keys on the
    // UID.
    if (!uid) continue;
    // Our own aggregate devices are never listed; skipping them before their
    // other properties are read keeps a tick cheap with many taps.
    if (uid->starts_with(own_device_prefix)) continue;

    Device d;
    d.uid = std::move(*uid);
    d.id = id;
    // A missing name becomes unnamed_device and an unreadable transport becomes Other, so the
    // device is still listed.
    d.name = read_text(audio, id, global(platform::kAudioObjectPropertyName)).value_or(std::string(unnamed_device));
    auto transport = read_u32(audio, id, global(platform::kAudioDevicePropertyTransportType));
    d.transport = transport ? transport_kind(*transport) : TransportKind::Other;

    // A device counts as unable to be default only when both scopes say so.
    const AudioObjectPropertyAddress dflt_out{platform::kAudioDevicePropertyDeviceCanBeDefaultDevice,
                                              platform::kAudioObjectPropertyScopeOutput,
                                              platform::kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress dflt_in{platform::kAudioDevicePropertyDeviceCanBeDefaultDevice,
                                             platform::kAudioObjectPropertyScopeInput,
                                             platform::kAudioObjectPropertyElementMain};
    // Example: an output read of 0 together with a failed input read still gives can_be_default
    // true.
    auto can_out = read_u32(audio, id, dflt_out);
    auto can_in = read_u32(audio, id, dflt_in);
    d.can_be_default = !(can_out && can_in && *can_out == 0 && *can_in == 0);

    d.output = device_info(audio, id, Scope::Output);
    d.input = device_info(audio, id, Scope::Input);

    out.push_back(std::move(d));
  }
  return out;
}

namespace {
// The system's unknown-object value is reported as no default.
std::optional<AudioObjectID> read_default(CoreAudio& audio, platform::AudioObjectPropertySelector selector) {
  auto id = read_u32(audio, platform::kAudioObjectSystemObject, global(selector));
  if (!id || *id == platform::kAudioObjectUnknown) return std::nullopt;
  return *id;
}
}  // namespace

std::optional<AudioObjectID> default_output_device(CoreAudio& audio) {
  return read_default(audio, platform::kAudioHardwarePropertyDefaultOutputDevice);
}

std::optional<AudioObjectID> default_input_device(CoreAudio& audio) {
  return read_default(audio, platform::kAudioHardwarePropertyDefaultInputDevice);
}

// Output is the fallback selector, and Input and Alert override it. The status of the set is
// dropped, so a refused change shows up only when the next tick reads the default again.
void set_default_device(CoreAudio& audio, DefaultRole role, AudioObjectID device) {
  platform::AudioObjectPropertySelector selector = platform::kAudioHardwarePropertyDefaultOutputDevice;
  if (role == DefaultRole::Input) selector = platform::kAudioHardwarePropertyDefaultInputDevice;
  if (role == DefaultRole::Alert) selector = platform::kAudioHardwarePropertyDefaultSystemOutputDevice;
  const auto address = global(selector);
  (void)audio.AudioObjectSetPropertyData(platform::kAudioObjectSystemObject, &address, 0, nullptr, sizeof(device),
                                         &device);
}

// Linear search that returns a copy of the device, so later changes to the list do not affect the
// result.
std::optional<Device> find_device(const std::vector<Device>& devices, std::string_view uid) {
  for (const auto& d : devices)
    if (d.uid == uid) return d;
  return std::nullopt;
}

std::optional<Device> find_device_by_id(const std::vector<Device>& devices, AudioObjectID id) {
  for (const auto& d : devices)
    if (d.id == id) return d;
  return std::nullopt;
}

void set_device_volume(CoreAudio& audio, AudioObjectID device, Scope scope, float value) {
  // A NaN would pass std::clamp unchanged; it means "no level", so it writes 0.
  const float level = value == value ? std::clamp(value, 0.0f, 1.0f) : 0.0f;
  // Writes every settable volume element, skips the others and ignores the result of each write.
  // Example: 1.5 writes 1.0 and -0.2 writes 0.
  for (auto e : volume_channels(audio, device, scope)) {
    const AudioObjectPropertyAddress address{platform::kAudioDevicePropertyVolumeScalar, scope_code(scope), e};
    if (!is_settable(audio, device, address)) continue;
    (void)audio.AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof(level), &level);
  }
}

// Returns false when the mute property is missing or read-only, or when the write fails; the value
// is written as 1 or 0.
bool set_device_mute(CoreAudio& audio, AudioObjectID device, Scope scope, bool muted) {
  const AudioObjectPropertyAddress address{platform::kAudioDevicePropertyMute, scope_code(scope),
                                           platform::kAudioObjectPropertyElementMain};
  if (!audio.AudioObjectHasProperty(device, &address) || !is_settable(audio, device, address)) return false;
  const std::uint32_t value = muted ? 1 : 0;
  return audio.AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof(value), &value) == 0;
}

}  // namespace sound_core
