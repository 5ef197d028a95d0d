#pragma once
// The mixer: once per tick it decides which process taps must exist and with
// which parameters, and brings the live taps in line. Engine thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.hpp"
#include "sound_core/audio/render.hpp"
#include "sound_core/audio/tap.hpp"

namespace sound_core {

struct EngineState;

// One live tap as the mixer keeps it; dropping the entry drops the tap.
struct TapEntry {
  Tap tap;
  // The process objects the tap was built for (for the rest tap: the
  // excluded ones, without the program's own process).
  std::vector<std::uint32_t> objects;
  std::string target_uid;
  // Set while the tap runs on without being wanted.
  std::optional<platform::Instant> idle_since;
  std::shared_ptr<TapParams> params;
};

// The equaliser values an output device applies, when its curve is active.
struct ActiveCurve {
  std::array<float, kEqBandCount> bands_db{};
  float preamp_db = 0.0f;
};
using ActiveCurves = std::unordered_map<std::string, ActiveCurve>;
// Soft-volume level of each output device without a volume control.
using SoftFactors = std::unordered_map<std::string, float>;

// How long a failed creation blocks the next attempt for the same key.
inline constexpr std::chrono::seconds kTapRetryDelay{10};

// What failed creations of one key leave behind until one succeeds: the
// reason last logged, so a creation that keeps failing for the same reason
// logs it once.
struct TapFailure {
  std::string reason;
};

// Writes the equaliser fields (under the change counter) and the soft-volume
// factor of output device `uid` into `params`.
void apply_tap_params(const ActiveCurves& active_curves, const SoftFactors& soft_factors, const std::string& uid,
                      TapParams& params);

// Whether a new creation for application `key` may be tried at `now`.
bool retry_allowed(const EngineState& state, const std::string& key, platform::Instant now);
// The same for the rest tap, which keeps its retry instant apart.
bool rest_retry_allowed(const EngineState& state, platform::Instant now);

// The tick step; failures are logged and retried later.
void reconcile_taps(EngineState& state, platform::Instant now);
// Drops every application tap and the rest tap and forgets every retry time.
void clear_taps(EngineState& state);

}  // namespace sound_core
