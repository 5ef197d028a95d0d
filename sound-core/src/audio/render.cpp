// The render half of the tap module: the parameter block's protocol, the
// equaliser design, the soft clip and the I/O procedure.
//
// Results are fixed to the bit: every float operation below is the 32-bit
// operation in the written order (the library builds with -ffp-contract=off).
// The fast paths only interleave independent computations differently; each
// value still goes through exactly the same operations.
#include "sound_core/audio/render.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace sound_core {

namespace {

constexpr float kKnee = 0.9f;
constexpr float kClipRange = 1.0f - 0.9f;  // 0.10000002 in 32-bit
constexpr float kFlushThreshold = 1e-20f;
constexpr float kSmallestBandDb = 0.01f;
constexpr float kAlphaDivisor = 2.82f;  // 2Q with Q = 1.41
constexpr float kTwoPi = 6.2831855f;

static_assert(std::bit_cast<std::uint32_t>(kKnee) == 0x3F666666u);
static_assert(std::bit_cast<std::uint32_t>(kClipRange) == 0x3DCCCCD0u);
static_assert(std::bit_cast<std::uint32_t>(kFlushThreshold) == 0x1E3CE508u);
static_assert(std::bit_cast<std::uint32_t>(kSmallestBandDb) == 0x3C23D70Au);
static_assert(std::bit_cast<std::uint32_t>(kAlphaDivisor) == 0x40347AE1u);
static_assert(std::bit_cast<std::uint32_t>(kTwoPi) == 0x40C90FDBu);

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

bool is_finite(float v) { return std::fabs(v) <= FLT_MAX; }

// Four floats processed lane by lane; each lane's arithmetic is the plain
// 32-bit operation, so results equal the scalar form bit for bit.
typedef float V4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));

V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }
V4 splat(float f) { return V4{f, f, f, f}; }

bool all_lanes(I4 m) {
#if defined(__SSE__)
  return _mm_movemask_ps(reinterpret_cast<__m128>(m)) == 0xF;
#else
  return (m[0] & m[1] & m[2] & m[3]) != 0;
#endif
}

// ---- input and output mapping ------------------------------------------------

struct Source {
  const float* data = nullptr;
  std::uint64_t limit = 0;  // samples in the buffer
  std::uint32_t stride = 1;
  std::uint32_t channel = 0;
};

// Copies n frames starting at frame h of one channel; a sample outside the
// buffer, a missing buffer or a non-finite sample reads as 0.
void read_channel(const Source& src, std::uint64_t h, std::uint32_t n, float* dst) {
  std::uint32_t valid = 0;
  if (src.data != nullptr) {
    const std::uint64_t first = h * src.stride + src.channel;
    if (first < src.limit) {
      const std::uint64_t avail = (src.limit - first + src.stride - 1) / src.stride;
      valid = avail < n ? static_cast<std::uint32_t>(avail) : n;
    }
  }
  // Only formed when some sample lies inside the buffer, so the pointer never
  // points past its end.
  const float* p = valid == 0 ? nullptr : src.data + h * src.stride + src.channel;
  for (std::uint32_t j = 0; j < valid; ++j) {
    const float v = p[std::uint64_t(j) * src.stride];
    dst[j] = is_finite(v) ? v : 0.0f;
  }
  for (std::uint32_t j = valid; j < n; ++j) dst[j] = 0.0f;
}

// Number of frames j < n whose index (h + j) * stride + channel lies below limit.
std::uint32_t writable(std::uint64_t limit, std::uint64_t h, std::uint32_t stride, std::uint32_t channel,
                       std::uint32_t n) {
  const std::uint64_t first = h * stride + channel;
  if (first >= limit) return 0;
  const std::uint64_t avail = (limit - first + stride - 1) / stride;
  return avail < n ? static_cast<std::uint32_t>(avail) : n;
}

