/*
 * Parses and formats the shortcut notation and keeps the fixed list of key codes it accepts. The
 * code list is built once, on first use, from generated letter, digit and function-key names
 * followed by the named-key table; is_key_code and key_codes both read that one list.
 * parse_shortcut splits on every "+", treats all parts but the last as modifiers and the last as
 * the key. format_shortcut writes modifiers in table order, so any parsed shortcut formats to one
 * canonical text. The recorder helpers build the same text from a typed character.
 */
#include "platform_keys/shortcut.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace platform::keys {

namespace {

// The order of this table is the output order of format_shortcut, and each bit is the matching
// Modifier value.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> modifier_names{{
    {"Control", Control},
    {"Alt", Alt},
    {"Shift", Shift},
    {"Super", Super},
}};

// These 26 entries follow the letters, digits and F-keys in key_codes(), so their order here is
// the order both lists share.
constexpr std::array<NamedKey, 26> named_key_table{{
    {"Space", "space"},         {"Enter", "Return"},            {"Tab", "Tab"},
    {"Escape", "Escape"},       {"Backspace", "BackSpace"},     {"Delete", "Delete"},
    {"Insert", "Insert"},       {"Home", "Home"},               {"End", "End"},
    {"PageUp", "Prior"},        {"PageDown", "Next"},           {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},      {"ArrowLeft", "Left"},          {"ArrowRight", "Right"},
    {"Comma", "comma"},         {"Period", "period"},           {"Slash", "slash"},
    {"Semicolon", "semicolon"}, {"Quote", "apostrophe"},        {"Backquote", "grave"},
    {"Backslash", "backslash"}, {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"},
    {"Minus", "minus"},         {"Equal", "equal"},
}};

// The result is 26 letters, 10 digits, 24 function keys and the 26 named keys, 86 codes in that
// order.
std::vector<std::string_view> make_key_codes() {
  // The strings live in static storage for the life of the process.
  static const std::array<std::string, 26> letters = [] {
    std::array<std::string, 26> out;
    for (int i = 0; i < 26; ++i) out[i] = std::string("Key") + char('A' + i);
    return out;
  }();
  static const std::array<std::string, 10> digits = [] {
    std::array<std::string, 10> out;
    for (int i = 0; i < 10; ++i) out[i] = std::string("Digit") + char('0' + i);
    return out;
  }();
  static const std::array<std::string, 24> functions = [] {
    std::array<std::string, 24> out;
    for (int i = 0; i < 24; ++i) out[i] = "F" + std::to_string(i + 1);
    return out;
  }();
  std::vector<std::string_view> codes;
  for (const auto& s : letters) codes.emplace_back(s);
  for (const auto& s : digits) codes.emplace_back(s);
  for (const auto& s : functions) codes.emplace_back(s);
  for (const auto& key : named_key_table) codes.push_back(key.code);
  return codes;
}

// This is built once on the first call, and is_key_code searches it linearly.
const std::vector<std::string_view>& codes() {
  static const std::vector<std::string_view> all = make_key_codes();
  return all;
}

// Bytes below 0x20 and 0x7f become "?" so an error line holds no raw control characters; a 50-byte
// part shows its first 40 bytes followed by an ellipsis.
std::string quoted(std::string_view part) {
  // Parts come from a settings file; keep the error line short.
  constexpr std::size_t limit = 40;
  std::string out = "\"";
  for (char c : part.substr(0, limit)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (part.size() > limit) out += "…";
  return out + "\"";
}

}  // namespace

std::span<const std::string_view> key_codes() { return codes(); }

std::span<const NamedKey> named_keys() { return named_key_table; }

bool is_key_code(std::string_view code) { return std::ranges::find(codes(), code) != codes().end(); }

ShortcutParse parse_shortcut(std::string_view text) {
  if (text.empty()) return {std::nullopt, "empty shortcut"};
  std::vector<std::string_view> parts;
  // Splitting on each "+" keeps empty parts: "Control++KeyA" gives "Control", "" and "KeyA", and a
  // trailing "+" leaves an empty last part, so "+" itself can never be a key.
  for (std::size_t start = 0;;) {
    const auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto it = std::ranges::find(modifier_names, parts[i], &std::pair<std::string_view, std::uint8_t>::first);
    if (parts[i].empty()) return {std::nullopt, "empty part in shortcut"};
    if (it == modifier_names.end()) return {std::nullopt, "unknown modifier " + quoted(parts[i])};
    // A repeated modifier, as in "Shift+Shift+KeyA", is refused rather than merged.
    if (shortcut.modifiers & it->second) return {std::nullopt, "modifier " + quoted(parts[i]) + " given twice"};
    shortcut.modifiers |= it->second;
  }
  // A text with no "+" is a single part, the key; "KeyM" alone passes is_key_code and is then
  // refused for having no modifier.
  const auto key = parts.back();
  if (key.empty()) return {std::nullopt, "shortcut has no key"};
  // A modifier name in the key position, as in "Control+Alt", is reported as a missing key rather
  // than an unknown one.
  if (!is_key_code(key)) {
    const bool is_modifier = std::ranges::find(modifier_names, key, &std::pair<std::string_view, std::uint8_t>::first) !=
                             modifier_names.end();
    return {std::nullopt, is_modifier ? "shortcut has no key" : "unknown key " + quoted(key)};
  }
  // A bare key grabbed for the whole desktop would stop it being typed anywhere.
  if (shortcut.modifiers == 0) return {std::nullopt, "shortcut needs a modifier"};
  shortcut.code = std::string(key);
  return {std::move(shortcut), {}};
}

// Each set bit adds its name and a "+", so modifiers 5 (Control|Shift) with "KeyA" give
// "Control+Shift+KeyA"; the code is appended as stored, unchecked.
std::string format_shortcut(const Shortcut& shortcut) {
  std::string out;
  for (const auto& [name, bit] : modifier_names) {
    if (shortcut.modifiers & bit) {
      out += name;
      out += '+';
    }
  }
  return out + shortcut.code;
}

// Lower-case ASCII letters are raised first, so 'm' and 'M' both give "KeyM"; '7' gives "Digit7".
std::optional<std::string> key_code_for_character(char32_t c) {
  if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  if (c >= U'A' && c <= U'Z') return std::string("Key") + static_cast<char>(c);
  if (c >= U'0' && c <= U'9') return std::string("Digit") + static_cast<char>(c);
  return std::nullopt;
}

// Bits outside the four modifiers are dropped first, so a mask holding only such bits counts as no
// modifier; Control|Alt with 'm' gives "Control+Alt+KeyM".
std::optional<std::string> shortcut_text(std::uint8_t modifiers, char32_t c) {
  modifiers &= Control | Alt | Shift | Super;
  if (modifiers == 0) return std::nullopt;
  auto code = key_code_for_character(c);
  if (!code) return std::nullopt;
  return format_shortcut({modifiers, std::move(*code)});
}

}  // namespace platform::keys
