// The tap reconcile: from settings, groups, devices and the call state to the
// set of live taps and the values in their parameter blocks.
#include "sound_core/audio/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sound_core/devices/devices.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"
#include "sound_core/audio/eq.hpp"
#include "sound_core/log.hpp"

namespace sound_core {

namespace {

constexpr float kUnityTolerance = 0.0001f;
constexpr float kActiveCurveDb = 0.05f;
constexpr float kGlideMs = 20.0f;
constexpr float kDuckGlideMs = 400.0f;
constexpr float kNewTapGlideMs = 1.0f;

// fmaxf/fminf so that a NaN from the settings lands on the lower bound
// instead of passing through.
float limit(float v, float lo, float hi) { return std::fminf(hi, std::fmaxf(lo, v)); }

// Plan and wanted entries point into the groups and settings of this tick,
// which stay put while the reconcile runs; nothing is copied per
// application until a tap is made. Group keys are unique, so each key has
// one plan entry and at most one wanted entry.
struct AppPlan {
  const std::string* key = nullptr;
  const std::vector<std::uint32_t>* objects = nullptr;
  const std::optional<std::string>* route = nullptr;
  float gain = 1.0f;
  float tau_ms = kGlideMs;
  bool wanted = false;  // has an entry in the wanted taps
};

struct WantedTap {
  const std::string* key = nullptr;
  const std::vector<std::uint32_t>* objects = nullptr;
  const std::string* target_uid = nullptr;
  float gain = 1.0f;
  float tau_ms = kGlideMs;
};

bool curve_active(const Curve& c) {
  if (std::fabs(c.preamp_db) >= kActiveCurveDb) return true;
  return std::any_of(c.bands_db.begin(), c.bands_db.end(), [](float b) { return std::fabs(b) >= kActiveCurveDb; });
}

// Gain and glide of a tap that stays (held or in use): tau first, so the new
// gain is approached with the new glide.
void refresh(TapParams& params, float gain, float tau_ms) {
  params.set_tau_ms(std::fmaxf(tau_ms, 1.0f));
  params.set_gain(limit(gain, 0.0f, 2.0f));
}

// Notes a failed creation and returns the instant before which the same key
// is not tried again. `log` is set when the reason differs from the one
// logged last.
platform::Instant note_failure(TapFailure& f, const std::string& reason, platform::Instant now, bool& log) {
  log = reason != f.reason;
  f.reason = reason;
  return now + kTapRetryDelay;
}

}  // namespace

void apply_tap_params(const ActiveCurves& active_curves, const SoftFactors& soft_factors, const std::string& uid,
                      TapParams& params) {
  EqFields fields;
  if (auto it = active_curves.find(uid); it != active_curves.end()) {
    fields.enabled = true;
    fields.preamp_db = limit(it->second.preamp_db, -12.0f, 12.0f);
    for (std::size_t i = 0; i < kEqBandCount; ++i) fields.bands_db[i] = limit(it->second.bands_db[i], -12.0f, 12.0f);
  }
  params.write_eq(fields);
  float factor = 1.0f;
  if (auto it = soft_factors.find(uid); it != soft_factors.end()) factor = it->second;
  params.set_factor(limit(factor, 0.0f, 1.0f));
}

bool retry_allowed(const EngineState& state, const std::string& key, platform::Instant now) {
  auto it = state.retry_after.find(key);
  return it == state.retry_after.end() || now >= it->second;
}

bool rest_retry_allowed(const EngineState& state, platform::Instant now) {
  return !state.rest_retry_after || now >= *state.rest_retry_after;
}

void clear_taps(EngineState& state) {
  state.taps.clear();
  state.rest_tap.reset();
  state.retry_after.clear();
  state.rest_retry_after.reset();
  state.tap_failures.clear();
  state.rest_failure.reset();
}

void reconcile_taps(EngineState& state, platform::Instant now) {
  auto& audio = state.platform.audio;
  const Settings& settings = state.settings;

  // The gate: without the permission or the tap API no tap may run.
  if (state.capture_permission == CapturePermission::Denied || !audio.CATapDescriptionClassExists()) {
    if (state.rest_tap || !state.taps.empty()) clear_taps(state);
    return;
  }

  std::vector<std::string> outputs;
  for (const auto& d : state.devices)
    if (d.output.channels != 0) outputs.push_back(d.uid);
  auto is_output = [&](const std::string& uid) { return std::find(outputs.begin(), outputs.end(), uid) != outputs.end(); };

  std::optional<std::string> default_uid;
  if (auto id = default_output_device(audio))
    if (auto d = find_device_by_id(state.devices, *id)) default_uid = d->uid;

  // The plan: one entry per application group.
  std::vector<AppPlan> plan;
  plan.reserve(state.groups.size());
  std::vector<const std::string*> ducked;
  bool any_flipped = false;
  static const AppPref kNoPref;
  for (const auto& g : state.groups) {
    const std::string& key = g.identity.key;
    const auto pref_it = settings.apps.find(key);
    const AppPref& pref = pref_it != settings.apps.end() ? pref_it->second : kNoPref;

    float factor = 1.0f;
    bool is_ducked = false;
    if (state.call_key && settings.calls.duck && key != *state.call_key) {
      const float d = static_cast<float>(settings.calls.duck_percent) / 100.0f;
      if (d < 1.0f && g.runs_output) {
        ducked.push_back(&key);
        is_ducked = true;
        factor = d;
      }
    }
    const bool flipped = is_ducked != state.ducked_apps.contains(key);
    any_flipped = any_flipped || flipped;
    const float tau_ms = flipped ? kDuckGlideMs : kGlideMs;

    const bool route_ok = !pref.route || is_output(*pref.route);
    float gain = 0.0f;
    if (route_ok || settings.fallback_to_system) gain = (static_cast<float>(pref.percent) / 100.0f) * factor;
    if (pref.muted) gain = 0.0f;
    plan.push_back({&key, &g.objects, &pref.route, gain, tau_ms});
  }
  // Rebuilt only when it changed: most ticks duck the same applications.
  // With no flip every ducked key was ducked before, so equal sizes mean
  // equal sets.
  if (any_flipped || ducked.size() != state.ducked_apps.size()) {
    state.ducked_apps.clear();
    for (const std::string* k : ducked) state.ducked_apps.insert(*k);
  }

  // Per output device: active curves and soft-volume factors.
  ActiveCurves active_curves;
  SoftFactors soft_factors;
  for (const auto& d : state.devices) {
    if (d.output.channels == 0) continue;
    const Curve c = device_curve(settings.eq.curves, d.uid);
    if (settings.eq.enabled && curve_active(c)) active_curves[d.uid] = ActiveCurve{c.bands_db, c.preamp_db};
    if (!d.output.volume_settable) {
      auto it = settings.soft_volume.find(d.uid);
      soft_factors[d.uid] = it != settings.soft_volume.end() ? it->second : default_soft_volume;
    }
  }

  // The wanted taps and the rest target.
  std::vector<WantedTap> wanted;
  wanted.reserve(plan.size());
  std::optional<std::string> rest_target;
  if (default_uid) {
    for (auto& p : plan) {
      const std::optional<std::string>& route = *p.route;
      const std::string& target = route && is_output(*route) ? *route : *default_uid;
      if (std::fabs(p.gain - 1.0f) < kUnityTolerance && target == *default_uid) continue;
      wanted.push_back({p.key, p.objects, &target, p.gain, p.tau_ms});
      p.wanted = true;
    }
    if (active_curves.count(*default_uid) || soft_factors.count(*default_uid)) rest_target = *default_uid;
  }
  std::unordered_map<std::string_view, std::size_t> plan_index;
  plan_index.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) plan_index[*plan[i].key] = i;

