// Applying a state document to a shown panel, from Store::apply to the end of
// its layout: 64 applications whose levels all changed, the same document
// again (the store publishes nothing), and 64 rows made from nothing.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLayout>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "model/store.hpp"
#include "panel/panel_root.hpp"

namespace {

QApplication& app() {
  static int argc = 1;
  static char arg0[] = "bench_panel_apply";
  static char* argv[] = {arg0, nullptr};
  static QApplication* instance = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *instance;
}

nlohmann::json sample() {
  std::ifstream in(std::string(QUILVO_UI_TEST_DATA) + "/panel_normal.json");
  std::stringstream s;
  s << in.rdbuf();
  return nlohmann::json::parse(s.str());
}

// The sample with 64 applications; `shift` moves every level.
std::string with_64_apps(double shift) {
  nlohmann::json doc = sample();
  const nlohmann::json proto = doc["apps"][2];
  doc["apps"] = nlohmann::json::array();
  for (int i = 0; i < 64; ++i) {
    nlohmann::json a = proto;
    a["key"] = "com.example.app" + std::to_string(i);
    a["name"] = "Application " + std::to_string(i);
    a["fill"] = 0.1 + 0.8 * ((i * 7) % 64) / 64.0 + shift;
    a["label"] = std::to_string(static_cast<int>(a["fill"].get<double>() * 133)) + "%";
    a["routeName"] = i % 5 == 0 ? nlohmann::json("USB Headset") : nlohmann::json(nullptr);
    a["ducked"] = i % 3 == 0;
    doc["apps"].push_back(a);
  }
  return doc.dump();
}

std::string with_no_apps() {
  nlohmann::json doc = sample();
  doc["apps"] = nlohmann::json::array();
  return doc.dump();
}

struct ShownPanel {
  quilvo_ui::Store store;
  std::unique_ptr<quilvo_ui::PanelView> view;
  ShownPanel() {
    app();
    view = std::make_unique<quilvo_ui::PanelView>(store, quilvo_ui::PanelActions{});
    view->show();
  }
  // What the panel window does after each document: measure, take the size,
  // lay everything out.
  void apply(const std::string& doc) {
    store.apply(doc);
    view->resize(view->fittingSize());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
};

void BM_Apply64Changed(benchmark::State& state) {
  ShownPanel panel;
  const std::string a = with_64_apps(0);
  const std::string b = with_64_apps(0.01);
  panel.apply(a);
  bool flip = false;
  for (auto _ : state) {
    panel.apply(flip ? a : b);
    flip = !flip;
    // Between documents the event loop runs (painting included), untimed.
    state.PauseTiming();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Apply64Changed)->Unit(benchmark::kMillisecond);

void BM_Apply64Equal(benchmark::State& state) {
  ShownPanel panel;
  const std::string a = with_64_apps(0);
  panel.apply(a);
  QCoreApplication::processEvents();
  for (auto _ : state) panel.apply(a);
}
BENCHMARK(BM_Apply64Equal)->Unit(benchmark::kMicrosecond);

void BM_Apply64New(benchmark::State& state) {
  ShownPanel panel;
  const std::string a = with_64_apps(0);
  const std::string none = with_no_apps();
  for (auto _ : state) {
    panel.apply(a);
    state.PauseTiming();
    panel.apply(none);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Apply64New)->Unit(benchmark::kMillisecond);

}  // namespace
