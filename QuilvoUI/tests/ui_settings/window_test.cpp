// The settings window: navigation, its one window, the saved frame, the
// empty state, and documents held back while a page is busy.
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "look/appearance.hpp"
#include "look/palette.hpp"
#include "settings/app_chooser.hpp"
#include "settings/calls_page.hpp"
#include "settings/controls.hpp"
#include "settings/devices_page.hpp"
#include "settings/settings_controller.hpp"
#include "settings/settings_view.hpp"
#include "settings_fixture.hpp"

namespace settings_test {
namespace {

using namespace quilvo_ui;

struct WindowFixture : ::testing::Test {
  EventLog log;
  QTemporaryDir dir;
  Store store;
  std::unique_ptr<SettingsController> controller =
      std::make_unique<SettingsController>(store, dir.filePath(QStringLiteral("frame.ini")));
  SettingsView* view() { return controller->window()->view(); }
  QString highlighted() {
    QString out;
    for (const PageInfo& p : settingsPages())
      if (view()->entry(QString::fromUtf8(p.id))->selected()) out += QString::fromUtf8(p.id);
    return out;
  }
};

TEST_F(WindowFixture, OpensOnGeneralAndSwitchesPagesInOneWindow) {
  load(store, normal_doc());
  controller->show(std::nullopt);
  ASSERT_NE(controller->window(), nullptr);
  EXPECT_EQ(controller->window()->windowTitle(), "Quilvo Settings");
  EXPECT_EQ(view()->headerTitle()->text(), "General");
  EXPECT_EQ(highlighted(), "general");

  controller->show(QStringLiteral("calls"));
  EXPECT_EQ(controller->windowsBuilt(), 1);
  EXPECT_EQ(view()->headerTitle()->text(), "Calls");
  EXPECT_EQ(highlighted(), "calls");
  EXPECT_TRUE(controller->window()->isVisible());

  // A page id from nowhere: the General page under an empty title.
  controller->show(QStringLiteral("nonsense"));
  EXPECT_EQ(view()->headerTitle()->text(), "");
  EXPECT_EQ(highlighted(), "");
  EXPECT_EQ(view()->currentPage(), view()->page(QStringLiteral("general")));

  click(view()->entry(QStringLiteral("about")));
  EXPECT_EQ(controller->nav().page(), "about");
  EXPECT_TRUE(view()->currentPage()->isVisibleTo(controller->window()));
}

TEST_F(WindowFixture, AnotherPageOpensAtItsTop) {
  load(store, normal_doc());
  controller->show(QStringLiteral("devices"));
  controller->window()->resize(900, 520);
  QScrollBar* bar = view()->scrollArea()->verticalScrollBar();
  auto settle = [&] {
    settleLayouts(controller->window());
    QCoreApplication::processEvents();
  };
  settle();
  ASSERT_GT(bar->maximum(), 0) << "the Devices page is taller than the window";
  for (const char* next : {"general", "devices"}) {
    SCOPED_TRACE(next);
    bar->setValue(bar->maximum());
    click(view()->entry(QString::fromLatin1(next)));
    settle();
    EXPECT_EQ(bar->value(), 0);
  }
}

// Menus, scroll bars and the file dialog are stock widgets: they take the
// program's colours from the application palette, light and dark.
TEST(StockWidgets, FollowTheAppearance) {
  ui_test::app();
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    AppearanceManager::shared().setMode(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    QMenu menu;
    QScrollBar bar;
    EXPECT_EQ(menu.palette().color(QPalette::Window), hexColor(dark ? "#1E1E20" : "#F6F6F7"));
    EXPECT_EQ(menu.palette().color(QPalette::WindowText), hexColor(dark ? "#ECEAF6" : "#1D1D1F"));
    EXPECT_EQ(bar.palette().color(QPalette::Highlight), Palette::accent().resolve(dark));
  }
  AppearanceManager::shared().setMode(QStringLiteral("light"));
}

TEST(StockWidgets, TheApplicationPickerIsQtsOwnDialog) {
  ui_test::app();
  bool ownDialog = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    ownDialog = dialog->testOption(QFileDialog::DontUseNativeDialog);
    dialog->reject();
  });
  EXPECT_EQ(choose(*makeDesktopAppChooser()), std::nullopt);
  EXPECT_TRUE(ownDialog) << "a native dialog ignores the program's light or dark";
}

