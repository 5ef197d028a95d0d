/*
 * Tests the shortcut text format. Parsing accepts modifier names in any order, joined by '+' and
 * followed by exactly one key code. Each kind of bad text is refused with an exact message.
 * format_shortcut and parse_shortcut round-trip for every key code and modifier value.
 * shortcut_text builds a shortcut from modifier bits and a typed character.
 */
#include "platform_keys/shortcut.hpp"

#include <gtest/gtest.h>

namespace platform::keys {
namespace {

TEST(ShortcutText, ParsesValidTexts) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* code;
  };
  // The modifiers are compared as a bit set, so the order of the names in the text does not change
  // the result.
  const Case cases[] = {
      {"Control+Alt+Super+KeyM", Control | Alt | Super, "KeyM"},
      {"Super+Control+KeyM", Control | Super, "KeyM"},  // order of a hand-edited file
      {"Shift+Digit0", Shift, "Digit0"},
      {"Alt+F24", Alt, "F24"},
      {"Control+Shift+Comma", Control | Shift, "Comma"},
      {"Super+ArrowLeft", Super, "ArrowLeft"},
      {"Control+Alt+Shift+Super+Space", Control | Alt | Shift | Super, "Space"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error;
    EXPECT_EQ(parsed.shortcut->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed.shortcut->code, c.code) << c.text;
  }
}

TEST(ShortcutText, RefusesInvalidTextsWithAReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Names are case-sensitive. Only the last part is read as a key, so a key code in an earlier
  // place is reported as an unknown modifier. Unprintable characters in the error message appear
  // as '?'.
  const Case cases[] = {
      {"", "empty shortcut"},
      {"KeyM", "shortcut needs a modifier"},
      {"Control+Alt", "shortcut has no key"},
      {"Control+", "shortcut has no key"},
      {"Control++KeyM", "empty part in shortcut"},
      {"+KeyM", "empty part in shortcut"},
      {"Control+Control+KeyM", "modifier \"Control\" given twice"},
      {"Ctrl+KeyM", "unknown modifier \"Ctrl\""},
      {"control+KeyM", "unknown modifier \"control\""},
      {"Control+keym", "unknown key \"keym\""},
      {"Control+KeyM+Alt", "unknown modifier \"KeyM\""},
      {"Control+F25", "unknown key \"F25\""},
      {"Control+F0", "unknown key \"F0\""},
      {"Control+Key\n", "unknown key \"Key?\""},
      {"Control+KeyMM", "unknown key \"KeyMM\""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_shortcut(c.text);
    EXPECT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error, c.error) << c.text;
  }
}

TEST(ShortcutText, FormatReadsBackForEveryKeyAndModifierSet) {
  for (auto code : key_codes()) {
    // Every modifier value from 1 to 15 is tried; 0 is left out because a shortcut needs a
    // modifier.
    for (std::uint8_t mods = 1; mods < 16; ++mods) {
      const Shortcut s{mods, std::string(code)};
      const auto text = format_shortcut(s);
      const auto back = parse_shortcut(text);
      ASSERT_TRUE(back) << text << ": " << back.error;
      EXPECT_EQ(*back.shortcut, s) << text;
    }
  }
  // Formatting writes the modifiers in a fixed order, whatever order the bits were combined in.
  EXPECT_EQ(format_shortcut({Super | Alt | Control, "KeyM"}), "Control+Alt+Super+KeyM");
}

TEST(ShortcutText, RecorderRuleFromModifiersAndCharacter) {
  // A lower-case letter maps to its Key code and a digit to its Digit code. A space, an accented
  // letter and 0 give no shortcut.
  EXPECT_EQ(shortcut_text(Control | Alt | Super, U'm'), "Control+Alt+Super+KeyM");
  EXPECT_EQ(shortcut_text(Shift, U'7'), "Shift+Digit7");
  EXPECT_EQ(shortcut_text(0, U'm'), std::nullopt);        // no modifier
  EXPECT_EQ(shortcut_text(Control, U' '), std::nullopt);  // neither letter nor digit
  EXPECT_EQ(shortcut_text(Control, U'é'), std::nullopt);  // no key code for it
  EXPECT_EQ(shortcut_text(Control, 0), std::nullopt);
}

}  // namespace
}  // namespace platform::keys
