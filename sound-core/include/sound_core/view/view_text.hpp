#pragma once
// The texts the state view shows, made from plain values. The user interface
// shows every one of them unchanged, so all wording lives here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sound_core {

// Defined with the device list (devices.hpp).
enum class TransportKind : std::uint8_t;

namespace view_text {

inline constexpr std::string_view kMuted = "Muted";
inline constexpr std::string_view kNoOutputDevice = "No output device";
inline constexpr std::string_view kNoOutputSymbol = "speaker.slash.fill";
inline constexpr std::string_view kNotConnected = "Not connected";
inline constexpr std::string_view kNotConnectedSymbol = "speaker.slash";
inline constexpr std::string_view kNoMicrophone = "No microphone";
inline constexpr std::string_view kEmptyPermission = "permission";
inline constexpr std::string_view kEmptyNone = "none";
inline constexpr std::string_view kNotSet = "Not set";
inline constexpr std::string_view kCustomPreset = "Custom";

// Levels a view shows when the state holds a non-finite value: a NaN would
// make every view differ from the last one and be refused by the reader.
inline constexpr float kDefaultLevel = 0.5f;
inline constexpr float kDefaultDb = 0.0f;
float shown_level(float fraction);
float shown_db(float db);

// Nearest integer, halves away from zero, clamped to 0..65535; NaN gives 0.
std::uint32_t round_count(float value);

// "{}%".
std::string percent_text(std::uint32_t percent);

// The master slider's label: "Muted", else the level in percent
// (a non-finite level counts as the default level).
std::string master_label(float fraction, bool muted);

// The SF Symbols name of a device.
std::string device_symbol(TransportKind kind, std::string_view name, bool input);

// Display text of a stored global shortcut ("Control+Alt+Super+KeyM" -> "Ctrl+Alt+Super+M").
std::string shortcut_label(const std::optional<std::string>& shortcut);

// "0 dB" near zero, else "+3.0 dB" / "-2.5 dB".
std::string gain_label(float db);

// Band i (0-based, 0..9) of the equaliser: "31" .. "500", "1k" .. "16k".
inline constexpr std::array<std::string_view, 10> kBandLabels = {"31", "62",  "125", "250", "500",
                                                                 "1k", "2k", "4k",  "8k",  "16k"};
// The preset names offered: the eight built-in presets in table order, then
// "Custom".
std::vector<std::string> eq_preset_names();
// Slider position of a band gain: the ±12 dB range on 0..1, not clamped.
float band_fraction(float db);

// Application rows. The effective level is the stored percent lowered by the
// ducking factor; the shown level is at most 200.
std::uint32_t effective_percent(std::uint16_t percent, bool ducked, std::uint8_t duck_percent);
std::uint32_t shown_percent(std::uint32_t effective);
std::string app_label(bool muted, std::uint32_t shown);
// Fader position of a level q in percent: 100 % at 0.75, 200 % at 1.
float app_fill(std::uint32_t q);
// The fill of a row: the stored level (at most 200) while muted, else the shown one.
float app_row_fill(std::uint16_t percent, bool muted, std::uint32_t shown);
bool app_boost(bool muted, std::uint32_t effective);
// A routed output that is gone but still ranked: "{} (disconnected)".
std::string disconnected_name(std::string_view stored_name);

// Why the application list is empty ("permission", "none"), or nothing.
std::optional<std::string> empty_reason(bool permission_denied, std::size_t listed_rows);
std::string footer_text(bool permission_denied, std::size_t adjusted_rows);

// Microphone card.
std::string mic_name(const std::optional<std::string>& default_input_name);
std::string mic_label(bool muted, const std::optional<std::string>& user_name);
std::optional<std::string> mic_hint(bool muted, const std::optional<std::string>& shortcut_mic);

// Call banner.
std::string call_title(std::string_view title);
std::string call_detail(bool duck, std::uint8_t duck_percent);

// Settings window.
std::string duck_label(std::uint8_t duck_percent);
std::string_view privacy_note();

// Remembered applications.
std::string remembered_name(std::string_view key, std::string_view stored_name);
std::string remembered_label(bool muted, std::uint16_t percent);

}  // namespace view_text
}  // namespace sound_core
