// The I/O thread's side: no allocation during callbacks, and a writer
// changing the block while a reader renders (run under TSan in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "render_fixtures.hpp"

namespace {

// Counting is on only between stores made by the test's main thread, so relaxed ordering suffices;
// the writer thread in the second test runs while counting is off.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

// Every global new in this binary lands here; a zero-byte request is rounded up to one byte so it
// still yields a distinct non-null pointer, and failure throws as operator new must.
void* counted_alloc(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// std::aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded
// up: 10 bytes at alignment 16 become 16, and 40 become 48.
void* counted_aligned_alloc(std::size_t n, std::align_val_t al) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Replacing these forms routes the test's and the library's allocations through the counter; every
// delete form calls free, which releases memory from both malloc and aligned_alloc.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace render_test;

// Skip 1 makes the callback read the second input buffer, whose 1.2-amplitude sine drives the soft
// clip; the mono and three-channel outputs exercise the mix and the zeroing of extra channels, and
// 10000 frames is long enough to split into chunks.
TEST(RenderIoThread, CallbacksAllocateNothing) {
  auto params = std::make_shared<TapParams>();
  auto ctx = make_context(params, 44100.0f, 1);
  Buffers in({{2, 10000}, {2, 10000}}), out({{1, 10000}, {3, 10000}});
  for (std::size_t j = 0; j < 10000; ++j) in.at(1, j, 0) = in.at(1, j, 1) = 1.2f * std::sin(0.01f * float(j));
  g_counting = true;  // the counter itself sees an allocation
  // The volatile pointer keeps the compiler from removing the new/delete pair, so the probe proves
  // the replacement is live before the zero count below means anything.
  int* volatile probe = new int(1);
  delete probe;
  g_counting = false;
  // exchange resets the count to 0 for the measured loop.
  ASSERT_EQ(g_allocations.exchange(0), 1);

  // The parameter writes are counted too, so the writer side must not allocate either.
  g_counting = true;
  for (int i = 0; i < 200; ++i) {
    // Every path: redesigns, glides, clips, chunking, equaliser on and off.
    params->write_eq(EqFields{i % 3 != 0, float(i % 7) - 3.0f, {6, -6, 3, 0, 1, -1, 12, -12, 4, float(i % 5)}});
    params->set_gain(float(i % 4) * 0.5f);
    params->set_tau_ms(i % 2 ? 1.0f : 20.0f);
    render(*ctx, &in, out);
    // A null input list takes the silent path, which must not allocate either.
    render(*ctx, nullptr, out);
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
}

// Each design the reader makes is compared for exact equality with da or db, so the reference
// states must be designed from the same fields as the block's.
TEST(RenderIoThread, WriterAndReaderShareTheBlockSafely) {
  // Two curves whose every field differs: a reader that ever mixed them
  // would design filters matching neither.
  const EqFields a{true, -3.0f, {6, 6, 6, 6, 6, 6, 6, 6, 6, 6}};
  const EqFields b{true, 2.0f, {-4, -4, -4, -4, -4, -4, -4, -4, -4, -4}};
  TapParams pa, pb;
  pa.write_eq(a);
  pb.write_eq(b);
  RenderState da, db;
  design_eq(da, pa);
  design_eq(db, pb);

  auto params = std::make_shared<TapParams>();
  params->write_eq(a);
  auto ctx = make_context(params);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      // a and b alternate on every write, while factor and tau change on different periods, so the
      // glide target and its speed keep moving during the whole run.
      params->write_eq(i % 2 ? a : b);
      params->set_gain(i % 2 ? 1.0f : 0.5f);
      params->set_factor(i % 3 ? 1.0f : 0.25f);
      params->set_tau_ms(i % 2 ? 20.0f : 400.0f);
      // The engine writes once per tick; a writer that never pauses would
      // keep the counter odd for most of every chunk and starve the reader.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  Buffers in({{2, 64}}), out({{2, 64}});
  std::fill(in.data(0).begin(), in.data(0).end(), 0.25f);
  int designs = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    // last_seq changes only when a render redesigns the filters, so only those renders are checked
    // for a torn curve.
    const std::uint32_t before = ctx->state.last_seq;
    render(*ctx, &in, out);
    if (ctx->state.last_seq != before) {
      ++designs;
      const bool is_a = ctx->state.coeffs == da.coeffs && ctx->state.preamp_gain == da.preamp_gain;
      const bool is_b = ctx->state.coeffs == db.coeffs && ctx->state.preamp_gain == db.preamp_gain;
      ASSERT_TRUE(is_a || is_b) << "torn design at seq " << ctx->state.last_seq;
      // An odd counter marks a write in progress; a design recorded at an odd value would have
      // read half-written fields.
      ASSERT_EQ(ctx->state.last_seq % 2, 0u);
    }
    // Whatever gain the glide has reached, the soft clip keeps every sample within ±1.
    for (float v : out.data(0)) ASSERT_TRUE(std::fabs(v) <= 1.0f);
  }
  stop = true;
  writer.join();
  // At least one redesign has to be seen, or the checks in the loop never ran.
  EXPECT_GT(designs, 0);
}

}  // namespace
