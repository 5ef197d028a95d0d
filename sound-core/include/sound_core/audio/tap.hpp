#pragma once
// Process taps and the private aggregate devices that play them again: the
// chain of four platform objects (process tap, aggregate device, I/O
// procedure with its render context, running device), built in one call and
// torn down in reverse when the Tap is dropped. Engine thread only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio.hpp"
#include "platform/system.hpp"
#include "sound_core/audio/render.hpp"

namespace sound_core {

// What a tap captures.
struct TapSpec {
  // false: a stereo mixdown of `processes`; true: a stereo global tap of
  // every process except `processes` (the rest tap).
  bool exclude = false;
  std::vector<std::uint32_t> processes;

  friend bool operator==(const TapSpec&, const TapSpec&) = default;
};

// One live tap with every platform object it owns. Move-only: discarding it
// (destruction or drop_tap) tears the objects down.
struct Tap {
  TapSpec spec;  // as given; a rest tap's own process object is not added here
  std::string output_uid;
  std::shared_ptr<TapParams> params;
  platform::AudioDeviceIOProcID io_proc = nullptr;
  std::unique_ptr<RenderContext> context;
  std::uint32_t tap_id = 0;
  std::uint32_t aggregate_id = 0;
  // Where the objects live; the teardown goes back to it.
  platform::CoreAudio* audio = nullptr;

  Tap() = default;
  Tap(Tap&& other) noexcept;
  Tap& operator=(Tap&& other) noexcept;
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;
  ~Tap();
};

// Numbers every create_tap call, successful or not, from 0 at program start.
extern std::atomic<std::uint64_t> tap_counter;

// "Quilvo" and the aggregate device UID "com.morrant.quilvo.{pid}.{n}".
inline constexpr const char* kAggregateDeviceName = "Quilvo";
std::string aggregate_device_uid(platform::Pid pid, std::uint64_t n);

// The aggregate device description: nine keys in their fixed order.
platform::CFDictionary aggregate_description(const std::string& aggregate_uid, const std::string& output_uid,
                                             const std::string& tap_uid);

// Input buffers of the output device itself that precede the tap's stream in
// the aggregate device's input list: its input stream count, 0 when the
// device is not found or the count cannot be read.
std::uint32_t input_skip(platform::CoreAudio& audio, const std::string& output_uid);

// The aggregate device's nominal rate; 48000 when the read fails or gives a
// rate that is not a positive finite number.
float tap_sample_rate(platform::CoreAudio& audio, platform::AudioObjectID device);

struct TapResult {
  std::optional<Tap> tap;  // set on success, the device already running
  std::string error;       // set on failure; nothing created is left behind
  bool ok() const { return tap.has_value(); }
};

// Builds and starts one tap playing to `output_uid` with `params`.
TapResult create_tap(platform::CoreAudio& audio, platform::Pid own_pid, TapSpec spec, const std::string& output_uid,
                     std::shared_ptr<TapParams> params);

// Tears down whatever the tap owns, in reverse order of construction; also a
// half-built tap. Leaves `tap` empty. Reports nothing.
void drop_tap(Tap& tap);

}  // namespace sound_core
