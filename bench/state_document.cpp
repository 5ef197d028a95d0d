// Building and writing the view of a busy machine (16 devices, 64
// applications, 20 remembered applications): our state-document writer
// against the same document built as nlohmann::ordered_json and dumped.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "quilvo/state_document.hpp"
#include "sound_core/devices.hpp"
#include "sound_core/eq.hpp"
#include "sound_core/view.hpp"
#include "sound_core/view_text.hpp"

namespace {

namespace vt = sound_core::view_text;
using sound_core::SoundView;

constexpr int kOutputs = 10;
constexpr int kInputs = 6;
constexpr int kApps = 64;
constexpr int kRemembered = 20;

sound_core::Settings busy_settings() {
  sound_core::Settings s;
  for (int i = 0; i < kOutputs; ++i) {
    s.outputs.push_back({"AppleUSBAudioEngine:Vendor:Output " + std::to_string(i) + ":1400000:1",
                         "Output device " + std::to_string(i), i == 3, i == 1});
    if (i % 3 == 0) s.soft_volume[s.outputs.back().uid] = 0.0625f * static_cast<float>(i + 1);
    if (i % 2 == 0) {
      auto curve = *sound_core::eq_preset(sound_core::eq_presets[static_cast<std::size_t>(i) % 8].name);
      curve.bands_db[3] += 0.5f;
      s.eq.curves[s.outputs.back().uid] = curve;
    }
  }
  for (int i = 0; i < kInputs; ++i) {
    s.inputs.push_back({"AppleUSBAudioEngine:Vendor:Input " + std::to_string(i) + ":1400000:2",
                        "Input device " + std::to_string(i), false, i == 0});
  }
  for (int i = 0; i < kApps; ++i) {
    sound_core::AppPref p;
    p.name = "Application " + std::to_string(i);
    if (i < kRemembered) {
      p.percent = static_cast<std::uint16_t>(40 + 7 * i);
      p.muted = i % 5 == 0;
      if (i % 4 == 0) p.route = s.outputs[static_cast<std::size_t>(i) % kOutputs].uid;
    }
    s.apps["com.example.application" + std::to_string(i)] = p;
  }
  s.eq.enabled = true;
  return s;
}

// Assembles a view the way the engine does, from the text functions.
SoundView build_busy_view(const sound_core::Settings& settings) {
  SoundView v;
  v.appearance = std::string(sound_core::appearance_name(settings.appearance));
  v.permission = {"granted", true};
  const auto& out0 = settings.outputs.front();
  v.master = {0.625f, false, out0.uid, out0.name,
              std::string(sound_core::transport_caption(sound_core::TransportKind::Usb)),
              vt::device_symbol(sound_core::TransportKind::Usb, out0.name, false), true, true,
              vt::master_label(0.625f, false)};
  std::uint64_t rank = 1;
  for (const auto& r : settings.outputs) {
    v.outputs.push_back({r.uid, r.name, std::string(sound_core::transport_caption(sound_core::TransportKind::Usb)),
                         vt::device_symbol(sound_core::TransportKind::Usb, r.name, false), rank == 1, true, r.never,
                         r.calls, rank});
    ++rank;
  }
  rank = 1;
  for (const auto& r : settings.inputs) {
    v.inputs.push_back({r.uid, r.name, std::string(vt::kNotConnected), std::string(vt::kNotConnectedSymbol), false,
                        false, r.never, r.calls, rank++});
  }
  std::size_t adjusted = 0;
  for (const auto& [key, p] : settings.apps) {
    const bool ducked = p.percent % 3 == 0;
    const std::uint32_t e = vt::effective_percent(p.percent, ducked, settings.calls.duck_percent);
    const std::uint32_t shown = vt::shown_percent(e);
    sound_core::AppRow row{key,
                           p.name,
                           "/Applications/" + p.name + ".app",
                           p.percent,
                           vt::app_label(p.muted, shown),
                           vt::app_row_fill(p.percent, p.muted, shown),
                           vt::app_boost(p.muted, e),
                           p.muted,
                           ducked,
                           false,
                           true,
                           p.route,
                           p.route ? std::optional<std::string>(vt::disconnected_name("Output")) : std::nullopt};
    if (p.percent != 100 || p.muted || p.route) ++adjusted;
    v.apps.push_back(std::move(row));
  }
  v.empty = vt::empty_reason(false, v.apps.size());
  v.mic = {vt::mic_name(settings.inputs.front().name), false, true, vt::mic_label(false, std::string("Zoom")),
           vt::mic_hint(false, settings.shortcut_mic), true};
  v.call = sound_core::Call{vt::call_title("Zoom"), vt::call_detail(true, settings.calls.duck_percent)};
  v.footer = vt::footer_text(false, adjusted);
  const auto curve = sound_core::device_curve(settings.eq.curves, out0.uid);
  v.eq.enabled = settings.eq.enabled;
  v.eq.device_name = out0.name;
  v.eq.preset = curve.preset;
  v.eq.presets = vt::eq_preset_names();
  v.eq.preamp_db = curve.preamp_db;
  v.eq.preamp_label = vt::gain_label(curve.preamp_db);
  for (std::size_t i = 0; i < v.eq.bands.size(); ++i) {
    const float db = curve.bands_db[i];
    v.eq.bands[i] = {std::string(vt::kBandLabels[i]), db, vt::gain_label(db), vt::band_fraction(db)};
  }
  v.indicator = sound_core::Indicator{42, out0.name, "USB", 0.625f, false};
  v.settings = settings;
  v.settings_extra = {"1.0.2",
                      vt::duck_label(settings.calls.duck_percent),
                      vt::shortcut_label(settings.shortcut_mic),
                      vt::shortcut_label(settings.shortcut_panel),
                      std::string(vt::privacy_note()),
                      sound_core::UpdateView{"1.0.3", false},
                      std::nullopt,
                      std::nullopt};
  for (const auto& [key, p] : settings.apps) {
    if (p.percent == 100 && !p.muted && !p.route && !p.hidden) continue;
    v.remembered.push_back({key, vt::remembered_name(key, p.name), vt::remembered_label(p.muted, p.percent), p.hidden});
  }
  return v;
}

using oj = nlohmann::ordered_json;

oj opt(const std::optional<std::string>& s) { return s ? oj(*s) : oj(nullptr); }

oj ranked(const sound_core::RankedList& list) {
  oj a = oj::array();
  for (const auto& r : list) a.push_back(oj{{"uid", r.uid}, {"name", r.name}, {"never", r.never}, {"calls", r.calls}});
  return a;
}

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

void BM_BuildBusyView(benchmark::State& state) {
  const auto settings = busy_settings();
  for (auto _ : state) {
    SoundView v = build_busy_view(settings);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BuildBusyView);

void BM_CompareEqualViews(benchmark::State& state) {
  const auto settings = busy_settings();
  const SoundView a = build_busy_view(settings);
  const SoundView b = a;
  for (auto _ : state) benchmark::DoNotOptimize(sound_core::view_eq(a, b));
}
BENCHMARK(BM_CompareEqualViews);

void BM_WriteStateDocument(benchmark::State& state) {
  const SoundView v = build_busy_view(busy_settings());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = quilvo::write_state_document(v);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteStateDocument);

void BM_WriteOrderedJson(benchmark::State& state) {
  const SoundView v = build_busy_view(busy_settings());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = to_ordered_json(v).dump(-1, ' ', false, oj::error_handler_t::replace);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteOrderedJson);

void BM_BuildAndWriteStateDocument(benchmark::State& state) {
  const auto settings = busy_settings();
  for (auto _ : state) {
    std::string doc = quilvo::write_state_document(build_busy_view(settings));
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_BuildAndWriteStateDocument);

void BM_BuildAndWriteOrderedJson(benchmark::State& state) {
  const auto settings = busy_settings();
  for (auto _ : state) {
    std::string doc = to_ordered_json(build_busy_view(settings)).dump();
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_BuildAndWriteOrderedJson);

}  // namespace
