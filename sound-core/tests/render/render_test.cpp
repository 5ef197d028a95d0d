/*
 * Tests the render callback against its own numbers and against the plain model in the fixtures.
 * Some tests call design_eq directly on a RenderState and read back coefficients, preamp and
 * sequence; others build a context with make_context, render Buffers, and inspect the output
 * samples and the state left behind. The groups cover the glide, soft-clip and band-design
 * figures; torn and disabled equaliser updates; mapping input channels to output buffers; missing,
 * skipped and short buffers; bit-exact agreement with reference_render; and recovery from
 * non-finite input, gain and filter values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>

#include "render_fixtures.hpp"

namespace {

using namespace render_test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

EqFields curve(float preamp, std::array<float, kEqBandCount> bands, bool enabled = true) {
  return EqFields{enabled, preamp, bands};
}

// Gain in dB of one designed band at a frequency, from its coefficients.
double response_db(const RenderState::Coeffs& c, double freq, double rate) {
  // Evaluates H = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2) on the unit circle, with the
  // coefficients in the order reference_render uses them; doing it in double adds no error of its
  // own, and at freq 0 it reduces to the sum of the b terms over 1 + a1 + a2.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * freq / rate);
  const std::complex<double> z2 = z1 * z1;
  const auto num = double(c[0]) + double(c[1]) * z1 + double(c[2]) * z2;
  const auto den = 1.0 + double(c[3]) * z1 + double(c[4]) * z2;
  return 20.0 * std::log10(std::abs(num / den));
}

// A band with b0 = 1 and all other terms 0 passes samples through unchanged; this is how a flat
// band is stored.
bool is_identity(const RenderState::Coeffs& c) { return c == RenderState::Coeffs{1, 0, 0, 0, 0}; }

// ---- numbers of the glide, the soft clip and the design ------------------------

TEST(Render, GlideCoefficientFollowsTimeConstant) {
  // The first sample after a jump from 0 to a target of 1 is scaled by
  // exactly the coefficient; an input of 0.5 keeps it below the knee.
  struct Case {
    float tau_ms;
    double expected;
  };
  // Expected values follow from 1 - e^(-1 / (tau · rate)): 20 ms at 48 kHz gives 1 - e^(-1/960) ≈
  // 0.0010411.
  for (const Case c : {Case{20.0f, 0.0010411}, Case{1.0f, 0.0206178}, Case{400.0f, 0.0000521}}) {
    SCOPED_TRACE(c.tau_ms);
    auto params = std::make_shared<TapParams>();
    params->set_tau_ms(c.tau_ms);
    auto ctx = make_context(params);
    // make_context starts the glide at its target, so the gain is set back to 0 to create a jump
    // from 0 to 1.
    ctx->state.gain = 0.0f;
    Buffers in({{2, 4}}), out({{2, 4}});
    std::fill(in.data(0).begin(), in.data(0).end(), 0.5f);
    render(*ctx, &in, out);
    // The first sample's gain is (1 - 0) · coef; 0.5 · coef stays below the knee, where softclip
    // is the identity, so doubling the output recovers the coefficient.
    const double coef = 2.0 * out.at(0, 0, 0);
    const double formula = 1.0 - std::exp(-1.0 / (c.tau_ms / 1000.0 * 48000.0));
    EXPECT_NEAR(coef, formula, 1.2e-7);  // 1 - expf(...) loses digits to cancellation
    EXPECT_NEAR(coef, c.expected, 5e-8);
    // The glide keeps moving: the second sample's gain is c + (1 - c) c.
    EXPECT_NEAR(2.0 * out.at(0, 1, 0), formula + (1 - formula) * formula, 2.5e-7);
  }
}

TEST(Render, SoftclipValues) {
  struct Case {
    float x;
    float expected;
  };
  // Above the 0.9 knee the curve is 0.9 + 0.1 · tanh((x - 0.9) / 0.1); for x = 1.0 that is 0.9 +
  // 0.1 · tanh(1) = 0.9761594, and at 2.0 the result rounds to exactly 1.0 in float.
  for (const Case c : {Case{0.95f, 0.9462117f}, Case{1.0f, 0.9761594f}, Case{1.5f, 0.9999987f}, Case{2.0f, 1.0f}}) {
    SCOPED_TRACE(c.x);
    const double formula = 0.9 + 0.1 * std::tanh((c.x - 0.9) / 0.1);
    EXPECT_NEAR(softclip(c.x), formula, 2e-7);
    EXPECT_NEAR(softclip(c.x), c.expected, 1e-7);
    EXPECT_EQ(softclip(-c.x), -softclip(c.x));
  }
  for (float x : {0.0f, -0.0f, 0.3f, -0.9f, 0.9f})
    EXPECT_EQ(bits(softclip(x)), bits(x)) << x;
  for (float x = 0.0f; x < 100.0f; x += 0.001f) ASSERT_LE(std::fabs(softclip(x)), 1.0f) << x;
  // Infinities saturate to ±1, while NaN of either sign becomes 0.
  EXPECT_EQ(softclip(kInf), 1.0f);
  EXPECT_EQ(softclip(-kInf), -1.0f);
  EXPECT_EQ(softclip(std::numeric_limits<float>::max()), 1.0f);
  EXPECT_EQ(softclip(kNaN), 0.0f);
  EXPECT_EQ(softclip(-kNaN), 0.0f);
}

TEST(Render, DesignedBandHitsItsGainAtCentreAndIsFlatFarAway) {
  struct Case {
    std::size_t band;
    float db;
    float rate;
  };
  // The 0.01 dB case is the smallest gain that still gets designed, as DesignEdges shows.
  for (const Case c : {Case{0, 12.0f, 48000}, Case{3, -6.5f, 48000}, Case{5, 3.0f, 44100}, Case{7, -12.0f, 48000},
                       Case{9, 6.0f, 48000}, Case{9, -3.0f, 44100}, Case{4, 0.01f, 48000}}) {
    SCOPED_TRACE(testing::Message() << "band " << c.band << " " << c.db << " dB at " << c.rate);
    TapParams params;
    std::array<float, kEqBandCount> bands{};
    bands[c.band] = c.db;
    params.write_eq(curve(0, bands));
    RenderState st;
    st.sample_rate = c.rate;
    design_eq(st, params);
    const double f = kEqBandFrequencies[c.band];
    EXPECT_NEAR(response_db(st.coeffs[c.band], f, c.rate), c.db, 0.01);
    // Unity at DC and Nyquist (up to the rounding of 32-bit coefficients for
    // the lowest bands), and within a small fraction of a dB four octaves away.
    EXPECT_NEAR(response_db(st.coeffs[c.band], 0.0, c.rate), 0.0, 0.05);
    EXPECT_NEAR(response_db(st.coeffs[c.band], c.rate / 2, c.rate), 0.0, 0.05);
    // The tolerance scales with the gain: a 12 dB band may be off by 0.37 dB four octaves from its
    // centre.
    EXPECT_NEAR(response_db(st.coeffs[c.band], f / 16, c.rate), 0.0, std::fabs(c.db) * 0.03 + 0.01);
    // Four octaves above the top bands lies beyond Nyquist, so that check applies only to bands
    // low enough.
    if (f * 16 < c.rate / 2) {
      EXPECT_NEAR(response_db(st.coeffs[c.band], f * 16, c.rate), 0.0, std::fabs(c.db) * 0.03 + 0.01);
    }
    for (std::size_t k = 0; k < kEqBandCount; ++k) {
      if (k != c.band) {
        EXPECT_TRUE(is_identity(st.coeffs[k])) << k;
      }
    }
    EXPECT_TRUE(st.eq_on);
    // A single write_eq on a fresh block leaves the sequence at 2, and the design records it.
    EXPECT_EQ(st.last_seq, 2u);
  }
}

TEST(Render, DesignEdges) {
  struct Case {
    const char* name;
    float db;
    float rate;
    std::size_t band;
    bool designed;
  };
  // The cases bracket the 0.01 dB design threshold, a 16 kHz band that sits exactly at Nyquist at
  // 32 kHz, and a NaN gain.
  for (const Case c : {Case{"0.009 dB is flat", 0.009f, 48000, 4, false}, Case{"0.01 dB is designed", 0.01f, 48000, 4, true},
                       Case{"-0.01 dB is designed", -0.01f, 48000, 4, true},
                       Case{"16 kHz at 32 kHz is flat", 6.0f, 32000, 9, false},
                       Case{"16 kHz at 44.1 kHz is designed", 6.0f, 44100, 9, true},
                       Case{"NaN gain is flat", kNaN, 48000, 2, false}}) {
    SCOPED_TRACE(c.name);
    TapParams params;
    std::array<float, kEqBandCount> bands{};
    bands[c.band] = c.db;
    params.write_eq(curve(-3.0f, bands));
    RenderState st;
    st.sample_rate = c.rate;
    design_eq(st, params);
    EXPECT_EQ(!is_identity(st.coeffs[c.band]), c.designed);
    // The preamp is designed whether or not the band is: -3 dB gives 10^(-3/20) ≈ 0.708.
    EXPECT_NEAR(st.preamp_gain, std::pow(10.0, -3.0 / 20.0), 1e-6);
  }
}

TEST(Render, DisabledEqualiserAppliesNeitherPreampNorBands) {
  auto params = std::make_shared<TapParams>();
  params->write_eq(curve(-12.0f, {12, 12, 12, 12, 12, 12, 12, 12, 12, 12}, false));
  auto ctx = make_context(params);
  Buffers in({{2, 256}}), out({{2, 256}});
  for (std::size_t j = 0; j < 256; ++j) {
    in.at(0, j, 0) = 0.5f * std::sin(0.05f * j);
    in.at(0, j, 1) = -0.25f;
  }
  render(*ctx, &in, out);
  // With the gain already at its target and the samples below the knee, the output must equal the
  // input exactly, even though the curve is set to strong values.
  EXPECT_EQ(out.data(0), in.data(0));
  EXPECT_FALSE(ctx->state.eq_on);
}

TEST(Render, TornUpdateWaitsForTheNextChunk) {
  auto params = std::make_shared<TapParams>();
  params->write_eq(curve(0, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto ctx = make_context(params);
  const auto before = ctx->state.coeffs;
  Buffers in({{2, 64}}), out({{2, 64}});

  // begin_eq_write makes the sequence odd, so the render that follows must keep the old filters
  // and last_seq.
  params->begin_eq_write();
  params->store_eq_fields(curve(0, {0, 0, 0, 0, -6, 0, 0, 0, 0, 0}));
  render(*ctx, &in, out);  // the writer is half-way: old filters stay
  EXPECT_EQ(ctx->state.coeffs, before);
  EXPECT_EQ(ctx->state.last_seq, 2u);

  // Ending the write brings the counter to 4; the next chunk redesigns, leaving band 0 flat and
  // band 4 cut by 6 dB.
  params->end_eq_write();
  render(*ctx, &in, out);
  EXPECT_EQ(ctx->state.last_seq, 4u);
  EXPECT_TRUE(is_identity(ctx->state.coeffs[0]));
  EXPECT_NEAR(response_db(ctx->state.coeffs[4], 500, 48000), -6.0, 0.01);
}

// ---- channel mapping ---------------------------------------------------------------

TEST(Render, ChannelMapping) {
  constexpr std::uint32_t F = 16;
  // Distinct ramps on the two channels stay under 0.33 in magnitude, below the knee, so every
  // mapped output compares exactly.
  const auto L = [](std::size_t j) { return 0.01f * float(j + 1); };
  const auto R = [](std::size_t j) { return -0.02f * float(j + 1); };
  struct Case {
    const char* name;
    std::vector<Buffers::Spec> in;
    std::uint32_t skip;
    // Input channel (buffer, channel) carrying L and R.
    std::size_t lbuf, lch, rbuf, rch;
    std::vector<Buffers::Spec> out;
    // Expected per output (buffer, channel): 'L', 'R', 'M' (mono mix), '0'.
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"stereo", {{2, F}}, 0, 0, 0, 0, 1, {{2, F}}, {"LR"}},
      {"mono output", {{2, F}}, 0, 0, 0, 0, 1, {{1, F}}, {"M"}},
      {"four channels", {{2, F}}, 0, 0, 0, 0, 1, {{4, F}}, {"LR00"}},
      {"output split over buffers", {{2, F}}, 0, 0, 0, 0, 1, {{1, F}, {1, F}, {2, F}}, {"L", "R", "00"}},
      {"split input", {{1, F}, {1, F}}, 0, 0, 0, 1, 0, {{2, F}}, {"LR"}},
      {"empty input buffer passed over", {{0, 0}, {1, F}, {1, F}}, 0, 1, 0, 2, 0, {{2, F}}, {"LR"}},
      {"input skip 2", {{1, F}, {1, F}, {2, F}}, 2, 2, 0, 2, 1, {{2, F}}, {"LR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = make_context(std::make_shared<TapParams>(), 48000, c.skip);
    Buffers in(c.in), out(c.out);
    for (std::size_t b = 0; b < c.in.size(); ++b)
      for (std::size_t j = 0; j < c.in[b].frames; ++j)
        for (std::size_t ch = 0; ch < c.in[b].channels; ++ch) in.at(b, j, ch) = 0.5f;  // skipped buffers: not read
    for (std::size_t j = 0; j < F; ++j) {
      in.at(c.lbuf, j, c.lch) = L(j);
      in.at(c.rbuf, j, c.rch) = R(j);
    }
    render(*ctx, &in, out);
    for (std::size_t b = 0; b < c.out.size(); ++b)
      for (std::size_t ch = 0; ch < c.out[b].channels; ++ch)
        for (std::size_t j = 0; j < F; ++j) {
          const char e = c.expect[b][ch];
          // A mono output receives the mean of left and right.
          const float want = e == 'L' ? L(j) : e == 'R' ? R(j) : e == 'M' ? (L(j) + R(j)) * 0.5f : 0.0f;
          ASSERT_EQ(out.at(b, j, ch), want) << "buffer " << b << " channel " << ch << " frame " << j;
        }
  }
}

TEST(Render, MonoInputFeedsBothChannels) {
  auto ctx = make_context(std::make_shared<TapParams>(), 48000, 1);
  // Skip 1 passes over the stereo buffer, so the one-channel buffer after it feeds both output
  // channels.
  Buffers in({{2, 8}, {1, 8}}), out({{2, 8}});
  for (std::size_t j = 0; j < 8; ++j) in.at(1, j, 0) = 0.1f * float(j);
  render(*ctx, &in, out);
  for (std::size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(out.at(0, j, 0), 0.1f * float(j));
    EXPECT_EQ(out.at(0, j, 1), 0.1f * float(j));
  }
}

TEST(Render, MissingOrShortBuffers) {
  auto params = std::make_shared<TapParams>();
  auto ctx = make_context(params);
  // Nothing to write: untouched.
  Buffers zero_ch({{0, 8}, {2, 8}});
  std::fill(zero_ch.data(1).begin(), zero_ch.data(1).end(), 7.0f);
  // A zero-channel first output buffer makes the callback return 0 without touching even the
  // stereo buffer behind it; an empty list, a null output and a null context also return 0.
  EXPECT_EQ(render(*ctx, nullptr, zero_ch), 0);
  EXPECT_EQ(zero_ch.data(1)[0], 7.0f);
  Buffers none({});
  EXPECT_EQ(render(*ctx, nullptr, none), 0);
  EXPECT_EQ(render_callback(0, nullptr, nullptr, nullptr, nullptr, nullptr, ctx.get()), 0);
  Buffers out({{2, 8}});
  EXPECT_EQ(render_callback(0, nullptr, nullptr, nullptr, out.list(), nullptr, nullptr), 0);

  // No input, or input skipped away entirely: silence.
  std::fill(out.data(0).begin(), out.data(0).end(), 7.0f);
  render(*ctx, nullptr, out);
  EXPECT_EQ(out.data(0), std::vector<float>(16, 0.0f));
  Buffers in({{2, 8}});
  std::fill(in.data(0).begin(), in.data(0).end(), 0.5f);
  // Skipping the only input buffer leaves no input, so the output is silence as with a null list.
  ctx->input_skip = 1;
  std::fill(out.data(0).begin(), out.data(0).end(), 7.0f);
  render(*ctx, &in, out);
  EXPECT_EQ(out.data(0), std::vector<float>(16, 0.0f));
  ctx->input_skip = 0;

  // A short input reads 0 past its end; a short second output buffer is
  // written only within its size; a null data pointer is passed over.
  Buffers short_in({{2, 4}});
  std::fill(short_in.data(0).begin(), short_in.data(0).end(), 0.5f);
  // The mono output carries the mean of two 0.5 channels; the 3-frame second buffer gets only
  // three samples, and the buffer with null data must not be written.
  Buffers outs({{1, 8}, {1, 3}, {1, 8}});
  outs.buffer(2).mData = nullptr;
  render(*ctx, &short_in, outs);
  for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(outs.at(0, j, 0), j < 4 ? 0.5f : 0.0f) << j;
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(outs.at(1, j, 0), 0.5f) << j;
}

// ---- the whole path against the plain model ------------------------------------------

struct Scene {
  std::uint32_t frames;
  EqFields eq;
  float gain_from, gain_to, tau_ms;
};

// Output of the callback and of the plain model over the same input; both
// must agree to the bit.
void expect_matches_model(const Scene& s, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Amplitudes up to 1.3 reach past the knee, and sample 7 (the right channel of frame 3) is made
  // NaN whenever the input has more than ten samples.
  std::uniform_real_distribution<float> amp(-1.3f, 1.3f);
  auto params = std::make_shared<TapParams>();
  params->write_eq(s.eq);
  params->set_tau_ms(s.tau_ms);
  auto ctx = make_context(params);
  // The gain starts where the scene says and the target is changed after the context is built, so
  // a glide is in progress when rendering begins.
  ctx->state.gain = s.gain_from;
  params->set_gain(s.gain_to);
  // The model starts as a copy of the state the context was built with, designed curve included.
  RenderState model = ctx->state;

  Buffers in({{2, s.frames}}), out({{2, s.frames}});
  for (float& v : in.data(0)) v = amp(rng);
  if (s.frames > 10) in.data(0)[7] = kNaN;
  std::vector<float> want(in.data(0).size());
  // Rendering the same input three times checks that gain and delay values carried between calls
  // stay identical too.
  for (int round = 0; round < 3; ++round) {
    render(*ctx, &in, out);
    reference_render(model, *params, in.data(0), want);
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(bits(out.data(0)[i]), bits(want[i])) << "round " << round << " sample " << i;
    ASSERT_EQ(bits(ctx->state.gain), bits(model.gain));
    ASSERT_EQ(ctx->state.state_left, model.state_left);
    ASSERT_EQ(ctx->state.state_right, model.state_right);
  }
}

TEST(Render, MatchesSampleBySampleModelBitForBit) {
  const EqFields loud = curve(-4, {5, 4, 2, 0, -1, 0, 0.5f, 2, 4, 4.5f});
  const EqFields wild = curve(6, {12, -12, 9.5f, -7.25f, 12, 3, -12, 11, -0.005f, 12});
  const EqFields off = curve(-12, {12, 12, 12, 12, 12, 12, 12, 12, 12, 12}, false);
  // Frame counts run from single frames through a few hundred to many thousand, so both block
  // edges and long multi-chunk runs are compared.
  const std::vector<Scene> scenes = {
      {1, loud, 1, 1, 20},         {2, loud, 0, 1, 1},        {3, wild, 1, 0.5f, 20},
      {4, wild, 2, 0, 1},          {5, loud, 0.5f, 1.5f, 20}, {9, wild, 1, 1, 20},
      {512, loud, 0, 1, 1},        {512, wild, 1, 1, 20},     {513, off, 0.3f, 2, 1},
      {10000, wild, 0, 1, 400},    {10000, loud, 1, 0, 1},    {10000, off, 1, 1, 20},
      {8192 * 2 + 5, wild, 2, 0.1f, 20},
  };
  // A different seed for each scene keeps every run reproducible while the scenes get different
  // noise.
  std::uint32_t seed = 1;
  for (const Scene& s : scenes) {
    SCOPED_TRACE(testing::Message() << s.frames << " frames, eq " << s.eq.enabled << ", gain " << s.gain_from << " -> "
                                    << s.gain_to);
    expect_matches_model(s, seed++);
  }
}

TEST(Render, TenThousandFramesRunAsTwoChunksWithContinuousGlide) {
  // A writer half-way through an update is seen by neither chunk; a curve
  // published between the calls is picked up by the first chunk of the next.
  auto params = std::make_shared<TapParams>();
  params->set_tau_ms(400.0f);
  auto ctx = make_context(params);
  ctx->state.gain = 0.0f;
  Buffers in({{2, 10000}}), out({{2, 10000}});
  std::fill(in.data(0).begin(), in.data(0).end(), 0.5f);
  render(*ctx, &in, out);
  // The glide never restarts: every sample is above the one before.
  for (std::size_t j = 1; j < 10000; ++j) ASSERT_GT(out.at(0, j, 0), out.at(0, j - 1, 0)) << j;
  RenderState model;
  model.gain = 0.0f;
  std::vector<float> want(20000);
  reference_render(model, *params, in.data(0), want);
  EXPECT_EQ(out.data(0), want);
  EXPECT_GT(out.at(0, 9999, 1), 0.0f);
}

TEST(Render, MutedTargetGlidesToSilence) {
  auto params = std::make_shared<TapParams>();
  auto ctx = make_context(params);
  params->set_gain(0.0f);
  // 4800 frames at 48 kHz is 100 ms, so the last sample should be near 0.8 · e^-5 ≈ 0.0054.
  Buffers in({{2, 4800}}), out({{2, 4800}});
  std::fill(in.data(0).begin(), in.data(0).end(), 0.8f);
  render(*ctx, &in, out);
  // No jump on the first sample, about e^-5 after five time constants.
  EXPECT_GT(out.at(0, 0, 0), 0.79f);
  EXPECT_NEAR(out.at(0, 4799, 0), 0.8 * std::exp(-5.0), 1e-4);
}

TEST(Render, MutedGainSettlesOnExactZero) {
  // Left alone, the glide towards 0 would stall on a denormal gain.
  auto params = std::make_shared<TapParams>();
  auto ctx = make_context(params);
  params->set_gain(0.0f);
  Buffers in({{2, 512}}), out({{2, 512}});
  std::fill(in.data(0).begin(), in.data(0).end(), 0.7f);
  // After 200 calls of 512 frames, the flush after each chunk has replaced any gain below 1e-20 in
  // magnitude with zero; bit pattern 0 means positive zero.
  for (int i = 0; i < 200; ++i) render(*ctx, &in, out);
  EXPECT_EQ(bits(ctx->state.gain), 0u);
  EXPECT_EQ(out.data(0), std::vector<float>(1024, 0.0f));
  params->set_gain(1.0f);  // and it comes back
  render(*ctx, &in, out);
  EXPECT_GT(out.at(0, 511, 0), 0.0f);
}

// ---- non-finite audio ------------------------------------------------------------------------

TEST(Render, NonFiniteInputReadsAsSilence) {
  auto params = std::make_shared<TapParams>();
  params->write_eq(curve(0, {6, 6, 6, 6, 6, 6, 6, 6, 6, 6}));
  auto clean = make_context(params), dirty = make_context(params);
  Buffers a({{2, 600}}), b({{2, 600}}), oa({{2, 600}}), ob({{2, 600}});
  // The two inputs differ only where b holds NaN (frame 50, left) and -inf (frame 150, right) and
  // a holds 0.
  for (std::size_t i = 0; i < 1200; ++i) a.data(0)[i] = b.data(0)[i] = 0.3f * std::sin(0.01f * float(i));
  a.data(0)[100] = 0.0f;
  b.data(0)[100] = kNaN;
  a.data(0)[301] = 0.0f;
  b.data(0)[301] = -kInf;
  // A second round checks that the filter state left behind is equal as well.
  for (int round = 0; round < 2; ++round) {
    render(*clean, &a, oa);
    render(*dirty, &b, ob);
    EXPECT_EQ(oa.data(0), ob.data(0));
  }
}

TEST(Render, NonFiniteGainDoesNotStick) {
  auto params = std::make_shared<TapParams>();
  auto ctx = make_context(params);
  Buffers in({{2, 256}}), out({{2, 256}});
  std::fill(in.data(0).begin(), in.data(0).end(), 0.5f);
  // A NaN target turns the gain into NaN; softclip maps the NaN samples to 0, and the flush after
  // the chunk resets the gain to 0.
  params->set_gain(kNaN);
  render(*ctx, &in, out);
  EXPECT_EQ(out.data(0), std::vector<float>(512, 0.0f));
  params->set_gain(1.0f);
  params->set_tau_ms(1.0f);
  // From gain 0, a 1 ms time constant (48 samples at 48 kHz) reaches the target well within 1024
  // frames.
  for (int i = 0; i < 4; ++i) render(*ctx, &in, out);
  EXPECT_NEAR(out.at(0, 255, 0), 0.5f, 1e-3);
}

TEST(Render, OverflowedFilterRecoversAfterOneChunk) {
  // Huge samples through +12 dB bands overflow the delay values to inf and
  // then NaN; the flush after the chunk clears them.
  auto params = std::make_shared<TapParams>();
  params->write_eq(curve(12, {12, 12, 12, 12, 12, 12, 12, 12, 12, 12}));
  auto ctx = make_context(params);
  Buffers in({{2, 512}}), out({{2, 512}});
  // Alternating ±3e38 at full scale, boosted by the preamp and every band, overflows the filters
  // within the first chunk.
  for (std::size_t i = 0; i < 1024; ++i) in.data(0)[i] = (i % 2 ? -1.0f : 1.0f) * 3e38f;
  render(*ctx, &in, out);
  for (float v : out.data(0)) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
  for (std::size_t i = 0; i < 1024; ++i) in.data(0)[i] = 0.01f * std::sin(0.02f * float(i));
  render(*ctx, &in, out);
  render(*ctx, &in, out);
  float peak = 0.0f;
  for (float v : out.data(0)) {
    ASSERT_TRUE(std::isfinite(v));
    peak = std::max(peak, std::fabs(v));
  }
  // A peak above 0.005 from the 0.01 sine shows the filters produce signal again rather than
  // staying silent.
  EXPECT_GT(peak, 0.005f);
  for (const auto* bank : {&ctx->state.state_left, &ctx->state.state_right})
    for (const auto& band : *bank)
      for (float v : band) EXPECT_TRUE(std::isfinite(v));
}

TEST(Render, DelayFlushZeroesTinyAndNonFiniteValuesOnly) {
  // With the equaliser off the delay values stand still, so only the flush
  // after the chunk changes them.
  auto ctx = make_context(std::make_shared<TapParams>());
  // The threshold is 1e-20 in magnitude: 9e-21 is zeroed, while 1e-19 and -2e-20 are kept.
  ctx->state.state_left[0] = {9e-21f, -9e-21f};
  ctx->state.state_left[5] = {1e-19f, -2e-20f};
  // Any non-finite value is zeroed, and a finite value in the same pair, such as 0.5, is left
  // alone.
  ctx->state.state_right[9] = {kNaN, kInf};
  ctx->state.state_right[3] = {-kInf, 0.5f};
  Buffers out({{2, 1}});
  // One frame with no input is enough to run a single chunk and its flush.
  render(*ctx, nullptr, out);
  EXPECT_EQ(ctx->state.state_left[0], (RenderState::Delay{0, 0}));
  EXPECT_EQ(ctx->state.state_left[5], (RenderState::Delay{1e-19f, -2e-20f}));
  EXPECT_EQ(ctx->state.state_right[9], (RenderState::Delay{0, 0}));
  EXPECT_EQ(ctx->state.state_right[3], (RenderState::Delay{0, 0.5f}));
}

}  // namespace
