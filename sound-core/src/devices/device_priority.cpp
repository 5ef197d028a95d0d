// Device priority and calls: runs inside the tick, after the device list and
// the application groups are known and before the microphones are muted
// again and the taps reconciled.
#include "sound_core/devices/device_priority.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/core_audio.hpp"
#include "platform/core_audio_types.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"
#include "sound_core/log.hpp"
#include "sound_core/devices/priority.hpp"

namespace sound_core {

namespace {

using Uids = std::vector<std::string>;

auto engine_log() { return log::get("sound_core::engine"); }

bool holds(const Uids& list, const std::string& uid) { return std::find(list.begin(), list.end(), uid) != list.end(); }

// What one direction of the tick's device list gives the rules.
struct Side {
  // Every device with at least one channel in this direction, together with its name, in the form
  // that merge_seen_devices and any_unranked take.
  std::vector<SeenDevice> seen;
  // The seen devices that may be made default, in the order of the tick's device list.
  // priority_step compares this as an ordered vector, so a reorder alone counts as a change.
  Uids connected;
};

// A device with output channels and no input channels lands only in the output Side. A device that
// cannot be default still goes into seen, so it still gets ranked.
Side side_of(const std::vector<Device>& devices, Scope scope) {
  Side s;
  for (const auto& d : devices) {
    const ScopeInfo& info = scope == Scope::Output ? d.output : d.input;
    if (info.channels == 0) continue;
    s.seen.push_back({d.uid, d.name});
    if (d.can_be_default) s.connected.push_back(d.uid);
  }
  return s;
}

// True when at least one seen UID has no entry in the ranked list; an empty seen list gives false.
bool any_unranked(const RankedList& list, const std::vector<SeenDevice>& seen) {
  return std::any_of(seen.begin(), seen.end(), [&](const SeenDevice& s) {
    return std::none_of(list.begin(), list.end(), [&](const Ranked& r) { return r.uid == s.uid; });
  });
}

// A default that is not in the tick's list counts as absent.
std::optional<std::string> listed_uid(const std::vector<Device>& devices, std::optional<platform::AudioObjectID> id) {
  if (!id) return std::nullopt;
  if (auto d = find_device_by_id(devices, *id)) return d->uid;
  return std::nullopt;
}

// Maps the system default for one direction to a UID through state.devices, so it must run after
// the tick has refreshed the device list.
std::optional<std::string> current_default(EngineState& state, Scope scope) {
  auto& audio = state.platform.audio;
  return listed_uid(state.devices, scope == Scope::Output ? default_output_device(audio) : default_input_device(audio));
}

// Treats a default change that the engine did not make as the user's pick and moves that device to
// the top of the list. Nothing happens on the first tick, while last_connected is still empty, or
// when there is no default now. mark_changed runs only when bump_ranked actually moved an entry,
// so picking the device that is already first does not dirty the settings.
void hand_pick(EngineState& state, RankedList& list, const std::optional<Uids>& last_connected,
               const std::optional<std::string>& last_default, const std::optional<std::string>& now_default,
               const std::optional<std::string>& own_choice, const Uids& connected) {
  if (!last_connected || !now_default) return;
  if (!manual_pick(last_default, now_default, own_choice, *last_connected, connected)) return;
  if (!bump_ranked(list, *now_default)) return;
  engine_log()->info("priority: {} picked, now first", log::outside(*now_default));
  mark_changed(state);
}

// The switch by priority once the connected list changed; the target becomes
// the engine's own choice so the system's report of it is no hand pick.
void switch_by_priority(EngineState& state, const RankedList& list, const Uids& connected,
                        const std::optional<std::string>& now_default, DefaultRole role,
                        std::optional<std::string>& own_choice) {
  // Example: with the ranked list A (marked never), B, C and the connected list C, B, the target
  // is B. Rank order decides here, not the order of the connected list.
  auto target = first_available_ranked(list, connected);
  if (!target) return;
  if (now_default && *now_default == *target) return;
  auto device = find_device(state.devices, *target);
  if (!device) return;
  if (role == DefaultRole::Output)
    engine_log()->info("priority: output → {}", log::outside(device->name));
  else
    engine_log()->info("priority: input → {}", log::outside(device->name));
  set_default_device(state.platform.audio, role, device->id);
  // Recorded so that the next tick's manual_pick does not take this change for a hand pick.
  // priority_step clears it once the system reports this device as the default.
  own_choice = device->uid;
}

// A Bluetooth headset's microphone gives way to the built-in one.
void keep_builtin_mic(EngineState& state) {
  // Acts only when the current input default is a listed Bluetooth device. The replacement is the
  // first device in list order that has input channels and built-in transport; with none found,
  // nothing changes.
  auto in = current_default(state, Scope::Input);
  if (!in) return;
  auto device = find_device(state.devices, *in);
  if (!device || device->transport != TransportKind::Bluetooth) return;
  auto builtin = std::find_if(state.devices.begin(), state.devices.end(), [](const Device& d) {
    return d.input.channels > 0 && d.transport == TransportKind::BuiltIn;
  });
  if (builtin == state.devices.end()) return;
  engine_log()->info("keeping the built-in microphone");
  set_default_device(state.platform.audio, DefaultRole::Input, builtin->id);
  // Recorded as the engine's own input choice, so the next tick does not read the switch as a hand
  // pick and bump the built-in microphone to first place.
  state.own_input_choice = builtin->uid;
}

struct Call {
  std::string key;
  std::string title;
};

// Scans the groups in order and returns the first one that runs input, has a bundle id and matches
// an enabled call app. When several groups qualify, only the first is returned.
std::optional<Call> find_call(const EngineState& state) {
  for (const auto& g : state.groups) {
    if (!g.runs_input || !g.identity.bundle_id) continue;
    const auto& apps = state.settings.calls.apps;
    const bool is_call_app = std::any_of(apps.begin(), apps.end(), [&](const CallApp& a) {
      return a.enabled && a.bundle_id == *g.identity.bundle_id;
    });
    if (is_call_app) return Call{g.identity.key, g.identity.name};
  }
  return std::nullopt;
}

// output_before_call is cleared first, so it holds a value only when this call actually switched
// the output, and end_call restores only in that case. The switch needs a current default that
// differs from the entry, and a listed device for the entry. call_key is set last; it marks the
// call as running for detect_call.
void start_call(EngineState& state, const Call& call, const Uids& connected_outputs) {
  state.call_title = call.title;
  state.output_before_call.reset();
  // Only the first connected output marked for calls is considered.
  const auto& outputs = state.settings.outputs;
  auto entry = std::find_if(outputs.begin(), outputs.end(),
                            [&](const Ranked& r) { return r.calls && holds(connected_outputs, r.uid); });
  if (entry != outputs.end()) {
    auto now_default = current_default(state, Scope::Output);
    auto device = find_device(state.devices, entry->uid);
    if (now_default && *now_default != entry->uid && device) {
      set_default_device(state.platform.audio, DefaultRole::Output, device->id);
      state.own_output_choice = device->uid;
      state.output_before_call = now_default;
    }
  }
  engine_log()->info("call started: {}", log::outside(state.call_title));
  state.call_key = call.key;
}

// Switches back to the output that was default when the call started, if that device is still
// listed. The device is recorded as the engine's own choice so the return is not taken as a hand
// pick. If the device has gone, the output stays as it is.
void end_call(EngineState& state) {
  engine_log()->info("call ended: {}", log::outside(state.call_title));
  if (state.output_before_call) {
    if (auto device = find_device(state.devices, *state.output_before_call)) {
      set_default_device(state.platform.audio, DefaultRole::Output, device->id);
      state.own_output_choice = device->uid;
    }
  }
  state.call_key.reset();
}

// True when a call started in this tick.
bool detect_call(EngineState& state, const Uids& connected_outputs) {
  // Only the first matching group counts, so call_key follows a single call. No call before and
  // one now starts a call; a call before and none now ends it; a call with a different key only
  // replaces the key.
  auto call = find_call(state);
  if (!state.call_key && call) {
    start_call(state, *call, connected_outputs);
    return true;
  }
  if (state.call_key && !call) {
    end_call(state);
  } else if (state.call_key && call && *state.call_key != call->key) {
    // Another call application took over: the title and the output to
    // restore stay those of the call's start.
    state.call_key = call->key;
  }
  return false;
}

void alerts_follow_output(EngineState& state) {
  if (!state.settings.alerts_follow_output) return;
  auto& audio = state.platform.audio;
  auto out = default_output_device(audio);
  if (!out) return;
  // Reads the alert device straight from the system object. A failed, short or zero read counts as
  // a mismatch, and the alert device is then set to the output default. Example: output 42 with
  // alert 42 returns early, while alert 0 or 37 is set to 42.
  const platform::AudioObjectPropertyAddress address{platform::kAudioHardwarePropertyDefaultSystemOutputDevice,
                                                     platform::kAudioObjectPropertyScopeGlobal,
                                                     platform::kAudioObjectPropertyElementMain};
  platform::AudioObjectID alert = 0;
  std::uint32_t size = sizeof(alert);
  const auto status = audio.AudioObjectGetPropertyData(platform::kAudioObjectSystemObject, &address, 0, nullptr,
                                                       &size, &alert);
  if (status == 0 && size == sizeof(alert) && alert != 0 && alert == *out) return;
  set_default_device(audio, DefaultRole::Alert, *out);
}

}  // namespace

// Appends each seen device that is missing from the list, so a new device starts last, with both
// flags false. It also updates names that changed, and returns true if anything was added or
// renamed. A UID seen twice is added once, because the second pass finds the entry the first one
// made.
bool merge_seen_devices(RankedList& list, const std::vector<SeenDevice>& seen) {
  bool changed = false;
  for (const auto& s : seen) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Ranked& r) { return r.uid == s.uid; });
    if (it == list.end()) {
      list.push_back(Ranked{s.uid, s.name, false, false});
      changed = true;
    } else if (it->name != s.name) {
      it->name = s.name;
      changed = true;
    }
  }
  return changed;
}

