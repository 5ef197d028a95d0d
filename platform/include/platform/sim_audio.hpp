#pragma once
// The in-process simulated audio system behind the CoreAudio interface, with
// the builder and measuring API tests and the demo world use.
//
// What it models: devices with scopes, streams, volume and mute controls; the
// default devices; process objects playing signals on the default output;
// process taps and their mute behaviour; aggregate devices whose I/O
// procedures are called with real buffer lists; listeners called from a
// notifier thread. Two drive modes: manual (`pump`) and real time (one thread
// per running aggregate device). Every method is thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio.hpp"

namespace platform::sim {

// A readable/writable control. Writes store exactly what is written.
struct SimVolume {
  float value = 1.0f;
  bool settable = true;
};
struct SimMute {
  bool muted = false;
  bool settable = true;
};

// One direction of a device.
struct SimScope {
  // Channel count of each stream, in stream order; empty = no such direction.
  std::vector<std::uint32_t> streams;
  bool can_be_default = true;  // 'dflt' of this scope
  // 'volm' on elements 0 (main), 1 and 2; nullopt = the element has none.
  std::optional<SimVolume> volume[3];
  std::optional<SimMute> mute;  // 'mute' on the main element

  std::uint32_t channels() const;
  // A typical stereo scope with main volume and mute.
  static SimScope stereo(float volume = 1.0f);
  // A scope of `channels` in one stream with per-channel volumes on 1 and 2.
  static SimScope per_channel(std::uint32_t channels, float left, float right);
};

struct SimDeviceSpec {
  std::optional<std::string> uid;   // nullopt: 'uid ' unreadable
  std::optional<std::string> name;  // nullopt: 'lnam' unreadable
  std::uint32_t transport = kAudioDeviceTransportTypeBuiltIn;
  bool hidden = false;
  double sample_rate = 48000.0;
  SimScope output;
  SimScope input;
};

struct SimSignal {
  enum class Kind { Silence, Sine, Constant };
  Kind kind = Kind::Silence;
  double frequency = 0.0;  // Hz, for Sine
  double level = 0.0;      // peak amplitude (Sine) or sample value (Constant), linear

  static SimSignal silence() { return {}; }
  static SimSignal sine(double frequency, double level) { return {Kind::Sine, frequency, level}; }
  static SimSignal constant(double value) { return {Kind::Constant, 0.0, value}; }
};

struct SimProcessSpec {
  std::int32_t pid = 0;
  bool running_output = false;
  bool running_input = false;
  SimSignal signal;  // stereo, same on both channels, on the default output
};

// The calls that can be made to fail.
enum class SimCall {
  GetPropertyDataSize,
  GetPropertyData,
  SetPropertyData,
  HasProperty,  // fails as "false"
  IsPropertySettable,
  AddPropertyListener,
  RemovePropertyListener,
  TapClass,         // fails as "class missing"
  TapDescriptionInit,  // fails as "initialiser returned nil"
  CreateProcessTap,
  DestroyProcessTap,
  CreateAggregateDevice,
  DestroyAggregateDevice,
  CreateIOProcID,
  DestroyIOProcID,
  DeviceStart,
  DeviceStop,
};
const char* sim_call_name(SimCall call);

// A rule matches a call when every field that is set equals the call's. For
// calls without an object (taps class, creation) the object is the system
// object; the address fields only match property and listener calls.
struct SimFailure {
  SimCall call;
  std::optional<AudioObjectID> object;
  std::optional<AudioObjectPropertySelector> selector;
  std::optional<AudioObjectPropertyScope> scope;
  std::optional<AudioObjectPropertyElement> element;
  OSStatus status = kAudioHardwareUnspecifiedError;
  bool once = false;
};

// One write or create/destroy as the system saw it, with its outcome.
struct SimJournalEntry {
  SimCall call;
  AudioObjectID object = 0;  // the object written or destroyed; the new object for a creation (0 on failure)
  AudioObjectPropertyAddress address{0, 0, 0};
  std::vector<std::uint8_t> data;  // the bytes written (SetPropertyData)
  std::string text;                // a CFString written; the UID of a created/destroyed tap or device
  OSStatus status = 0;

  std::optional<std::uint32_t> u32() const;
  std::optional<float> f32() const;
};

struct SimOptions {
  std::int32_t own_pid = 4242;     // the program's own process object is created for it
  std::uint32_t max_frames = 16384;  // largest cycle; buffers are allocated for it at creation
  std::uint64_t uuid_seed = 0;     // 0: random UUIDs
};

enum class DriveMode { Manual, RealTime };

class SimAudioSystem final : public CoreAudio {
 public:
  explicit SimAudioSystem(SimOptions options = {});
  ~SimAudioSystem() override;
  SimAudioSystem(const SimAudioSystem&) = delete;
  SimAudioSystem& operator=(const SimAudioSystem&) = delete;