void write_output(platform::AudioBufferList* output, std::uint64_t total, std::uint64_t h, std::uint32_t n,
                  const float* left, const float* right) {
  platform::AudioBuffer* bufs = output->mBuffers;
  std::uint64_t base = 0;  // global number of the buffer's first channel
  for (std::uint32_t b = 0; b < output->mNumberBuffers; ++b) {
    const platform::AudioBuffer& buf = bufs[b];
    const std::uint32_t chans = buf.mNumberChannels;
    float* data = static_cast<float*>(buf.mData);
    const std::uint64_t limit = buf.mDataByteSize / 4;
    const std::uint32_t stride = chans == 0 ? 1 : chans;
    if (data != nullptr) {
      // Interleaved stereo pair carrying channels 0 and 1: both in one pass.
      if (total > 1 && base == 0 && chans == 2 && writable(limit, h, 2, 1, n) == n) {
        float* out = data + h * 2;
        for (std::uint32_t j = 0; j < n; ++j) {
          out[2 * std::uint64_t(j)] = left[j];
          out[2 * std::uint64_t(j) + 1] = right[j];
        }
      } else {
        for (std::uint32_t c = 0; c < chans; ++c) {
          const std::uint64_t k = base + c;
          const std::uint32_t count = writable(limit, h, stride, c, n);
          if (count == 0) continue;
          float* out = data + h * stride + c;
          if (total == 1) {
            for (std::uint32_t j = 0; j < count; ++j) out[std::uint64_t(j) * stride] = (left[j] + right[j]) * 0.5f;
          } else if (k < 2) {
            const float* src = k == 0 ? left : right;
            for (std::uint32_t j = 0; j < count; ++j) out[std::uint64_t(j) * stride] = src[j];
          } else {
            for (std::uint32_t j = 0; j < count; ++j) out[std::uint64_t(j) * stride] = 0.0f;
          }
        }
      }
    }
    base += chans;
  }
}

// ---- equaliser ----------------------------------------------------------------

// The ten bands of both channels as two pipelined halves: lanes 0 and 1 run
// bands 0-4 of the left and right channel for frame j, lanes 2 and 3 run bands
// 5-9 for frame j - kLag, fed by what lanes 0 and 1 produced kLag frames
// earlier. The lag keeps the halves' dependency chains apart, so one vector
// operation serves four sections without waiting for the other half.
constexpr std::uint32_t kHalfBands = kEqBandCount / 2;
constexpr std::uint32_t kLag = 4;

struct EqLanes {
  V4 b0[kHalfBands], b1[kHalfBands], b2[kHalfBands], a1[kHalfBands], a2[kHalfBands];
  V4 s1[kHalfBands], s2[kHalfBands];
};

void load_lanes(const RenderState& st, EqLanes& q) {
  for (std::uint32_t k = 0; k < kHalfBands; ++k) {
    const auto& lo = st.coeffs[k];
    const auto& hi = st.coeffs[k + kHalfBands];
    q.b0[k] = V4{lo[0], lo[0], hi[0], hi[0]};
    q.b1[k] = V4{lo[1], lo[1], hi[1], hi[1]};
    q.b2[k] = V4{lo[2], lo[2], hi[2], hi[2]};
    q.a1[k] = V4{lo[3], lo[3], hi[3], hi[3]};
    q.a2[k] = V4{lo[4], lo[4], hi[4], hi[4]};
    q.s1[k] = V4{st.state_left[k][0], st.state_right[k][0], st.state_left[k + kHalfBands][0],
                 st.state_right[k + kHalfBands][0]};
    q.s2[k] = V4{st.state_left[k][1], st.state_right[k][1], st.state_left[k + kHalfBands][1],
                 st.state_right[k + kHalfBands][1]};
  }
}

void store_lanes(const EqLanes& q, RenderState& st) {
  for (std::uint32_t k = 0; k < kHalfBands; ++k) {
    st.state_left[k] = {q.s1[k][0], q.s2[k][0]};
    st.state_right[k] = {q.s1[k][1], q.s2[k][1]};
    st.state_left[k + kHalfBands] = {q.s1[k][2], q.s2[k][2]};
    st.state_right[k + kHalfBands] = {q.s1[k][3], q.s2[k][3]};
  }
}

// Five transposed direct form II sections in a row, every lane on its own.
inline __attribute__((always_inline)) V4 run_sections(EqLanes& q, V4 in) {
#pragma GCC unroll 5
  for (std::uint32_t k = 0; k < kHalfBands; ++k) {
    const V4 out = q.b0[k] * in + q.s1[k];
    q.s1[k] = (q.b1[k] * in - q.a1[k] * out) + q.s2[k];
    q.s2[k] = q.b2[k] * in - q.a2[k] * out;
    in = out;
  }
  return in;
}

