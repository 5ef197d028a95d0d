// The "Settings…" item's place in the menu, for every menu shape and failure.
#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilvo/modules/app_menu.hpp"
#include "shell_fixture.hpp"
#include "sound_core/log.hpp"

namespace shell_test {
namespace {

using platform::desktop::Menu;
using platform::desktop::MenuItem;
using Kind = MenuItem::Kind;

// Menu operations over a plain value, each able to fail.
class FakeMenuOps final : public quilvo::MenuOps {
 public:
  // The menu that default_menu hands out; each case sets it before calling install_app_menu.
  Menu start;
  // When this names none of the five operations, every operation succeeds. When it names one, that
  // operation returns its message and leaves the menu as it was.
  std::string fail;  // the operation that fails: "default", "items", "insert", "append", "set"
  // Set only by a successful set_app_menu. When it stays unset, the test renders it as an empty
  // shape, meaning nothing was installed.
  std::optional<Menu> installed;

  // Every operation reports through its return value: a message on failure, an empty string on
  // success.
  std::string default_menu(Menu& out) override {
    if (fail == "default") return "no default menu";
    out = start;
    return {};
  }
  std::string items(const Menu& menu, std::vector<MenuItem>& out) override {
    if (fail == "items") return "cannot read items";
    out = menu.items;
    return {};
  }
  // Defers to Menu::insert_into, so that call's own errors pass through unchanged. For example,
  // inserting at index 1 of an empty "App" submenu yields the "past the end" message that the
  // empty-submenu case expects.
  std::string insert(Menu& menu, std::size_t top, std::size_t index, MenuItem item) override {
    if (fail == "insert") return "cannot insert";
    return menu.insert_into(top, index, std::move(item));
  }
  // Appends at the top level only, after any existing items.
  std::string append(Menu& menu, MenuItem item) override {
    if (fail == "append") return "cannot append";
    menu.items.push_back(std::move(item));
    return {};
  }
  std::string set_app_menu(Menu menu) override {
    if (fail == "set") return "cannot set";
    installed = std::move(menu);
    return {};
  }
};

// A compact picture of a menu: "App[about,quilvo-menu-settings,-,quit]".
std::string shape(const std::vector<MenuItem>& items) {
  std::string out;
  // Items are joined by commas, separators show as "-", and submenus recurse inside their text's
  // brackets. For example, "App" with about, settings, a separator and quit gives
  // "App[about,quilvo-menu-settings,-,quit]".
  for (const auto& i : items) {
    if (!out.empty()) out += ",";
    if (i.kind == Kind::Separator) out += "-";
    else if (i.kind == Kind::Submenu) out += i.text + "[" + shape(i.children) + "]";
    else out += i.id;
  }
  return out;
}

// In the cases, a first top-level submenu gets the settings item at index 1, followed by a
// separator. No items, a first item that is not a submenu, or unreadable items all lead to
// appending the item at the top level. Unreadable items still end without an error.
TEST(AppMenu, SettingsItemPlacement) {
  const Menu app_menu{{MenuItem::submenu("App", {MenuItem::item("about", "About"), MenuItem::item("quit", "Quit")}),
                       MenuItem::submenu("Window", {})}};
  const Menu items_first{{MenuItem::item("x", "X"), MenuItem::submenu("App", {})}};
  const Menu empty_app{{MenuItem::submenu("App", {})}};
  const struct {
    const char* name;
    Menu start;
    std::string fail;
    std::string error;
    std::string installed;  // empty: nothing installed
  } cases[] = {
      {"application submenu", app_menu, "", "", "App[about,quilvo-menu-settings,-,quit],Window[]"},
      {"no top-level items", Menu{}, "", "", "quilvo-menu-settings"},
      {"first item not a submenu", items_first, "", "", "x,App[],quilvo-menu-settings"},
      {"items unreadable", app_menu, "items", "", "App[about,quit],Window[],quilvo-menu-settings"},
      {"empty application submenu", empty_app, "", "index 1 is past the end of submenu \"App\"", ""},
      {"no default menu", app_menu, "default", "no default menu", ""},
      {"insert fails", app_menu, "insert", "cannot insert", ""},
      {"append fails", Menu{}, "append", "cannot append", ""},
      {"set fails", app_menu, "set", "cannot set", ""},
  };
  // Each case gets a fresh fake and a fresh log capture, so no installed menu or log line carries
  // over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMenuOps ops;
    ops.start = c.start;
    ops.fail = c.fail;
    sound_core::log::Capture log;
    EXPECT_EQ(quilvo::install_app_menu(ops), c.error);
    EXPECT_EQ(ops.installed ? shape(ops.installed->items) : "", c.installed);
    // Success logs nothing. Each failure logs exactly one WARN line ending in the same error that
    // install_app_menu returned.
    if (c.error.empty()) {
      EXPECT_THAT(log.lines(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(log.lines(), ::testing::ElementsAre(::testing::EndsWith(
                                   "[quilvo_lib::modules::app_menu][WARN] app menu setup failed, keeping the "
                                   "default menu: " + c.error)));
    }
  }
}

using FrameworkMenu = ShellFixture;

// The menus the framework realised since `before`, and every action in them.
std::vector<QAction*> new_menu_actions(const QWidgetList& before) {
  // Only menus absent from `before` count. Submenu entries and separators are skipped, so only
  // clickable actions remain.
  std::vector<QAction*> out;
  for (QWidget* w : QApplication::allWidgets()) {
    auto* menu = qobject_cast<QMenu*>(w);
    if (!menu || before.contains(w)) continue;
    for (QAction* a : menu->actions())
      if (!a->menu() && !a->isSeparator()) out.push_back(a);
  }
  return out;
}

TEST_F(FrameworkMenu, SettingsFollowsTheFirstEntryAndOpensTheSettingsWindow) {
  sound_core::log::Capture log;
  const QWidgetList before = QApplication::allWidgets();
  quilvo::install_app_menu(app_);
  app_.on_menu_event(&quilvo::on_menu_event);
  const auto menu = app_.menu();
  ASSERT_TRUE(menu);
  // The framework's default menu already has a separator after about. Inserting settings at index
  // 1 with its own separator therefore yields "-,-" before quit.
  EXPECT_EQ(shape(menu->items), "Quilvo[about,quilvo-menu-settings,-,-,quit],Window[close-window]");
  // Index 1 of the first submenu is the settings item, per the shape checked just above.
  const MenuItem& item = menu->items[0].children[1];
  EXPECT_EQ(item.text, "Settings…");
  EXPECT_EQ(item.accelerator, "CmdOrCtrl+,");
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
  // The item as a user reaches it: the realised menu's action, and its
  // keyboard shortcut.
  QAction* settings = nullptr;
  // If several actions carry this text, the last one found wins.
  for (QAction* a : new_menu_actions(before))
    if (a->text() == QString::fromUtf8("Settings…")) settings = a;
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->isEnabled());
  // The item's accelerator "CmdOrCtrl+," must realise as Ctrl+Comma on this platform.
  EXPECT_EQ(settings->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  // The handler registered on on_menu_event must turn the click into one openSettings command with
  // a null page.
  settings->trigger();
  EXPECT_THAT(recording_ui::commands(), ::testing::ElementsAre(R"({"cmd":"openSettings","page":null})"));
}

}  // namespace
}  // namespace shell_test