  // ---- CoreAudio ----
  bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) override;
  OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                         bool* out_is_settable) override;
  OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                          std::uint32_t qualifier_data_size, const void* qualifier_data,
                                          std::uint32_t* out_data_size) override;
  OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      std::uint32_t qualifier_data_size, const void* qualifier_data,
                                      std::uint32_t* io_data_size, void* out_data) override;
  OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      std::uint32_t qualifier_data_size, const void* qualifier_data,
                                      std::uint32_t data_size, const void* data) override;
  OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                          AudioObjectPropertyListenerProc listener, void* client_data) override;
  OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             AudioObjectPropertyListenerProc listener, void* client_data) override;
  bool CATapDescriptionClassExists() override;
  std::optional<CATapDescription> initStereoMixdownOfProcesses(std::vector<AudioObjectID> processes) override;
  std::optional<CATapDescription> initStereoGlobalTapButExcludeProcesses(
      std::vector<AudioObjectID> processes) override;
  OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID* out_tap) override;
  OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) override;
  OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& description, AudioObjectID* out_device) override;
  OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) override;
  OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                     AudioDeviceIOProcID* out_proc_id) override;
  OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id) override;
  OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id) override;
  OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id) override;

  // ---- Building the machine (as the system or the user would) ----
  AudioObjectID add_device(const SimDeviceSpec& spec);
  // Removes a device (an aggregate device is stopped first); a default that
  // pointed at it moves to the first device that can take the role, or 0.
  bool remove_device(AudioObjectID device);
  // Sets 'dOut', 'dIn ' or 'sOut' under the same rule as a program's write.
  bool set_default_device(AudioObjectPropertySelector role, AudioObjectID device);
  AudioObjectID default_device(AudioObjectPropertySelector role) const;
  // Changes made elsewhere (another program, the keyboard): notify listeners
  // on a real change. false when the control does not exist.
  bool set_volume(AudioObjectID device, AudioObjectPropertyScope scope, AudioObjectPropertyElement element,
                  float value);
  bool set_mute(AudioObjectID device, AudioObjectPropertyScope scope, bool muted);
  std::optional<float> volume(AudioObjectID device, AudioObjectPropertyScope scope,
                              AudioObjectPropertyElement element) const;
  std::optional<bool> muted(AudioObjectID device, AudioObjectPropertyScope scope) const;
  AudioObjectID device_by_uid(const std::string& uid) const;
  std::vector<AudioObjectID> devices() const;  // 'dev#' order, aggregates included
  bool is_aggregate(AudioObjectID device) const;
  bool is_running(AudioObjectID device) const;

  AudioObjectID add_process(const SimProcessSpec& spec);
  bool remove_process(AudioObjectID process);
  bool set_process_running(AudioObjectID process, bool output, bool input);
  bool set_process_signal(AudioObjectID process, SimSignal signal);
  AudioObjectID process_for_pid(std::int32_t pid) const;
  std::vector<AudioObjectID> processes() const;
  std::int32_t own_pid() const;

  std::vector<AudioObjectID> taps() const;
  std::optional<CATapDescription> tap_description(AudioObjectID tap) const;
  // The parsed description an aggregate device was created from.
  std::optional<CFDictionary> aggregate_description(AudioObjectID device) const;

  // Switches of the tap API.
  void set_tap_class_present(bool present);
  void set_tap_init_returns_nil(bool returns_nil);

  // Data reads of `selector` on `object` return `drop` fewer ids than the
  // size announced (a list that shrank between the two reads).
  void set_list_shortfall(AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t drop);

  // ---- Failure injection and journal ----
  void inject_failure(const SimFailure& failure);
  void clear_failures();
  // The recent calls that change something, oldest first; at most 16,384
  // (past that the older half is dropped).
  std::vector<SimJournalEntry> journal() const;
  void clear_journal();
  // Off for a program that never reads the journal: kept, it grows to its
  // cap over hours of use, megabytes of memory for nothing.
  void keep_journal(bool keep);

  // ---- Listeners ----
  // Waits until every queued notification has been delivered.
  void flush_notifications();
  std::size_t listener_count() const;

  // ---- Driving ----
  // Runs one cycle of `frames` on the caller's thread: every output device
  // plays its direct paths, and every running aggregate device not driven by
  // a thread of its own calls its I/O procedures. false when frames is 0 or
  // above max_frames.
  bool pump(std::uint32_t frames);
  // RealTime: one thread per running aggregate device, `frames` per period
  // at the device's rate. Manual stops those threads.
  void set_drive_mode(DriveMode mode, std::uint32_t frames = 512);
  DriveMode drive_mode() const;
  std::uint64_t io_cycles(AudioObjectID device) const;  // I/O cycles run so far

  // ---- Measurement of what an output device played in its last cycle ----
  // Interleaved samples after the device's volume and mute.
  std::vector<float> played(AudioObjectID device) const;
  std::uint32_t played_channels(AudioObjectID device) const;
  // Peak amplitude of the component at `frequency` on `channel` (Goertzel,
  // Hann window), linear and in dB (-200 for silence).
  double level_at(AudioObjectID device, double frequency, std::uint32_t channel = 0) const;
  double level_db_at(AudioObjectID device, double frequency, std::uint32_t channel = 0) const;
  double rms_db(AudioObjectID device, std::uint32_t channel = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// dB of a linear amplitude, -200 at or below 1e-10.
double to_db(double linear);

}  // namespace platform::sim
