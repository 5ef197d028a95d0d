#pragma once
// Buffer lists as the platform hands them to an I/O procedure, a context
// builder, and a sample-by-sample model of the render path to compare the
// optimised callback against.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "sound_core/audio/render.hpp"

namespace render_test {

using namespace sound_core;

// A variable-length AudioBufferList with owned sample storage.
class Buffers {
 public:
  // One entry per buffer: its channel count and its size in frames.
  struct Spec {
    std::uint32_t channels;
    std::uint32_t frames;
  };
  explicit Buffers(const std::vector<Spec>& specs) : data_(specs.size()) {
    const std::size_t bytes =
        offsetof(platform::AudioBufferList, mBuffers) + std::max<std::size_t>(specs.size(), 1) * sizeof(platform::AudioBuffer);
    storage_.reset(new (std::align_val_t(alignof(platform::AudioBufferList))) std::byte[bytes]);
    list_ = new (storage_.get()) platform::AudioBufferList{};
    list_->mNumberBuffers = static_cast<std::uint32_t>(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      data_[i].assign(std::size_t(specs[i].channels) * specs[i].frames, 0.0f);
      platform::AudioBuffer& b = list_->mBuffers[i];
      b.mNumberChannels = specs[i].channels;
      b.mDataByteSize = static_cast<std::uint32_t>(data_[i].size() * 4);
      b.mData = data_[i].empty() ? nullptr : data_[i].data();
    }
  }
  platform::AudioBufferList* list() { return list_; }
  platform::AudioBuffer& buffer(std::size_t i) { return list_->mBuffers[i]; }
  std::vector<float>& data(std::size_t i) { return data_[i]; }
  // Sample of one channel of one buffer at a frame.
  float& at(std::size_t buf, std::size_t frame, std::size_t channel) {
    return data_[buf][frame * list_->mBuffers[buf].mNumberChannels + channel];
  }

 private:
  struct Free {
    void operator()(std::byte* p) const {
      ::operator delete[](p, std::align_val_t(alignof(platform::AudioBufferList)));
    }
  };
  std::unique_ptr<std::byte[], Free> storage_;
  platform::AudioBufferList* list_ = nullptr;
  std::vector<std::vector<float>> data_;
};

// A context as a tap's creator builds it: glide already at the target and
// the block's curve designed before the first sample.
inline std::unique_ptr<RenderContext> make_context(std::shared_ptr<TapParams> params, float sample_rate = 48000.0f,
                                                   std::uint32_t input_skip = 0) {
  auto ctx = std::make_unique<RenderContext>();
  ctx->state.sample_rate = sample_rate;
  ctx->state.gain = params->load_gain() * params->load_factor();
  design_eq(ctx->state, *params);
  ctx->params = std::move(params);
  ctx->input_skip = input_skip;
  return ctx;
}

inline platform::OSStatus render(RenderContext& ctx, Buffers* in, Buffers& out) {
  return render_callback(0, nullptr, in == nullptr ? nullptr : in->list(), nullptr, out.list(), nullptr, &ctx);
}

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The render path written out plainly, one sample at a time, for one
// interleaved stereo input and output buffer of the same length.
inline void reference_render(RenderState& st, const TapParams& params, const std::vector<float>& in,
                             std::vector<float>& out) {
  const std::size_t frames = in.size() / 2;
  for (std::size_t h = 0; h < frames; h += kRenderChunkFrames) {
    const std::size_t n = std::min<std::size_t>(frames - h, kRenderChunkFrames);
    design_eq(st, params);
    const float target = params.load_gain() * params.load_factor();
    const float coef = 1.0f - std::exp(-1.0f / (params.load_tau_ms() / 1000.0f * st.sample_rate));
    for (std::size_t j = 0; j < n; ++j) {
      st.gain = (target - st.gain) * coef + st.gain;
      float x = in[2 * (h + j)], y = in[2 * (h + j) + 1];
      if (!std::isfinite(x)) x = 0.0f;
      if (!std::isfinite(y)) y = 0.0f;
      if (st.eq_on) {
        x *= st.preamp_gain;
        y *= st.preamp_gain;
        for (std::size_t k = 0; k < kEqBandCount; ++k) {
          const auto& c = st.coeffs[k];
          for (auto [v, s] : {std::pair{&x, &st.state_left[k]}, std::pair{&y, &st.state_right[k]}}) {
            const float i = *v;
            const float o = c[0] * i + (*s)[0];
            (*s)[0] = (c[1] * i - c[3] * o) + (*s)[1];
            (*s)[1] = c[2] * i - c[4] * o;
            *v = o;
          }
        }
      }
      out[2 * (h + j)] = softclip(x * st.gain);
      out[2 * (h + j) + 1] = softclip(y * st.gain);
    }
    for (auto* bank : {&st.state_left, &st.state_right})
      for (auto& band : *bank)
        for (float& v : band)
          if (!std::isfinite(v) || std::fabs(v) < 1e-20f) v = 0.0f;
    if (!std::isfinite(st.gain) || std::fabs(st.gain) < 1e-20f) st.gain = 0.0f;
  }
}

}  // namespace render_test