TEST_F(WindowFixture, ReopeningAfterCloseKeepsThePageAndTheFrame) {
  load(store, normal_doc());
  controller->show(QStringLiteral("devices"));
  const QSize size = controller->window()->minimumSize();  // not the size it opens at
  controller->window()->resize(size);
  controller->window()->close();
  EXPECT_EQ(controller->window(), nullptr);

  controller->show(std::nullopt);
  EXPECT_EQ(controller->windowsBuilt(), 2);
  EXPECT_EQ(view()->headerTitle()->text(), "Devices");
  EXPECT_EQ(controller->window()->size(), size);

  controller->window()->resize(100, 100);
  EXPECT_GE(controller->window()->width(), 760);
  EXPECT_GE(view()->height(), 520);
  controller->window()->resize(2000, 800);
  settleLayouts(controller->window());
  EXPECT_LE(view()->pageColumn()->width(), 680);
}

// Whatever the screen's size and scale (ctest runs this binary once more at
// twice the scale on a 1920x1080 screen), the window opens inside the
// screen's available area, and can be made no smaller than fits there:
// also when the frame kept from an earlier window is larger than the screen
// now, or lies off it.
TEST_F(WindowFixture, TheWindowOpensInsideTheScreen) {
  load(store, normal_doc());
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  auto inside = [&](const char* when) {
    SCOPED_TRACE(when);
    SettingsWindow* w = controller->window();
    const QRect f = w->frameGeometry();
    EXPECT_TRUE(area.contains(f)) << "frame " << f.x() << "," << f.y() << " " << f.width() << "x" << f.height();
    const QSize extra = w->frameGeometry().size() - w->size();
    EXPECT_LE(w->minimumWidth() + extra.width(), area.width());
    EXPECT_LE(w->minimumHeight() + extra.height(), area.height());
    // Never smaller than the pages need where the screen has room for that.
    EXPECT_EQ(w->minimumSize(), SettingsView::leastSize().boundedTo(area.size() - extra));
  };
  controller->show(QStringLiteral("equalizer"));
  inside("first opened");
  const QPoint centre = controller->window()->frameGeometry().center();
  EXPECT_LE((centre - area.center()).manhattanLength(), 4) << "centred (to within the frame)";

  controller->window()->setMinimumSize(0, 0);
  controller->window()->setGeometry(area.x() - 40, area.y() - 60, area.width() * 2, area.height() * 2);
  controller->window()->close();
  controller->show(std::nullopt);
  inside("reopened on a frame larger than the screen");
}

TEST_F(WindowFixture, BeforeTheFirstDocumentOnlyTheSidebarShows) {
  controller->show(std::nullopt);
  EXPECT_EQ(view()->versionLine()->text(), "Quilvo ");
  EXPECT_EQ(view()->currentPage(), nullptr);
  click(view()->entry(QStringLiteral("equalizer")));
  EXPECT_EQ(view()->headerTitle()->text(), "Equalizer");

  json doc = normal_doc();
  doc["settingsExtra"]["version"] = "1.0.2";
  load(store, doc);
  EXPECT_EQ(view()->versionLine()->text(), "Quilvo 1.0.2");
  ASSERT_NE(view()->currentPage(), nullptr);
  EXPECT_TRUE(view()->currentPage()->isVisibleTo(controller->window()));
}

TEST_F(WindowFixture, ADocumentArrivingDuringADragWaitsForItsEnd) {
  json doc = normal_doc();
  load(store, doc);
  controller->show(QStringLiteral("devices"));
  auto* page = static_cast<DevicesPage*>(view()->currentPage());
  RankedList* outputs = page->outputs();
  ASSERT_EQ(outputs->views().size(), 3u);

  json fewer = doc;
  fewer["outputs"].erase(2);
  page->outputs()->setDragRunner([&](QWidget*, QMimeData* mime) {
    delete mime;
    load(store, fewer);
    EXPECT_EQ(outputs->views().size(), 3u) << "no rebuild under a drag";
  });
  outputs->beginDrag(0);
  EXPECT_EQ(outputs->views().size(), 2u) << "the held document lands when the drag ends";
}

