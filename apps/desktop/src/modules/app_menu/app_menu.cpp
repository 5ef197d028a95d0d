/*
 * Puts a Settings item into the application's menu and opens the settings page when that item is
 * chosen. install_menu makes its edits only through MenuOps, where each call returns an error
 * string that is empty on success; the first non-empty one stops the install, and install_app_menu
 * logs it as a warning. FrameworkMenuOps backs these calls with the AppHandle's default menu and
 * its set_menu.
 */
#include "quilvo/modules/app_menu.hpp"

#include "quilvo/modules/ui.hpp"
#include "sound_core/log.hpp"

namespace quilvo {
namespace {

using platform::desktop::Menu;
using platform::desktop::MenuItem;

class FrameworkMenuOps final : public MenuOps {
 public:
  explicit FrameworkMenuOps(AppHandle app) : app_(std::move(app)) {}
  std::string default_menu(Menu& out) override {
    out = app_.default_menu();
    return {};
  }
  std::string items(const Menu& menu, std::vector<MenuItem>& out) override {
    out = menu.items;
    return {};
  }
  std::string insert(Menu& menu, std::size_t top, std::size_t index, MenuItem item) override {
    return menu.insert_into(top, index, std::move(item));
  }
  std::string append(Menu& menu, MenuItem item) override {
    menu.items.push_back(std::move(item));
    return {};
  }
  std::string set_app_menu(Menu menu) override { return app_.set_menu(std::move(menu)).error; }

 private:
  AppHandle app_;
};

}  // namespace

std::unique_ptr<MenuOps> menu_ops(const AppHandle& app) { return std::make_unique<FrameworkMenuOps>(app); }

namespace {

std::string install_menu(MenuOps& ops) {
  Menu menu;
  if (auto e = ops.default_menu(menu); !e.empty()) return e;
  // An unparsable shortcut would only leave the item without one.
  MenuItem settings = MenuItem::item(kSettingsMenuId, "Settings…", true, "CmdOrCtrl+,");
  MenuItem separator = MenuItem::separator();
  std::vector<MenuItem> top;
  const std::string read_error = ops.items(menu, top);
  // A failed read, an empty menu or a first entry that is not a submenu puts Settings at the end
  // of the top level, with no separator.
  if (!read_error.empty() || top.empty() || top.front().kind != MenuItem::Kind::Submenu) {
    if (auto e = ops.append(menu, std::move(settings)); !e.empty()) return e;
  } else {
    // Inside the first submenu, Settings goes at position 1, after that submenu's first item, and
    // the separator goes at 2, right below it.
    if (auto e = ops.insert(menu, 0, 1, std::move(settings)); !e.empty()) return e;
    if (auto e = ops.insert(menu, 0, 2, std::move(separator)); !e.empty()) return e;
  }
  return ops.set_app_menu(std::move(menu));
}

}  // namespace

std::string install_app_menu(MenuOps& ops) {
  std::string e = install_menu(ops);
  if (!e.empty())
    sound_core::log::get("quilvo_lib::modules::app_menu")
        ->warn("app menu setup failed, keeping the default menu: {}", e);
  return e;
}

void install_app_menu(const AppHandle& app) {
  auto ops = menu_ops(app);
  (void)install_app_menu(*ops);
}

void on_menu_event(const AppHandle&, const platform::desktop::MenuEvent& event) {
  if (event.id == kSettingsMenuId) send_ui_command(nlohmann::json{{"cmd", "openSettings"}, {"page", nullptr}});
}

}  // namespace quilvo
