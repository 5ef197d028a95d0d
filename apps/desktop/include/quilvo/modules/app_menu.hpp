#pragma once
// The application menu's "Settings…" item and its listener.
#include <string>
#include <vector>

#include "platform/desktop/app.hpp"
#include "platform/desktop/menu.hpp"

namespace quilvo {

using platform::desktop::AppHandle;

inline constexpr const char* kSettingsMenuId = "quilvo-menu-settings";

// The menu operations install_app_menu needs; each gives an error text or
// none. The framework's come from menu_ops(app); tests stand in for them.
class MenuOps {
 public:
  virtual ~MenuOps() = default;
  virtual std::string default_menu(platform::desktop::Menu& out) = 0;
  virtual std::string items(const platform::desktop::Menu& menu, std::vector<platform::desktop::MenuItem>& out) = 0;
  virtual std::string insert(platform::desktop::Menu& menu, std::size_t top, std::size_t index,
                             platform::desktop::MenuItem item) = 0;
  virtual std::string append(platform::desktop::Menu& menu, platform::desktop::MenuItem item) = 0;
  virtual std::string set_app_menu(platform::desktop::Menu menu) = 0;
};
std::unique_ptr<MenuOps> menu_ops(const AppHandle& app);

// Builds the default menu, puts "Settings…" (Ctrl+,) after the application
// menu's first entry with a separator after it, or appends it to the menu
// itself when there is no application submenu, and makes it the app's menu.
// The first failure stops it, is logged as a warning and returned; empty
// on success.
std::string install_app_menu(MenuOps& ops);
// The above on the framework.
void install_app_menu(const AppHandle& app);

// For "quilvo-menu-settings": {"cmd":"openSettings","page":null}.
void on_menu_event(const AppHandle& app, const platform::desktop::MenuEvent& event);

}  // namespace quilvo