TEST_F(WindowFixture, ADocumentArrivingWhileAPickerMenuIsOpenLandsWhenItCloses) {
  json doc = normal_doc();
  load(store, doc);
  controller->show(QStringLiteral("calls"));
  auto* page = static_cast<CallsPage*>(view()->currentPage());
  MenuPicker* level = page->levelPicker();
  EXPECT_EQ(level->shownTitle(), "30%");
  click(level);
  QMenu* menu = level->openMenu();
  ASSERT_NE(menu, nullptr);

  doc["settings"]["calls"]["duckPercent"] = 50;
  load(store, doc);
  EXPECT_EQ(level->shownTitle(), "30%") << "no rebuild under an open menu";

  menu->close();
  // The turns of the event loop after a real close: what was queued at the
  // close runs first, then the menu is deleted, then what its deletion queued.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  EXPECT_EQ(level->openMenu(), nullptr);
  EXPECT_EQ(level->shownTitle(), "50%") << "the held document lands once the menu is gone";
}

// "Add App…" opens the chooser over the settings window and returns: the
// window is blocked, the program's other windows (the panel, the status
// item's) are not, and documents wait for the chooser to close.
TEST_F(WindowFixture, TheChooserBlocksItsWindowAlone) {
  json doc = normal_doc();
  load(store, doc);
  controller->show(QStringLiteral("calls"));
  auto* page = static_cast<CallsPage*>(view()->currentPage());
  QWidget other;
  auto* control = new QPushButton(QStringLiteral("Control"), &other);
  control->resize(120, 40);
  other.show();
  int clicks = 0;
  QObject::connect(control, &QPushButton::clicked, [&] { ++clicks; });

  // A chooser running a loop of its own comes back only once closed: this
  // closes it then, so the test fails below instead of hanging.
  QTimer unblock;
  unblock.setSingleShot(true);
  QObject::connect(&unblock, &QTimer::timeout, [] {
    if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) d->reject();
  });
  unblock.start(0);
  click(page->addButton());
  unblock.stop();
  auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
  ASSERT_NE(chooser, nullptr) << "the chooser is not open once \"Add App…\" has returned";
  EXPECT_EQ(chooser->parentWidget(), controller->window());

  click_through_window(control);
  EXPECT_EQ(clicks, 1) << "another window is blocked by the chooser";
  click_through_window(view()->entry(QStringLiteral("about")));
  EXPECT_EQ(controller->nav().page(), "calls") << "the settings window takes clicks under the chooser";

  doc["settings"]["calls"]["duckPercent"] = 50;
  load(store, doc);
  EXPECT_EQ(page->levelPicker()->shownTitle(), "30%") << "no rebuild under the chooser";
  chooser->reject();
  QCoreApplication::processEvents();
  EXPECT_EQ(page->levelPicker()->shownTitle(), "50%") << "the held document lands once the chooser closes";
  EXPECT_EQ(log.size(), 0u);
}

// Whatever closes the window while the chooser is open takes the chooser
// with it, and the next window's "Add App…" starts afresh.
TEST_F(WindowFixture, ClosingTheWindowTakesAnOpenChooserWithIt) {
  load(store, normal_doc());
  controller->show(QStringLiteral("calls"));
  click(static_cast<CallsPage*>(view()->currentPage())->addButton());
  QPointer<QFileDialog> chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
  ASSERT_FALSE(chooser.isNull());

  controller->window()->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(chooser.isNull()) << "the chooser outlived its window";
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

  controller->show(std::nullopt);
  click(static_cast<CallsPage*>(view()->currentPage())->addButton());
  chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
  ASSERT_FALSE(chooser.isNull()) << "no chooser from the new window";
  EXPECT_EQ(chooser->parentWidget(), controller->window());
  chooser->reject();
  QCoreApplication::processEvents();
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(WindowFixture, TheWindowAsksForTheApplicationMenuAndHasNoneOfItsOwn) {
  // One menu: the shell's, which the desktop framework attaches as this
  // window's menu bar, so its items go through the shell.
  load(store, normal_doc());
  controller->show(QStringLiteral("about"));
  EXPECT_TRUE(controller->window()->property("appMenuBar").toBool());
  EXPECT_EQ(controller->window()->findChild<QMenuBar*>(), nullptr);
}

}  // namespace
}  // namespace settings_test
