/*
 * Turns engine numbers and names into the text, symbols and fractions the view shows. Levels and
 * gains that are not finite are replaced by fixed defaults before use. Percentages are rounded to
 * whole counts capped at 65535, and application levels are capped again at 200 for display. Device
 * symbols come from words in the lower-cased name first and from the transport second. Shortcuts
 * are rewritten into one fixed modifier order.
 */
#include "sound_core/view/view_text.hpp"

#include <cmath>
#include <cstdio>

#include "sound_core/devices/devices.hpp"
#include "sound_core/audio/eq.hpp"

namespace sound_core::view_text {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// ASCII lower-casing is enough here: every name the symbol rules look for is
// ASCII, and no non-ASCII character lower-cases into a run of those letters.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string with_number(std::string_view before, std::uint32_t n, std::string_view after) {
  std::string out;
  // Reserves room for up to ten digits, the most a 32-bit count can need.
  out.reserve(before.size() + 10 + after.size());
  out.append(before);
  out.append(std::to_string(n));
  out.append(after);
  return out;
}

}  // namespace

// Passes finite fractions through unchanged, without clamping, so values outside 0..1 are kept.
float shown_level(float fraction) { return std::isfinite(fraction) ? fraction : kDefaultLevel; }

float shown_db(float db) { return std::isfinite(db) ? db : kDefaultDb; }

// Rounds to the nearest whole count, with halves going away from zero. Zero, negatives and NaN
// give 0, and anything at or above 65535, including infinity, gives 65535. Example: 99.5 gives
// 100, and 1e9 gives 65535.
std::uint32_t round_count(float value) {
  if (!(value > 0.0f)) return 0;  // also NaN
  const float r = std::round(value);
  if (r >= 65535.0f) return 65535;
  return static_cast<std::uint32_t>(r);
}

std::string percent_text(std::uint32_t percent) { return with_number("", percent, "%"); }

std::string master_label(float fraction, bool muted) {
  if (muted) return std::string(kMuted);
  // Example: a fraction of 0.456 gives 45.6, which rounds to "46%".
  return percent_text(round_count(shown_level(fraction) * 100.0f));
}

// A name containing an AirPods variant wins over the transport, and the checks run from most to
// least specific, so "AirPods Pro" matches before plain "airpods". Otherwise the transport
// decides. On USB and Bluetooth, a name containing head, buds or phone is treated as headphones.
// Any other transport falls through to the generic speaker symbol.
std::string device_symbol(TransportKind kind, std::string_view name, bool input) {
  const std::string l = ascii_lower(name);
  if (contains(l, "airpods max")) return "airpodsmax";
  if (contains(l, "airpods pro")) return "airpodspro";
  if (contains(l, "airpods")) return "airpods";
  const bool headish = contains(l, "head") || contains(l, "buds") || contains(l, "phone");
  switch (kind) {
    case TransportKind::BuiltIn:
      return input ? "mic.fill" : "laptopcomputer";
    case TransportKind::Usb:
      if (headish) return "headphones";
      return input ? "mic.fill" : "headphones";
    case TransportKind::Bluetooth:
      return headish ? "headphones" : "hifispeaker.fill";
    case TransportKind::Hdmi:
    case TransportKind::DisplayPort:
      return "display";
    case TransportKind::AirPlay:
      return "airplayaudio";
    case TransportKind::Thunderbolt:
    case TransportKind::Virtual:
    case TransportKind::Aggregate:
    case TransportKind::Other:
      break;
  }
  return "speaker.wave.2.fill";
}

