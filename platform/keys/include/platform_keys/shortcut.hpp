#pragma once
// The global-shortcut notation of the settings `shortcutPanel` and
// `shortcutMic`: modifier names, then one key code, joined by "+", e.g.
// "Control+Alt+Super+KeyM". Modifiers are "Control", "Alt" (option),
// "Shift" and "Super" (command), each at most once, at least one; the key is
// a W3C key code ("KeyA".."KeyZ", "Digit0".."Digit9", "F1".."F24", "Space",
// "Comma", "ArrowUp", ...). No Qt and no X11 here: the settings window's
// recorder and the key grabbers both use it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::keys {

enum Modifier : std::uint8_t {
  Control = 1,
  Alt = 2,
  Shift = 4,
  Super = 8,
};

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string code;            // one of key_codes()

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

struct ShortcutParse {
  std::optional<Shortcut> shortcut;
  std::string error;  // why the text is no shortcut; empty on success
  explicit operator bool() const { return shortcut.has_value(); }
};

// Reads a shortcut text. Modifiers may come in any order (a hand-edited
// settings file); names are case-sensitive, as the recorder writes them.
ShortcutParse parse_shortcut(std::string_view text);

// The text of a shortcut, modifiers in the order Control, Alt, Shift, Super.
// Parsing the result gives back the same shortcut.
std::string format_shortcut(const Shortcut& shortcut);

// Every key code the notation knows, in a fixed order.
std::span<const std::string_view> key_codes();
bool is_key_code(std::string_view code);

// A key code that is no letter, digit or function key, with the name of the
// X keysym it stands for ("PageUp" is "Prior"), kept here so the list of
// named keys exists once.
struct NamedKey {
  std::string_view code;
  const char* x_keysym;
};
// In key_codes() order.
std::span<const NamedKey> named_keys();

// The recorder's rule for the key of a typed character (the first character
// of the key's text without modifiers): a letter gives "Key" and the
// upper-case letter, a digit "Digit" and the digit; anything else none.
// Only ASCII letters and digits: other characters have no key code.
std::optional<std::string> key_code_for_character(char32_t c);

// The recorder's whole rule: none without any modifier or without a key code
// for the character; otherwise the shortcut text.
std::optional<std::string> shortcut_text(std::uint8_t modifiers, char32_t c);

}  // namespace platform::keys
