#pragma once
// The engine's view of the machine's audio hardware: the device list with
// what each scope offers, the default devices, and the volume and mute
// setters. Nothing is cached; callers list afresh when they need to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_audio.hpp"

namespace sound_core {

// What one scope (output or input) of a device offers. A scope without
// channels is all zero.
struct ScopeInfo {
  std::optional<float> volume;  // mean of the readable volume channels
  std::uint32_t channels = 0;
  bool volume_settable = false;
  bool muted = false;
  bool mute_settable = false;

  friend bool operator==(const ScopeInfo&, const ScopeInfo&) = default;
};

enum class TransportKind : std::uint8_t {
  BuiltIn = 0,
  Usb = 1,
  Bluetooth = 2,
  Hdmi = 3,
  DisplayPort = 4,
  AirPlay = 5,
  Thunderbolt = 6,
  Virtual = 7,
  Aggregate = 8,
  Other = 9,
};

struct Device {
  std::string uid;
  std::string name;
  ScopeInfo output;
  ScopeInfo input;
  platform::AudioObjectID id = 0;  // valid only while the device is present
  bool can_be_default = true;
  TransportKind transport = TransportKind::Other;

  friend bool operator==(const Device&, const Device&) = default;
};

enum class Scope { Output, Input };

// The roles of the system's default devices.
enum class DefaultRole { Output, Input, Alert };

inline constexpr std::string_view unnamed_device = "Audio device";

// The UID prefix of the program's own private aggregate devices.
inline constexpr std::string_view own_device_prefix = "com.morrant.quilvo.";

TransportKind transport_kind(std::uint32_t code);
// The label shown for a transport ("Built-in", "USB", ..., "Audio device").
std::string_view transport_caption(TransportKind kind);
// "BuiltIn", "Usb", ... (the variant names, for tools and logs).
std::string_view transport_name(TransportKind kind);

// Every present device in the system's order, except hidden ones, those
// without a readable UID and the program's own aggregate devices.
std::vector<Device> list_devices(platform::CoreAudio& audio);

// The system's device list ('dev#'), hidden and own devices included; empty
// when it cannot be read.
std::vector<platform::AudioObjectID> device_ids(platform::CoreAudio& audio);
// A device's UID ('uid '), or nothing when it cannot be read.
std::optional<std::string> device_uid(platform::CoreAudio& audio, platform::AudioObjectID device);

ScopeInfo device_info(platform::CoreAudio& audio, platform::AudioObjectID device, Scope scope);

// 'dOut' / 'dIn ' of the system object; absent when unreadable or 0.
std::optional<platform::AudioObjectID> default_output_device(platform::CoreAudio& audio);
std::optional<platform::AudioObjectID> default_input_device(platform::CoreAudio& audio);

// Writes the id to the role's property; the outcome is seen by a later read.
void set_default_device(platform::CoreAudio& audio, DefaultRole role, platform::AudioObjectID device);

std::optional<Device> find_device(const std::vector<Device>& devices, std::string_view uid);
std::optional<Device> find_device_by_id(const std::vector<Device>& devices, platform::AudioObjectID id);

// [0] when element 0 has a volume; else those of 1 and 2 that have one.
std::vector<platform::AudioObjectPropertyElement> volume_channels(platform::CoreAudio& audio,
                                                                  platform::AudioObjectID device, Scope scope);
std::optional<float> read_volume_scalar(platform::CoreAudio& audio, platform::AudioObjectID device, Scope scope,
                                        platform::AudioObjectPropertyElement element);

// Clamps to 0..1 and writes every settable volume channel; failures ignored.
void set_device_volume(platform::CoreAudio& audio, platform::AudioObjectID device, Scope scope, float value);

// True only when the scope has a settable mute and the write succeeded.
bool set_device_mute(platform::CoreAudio& audio, platform::AudioObjectID device, Scope scope, bool muted);

platform::AudioObjectPropertyScope scope_code(Scope scope);

}  // namespace sound_core
