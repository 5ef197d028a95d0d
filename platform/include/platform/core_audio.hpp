#pragma once
// The audio HAL as the engine calls it. Calls keep their platform names and
// argument order; the engine holds a `CoreAudio&` and never reaches the
// implementation behind it (the simulated system here, the real HAL on macOS).
//
// Value conventions of this layer:
// - Scalar properties travel as on the HAL: 32-bit ids, flags and codes as
//   std::uint32_t, 'volm' as f32, 'nsrt' as f64, 'ppid' as i32.
// - Text-valued properties ('uid ', 'lnam', 'tuid') travel as a CFString:
//   the data pointer points at a platform::CFString and the size is
//   sizeof(CFString). Reads assign the text; writes take it from there.
// - List properties ('dev#', 'prs#', 'stm#', 'tps#') are arrays of 32-bit ids.
//   A read writes at most as many ids as fit the given size and reports the
//   bytes actually written, which may be fewer than the size announced by
//   AudioObjectGetPropertyDataSize (the list may shrink in between).
// - 'slay' is an AudioBufferList: count, padding, then 16-byte buffers whose
//   mData is null and mDataByteSize 0; only the channel counts carry meaning.
// - 'id2p' takes the pid as a 4-byte qualifier and yields the process object
//   (kAudioObjectUnknown when the pid has none).
// Every method is thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cf.hpp"
#include "platform/core_audio_types.hpp"

namespace platform {

// setMuteBehavior: values of the platform's CATapMuteBehavior.
enum CATapMuteBehavior : std::int32_t {
  CATapUnmuted = 0,          // tapped processes keep playing on their own path
  CATapMuted = 1,            // their own path is silent while the tap exists
  CATapMutedWhenTapped = 2,  // their own path is silent while the tap is being read
};

// A process tap's description, as built by one of the two initialisers on
// CoreAudio below (which stand for alloc + init..., and may return nil).
class CATapDescription {
 public:
  CATapDescription(std::vector<AudioObjectID> processes, bool exclusive, std::string uuid)
      : processes_(std::move(processes)), exclusive_(exclusive), uuid_(std::move(uuid)) {}

  void setName(std::string name) { name_ = std::move(name); }
  void setPrivate(bool is_private) { private_ = is_private; }
  void setMuteBehavior(CATapMuteBehavior behavior) { mute_behavior_ = behavior; }

  const std::string& name() const { return name_; }
  bool isPrivate() const { return private_; }
  CATapMuteBehavior muteBehavior() const { return mute_behavior_; }
  // The process objects the description lists.
  const std::vector<AudioObjectID>& processes() const { return processes_; }
  // true: a global tap of every process except those listed;
  // false: a mixdown of the listed processes.
  bool isExclusive() const { return exclusive_; }
  bool isMixdown() const { return true; }
  bool isMono() const { return false; }
  // `UUID.UUIDString`: 36 characters, upper-case hexadecimal, fixed at init.
  const std::string& UUIDString() const { return uuid_; }

 private:
  std::vector<AudioObjectID> processes_;
  bool exclusive_ = false;
  std::string uuid_;
  std::string name_;
  bool private_ = false;
  CATapMuteBehavior mute_behavior_ = CATapUnmuted;
};

class CoreAudio {
 public:
  virtual ~CoreAudio() = default;

  // ---- Properties ----
  virtual bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) = 0;
  virtual OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                 bool* out_is_settable) = 0;
  virtual OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                  std::uint32_t qualifier_data_size, const void* qualifier_data,
                                                  std::uint32_t* out_data_size) = 0;
  // *io_data_size: the room at out_data on entry, the bytes written on return.
  virtual OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                              std::uint32_t qualifier_data_size, const void* qualifier_data,
                                              std::uint32_t* io_data_size, void* out_data) = 0;
  virtual OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                              std::uint32_t qualifier_data_size, const void* qualifier_data,
                                              std::uint32_t data_size, const void* data) = 0;

  // ---- Listeners ----
  // Registrations are identified by the exact (object, address, proc, client
  // data). Procs run on a notifier thread of the layer, never on the caller's.
  // Removal returns only once no call of that registration is running, and
  // none starts afterwards.
  virtual OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                  AudioObjectPropertyListenerProc listener, void* client_data) = 0;
  virtual OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                     AudioObjectPropertyListenerProc listener, void* client_data) = 0;

  // ---- Process taps ----
  // objc_getClass("CATapDescription") != nil.
  virtual bool CATapDescriptionClassExists() = 0;
  // [[CATapDescription alloc] initStereoMixdownOfProcesses:] and
  // initStereoGlobalTapButExcludeProcesses:, with the NSArray of NSNumbers as
  // a vector of process object ids; nullopt stands for nil. Each description
  // gets a fresh random UUID.
  virtual std::optional<CATapDescription> initStereoMixdownOfProcesses(std::vector<AudioObjectID> processes) = 0;
  virtual std::optional<CATapDescription> initStereoGlobalTapButExcludeProcesses(
      std::vector<AudioObjectID> processes) = 0;
  virtual OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID* out_tap) = 0;
  virtual OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) = 0;

  // ---- Aggregate devices ----
  virtual OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& description,
                                                      AudioObjectID* out_device) = 0;
  virtual OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) = 0;

  // ---- I/O procedures ----
  virtual OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                             AudioDeviceIOProcID* out_proc_id) = 0;
  virtual OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id) = 0;
  virtual OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id) = 0;
  // Synchronous: returns only after a running call of the procedure has
  // returned; no call starts afterwards.
  virtual OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id) = 0;
};

}  // namespace platform