// One step of the pipeline at its ends, where one half has no frame: that
// half's lanes compute on 0 and keep their filter state.
void edge_step(EqLanes& q, float* left, float* right, std::uint32_t j, std::uint32_t n) {
  const bool lo_active = j < n;
  const bool hi_active = j >= kLag;
  const V4 in{lo_active ? left[j] : 0.0f, lo_active ? right[j] : 0.0f, hi_active ? left[j - kLag] : 0.0f,
              hi_active ? right[j - kLag] : 0.0f};
  V4 s1[kHalfBands], s2[kHalfBands];
  for (std::uint32_t k = 0; k < kHalfBands; ++k) {
    s1[k] = q.s1[k];
    s2[k] = q.s2[k];
  }
  const V4 out = run_sections(q, in);
  for (std::uint32_t k = 0; k < kHalfBands; ++k) {
    if (!lo_active) {
      q.s1[k] = V4{s1[k][0], s1[k][1], q.s1[k][2], q.s1[k][3]};
      q.s2[k] = V4{s2[k][0], s2[k][1], q.s2[k][2], q.s2[k][3]};
    }
    if (!hi_active) {
      q.s1[k] = V4{q.s1[k][0], q.s1[k][1], s1[k][2], s1[k][3]};
      q.s2[k] = V4{q.s2[k][0], q.s2[k][1], s2[k][2], s2[k][3]};
    }
  }
  if (lo_active) {
    left[j] = out[0];
    right[j] = out[1];
  }
  if (hi_active) {
    left[j - kLag] = out[2];
    right[j - kLag] = out[3];
  }
}

// Preamp, then bands 0 to 9 on both channels, in place over n frames.
void run_eq(RenderState& st, float* left, float* right, std::uint32_t n) {
  const float pre = st.preamp_gain;
  for (std::uint32_t j = 0; j < n; ++j) {
    left[j] *= pre;
    right[j] *= pre;
  }
  EqLanes q;
  load_lanes(st, q);
  // Between the ends both halves have a frame: left[j] still holds the input
  // of frame j, left[j - kLag] the half-way value of frame j - kLag.
  const std::uint32_t steady_begin = kLag;
  const std::uint32_t steady_end = n;
  std::uint32_t j = 0;
  for (; j < steady_begin && j < n + kLag; ++j) edge_step(q, left, right, j, n);
  for (; j < steady_end; ++j) {
    const V4 in{left[j], right[j], left[j - kLag], right[j - kLag]};
    const V4 out = run_sections(q, in);
    left[j] = out[0];
    right[j] = out[1];
    left[j - kLag] = out[2];
    right[j - kLag] = out[3];
  }
  for (; j < n + kLag; ++j) edge_step(q, left, right, j, n);
  store_lanes(q, st);
}

// Delay values and a glide gain that are tiny or not finite become 0, so
// neither denormals nor a bad sample can linger in the feedback. (A muted
// tap's gain would otherwise settle on a denormal and make every product a
// slow denormal one.)
void flush_if_tiny(float& v) {
  const float a = std::fabs(v);
  if (!(a >= kFlushThreshold && a <= FLT_MAX)) v = 0.0f;
}

void flush_state(RenderState& st) {
  for (auto* bank : {&st.state_left, &st.state_right}) {
    for (auto& band : *bank) {
      for (float& v : band) flush_if_tiny(v);
    }
  }
  flush_if_tiny(st.gain);
}

// ---- gain glide and soft clip -----------------------------------------------

float softclip_above_knee(float x) {
  if (std::isnan(x)) return 0.0f;
  const float a = std::fabs(x);
  float m = a + -kKnee;
  m = m / kClipRange;
  m = tanhf(m);
  m = m * kClipRange;
  m = m + kKnee;
  return std::copysign(std::fabs(m), x);
}

// Scales by the gain and clips, in place. The glide moves before each sample
// is scaled; once a step leaves the gain unchanged it stays unchanged for the
// rest of the chunk, which lets the remaining frames run four at a time.
void glide_and_clip(RenderState& st, float target, float coef, float* left, float* right, std::uint32_t n) {
  float g = st.gain;
  std::uint32_t j = 0;
  bool settled = false;
  while (j < n && !settled) {
    const float next = (target - g) * coef + g;
    settled = bits(next) == bits(g);
    g = next;
    left[j] = softclip(left[j] * g);
    right[j] = softclip(right[j] * g);
    ++j;
  }
  st.gain = g;
  const V4 gv = splat(g);
  const V4 knee = splat(kKnee);
  const V4 abs_mask = (V4)splat(from_bits(0x7FFFFFFFu));
  for (; j + 4 <= n; j += 4) {
    const V4 l = load4(left + j) * gv;
    const V4 r = load4(right + j) * gv;
    const V4 la = (V4)((I4)l & (I4)abs_mask);
    const V4 ra = (V4)((I4)r & (I4)abs_mask);
    store4(left + j, l);
    store4(right + j, r);
    if (!all_lanes((la <= knee) & (ra <= knee))) {
      for (std::uint32_t i = j; i < j + 4; ++i) {
        left[i] = softclip(left[i]);
        right[i] = softclip(right[i]);
      }
    }
  }
  for (; j < n; ++j) {
    left[j] = softclip(left[j] * g);
    right[j] = softclip(right[j] * g);
  }
}

}  // namespace

