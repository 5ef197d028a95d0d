// Building and writing the view of a busy machine (16 devices, 64
// applications, 20 remembered applications): the engine's build_view over the
// simulated platform, and our state-document writer against the same
// document built as nlohmann::ordered_json and dumped, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/sim_platform.hpp"
#include "platform/clock.hpp"
#include "platform/opener.hpp"
#include "platform/permissions.hpp"
#include "platform/platform.hpp"
#include "platform/sim_audio.hpp"
#include "platform/system.hpp"
#include "quilvo/state_document.hpp"
#include "sound_core/devices/devices.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/audio/eq.hpp"
#include "sound_core/view/view.hpp"
#include "sound_core/view/view_build.hpp"

#include "busy_machine.hpp"

namespace {

using namespace std::chrono_literals;
namespace sim = platform::sim;
using sound_core::SoundView;

using bench_machine::BusyMachine;

using oj = nlohmann::ordered_json;

// Absent optionals become JSON null, so every key is written whether or not it has a value.
oj opt(const std::optional<std::string>& s) { return s ? oj(*s) : oj(nullptr); }

// Each ranked entry becomes an object with uid, name and the never and calls flags, in the list's
// own order.
oj ranked(const sound_core::RankedList& list) {
  oj a = oj::array();
  for (const auto& r : list) a.push_back(oj{{"uid", r.uid}, {"name", r.name}, {"never", r.never}, {"calls", r.calls}});
  return a;
}

// Rows keep the view's order, and rank is written as stored rather than recomputed.
oj device_rows(const std::vector<sound_core::DeviceRow>& rows) {
  oj a = oj::array();
  for (const auto& r : rows) {
    a.push_back(oj{{"uid", r.uid},
                   {"name", r.name},
                   {"caption", r.caption},
                   {"symbol", r.symbol},
                   {"selected", r.selected},
                   {"connected", r.connected},
                   {"never", r.never},
                   {"calls", r.calls},
                   {"rank", r.rank}});
  }
  return a;
}

// Builds the same view with nlohmann::ordered_json, which keeps keys in insertion order, as a
// point of comparison for the state-document writer; both paths are timed on one view in one run,
// so their costs can be compared directly.
oj to_ordered_json(const SoundView& v) {
  oj j;
  j["appearance"] = v.appearance;
  j["permission"] = oj{{"audio", v.permission.audio}, {"accessibility", v.permission.accessibility}};
  const auto& m = v.master;
  j["master"] = oj{{"fraction", m.fraction},         {"muted", m.muted},          {"deviceUid", opt(m.device_uid)},
                   {"deviceName", m.device_name},     {"deviceCaption", m.device_caption},
                   {"deviceSymbol", m.device_symbol}, {"hardware", m.hardware}, {"settable", m.settable},
                   {"label", m.label}};
  j["outputs"] = device_rows(v.outputs);
  j["inputs"] = device_rows(v.inputs);
  oj apps = oj::array();
  for (const auto& a : v.apps) {
    // Application rows keep the view's order; bundlePath, route and routeName fall back to null.
    apps.push_back(oj{{"key", a.key},
                      {"name", a.name},
                      {"bundlePath", opt(a.bundle_path)},
                      {"percent", a.percent},
                      {"label", a.label},
                      {"fill", a.fill},
                      {"boost", a.boost},
                      {"muted", a.muted},
                      {"ducked", a.ducked},
                      {"onCall", a.on_call},
                      {"playing", a.playing},
                      {"route", opt(a.route)},
                      {"routeName", opt(a.route_name)}});
  }
  j["apps"] = std::move(apps);
  j["empty"] = opt(v.empty);
  j["mic"] = oj{{"name", v.mic.name},   {"muted", v.mic.muted},     {"live", v.mic.live},
                {"label", v.mic.label}, {"hint", opt(v.mic.hint)}, {"available", v.mic.available}};
  // The call and the indicator are written as null when absent rather than left out, so the key
  // set stays fixed.
  j["call"] = v.call ? oj{{"title", v.call->title}, {"detail", v.call->detail}} : oj(nullptr);
  j["footer"] = v.footer;
  oj bands = oj::array();
  for (const auto& b : v.eq.bands) {
    bands.push_back(oj{{"label", b.label}, {"db", b.db}, {"dbLabel", b.db_label}, {"fraction", b.fraction}});
  }
  j["eq"] = oj{{"enabled", v.eq.enabled},     {"deviceName", v.eq.device_name},   {"preset", v.eq.preset},
               {"presets", v.eq.presets},     {"preampDb", v.eq.preamp_db},       {"preampLabel", v.eq.preamp_label},
               {"bands", std::move(bands)}};
  if (v.indicator) {
    const auto& i = *v.indicator;
    j["indicator"] = oj{{"seq", i.seq},
                        {"deviceName", i.device_name},
                        {"caption", i.caption},
                        {"fraction", i.fraction},
                        {"muted", i.muted}};
  } else {
    j["indicator"] = nullptr;
  }
  const auto& s = v.settings;
  oj sj;
  // The settings appearance goes through appearance_name as a string, while the top-level
  // appearance is handed to the JSON library as is.
  sj["appearance"] = std::string(sound_core::appearance_name(s.appearance));
  sj["openAtLogin"] = s.open_at_login;
  sj["showInDock"] = s.show_in_dock;
  sj["groupHelpers"] = s.group_helpers;
  sj["rememberLevels"] = s.remember_levels;
  sj["showSilentApps"] = s.show_silent_apps;
  sj["displayVolumeKeys"] = s.display_volume_keys;
  sj["showIndicator"] = s.show_indicator;
  sj["shortcutPanel"] = opt(s.shortcut_panel);
  sj["shortcutMic"] = opt(s.shortcut_mic);
  // Starting from an explicit empty object makes a map with no entries write {} instead of null;
  // curves and softVolume are handled the same way.
  oj sapps = oj::object();
  for (const auto& [k, p] : s.apps) {
    sapps[k] = oj{{"name", p.name}, {"percent", p.percent}, {"muted", p.muted}, {"route", opt(p.route)},
                  {"hidden", p.hidden}};
  }
  sj["apps"] = std::move(sapps);
  sj["outputs"] = ranked(s.outputs);
  sj["inputs"] = ranked(s.inputs);
  sj["fallbackToSystem"] = s.fallback_to_system;
  sj["alertsFollowOutput"] = s.alerts_follow_output;
  oj call_apps = oj::array();
  for (const auto& a : s.calls.apps) {
    call_apps.push_back(oj{{"bundleId", a.bundle_id}, {"name", a.name}, {"enabled", a.enabled}});
  }
  sj["calls"] = oj{{"duck", s.calls.duck},
                   {"duckPercent", s.calls.duck_percent},
                   {"apps", std::move(call_apps)},
                   {"airpodsHq", s.calls.airpods_hq},
                   {"keepBuiltinMic", s.calls.keep_builtin_mic}};
  oj curves = oj::object();
  // The key order of curves and softVolume follows the maps' own iteration order.
  for (const auto& [uid, c] : s.eq.curves) {
    curves[uid] = oj{{"preset", c.preset}, {"preampDb", c.preamp_db}, {"bandsDb", c.bands_db}};
  }
  sj["eq"] = oj{{"enabled", s.eq.enabled}, {"curves", std::move(curves)}};
  oj soft = oj::object();
  for (const auto& [uid, level] : s.soft_volume) soft[uid] = level;
  sj["softVolume"] = std::move(soft);
  sj["checkUpdates"] = s.check_updates;
  j["settings"] = std::move(sj);
  const auto& x = v.settings_extra;
  // Update and blocked are nested objects or null, and the blocked url may itself be null.
  j["settingsExtra"] = oj{
      {"version", x.version},
      {"duckLabel", x.duck_label},
      {"shortcutMicLabel", x.shortcut_mic_label},
      {"shortcutPanelLabel", x.shortcut_panel_label},
      {"privacyNote", x.privacy_note},
      {"update", x.update ? oj{{"version", x.update->version}, {"ready", x.update->ready}} : oj(nullptr)},
      {"updateNote", opt(x.update_note)},
      {"blocked", x.blocked ? oj{{"message", x.blocked->message}, {"url", opt(x.blocked->url)}} : oj(nullptr)}};
  oj rem = oj::array();
  for (const auto& r : v.remembered) {
    rem.push_back(oj{{"key", r.key}, {"name", r.name}, {"label", r.label}, {"hidden", r.hidden}});
  }
  j["remembered"] = std::move(rem);
  return j;
}

// The probe view, built before timing, supplies the size counters; the loop rebuilds from the
// unchanged state at the same simulated time, so each iteration does the same work.
void BM_BuildView(benchmark::State& state) {
  BusyMachine m;
  const SoundView probe = m.view();
  for (auto _ : state) {
    SoundView v = sound_core::build_view(m.state, m.clock.now());
    benchmark::DoNotOptimize(v);
  }
  state.counters["apps"] = static_cast<double>(probe.apps.size());
  state.counters["outputs"] = static_cast<double>(probe.outputs.size());
  state.counters["inputs"] = static_cast<double>(probe.inputs.size());
  state.counters["remembered"] = static_cast<double>(probe.remembered.size());
}
BENCHMARK(BM_BuildView);

// The idle tick: a fresh view equal to the last one.
void BM_CompareEqualViews(benchmark::State& state) {
  BusyMachine m;
  const SoundView a = m.view();
  const SoundView b = m.view();
  // Two views built from the same state must compare equal, or the loop would time the unequal
  // path; the benchmark skips instead.
  if (!sound_core::view_eq(a, b)) state.SkipWithError("views of the same state differ");
  for (auto _ : state) benchmark::DoNotOptimize(sound_core::view_eq(a, b));
}
BENCHMARK(BM_CompareEqualViews);

void BM_WriteStateDocument(benchmark::State& state) {
  BusyMachine m;
  const SoundView v = m.view();
  // Every iteration writes the same view, so the last size stands for all of them.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = quilvo::write_state_document(v);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Bytes processed is the iteration count multiplied by that one document size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteStateDocument);

void BM_WriteOrderedJson(benchmark::State& state) {
  BusyMachine m;
  const SoundView v = m.view();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Compact output (indent -1) with no ASCII escaping; invalid UTF-8 is replaced rather than
    // thrown, so a bad name cannot abort the run.
    std::string doc = to_ordered_json(v).dump(-1, ' ', false, oj::error_handler_t::replace);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteOrderedJson);

// A changed view: one build and one document.
void BM_BuildAndWriteStateDocument(benchmark::State& state) {
  BusyMachine m;
  for (auto _ : state) {
    // The view is rebuilt inside the timed loop, so this measures build plus write; BM_BuildView
    // alone gives the build's share.
    std::string doc = quilvo::write_state_document(m.view());
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_BuildAndWriteStateDocument);

// The same combined measure through to_ordered_json, so the two build-and-write paths compare
// directly.
void BM_BuildAndWriteOrderedJson(benchmark::State& state) {
  BusyMachine m;
  for (auto _ : state) {
    std::string doc = to_ordered_json(m.view()).dump(-1, ' ', false, oj::error_handler_t::replace);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_BuildAndWriteOrderedJson);

}  // namespace
