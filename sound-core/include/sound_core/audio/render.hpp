#pragma once
// The real-time end of a tap: the parameter block the engine steers a running
// tap through, the tap's filter and glide state, and the I/O procedure its
// private aggregate device calls.
//
// Everything that runs on the I/O thread (render_callback, design_eq,
// softclip) takes no lock, allocates nothing, makes no system call, never
// logs and never throws.
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/core_audio_types.hpp"

namespace sound_core {

inline constexpr std::size_t kEqBandCount = 10;

// Largest number of frames processed in one go; longer device buffers are
// rendered in chunks of this size.
inline constexpr std::uint32_t kRenderChunkFrames = 8192;

// Band centre frequencies in Hz, lowest band first (62 -> 125 is as listed,
// not an exact octave).
inline constexpr std::array<float, kEqBandCount> kEqBandFrequencies = {
    31.0f, 62.0f, 125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f};

// The equaliser fields of a TapParams block, as one consistent copy.
struct EqFields {
  bool enabled = false;
  float preamp_db = 0.0f;
  std::array<float, kEqBandCount> bands_db{};
};

// Parameter block shared by the engine thread (the only writer) and one tap's
// I/O thread (the reader). Every field is a whole atomic word (a float by its
// bits). The equaliser fields sit behind `seq`, a sequence lock: odd while the
// writer changes them, even otherwise. `gain`, `factor` and `tau_ms` are
// single words written at any time.
struct TapParams {
  std::array<std::atomic<std::uint32_t>, kEqBandCount> bands_db;
  std::atomic<std::uint32_t> gain;
  std::atomic<std::uint32_t> factor;
  std::atomic<std::uint32_t> tau_ms;
  std::atomic<std::uint32_t> seq;
  std::atomic<std::uint32_t> preamp_db;
  std::atomic<bool> eq_enabled;

  // Bands 0 dB, gain 1, factor 1, tau 20 ms, seq 0, preamp 0 dB, equaliser off.
  TapParams() noexcept;
  TapParams(const TapParams&) = delete;
  TapParams& operator=(const TapParams&) = delete;

  // Writer side: engine thread only.
  void set_gain(float value) noexcept;
  void set_factor(float value) noexcept;
  void set_tau_ms(float value) noexcept;
  // The whole counter protocol: seq to odd, the fields, seq to even.
  void write_eq(const EqFields& fields) noexcept;
  // The three steps of write_eq one by one (a writer caught half-way leaves
  // seq odd).
  void begin_eq_write() noexcept;
  void store_eq_fields(const EqFields& fields) noexcept;
  void end_eq_write() noexcept;

  // Reader side (any thread).
  float load_gain() const noexcept;
  float load_factor() const noexcept;
  float load_tau_ms() const noexcept;
  std::uint32_t load_seq() const noexcept;
  // A consistent copy of the equaliser fields with the even counter value it
  // belongs to; nothing while a write is in progress or when the fields
  // changed during the copy.
  struct EqRead {
    std::uint32_t seq;
    EqFields fields;
  };
  std::optional<EqRead> try_read_eq() const noexcept;
};

// Filter and glide state of one tap, owned by its I/O thread once the device
// runs. Defaults are the state a new tap starts from (identity filters, no
// design yet) apart from `sample_rate` and `gain`, which the creator sets.
struct RenderState {
  using Coeffs = std::array<float, 5>;  // b0, b1, b2, a1, a2 (a0 = 1)
  using Delay = std::array<float, 2>;   // s1, s2

  float sample_rate = 48000.0f;
  float gain = 1.0f;
  std::uint32_t last_seq = 0xFFFFFFFFu;
  float preamp_gain = 1.0f;
  std::array<Coeffs, kEqBandCount> coeffs = identity_coeffs();
  std::array<Delay, kEqBandCount> state_left{};
  std::array<Delay, kEqBandCount> state_right{};
  bool eq_on = false;

  static constexpr std::array<Coeffs, kEqBandCount> identity_coeffs() {
    std::array<Coeffs, kEqBandCount> c{};
    for (auto& band : c) band = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    return c;
  }
};

// What the I/O procedure receives as its client data; allocated whole with
// its work buffers so the I/O thread never allocates.
struct RenderContext {
  alignas(64) std::array<float, kRenderChunkFrames> left{};
  alignas(64) std::array<float, kRenderChunkFrames> right{};
  RenderState state;
  std::shared_ptr<TapParams> params;
  std::uint32_t input_skip = 0;
};

// The tap's I/O procedure (platform::AudioDeviceIOProc); `client_data` is the
// RenderContext. Reads the tapped stereo input after `input_skip` buffers,
// glides the gain, runs the equaliser and the soft clip, writes the output
// device's channels. Always returns 0.
platform::OSStatus render_callback(platform::AudioObjectID device, const platform::AudioTimeStamp* now,
                                   const platform::AudioBufferList* input,
                                   const platform::AudioTimeStamp* input_time, platform::AudioBufferList* output,
                                   const platform::AudioTimeStamp* output_time, void* client_data) noexcept;

// Redesigns the filters when the equaliser fields moved to a new, consistent
// value; a torn or in-progress update is left for the next call.
void design_eq(RenderState& state, const TapParams& params) noexcept;

// Identity up to 0.9 in magnitude, then a tanh knee towards 1.0. NaN gives 0.
float softclip(float x) noexcept;

}  // namespace sound_core
