// The user interface's side of a state document: decode plus Store::apply
// of the busy machine's document (64 applications), for a changed document
// and for an equal one (the idle case).
#include <benchmark/benchmark.h>

#include <string>

#include "busy_machine.hpp"
#include "model/decode.hpp"
#include "model/store.hpp"
#include "quilvo/state_document.hpp"

namespace {

std::string busy_document() {
  bench_machine::BusyMachine m;
  return quilvo::write_state_document(m.view());
}

void BM_DecodeDocument(benchmark::State& state) {
  const std::string doc = busy_document();
  for (auto _ : state) {
    auto r = quilvo_ui::decode_sound_view(doc);
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_DecodeDocument);

// Applies `a` and `b` in turn, once per iteration; the number of views the
// store published.
int apply_alternately(benchmark::State& state, quilvo_ui::Store& store, const std::string& a, const std::string& b) {
  int published = 0;
  QObject::connect(&store, &quilvo_ui::Store::viewChanged, [&] { ++published; });
  bool flip = false;
  for (auto _ : state) {
    store.apply(flip ? a : b);
    flip = !flip;
  }
  return published;
}

// Every document differs from the last: decode, compare, publish.
void BM_StoreApplyChanged(benchmark::State& state) {
  const std::string a = busy_document();
  std::string b = a;
  b.replace(b.find("\"footer\":\""), 10, "\"footer\":\"~");  // one character more in the footer
  quilvo_ui::Store store;
  if (apply_alternately(state, store, a, b) != static_cast<int>(state.iterations()))
    state.SkipWithError("a changed document was not published");
}
BENCHMARK(BM_StoreApplyChanged);

// The same document again: nothing is published.
void BM_StoreApplyEqual(benchmark::State& state) {
  const std::string doc = busy_document();
  quilvo_ui::Store store;
  store.apply(doc);
  int published = 0;
  QObject::connect(&store, &quilvo_ui::Store::viewChanged, [&] { ++published; });
  for (auto _ : state) store.apply(doc);
  if (published != 0) state.SkipWithError("an equal document was published");
}
BENCHMARK(BM_StoreApplyEqual);

// An equal view in other bytes (a change only in keys the reader skips):
// a full decode and a full comparison.
void BM_StoreApplyEqualViewOtherBytes(benchmark::State& state) {
  const std::string a = busy_document();
  std::string b = a;
  b.replace(b.find("\"softVolume\":{"), 14, "\"softVolume\":{\"~\":0.5,");
  quilvo_ui::Store store;
  store.apply(a);
  if (apply_alternately(state, store, a, b) != 0) state.SkipWithError("an equal view was published");
}
BENCHMARK(BM_StoreApplyEqualViewOtherBytes);

}  // namespace