  // Taps no longer wanted run on at the plan's gain for the hold time, so a
  // quick change back reuses them without a rebuild.
  for (auto it = state.taps.begin(); it != state.taps.end();) {
    TapEntry& e = it->second;
    auto p = plan_index.find(it->first);
    if (p != plan_index.end() && plan[p->second].wanted) {
      e.idle_since.reset();
      ++it;
      continue;
    }
    if (p == plan_index.end() || *plan[p->second].objects != e.objects) {
      it = state.taps.erase(it);
      continue;
    }
    const AppPlan& ap = plan[p->second];
    if (!e.idle_since) {
      e.idle_since = now;
      refresh(*e.params, ap.gain, ap.tau_ms);
      ++it;
      continue;
    }
    const auto held = now > *e.idle_since ? now - *e.idle_since : platform::Instant::duration::zero();
    if (held < state.tap_hold) {
      refresh(*e.params, ap.gain, ap.tau_ms);
      ++it;
    } else {
      it = state.taps.erase(it);
    }
  }

  const platform::Pid own_pid = state.platform.system.getpid();
  auto mixer_log = log::get("sound_core::mixer");

  for (const WantedTap& w : wanted) {
    const std::string& key = *w.key;
    auto existing = state.taps.find(key);
    if (existing != state.taps.end() && existing->second.objects == *w.objects &&
        existing->second.target_uid == *w.target_uid) {
      refresh(*existing->second.params, w.gain, w.tau_ms);  // equaliser and factor: below, for every tap
      continue;
    }
    // A blocked rebuild leaves an existing tap as it is until the retry time.
    if (!retry_allowed(state, key, now)) continue;
    if (existing != state.taps.end()) state.taps.erase(existing);

    auto params = std::make_shared<TapParams>();
    // A new tap starts at its target, so its glide only has to follow later
    // changes.
    params->set_tau_ms(kNewTapGlideMs);
    params->set_gain(limit(w.gain, 0.0f, 2.0f));
    apply_tap_params(active_curves, soft_factors, *w.target_uid, *params);
    TapResult r = create_tap(audio, own_pid, TapSpec{false, *w.objects}, *w.target_uid, params);
    if (!r.ok()) {
      bool log_it = false;
      state.retry_after[key] = note_failure(state.tap_failures[key], r.error, now, log_it);
      if (log_it) mixer_log->warn("tap for {} failed: {}", log::outside(key), log::outside(r.error));
      continue;
    }
    state.retry_after.erase(key);
    state.tap_failures.erase(key);
    state.taps.emplace(key, TapEntry{std::move(*r.tap), *w.objects, *w.target_uid, std::nullopt, std::move(params)});
  }

