/*
 * A scripted audio backend for tests that only knows process objects. A test fills `objects`, and
 * the system object's process list and each object's PID and running-output and running-input
 * reads are answered from it. `failing`, `list_fails` and `list_shortfall` add failures: a failed
 * read, a failed list size query, or a list shorter than its announced size. Every other call
 * fails or reports nothing, so code that needs taps, aggregate devices, IO procs or listeners
 * cannot succeed against this backend.
 */
#pragma once
// A process-object-only audio system: enough for the process step, with
// per-object read failures the full simulation has no direct knob for.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/core_audio.hpp"

namespace test {

using namespace platform;

struct FakeProcessObject {
  AudioObjectID object;
  std::int32_t pid;
  bool output = false;
  bool input = false;
};

class FakeAudio final : public CoreAudio {
 public:
  // The list order here is the order the process list returns ids in. The shortfall drops ids from
  // the end.
  std::vector<FakeProcessObject> objects;
  // Keyed by object and selector. A listed pair fails even for an id not in `objects`, because
  // this check runs before the lookup. The process list read never consults it.
  std::set<std::pair<AudioObjectID, AudioObjectPropertySelector>> failing;  // reads that fail
  bool list_fails = false;
  std::uint32_t list_shortfall = 0;  // ids fewer than announced

  bool AudioObjectHasProperty(AudioObjectID, const AudioObjectPropertyAddress*) override { return false; }
  OSStatus AudioObjectIsPropertySettable(AudioObjectID, const AudioObjectPropertyAddress*, bool*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* a, std::uint32_t,
                                          const void*, std::uint32_t* size) override {
    // Only the size of the system object's process list is known. With `list_fails` set, the size
    // query fails, which is the only way to fail the list.
    if (object != kAudioObjectSystemObject || a->mSelector != kAudioHardwarePropertyProcessObjectList || list_fails)
      return kAudioHardwareUnknownPropertyError;
    *size = static_cast<std::uint32_t>(objects.size() * 4);
    return kAudioHardwareNoError;
  }
  OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* a, std::uint32_t,
                                      const void*, std::uint32_t* io, void* out) override {
    if (object == kAudioObjectSystemObject && a->mSelector == kAudioHardwarePropertyProcessObjectList) {
      // The id count is capped by both the caller's buffer and the shortened list. With 5 objects,
      // a shortfall of 2 and `*io` = 20, n = min(5, 3) = 3 and `*io` becomes 12. A shortfall
      // larger than the list gives zero ids, not an underflow.
      std::size_t n = std::min<std::size_t>(*io / 4, objects.size() - std::min<std::size_t>(objects.size(), list_shortfall));
      for (std::size_t i = 0; i < n; ++i) static_cast<AudioObjectID*>(out)[i] = objects[i].object;
      *io = static_cast<std::uint32_t>(n * 4);
      return kAudioHardwareNoError;
    }
    // Checked before the per-object lookup, so an injected failure returns an unspecified error
    // rather than bad-object.
    if (failing.count({object, a->mSelector})) return kAudioHardwareUnspecifiedError;
    auto it = std::find_if(objects.begin(), objects.end(), [&](const auto& o) { return o.object == object; });
    // An unknown id and a buffer under 4 bytes both report a bad object.
    if (it == objects.end() || *io < 4) return kAudioHardwareBadObjectError;
    std::uint32_t value = 0;
    // All three known properties are answered as a single 4-byte value. Booleans become 0 or 1.
    // Any other selector on a known object is an unknown property.
    if (a->mSelector == kAudioProcessPropertyPID) value = static_cast<std::uint32_t>(it->pid);
    else if (a->mSelector == kAudioProcessPropertyIsRunningOutput) value = it->output;
    else if (a->mSelector == kAudioProcessPropertyIsRunningInput) value = it->input;
    else return kAudioHardwareUnknownPropertyError;
    std::memcpy(out, &value, 4);
    *io = 4;
    return kAudioHardwareNoError;
  }
  OSStatus AudioObjectSetPropertyData(AudioObjectID, const AudioObjectPropertyAddress*, std::uint32_t, const void*,
                                      std::uint32_t, const void*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus AudioObjectAddPropertyListener(AudioObjectID, const AudioObjectPropertyAddress*,
                                          AudioObjectPropertyListenerProc, void*) override {
    return kAudioHardwareIllegalOperationError;
  }
  OSStatus AudioObjectRemovePropertyListener(AudioObjectID, const AudioObjectPropertyAddress*,
                                             AudioObjectPropertyListenerProc, void*) override {
    return kAudioHardwareIllegalOperationError;
  }
  bool CATapDescriptionClassExists() override { return false; }
  std::optional<CATapDescription> initStereoMixdownOfProcesses(std::vector<AudioObjectID>) override { return {}; }
  std::optional<CATapDescription> initStereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID>) override {
    return {};
  }
  OSStatus AudioHardwareCreateProcessTap(const CATapDescription&, AudioObjectID*) override {
    return kAudioHardwareIllegalOperationError;
  }
  OSStatus AudioHardwareDestroyProcessTap(AudioObjectID) override { return kAudioHardwareBadObjectError; }
  OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary&, AudioObjectID*) override {
    return kAudioHardwareIllegalOperationError;
  }
  OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID) override { return kAudioHardwareBadObjectError; }
  OSStatus AudioDeviceCreateIOProcID(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID*) override {
    return kAudioHardwareBadObjectError;
  }
  OSStatus AudioDeviceDestroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadObjectError; }
  OSStatus AudioDeviceStart(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadObjectError; }
  OSStatus AudioDeviceStop(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadObjectError; }
};

}  // namespace test
