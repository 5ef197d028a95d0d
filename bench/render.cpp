// render_callback per stereo frame at 512-frame device buffers.
//   eq_on        ten designed bands on both channels, signal playing
//   eq_off       gain and soft clip only
//   eq_on_decay  the equaliser after 20 s of silence following the signal
//   muted_decay  a muted application 20 s after its gain glided to 0
// items_per_second is frames per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "sound_core/audio/render.hpp"

namespace {

using namespace sound_core;

constexpr std::uint32_t kFrames = 512;

// One interleaved stereo buffer in a one-buffer list.
struct StereoList {
  platform::AudioBufferList list{};
  std::vector<float> data;
  StereoList() : data(2 * kFrames, 0.0f) {
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {2, static_cast<std::uint32_t>(data.size() * 4), data.data()};
  }
};

enum class Scene { eq_on, eq_off, eq_on_decay, muted_decay };

void fill_signal(std::vector<float>& v, std::size_t offset) {
  for (std::size_t j = 0; j < kFrames; ++j) {
    const float t = float(offset + j);
    v[2 * j] = 0.4f * std::sin(0.031f * t) + 0.2f * std::sin(0.41f * t);
    v[2 * j + 1] = 0.4f * std::sin(0.017f * t) - 0.2f * std::sin(0.73f * t);
  }
}

void BM_Render(benchmark::State& state) {
  const auto scene = static_cast<Scene>(state.range(0));
  auto params = std::make_shared<TapParams>();
  const bool eq = scene != Scene::eq_off;
  params->write_eq(EqFields{eq, -4.0f, {5, 4, 2, -1.5f, -1, 1, 0.5f, 2, 4, 4.5f}});
  auto ctx = std::make_unique<RenderContext>();
  ctx->state.sample_rate = 48000.0f;
  design_eq(ctx->state, *params);
  ctx->params = params;

  StereoList in, out;
  auto call = [&] {
    render_callback(0, nullptr, &in.list, nullptr, &out.list, nullptr, ctx.get());
  };
  std::size_t offset = 0;
  // Warm up with signal, then let the tail die away for 20 s of audio.
  for (int i = 0; i < 200; ++i, offset += kFrames) {
    fill_signal(in.data, offset);
    call();
  }
  if (scene == Scene::eq_on_decay) {
    std::fill(in.data.begin(), in.data.end(), 0.0f);
  } else if (scene == Scene::muted_decay) {
    params->set_gain(0.0f);
  }
  if (scene == Scene::eq_on_decay || scene == Scene::muted_decay) {
    for (int i = 0; i < 20 * 48000 / int(kFrames); ++i) call();
  }

  for (auto _ : state) {
    call();
    benchmark::DoNotOptimize(out.data.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kFrames);
}

BENCHMARK(BM_Render)
    ->ArgName("scene")
    ->Arg(int(Scene::eq_on))
    ->Arg(int(Scene::eq_off))
    ->Arg(int(Scene::eq_on_decay))
    ->Arg(int(Scene::muted_decay));

}  // namespace