// Splits the shortcut at each plus sign. Known modifier words set a flag, in any letter case. Any
// other part becomes the key, with leading "Key" and "Digit" prefixes stripped, and the last such
// part wins. Example: "cmd+Shift+KeyM" gives "Shift+Super+M". A shortcut made only of modifiers
// gives just their names.
std::string shortcut_label(const std::optional<std::string>& shortcut) {
  if (!shortcut || shortcut->empty()) return std::string(kNotSet);
  bool control = false, option = false, shift = false, command = false;
  std::string_view key;
  std::string_view rest = *shortcut;
  while (true) {
    const std::size_t plus = rest.find('+');
    const std::string_view part = rest.substr(0, plus);
    const std::string lower = ascii_lower(part);
    if (lower == "ctrl" || lower == "control") {
      control = true;
    } else if (lower == "alt" || lower == "option") {
      option = true;
    } else if (lower == "shift") {
      shift = true;
    } else if (lower == "cmd" || lower == "command" || lower == "super" || lower == "commandorcontrol") {
      command = true;
    } else {
      std::string_view k = part;
      while (k.starts_with("Key")) k.remove_prefix(3);
      while (k.starts_with("Digit")) k.remove_prefix(5);
      key = k;
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // The desktop's own notation: modifier names in a fixed order, then the key.
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += '+';
    out.append(part);
  };
  if (control) add("Ctrl");
  if (option) add("Alt");
  if (shift) add("Shift");
  if (command) add("Super");
  if (!key.empty()) add(key);
  return out;
}

std::string gain_label(float db) {
  db = shown_db(db);
  // Values within 0.05 dB of zero read as "0 dB", so the sign format never shows "+0.0" or "-0.0".
  // Other values get a sign and one decimal, for example -6 gives "-6.0 dB".
  if (std::fabs(db) < 0.05f) return "0 dB";
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%+.1f dB", static_cast<double>(db));
  // A failed format yields an empty string rather than a negative length.
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Gives the built-in preset names in table order, with the custom name last.
std::vector<std::string> eq_preset_names() {
  std::vector<std::string> names;
  names.reserve(eq_presets.size() + 1);
  for (const EqPreset& p : eq_presets) names.emplace_back(p.name);
  names.emplace_back(kCustomPreset);
  return names;
}

// Maps a gain onto a slider running from -12 dB at 0 to +12 dB at 1. Example: 6 dB gives 0.75.
// Gains outside ±12 dB fall outside 0..1.
float band_fraction(float db) { return (shown_db(db) + 12.0f) / 24.0f; }

std::uint32_t effective_percent(std::uint16_t percent, bool ducked, std::uint8_t duck_percent) {
  const float factor = ducked ? static_cast<float>(duck_percent) / 100.0f : 1.0f;
  return round_count(static_cast<float>(percent) * factor);
}

std::uint32_t shown_percent(std::uint32_t effective) { return effective < 200 ? effective : 200; }

std::string app_label(bool muted, std::uint32_t shown) {
  return muted ? std::string(kMuted) : percent_text(shown);
}

// The first 100 percent fills three quarters of the bar, and 100 to 200 fills the last quarter.
// Examples: 50 gives 0.375, and 150 gives 0.875.
float app_fill(std::uint32_t q) {
  const float f = static_cast<float>(q);
  if (q <= 100) return f * 0.75f / 100.0f;
  return (f - 100.0f) * 0.25f / 100.0f + 0.75f;
}

float app_row_fill(std::uint16_t percent, bool muted, std::uint32_t shown) {
  // A muted row places the bar by the saved percent, capped at 200, rather than by the heard level
  // of zero.
  const std::uint32_t q = muted ? (percent < 200 ? percent : 200u) : shown;
  return app_fill(q);
}

// A boost is shown only when the heard level, after ducking, is above 100.
bool app_boost(bool muted, std::uint32_t effective) { return !muted && effective > 100; }

std::string disconnected_name(std::string_view stored_name) {
  std::string out(stored_name);
  out += " (disconnected)";
  return out;
}

// Permission denial takes precedence over whether any rows are listed.
std::optional<std::string> empty_reason(bool permission_denied, std::size_t listed_rows) {
  if (permission_denied) return std::string(kEmptyPermission);
  if (listed_rows == 0) return std::string(kEmptyNone);
  return std::nullopt;
}

std::string footer_text(bool permission_denied, std::size_t adjusted_rows) {
  if (permission_denied) return "Not adjusting any apps";
  if (adjusted_rows == 0) return "All apps at 100%";
  if (adjusted_rows == 1) return "Adjusting 1 app";
  // Example: 3 adjusted rows give "Adjusting 3 apps".
  return "Adjusting " + std::to_string(adjusted_rows) + " apps";
}

std::string mic_name(const std::optional<std::string>& default_input_name) {
  return default_input_name ? *default_input_name : std::string(kNoMicrophone);
}

std::string mic_label(bool muted, const std::optional<std::string>& user_name) {
  if (muted) return "Microphone Muted";
  if (user_name) return "In use by " + *user_name;
  return "Microphone";
}

// A hint exists only while muted; with no shortcut set, the hint begins with the not-set text.
std::optional<std::string> mic_hint(bool muted, const std::optional<std::string>& shortcut_mic) {
  if (!muted) return std::nullopt;
  return shortcut_label(shortcut_mic) + " to unmute all";
}

std::string call_title(std::string_view title) {
  std::string out = "On a call \u00B7 ";
  out.append(title);
  return out;
}

std::string call_detail(bool duck, std::uint8_t duck_percent) {
  if (!duck) return "Other apps keep their level.";
  return with_number("Music lowered to ", duck_percent, "% until the call ends.");
}

std::string duck_label(std::uint8_t duck_percent) { return percent_text(duck_percent); }

std::string_view privacy_note() {
  return "Quilvo needs no account and does no tracking. It goes online only to check for "
         "updates, to check that this build has not been withdrawn and, only when crash "
         "reporting has been set up, to send a report after a crash. Your audio is processed "
         "on this computer and never leaves it.";
}

std::string remembered_name(std::string_view key, std::string_view stored_name) {
  // An empty stored name falls back to the key.
  return std::string(stored_name.empty() ? key : stored_name);
}

// Uses the saved percent as is, without the 200 cap that live rows get.
std::string remembered_label(bool muted, std::uint16_t percent) { return app_label(muted, percent); }

}  // namespace sound_core::view_text
