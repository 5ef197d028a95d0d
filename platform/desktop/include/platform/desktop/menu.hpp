#pragma once
// The application menu as a value: a list of top-level items, where the
// first submenu is the application menu. The application realises it as Qt
// actions (so its shortcuts work) and reports chosen items by identifier.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

struct MenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;    // items: what a menu event carries
  std::string text;  // items: the label; submenus: the title
  bool enabled = true;
  // "CmdOrCtrl+," style; none when absent or unparsable.
  std::optional<std::string> accelerator;
  std::vector<MenuItem> children;  // submenus only

  static MenuItem item(std::string id, std::string text, bool enabled = true,
                       std::optional<std::string> accelerator = std::nullopt);
  static MenuItem separator();
  static MenuItem submenu(std::string title, std::vector<MenuItem> children);
};

// An item's accelerator in Qt's portable key-sequence text ("Ctrl+,"): the
// Command-or-Control modifier becomes Control here. None when the text does
// not parse as one key combination.
std::optional<std::string> portable_accelerator(const std::string& accelerator);

// Identifiers of the items the framework handles itself; they never reach
// the menu-event listeners.
inline constexpr const char* kMenuQuit = "quit";
inline constexpr const char* kMenuAbout = "about";
// Closes the active window; its shortcut acts only inside a window that
// carries the menu.
inline constexpr const char* kMenuCloseWindow = "close-window";

struct Menu {
  std::vector<MenuItem> items;

  // Inserts into the submenu at `top` (an index into items) at `index`.
  // Error text when `top` is not a submenu or `index` is past its end.
  std::string insert_into(std::size_t top, std::size_t index, MenuItem item);
};

}  // namespace platform::desktop