// ---- TapParams ------------------------------------------------------------------

TapParams::TapParams() noexcept
    : gain(bits(1.0f)), factor(bits(1.0f)), tau_ms(bits(20.0f)), seq(0), preamp_db(bits(0.0f)), eq_enabled(false) {
  for (auto& b : bands_db) b.store(bits(0.0f), std::memory_order_relaxed);
}

void TapParams::set_gain(float value) noexcept { gain.store(bits(value), std::memory_order_relaxed); }
void TapParams::set_factor(float value) noexcept { factor.store(bits(value), std::memory_order_relaxed); }
void TapParams::set_tau_ms(float value) noexcept { tau_ms.store(bits(value), std::memory_order_relaxed); }

float TapParams::load_gain() const noexcept { return from_bits(gain.load(std::memory_order_relaxed)); }
float TapParams::load_factor() const noexcept { return from_bits(factor.load(std::memory_order_relaxed)); }
float TapParams::load_tau_ms() const noexcept { return from_bits(tau_ms.load(std::memory_order_relaxed)); }
std::uint32_t TapParams::load_seq() const noexcept { return seq.load(std::memory_order_acquire); }

// Sequence lock. The fields are stored with release and loaded with acquire:
// a reader that sees any field of a newer write therefore also sees the odd
// counter stored before it, and its second counter read tells it the copy
// may be torn. Release on the even counter publishes all fields before it.
// (On x86 all of these are plain moves.)
void TapParams::begin_eq_write() noexcept {
  const std::uint32_t s = seq.load(std::memory_order_relaxed);
  seq.store(s + 1, std::memory_order_relaxed);
}

void TapParams::store_eq_fields(const EqFields& f) noexcept {
  preamp_db.store(bits(f.preamp_db), std::memory_order_release);
  for (std::size_t i = 0; i < kEqBandCount; ++i) bands_db[i].store(bits(f.bands_db[i]), std::memory_order_release);
  eq_enabled.store(f.enabled, std::memory_order_release);
}

void TapParams::end_eq_write() noexcept {
  const std::uint32_t s = seq.load(std::memory_order_relaxed);
  seq.store(s + 1, std::memory_order_release);
}

void TapParams::write_eq(const EqFields& fields) noexcept {
  begin_eq_write();
  store_eq_fields(fields);
  end_eq_write();
}

std::optional<TapParams::EqRead> TapParams::try_read_eq() const noexcept {
  const std::uint32_t s = seq.load(std::memory_order_acquire);
  if (s & 1u) return std::nullopt;
  EqRead r{s, {}};
  r.fields.enabled = eq_enabled.load(std::memory_order_acquire);
  r.fields.preamp_db = from_bits(preamp_db.load(std::memory_order_acquire));
  for (std::size_t i = 0; i < kEqBandCount; ++i)
    r.fields.bands_db[i] = from_bits(bands_db[i].load(std::memory_order_acquire));
  if (seq.load(std::memory_order_relaxed) != s) return std::nullopt;
  return r;
}

// ---- design, soft clip, callback --------------------------------------------