// Example: last default A, current default B, no own choice, A and B both in last_connected and A
// still connected gives true. The result is false when B is the engine's own choice, when B was
// not connected last tick, or when A has since disconnected.
bool manual_pick(const std::optional<std::string>& last_default, const std::optional<std::string>& current_default,
                 const std::optional<std::string>& own_choice, const std::vector<std::string>& last_connected,
                 const std::vector<std::string>& now_connected) {
  if (!last_default || !current_default || *last_default == *current_default) return false;
  if (own_choice && *own_choice == *current_default) return false;
  if (last_connected.empty() || !holds(last_connected, *current_default)) return false;
  return holds(last_connected, *last_default) && holds(now_connected, *last_default);
}

// Returns false when the UID is absent or already first, which lets callers skip mark_changed.
// Otherwise the entry moves to index 0 and the entries before it shift down by one.
bool bump_ranked(RankedList& list, std::string_view uid) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Ranked& r) { return r.uid == uid; });
  if (it == list.end() || it == list.begin()) return false;
  move_ranked(list, static_cast<std::size_t>(it - list.begin()), 0);
  return true;
}

// Walks the ranked list in order, skips entries marked never, and returns the first UID that is
// connected; with none connected it returns nullopt.
std::optional<std::string> first_available_ranked(const RankedList& list, const std::vector<std::string>& connected) {
  for (const auto& r : list)
    if (!r.never && holds(connected, r.uid)) return r.uid;
  return std::nullopt;
}

