#pragma once
// Which devices the system uses: the ranked `outputs` and `inputs` kept in
// step with the devices seen, hand picks moved to the front, the default
// devices switched by priority, calls detected from the call applications'
// microphone use, and the alert output following the default output.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sound_core/devices/devices.hpp"
#include "sound_core/settings/settings.hpp"

namespace sound_core {

struct EngineState;

// One device as the merge sees it.
struct SeenDevice {
  std::string uid;
  std::string name;
};

// Renames known entries and appends unknown ones at the end; nothing is ever
// removed. True when any entry changed or was added.
bool merge_seen_devices(RankedList& list, const std::vector<SeenDevice>& seen);

// True when the change of default from `last_default` to `current_default`
// was the user's pick rather than the engine's own switch, a newly plugged
// device or the old default going away.
bool manual_pick(const std::optional<std::string>& last_default, const std::optional<std::string>& current_default,
                 const std::optional<std::string>& own_choice, const std::vector<std::string>& last_connected,
                 const std::vector<std::string>& now_connected);

// Moves the first entry with this UID to the front; true when it moved.
bool bump_ranked(RankedList& list, std::string_view uid);

// The first entry not marked `never` whose UID is connected.
std::optional<std::string> first_available_ranked(const RankedList& list, const std::vector<std::string>& connected);

// The user's choice of output or input in the panel ("setOutput",
// "setInput"): moves the device to the front of its list and makes it the
// default. A device not in the tick's list changes nothing. Not recorded as
// the engine's own choice, so the next tick takes it for the user's pick.
void choose_default_device(EngineState& state, Scope scope, std::string_view uid);

}  // namespace sound_core
