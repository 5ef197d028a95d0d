#pragma once
// The UI events the engine handles (the dispatch itself, handle_ui_event, is
// declared with the other engine steps). An event is a JSON value whose name
// is under "type"; every field is read with a fixed fallback, so no event is
// ever rejected and no JSON value, however shaped, makes a handler fail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sound_core/settings/settings.hpp"

namespace sound_core {

struct EngineState;

// Field readers. Each takes any JSON value (an event that is not an object
// has no fields) and never throws.
namespace event_field {
// The member's string; the empty text otherwise.
std::string text(const nlohmann::json& event, std::string_view name);
// The member's string, also when empty; absent otherwise.
std::optional<std::string> optional_text(const nlohmann::json& event, std::string_view name);
// Any JSON number as a 64-bit float narrowed to f32 (out of range gives an
// infinity); 0 otherwise.
float number(const nlohmann::json& event, std::string_view name);
// A non-negative integer; absent for anything else, 2.0 included.
std::optional<std::uint64_t> index(const nlohmann::json& event, std::string_view name);
// The member's boolean; `fallback` otherwise.
bool flag(const nlohmann::json& event, std::string_view name, bool fallback = false);
}  // namespace event_field

// The application slider: three quarters of the way is 100 %, the rest up
// to 200 %; 98 to 102 snap to 100.
std::uint16_t fraction_to_percent(float fraction);

// The equaliser slider: -12 to +12 dB in steps of 0.5 dB.
float fraction_to_db(float fraction);

// The name of the first preset within 0.05 dB on every value, else "Custom".
std::string curve_name(const Curve& curve);

// The entry of `key` in `apps`, created when missing; named after the
// running application with that key when it has a name.
AppPref& app_pref_entry(EngineState& state, const std::string& key);

}  // namespace sound_core
