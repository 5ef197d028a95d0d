#pragma once
// Building the state view from the engine's state. Nothing here changes the
// state, fails or logs; missing data takes its fallback text or value.
#include <optional>
#include <vector>

#include "platform/clock.hpp"
#include "platform/core_audio_types.hpp"
#include "sound_core/devices/devices.hpp"
#include "sound_core/settings/settings.hpp"
#include "sound_core/view/view.hpp"

namespace sound_core {

struct EngineState;

// A fresh view of `state`. `now` is the tick's instant: an application that
// stopped playing less than 30 s before it is still listed. The system's
// default devices are read anew while the view is built.
SoundView build_view(const EngineState& state, platform::Instant now);

// The rows of a ranked list: `outputs` (input false, with the default output)
// or `inputs` (input true, with the default input).
std::vector<DeviceRow> device_rows(const RankedList& entries, bool input, const std::vector<Device>& devices,
                                   std::optional<platform::AudioObjectID> default_id);

// The master card of the default output (absent: no default output).
Master master_view(const Settings& settings, const std::optional<Device>& default_output);

// A copy of the settings as a view carries it: a non-finite soft volume
// becomes 0.5 and a non-finite curve gain 0 dB, so a NaN that slipped into the
// live record cannot make every view differ from the last one.
Settings view_settings(const Settings& settings);

}  // namespace sound_core
