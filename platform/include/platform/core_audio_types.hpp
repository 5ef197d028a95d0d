#pragma once
// Plain types of the audio HAL as the engine uses them: object IDs, statuses,
// property addresses, four-character codes and the buffer lists an I/O
// procedure receives. Layouts match what the engine expects of them.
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

}  // namespace platform
