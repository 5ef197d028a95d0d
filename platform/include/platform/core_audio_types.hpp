#pragma once
// Plain types of the audio HAL as the engine uses them: object IDs, statuses,
// property addresses, four-character codes and the buffer lists an I/O
// procedure receives. Layouts match what the engine expects of them.
#include <cstddef>
#include <cstdint>

namespace platform {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using AudioDeviceID = AudioObjectID;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

// 'abcd' as a 32-bit big-endian code.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
  friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

// One buffer of interleaved 32-bit float samples.
struct AudioBuffer {
  std::uint32_t mNumberChannels;
  std::uint32_t mDataByteSize;
  void* mData;
};

// A count followed by that many buffers (variable length, as on the HAL).
struct AudioBufferList {
  std::uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

struct AudioTimeStamp {
  double mSampleTime;
  std::uint64_t mHostTime;
  double mRateScalar;
  std::uint64_t mWordClockTime;
  std::uint32_t mFlags;
  std::uint32_t mReserved;
};

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* input_data, const AudioTimeStamp* input_time,
                                       AudioBufferList* output_data, const AudioTimeStamp* output_time,
                                       void* client_data);

// Identifies one registered I/O procedure of a device. Opaque: never dereferenced.
struct OpaqueAudioDeviceIOProcID;
using AudioDeviceIOProcID = OpaqueAudioDeviceIOProcID*;

// Property listener: called with the object and the addresses that changed.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, std::uint32_t address_count,
                                                     const AudioObjectPropertyAddress* addresses, void* client_data);

// Bytes from the start of an AudioBufferList to its first buffer (the count is
// followed by padding up to pointer alignment), and the size of a list of n buffers.
constexpr std::uint32_t kAudioBufferListHeaderSize = std::uint32_t(offsetof(AudioBufferList, mBuffers));
constexpr std::uint32_t audio_buffer_list_size(std::uint32_t buffers) {
  return kAudioBufferListHeaderSize + buffers * std::uint32_t(sizeof(AudioBuffer));
}

// The i-th buffer of a list (the list is longer than its declared one buffer).
inline AudioBuffer* audio_buffer_at(AudioBufferList* list, std::uint32_t i) {
  return reinterpret_cast<AudioBuffer*>(reinterpret_cast<unsigned char*>(list) + kAudioBufferListHeaderSize) + i;
}
inline const AudioBuffer* audio_buffer_at(const AudioBufferList* list, std::uint32_t i) {
  return reinterpret_cast<const AudioBuffer*>(reinterpret_cast<const unsigned char*>(list) +
                                              kAudioBufferListHeaderSize) + i;
}

// ---- Statuses ----
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourcc("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourcc("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourcc("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourcc("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourcc("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourcc("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourcc("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(fourcc("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourcc("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(fourcc("!dat"));
constexpr OSStatus kAudioDevicePermissionsError = OSStatus(fourcc("!hog"));
// Our own code for an aggregate-device description that does not describe a
// valid device (missing or mistyped key, unknown sub-device or tap, UID in use).
constexpr OSStatus kAudioHardwareBadDictionaryError = OSStatus(fourcc("!dic"));

// ---- Scopes and elements ----
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourcc("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourcc("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourcc("outp");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = fourcc("****");
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;
constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = fourcc("****");

// ---- Selectors: the system object ----
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourcc("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourcc("prs#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslatePIDToProcessObject = fourcc("id2p");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourcc("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = fourcc("sOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTapList = fourcc("tps#");

// ---- Selectors: objects and devices ----
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourcc("lnam");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourcc("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = fourcc("hidn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourcc("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = fourcc("dflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourcc("slay");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourcc("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourcc("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = fourcc("volm");
constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = fourcc("mute");

// ---- Selectors: process objects and taps ----
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourcc("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = fourcc("piro");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = fourcc("piri");
constexpr AudioObjectPropertySelector kAudioTapPropertyUID = fourcc("tuid");

// ---- Transport types ('tran') ----
constexpr std::uint32_t kAudioDeviceTransportTypeUnknown = 0;
constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourcc("bltn");
constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = fourcc("grup");
constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourcc("virt");
constexpr std::uint32_t kAudioDeviceTransportTypePCI = fourcc("pci ");
constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourcc("usb ");
constexpr std::uint32_t kAudioDeviceTransportTypeFireWire = fourcc("1394");
constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourcc("blue");
constexpr std::uint32_t kAudioDeviceTransportTypeBluetoothLE = fourcc("blea");
constexpr std::uint32_t kAudioDeviceTransportTypeHDMI = fourcc("hdmi");
constexpr std::uint32_t kAudioDeviceTransportTypeDisplayPort = fourcc("dprt");
constexpr std::uint32_t kAudioDeviceTransportTypeAirPlay = fourcc("airp");
constexpr std::uint32_t kAudioDeviceTransportTypeAVB = fourcc("eavb");
constexpr std::uint32_t kAudioDeviceTransportTypeThunderbolt = fourcc("thun");

}  // namespace platform