  for (auto& [key, e] : state.taps) apply_tap_params(active_curves, soft_factors, e.target_uid, *e.params);

  // The rest tap carries everything without a tap of its own.
  if (!rest_target) {
    state.rest_tap.reset();
    return;
  }
  std::vector<std::uint32_t> exclusion;
  for (const auto& [key, e] : state.taps) exclusion.insert(exclusion.end(), e.objects.begin(), e.objects.end());
  std::sort(exclusion.begin(), exclusion.end());
  exclusion.erase(std::unique(exclusion.begin(), exclusion.end()), exclusion.end());

  if (state.rest_tap && state.rest_tap->objects == exclusion && state.rest_tap->target_uid == *rest_target) {
    apply_tap_params(active_curves, soft_factors, *rest_target, *state.rest_tap->params);
    return;
  }
  if (!rest_retry_allowed(state, now)) {
    // The old rest tap plays on, with the current default output's values.
    if (state.rest_tap) apply_tap_params(active_curves, soft_factors, *rest_target, *state.rest_tap->params);
    return;
  }
  state.rest_tap.reset();
  auto params = std::make_shared<TapParams>();
  apply_tap_params(active_curves, soft_factors, *rest_target, *params);
  TapResult r = create_tap(audio, own_pid, TapSpec{true, exclusion}, *rest_target, params);
  if (!r.ok()) {
    if (!state.rest_failure) state.rest_failure.emplace();
    bool log_it = false;
    state.rest_retry_after = note_failure(*state.rest_failure, r.error, now, log_it);
    if (log_it) mixer_log->warn("rest tap failed: {}", log::outside(r.error));
    return;
  }
  state.rest_retry_after.reset();
  state.rest_failure.reset();
  state.rest_tap.emplace(TapEntry{std::move(*r.tap), std::move(exclusion), *rest_target, std::nullopt, std::move(params)});
}

}  // namespace sound_core