// Makes a chosen device the default and moves it to the top of its ranked list; an unknown UID
// does nothing. For input it also sets input_picked, which keeps priority_step from swapping in
// the built-in microphone until the connected inputs change.
void choose_default_device(EngineState& state, Scope scope, std::string_view uid) {
  auto device = find_device(state.devices, uid);
  if (!device) return;
  const bool input = scope == Scope::Input;
  if (input) state.input_picked = true;
  if (bump_ranked(input ? state.settings.inputs : state.settings.outputs, device->uid)) mark_changed(state);
  set_default_device(state.platform.audio, input ? DefaultRole::Input : DefaultRole::Output, device->id);
}

void merge_seen_devices_step(EngineState& state) {
  // Cleared first, so a merge that fails part-way leaves no stale flags.
  state.unranked_output_seen = false;
  state.unranked_input_seen = false;
  const Side outputs = side_of(state.devices, Scope::Output);
  const Side inputs = side_of(state.devices, Scope::Input);
  // Decided before merging: the priority step must know whether this tick
  // saw a device that was not ranked yet.
  state.unranked_output_seen = any_unranked(state.settings.outputs, outputs.seen);
  state.unranked_input_seen = any_unranked(state.settings.inputs, inputs.seen);
  const bool merged_outputs = merge_seen_devices(state.settings.outputs, outputs.seen);
  const bool merged_inputs = merge_seen_devices(state.settings.inputs, inputs.seen);
  if (merged_outputs || merged_inputs) mark_changed(state);
}