void design_eq(RenderState& state, const TapParams& params) noexcept {
  const std::uint32_t s = params.load_seq();
  if (s == state.last_seq || (s & 1u)) return;
  const auto read = params.try_read_eq();
  if (!read || read->seq != s) return;  // torn: the next chunk tries again
  const EqFields& f = read->fields;

  state.last_seq = s;
  state.eq_on = f.enabled;
  state.preamp_gain = exp10f(f.preamp_db / 20.0f);
  state.coeffs = RenderState::identity_coeffs();
  const float half = 0.5f * state.sample_rate;
  for (std::size_t i = 0; i < kEqBandCount; ++i) {
    const float g = f.bands_db[i];
    const float freq = kEqBandFrequencies[i];
    // Written so that a NaN gain or rate also leaves the band flat.
    if (!(std::fabs(g) >= kSmallestBandDb) || !(freq < half)) continue;
    const float A = exp10f(g / 40.0f);
    const float w0 = freq * kTwoPi / state.sample_rate;
    float sn, cs;
    sincosf(w0, &sn, &cs);
    const float alpha = sn / kAlphaDivisor;
    const float a0 = alpha / A + 1.0f;
    const float b0 = (alpha * A + 1.0f) / a0;
    const float b1 = (cs * -2.0f) / a0;
    const float b2 = (1.0f - alpha * A) / a0;
    const float a2 = (1.0f - alpha / A) / a0;
    state.coeffs[i] = {b0, b1, b2, b1, a2};
  }
}

float softclip(float x) noexcept {
  if (std::fabs(x) <= kKnee) return x;
  return softclip_above_knee(x);
}

platform::OSStatus render_callback(platform::AudioObjectID, const platform::AudioTimeStamp*,
                                   const platform::AudioBufferList* input, const platform::AudioTimeStamp*,
                                   platform::AudioBufferList* output, const platform::AudioTimeStamp*,
                                   void* client_data) noexcept {
  auto* ctx = static_cast<RenderContext*>(client_data);
  if (output == nullptr || ctx == nullptr || !ctx->params || output->mNumberBuffers == 0) return 0;
  const platform::AudioBuffer* obufs = output->mBuffers;
  std::uint64_t total = 0;
  for (std::uint32_t b = 0; b < output->mNumberBuffers; ++b) total += obufs[b].mNumberChannels;
  if (total == 0 || obufs[0].mNumberChannels == 0) return 0;
  const std::uint64_t frames = std::uint64_t(obufs[0].mDataByteSize) / (4 * std::uint64_t(obufs[0].mNumberChannels));
  if (frames == 0) return 0;

  // The two input channels, after the buffers that belong to the output
  // device itself.
  Source lsrc, rsrc;
  bool have_input = false;
  if (input != nullptr && input->mNumberBuffers > ctx->input_skip) {
    const platform::AudioBuffer* ibufs = input->mBuffers;
    const platform::AudioBuffer* lbuf = nullptr;
    const platform::AudioBuffer* rbuf = nullptr;
    std::uint32_t rchan = 0;
    std::uint64_t passed = 0;
    for (std::uint32_t b = ctx->input_skip; b < input->mNumberBuffers; ++b) {
      const std::uint32_t ch = ibufs[b].mNumberChannels;
      if (lbuf == nullptr && ch != 0) lbuf = &ibufs[b];
      if (rbuf == nullptr && passed + ch >= 2) {
        rbuf = &ibufs[b];
        rchan = static_cast<std::uint32_t>(1 - passed);
      }
      passed += ch;
      if (rbuf != nullptr) break;
    }
    if (lbuf != nullptr) {
      have_input = true;
      lsrc = Source{static_cast<const float*>(lbuf->mData), lbuf->mDataByteSize / 4u, lbuf->mNumberChannels, 0};
      rsrc = rbuf == nullptr ? lsrc
                             : Source{static_cast<const float*>(rbuf->mData), rbuf->mDataByteSize / 4u,
                                      rbuf->mNumberChannels, rchan};
    }
  }

  RenderState& st = ctx->state;
  const TapParams& params = *ctx->params;
  float* left = ctx->left.data();
  float* right = ctx->right.data();
  for (std::uint64_t h = 0; h < frames;) {
    const auto n = static_cast<std::uint32_t>(frames - h < kRenderChunkFrames ? frames - h : kRenderChunkFrames);
    if (have_input) {
      read_channel(lsrc, h, n, left);
      read_channel(rsrc, h, n, right);
    } else {
      std::memset(left, 0, n * sizeof(float));
      std::memset(right, 0, n * sizeof(float));
    }

    design_eq(st, params);
    const float target = params.load_gain() * params.load_factor();
    const float tau = params.load_tau_ms() / 1000.0f;
    const float coef = 1.0f - expf(-1.0f / (tau * st.sample_rate));

    if (st.eq_on) run_eq(st, left, right, n);
    glide_and_clip(st, target, coef, left, right, n);
    flush_state(st);
    write_output(output, total, h, n, left, right);
    h += n;
  }
  return 0;
}

}  // namespace sound_core