// Merges without calling mark_changed. It runs after a failed save, so the devices stay ranked in
// memory without marking the settings dirty again.
void keep_seen_devices(EngineState& state) {
  (void)merge_seen_devices(state.settings.outputs, side_of(state.devices, Scope::Output).seen);
  (void)merge_seen_devices(state.settings.inputs, side_of(state.devices, Scope::Input).seen);
}

// Order matters. hand_pick compares against last tick's defaults and connected lists, so those are
// replaced only after it runs. switch_by_priority also needs the old connected lists to detect a
// change.
void priority_step(EngineState& state) {
  const Side outputs = side_of(state.devices, Scope::Output);
  const Side inputs = side_of(state.devices, Scope::Input);
  const bool unranked_output = state.unranked_output_seen;
  const bool unranked_input = state.unranked_input_seen;

  // The defaults now, and hand picks.
  const auto out_default = current_default(state, Scope::Output);
  const auto in_default = current_default(state, Scope::Input);
  hand_pick(state, state.settings.outputs, state.last_connected_outputs, state.last_default_output, out_default,
            state.own_output_choice, outputs.connected);
  hand_pick(state, state.settings.inputs, state.last_connected_inputs, state.last_default_input, in_default,
            state.own_input_choice, inputs.connected);

  // An own choice retires once the system reports it.
  if (out_default && state.own_output_choice == out_default) state.own_output_choice.reset();
  if (in_default && state.own_input_choice == in_default) state.own_input_choice.reset();
  // Stored after the hand-pick checks, so the next tick compares against the defaults seen now.
  state.last_default_output = out_default;
  state.last_default_input = in_default;

  // Switch by priority when the connected set changed (order counts).
  const bool outputs_changed = state.last_connected_outputs && *state.last_connected_outputs != outputs.connected;
  if (outputs_changed && !unranked_output)
    switch_by_priority(state, state.settings.outputs, outputs.connected, out_default, DefaultRole::Output,
                       state.own_output_choice);
  const bool inputs_changed = state.last_connected_inputs && *state.last_connected_inputs != inputs.connected;
  if (inputs_changed) {
    // Any change in the connected inputs ends the hold that choose_default_device put on the
    // input.
    state.input_picked = false;
    if (!unranked_input)
      switch_by_priority(state, state.settings.inputs, inputs.connected, in_default, DefaultRole::Input,
                         state.own_input_choice);
  }

  state.last_connected_outputs = outputs.connected;
  state.last_connected_inputs = inputs.connected;

  // Calls, and the built-in microphone rule.
  const auto& calls = state.settings.calls;
  const bool call_started = detect_call(state, outputs.connected);
  // The built-in microphone rule runs in two cases: the connected inputs changed and
  // keep_builtin_mic is set, or a call started and the other calls flag is set. It never runs
  // after the user picked an input since the last change.
  const bool keep_rule = inputs_changed && calls.keep_builtin_mic;
  if (!state.input_picked && (keep_rule || (call_started && calls.airpods_hq))) keep_builtin_mic(state);

  // Runs last, so the alert device follows an output that the steps above may just have set.
  alerts_follow_output(state);
}

}  // namespace sound_core
