// The desktop framework layer: builder order, managed state, exit requests
// and their refusal, the main-thread queue, the menu, folders, the icon.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QIcon>
#include <QImage>
#include <QTimer>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop/app.hpp"
#include "platform/desktop/folders.hpp"
#include "platform/desktop/menu.hpp"
#include "quilvo_test/click.hpp"
#include "temp_dir.hpp"

namespace pd = platform::desktop;
using ::testing::ElementsAre;

namespace {

// Fields are positional. The second and third show up later as the menu title "Quilvo" and the
// About text "Quilvo 1.0.2".
pd::AppInfo test_info() { return {"com.morrant.quilvo.test", "Quilvo", "1.0.2", "Morrant", "test", "quilvo"}; }

// Ends a loop that a broken exit path would leave running.
void guard_loop(const pd::AppHandle& app, int code = 99) {
  // The timer keeps its own copy of the handle. After 5 s it exits with 99 by default, a code no
  // test expects, so a loop that never ended shows up as a failed code comparison.
  QTimer::singleShot(5000, qApp, [app, code] { app.exit(code); });
}

// Managed state is looked up by type, and value tells which registered instance a lookup returned.
struct Marker {
  int value = 0;
};

// Plugins must run in the order registered and before setup. Setup must already see state passed
// to Builder::manage, and plugin_names reports the same order.
TEST(Builder, PluginsInOrderThenSetupWithManagedStateVisible) {
  std::vector<std::string> calls;
  pd::Builder b(test_info());
  for (const char* name : {"single-instance", "process", "autostart", "global-shortcut", "log"})
    b.plugin({name, [&calls, name](pd::AppHandle&) -> pd::Status {
                calls.push_back(name);
                return {};
              }});
  b.manage(std::make_shared<Marker>(Marker{7}));
  b.setup([&calls](pd::AppHandle& app) {
    calls.push_back("setup");
    ASSERT_TRUE(app.state<Marker>());
    EXPECT_EQ(app.state<Marker>()->value, 7);
  });
  auto built = b.build();
  ASSERT_TRUE(built.app) << built.error;
  EXPECT_THAT(calls, ElementsAre("single-instance", "process", "autostart", "global-shortcut", "log", "setup"));
  EXPECT_THAT(built.app->plugin_names(),
              ElementsAre("single-instance", "process", "autostart", "global-shortcut", "log"));
}

TEST(Builder, FailingPluginFailsTheBuildBeforeSetup) {
  bool setup_ran = false;
  pd::Builder b(test_info());
  // A Status built from a message is a failure.
  b.plugin({"log", [](pd::AppHandle&) -> pd::Status { return {"disk on fire"}; }});
  b.setup([&](pd::AppHandle&) { setup_ran = true; });
  auto built = b.build();
  EXPECT_FALSE(built.app);
  // The build's error puts "plugin " and the plugin's name before the message it returned. No app
  // is built and setup never runs.
  EXPECT_EQ(built.error, "plugin log: disk on fire");
  EXPECT_FALSE(setup_ran);
}

// At run time, manage returns true only for a type's first value. A second value is refused with
// false and the first value, 1, stays, whereas a second registration on the Builder is fatal, as
// the death test below shows.
TEST(ManagedState, RunTimeManageKeepsTheFirstValue) {
  auto built = pd::Builder(test_info()).build();
  ASSERT_TRUE(built.app);
  const auto app = built.app->handle();
  EXPECT_FALSE(app.state<Marker>());
  EXPECT_TRUE(app.manage(std::make_shared<Marker>(Marker{1})));
  EXPECT_FALSE(app.manage(std::make_shared<Marker>(Marker{2})));
  EXPECT_EQ(app.state<Marker>()->value, 1);
}

TEST(Icon, ImagesThatDoNotDecodeAreSkippedAndNoneLeavesTheIconAsItWas) {
  auto built = pd::Builder(test_info()).build();
  ASSERT_TRUE(built.app);
  // A real 16x16 PNG is encoded in memory, while broken starts like a PNG signature and then
  // cannot decode.
  QImage square(16, 16, QImage::Format_ARGB32);
  square.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(square.save(&buffer, "PNG"));
  const std::vector<std::uint8_t> good(png.begin(), png.end());
  const std::vector<std::uint8_t> broken{0x89, 'P', 'N', 'G', 1, 2, 3};

  // The undecodable and empty entries are skipped and the good one is used, leaving an icon with
  // the single size 16x16.
  EXPECT_TRUE(pd::set_application_icon({broken, good, {}}).ok());
  EXPECT_EQ(QApplication::windowIcon().availableSizes(), QList<QSize>{QSize(16, 16)});
  // A list with only undecodable images, or no images at all, fails with an error and leaves the
  // 16x16 icon in place.
  const auto refused = pd::set_application_icon({broken});
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error.empty());
  EXPECT_FALSE(pd::set_application_icon({}).ok());
  EXPECT_EQ(QApplication::windowIcon().availableSizes(), QList<QSize>{QSize(16, 16)});
}

TEST(ManagedStateDeathTest, RegisteringATypeTwiceAtBuildIsFatal) {
  // The threadsafe style runs the statement in a freshly started copy of the test binary rather
  // than a fork of this one, which already has Qt set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        pd::Builder b(test_info());
        b.manage(std::make_shared<Marker>());
        b.manage(std::make_shared<Marker>());
      },
      "managed state registered twice");
}

// Closing the last window raises an exit request with no code. The handler refuses it and the loop
// goes on until exit(3) at 100 ms. Then comes the Exit event, and the run ends with code 3 and no
// restart.
TEST(RunLoop, ExitWithoutCodeIsRefusedAndTheLoopGoesOnUntilAnExplicitExit) {
  auto built = pd::Builder(test_info()).build();
  ASSERT_TRUE(built.app);
  const auto app = built.app->handle();
  std::vector<std::string> seen;
  auto window = std::make_unique<QWidget>();
  window->show();
  // A zero delay still fires only once run has started the loop, so the close happens inside it.
  QTimer::singleShot(0, window.get(), [&] { window->close(); });  // the last window
  QTimer::singleShot(100, qApp, [app] { app.exit(3); });
  guard_loop(app);
  const auto outcome = built.app->run([&](const pd::AppHandle&, pd::RunEvent& e) {
    if (e.kind == pd::RunEvent::Kind::ExitRequested) {
      // code is optional. The recorded text tells an uncoded request from a coded one.
      seen.push_back(e.code ? "exit " + std::to_string(*e.code) : "exit without code");
      if (!e.code) e.prevent_exit();
    } else if (e.kind == pd::RunEvent::Kind::Exit) {
      seen.push_back("exit steps");
    }
  });
  EXPECT_EQ(outcome.code, 3);
  EXPECT_FALSE(outcome.restart);
  EXPECT_THAT(seen, ElementsAre("exit without code", "exit 3", "exit steps"));
}

TEST(RunLoop, ExitRequestedBeforeTheLoopRunsIsKeptAndRestartIsReported) {
  auto built = pd::Builder(test_info()).build();
  ASSERT_TRUE(built.app);
  const auto app = built.app->handle();
  // The restart is requested before run, and run keeps it: it returns code 0 with restart set.
  app.restart();
  guard_loop(app);
  const auto outcome = built.app->run([](const pd::AppHandle&, pd::RunEvent&) {});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(outcome.restart);
  // Once the loop has ended, nothing more is queued.
  EXPECT_FALSE(app.run_on_main_thread([] {}));
}

// The worker may queue its job before the loop starts. The job then runs on the main thread and
// ends the run with code 5, and the worker is joined only after run returns.
TEST(RunLoop, JobsFromOtherThreadsRunOnTheMainThread) {
  auto built = pd::Builder(test_info()).build();
  ASSERT_TRUE(built.app);
  const auto app = built.app->handle();
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> on_main{false};
  std::thread worker([&] {
    EXPECT_TRUE(app.run_on_main_thread([&] {
      on_main = std::this_thread::get_id() == main_id;
      app.exit(5);
    }));
  });
  guard_loop(app);
  EXPECT_EQ(built.app->run([](const pd::AppHandle&, pd::RunEvent&) {}).code, 5);
  worker.join();
  EXPECT_TRUE(on_main);
}

TEST(Menu, DefaultMenuQuitIsAnExplicitExitAndOtherItemsReachTheListeners) {
  auto built = pd::Builder(test_info()).build();
  ASSERT_TRUE(built.app);
  const auto app = built.app->handle();
  // The default menu has two top entries: a submenu named after the app, then "Window".
  const auto menu = app.menu();
  ASSERT_TRUE(menu);
  const auto& top = menu->items;
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].kind, pd::MenuItem::Kind::Submenu);
  EXPECT_EQ(top[0].text, "Quilvo");
  EXPECT_EQ(top[1].text, "Window");

  std::vector<std::string> ids;
  app.on_menu_event([&](const pd::AppHandle&, const pd::MenuEvent& e) { ids.push_back(e.id); });
  std::optional<int> requested;
  // The triggers are queued into the loop because exit requests reach only the handler passed to
  // run.
  QTimer::singleShot(0, qApp, [app] {
    app.trigger_menu_item("some-item");
    app.trigger_menu_item(pd::kMenuQuit);
  });
  guard_loop(app);
  const auto outcome = built.app->run([&](const pd::AppHandle&, pd::RunEvent& e) {
    if (e.kind == pd::RunEvent::Kind::ExitRequested) requested = e.code;
  });
  EXPECT_EQ(requested, 0);
  EXPECT_EQ(outcome.code, 0);
  // The quit item ends the run with code 0 itself and is not passed on to listeners.
  EXPECT_THAT(ids, ElementsAre("some-item"));  // quit is the framework's own
}

// The menu reaches the user only as the menu bar of a window that asks for
// it; its items then go to the listeners, Close Window closes that window.
TEST(Menu, AWindowAskingForTheMenuCarriesItAsItsMenuBar) {
  auto built = pd::Builder(test_info()).build();
  ASSERT_TRUE(built.app);
  const auto app = built.app->handle();
  // insert_into takes a top-level index and a position in that submenu. It returns an empty string
  // on success. Here the item goes after the first entry, which the About test shows is "About
  // Quilvo".
  pd::Menu menu = app.default_menu();
  ASSERT_EQ(menu.insert_into(0, 1, pd::MenuItem::item("prefs", "Settings…", true, "CmdOrCtrl+,")), "");
  ASSERT_TRUE(app.set_menu(menu).ok());
  std::vector<std::string> ids;
  app.on_menu_event([&](const pd::AppHandle&, const pd::MenuEvent& e) { ids.push_back(e.id); });

  QWidget plain;
  new QVBoxLayout(&plain);
  plain.show();
  // A window without the appMenuBar property gets no menu bar.
  EXPECT_EQ(plain.findChild<QMenuBar*>(), nullptr);  // not asked: no bar

  QWidget window;
  // The property is set before show, and once the window is shown it carries a bar.
  window.setProperty("appMenuBar", true);
  new QVBoxLayout(&window);
  window.show();
  auto* bar = window.findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->actions().size(), 2);
  QMenu* first = bar->actions()[0]->menu();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->title(), "Quilvo");
  QAction* prefs = first->actions().value(1);
  ASSERT_NE(prefs, nullptr);
  EXPECT_EQ(prefs->text(), "Settings…");
  // "CmdOrCtrl+," becomes Ctrl+Comma.
  EXPECT_EQ(prefs->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  prefs->trigger();
  EXPECT_THAT(ids, ElementsAre("prefs"));

  QMenu* windowMenu = bar->actions()[1]->menu();
  ASSERT_NE(windowMenu, nullptr);
  QAction* close = windowMenu->actions().value(0);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
  // Close Window is the framework's own item. It closes only the active window and is not reported
  // to listeners.
  EXPECT_EQ(close->shortcutContext(), Qt::WindowShortcut);  // only in the window that is active
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  close->trigger();
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(plain.isVisible());
  EXPECT_THAT(ids, ElementsAre("prefs"));  // the framework's own item
}

using quilvo_test::click_through_window;

// Returns the first visible top-level message box, or null when none is shown.
QMessageBox* shown_box() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

// "About" from a window's menu bar: a box modal to that window alone, so
// the status item, the panel and every other window keep taking clicks;
// from elsewhere (no window carrying the menu is active), modal to nothing.
// Either way the item returns at once: a box with a loop of its own would
// hold the whole program until closed.
TEST(Menu, AboutIsModalToTheWindowItCameFromAlone) {
  auto built = pd::Builder(test_info()).build();
  ASSERT_TRUE(built.app);
  const auto app = built.app->handle();
  ASSERT_TRUE(app.set_menu(app.default_menu()).ok());

  QWidget other;
  auto* free_button = new QPushButton(QStringLiteral("Elsewhere"), &other);
  free_button->resize(120, 40);
  other.show();
  QWidget window;
  window.setProperty("appMenuBar", true);
  auto* layout = new QVBoxLayout(&window);
  auto* own_button = new QPushButton(QStringLiteral("Inside"));
  layout->addWidget(own_button);
  window.show();
  int free_clicks = 0, own_clicks = 0;
  QObject::connect(free_button, &QPushButton::clicked, [&] { ++free_clicks; });
  QObject::connect(own_button, &QPushButton::clicked, [&] { ++own_clicks; });

  auto* bar = window.findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  // value(0) gives null for a missing action instead of indexing past the end.
  QMenu* first = bar->actions().value(0) ? bar->actions()[0]->menu() : nullptr;
  ASSERT_NE(first, nullptr);
  QAction* about = first->actions().value(0);
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->text(), "About Quilvo");

  // A box with a loop of its own comes back only once closed: this closes
  // it then, so the test fails below instead of hanging.
  QTimer unblock;
  // With a zero timeout this fires only if something inside trigger spins an event loop, as a
  // modal exec does. In that case it rejects the box so trigger can return, and the box check
  // below then fails. When trigger returns at once, stop() cancels the timer before any loop runs
  // it.
  unblock.setSingleShot(true);
  QObject::connect(&unblock, &QTimer::timeout, [] {
    if (QMessageBox* box = shown_box()) box->reject();
  });

  window.activateWindow();
  QApplication::setActiveWindow(&window);
  unblock.start(0);
  about->trigger();
  unblock.stop();
  // A QPointer turns null once the box is deleted, which the check after accept relies on.
  QPointer<QMessageBox> box = shown_box();
  ASSERT_FALSE(box.isNull()) << "the box is not open once the item has returned";
  EXPECT_EQ(box->windowTitle(), "About Quilvo");
  EXPECT_EQ(box->text(), "Quilvo 1.0.2");
  // Opened from the window carrying the menu, the box is that window's child and window-modal.
  EXPECT_EQ(box->parentWidget(), &window);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  // A click on the other window still counts, while the button under the box does not.
  click_through_window(free_button);
  EXPECT_EQ(free_clicks, 1) << "another window is blocked by the box";
  click_through_window(own_button);
  EXPECT_EQ(own_clicks, 0) << "the window takes clicks under its box";
  box->accept();
  // Runs the pending deleteLater calls now, so a box deleted on close is gone before the check.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(box.isNull()) << "a closed box is kept";

  // From no window carrying the menu: a box of its own, holding nothing.
  QApplication::setActiveWindow(&other);
  unblock.start(0);
  app.trigger_menu_item(pd::kMenuAbout);
  unblock.stop();
  box = shown_box();
  ASSERT_FALSE(box.isNull()) << "the box is not open once the item has returned";
  EXPECT_EQ(box->parentWidget(), nullptr);
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  click_through_window(free_button);
  click_through_window(own_button);
  // Both buttons now take clicks, raising the counts from 1 and 0 to 2 and 1.
  EXPECT_EQ(free_clicks, 2) << "a window is blocked by a box that belongs to none";
  EXPECT_EQ(own_clicks, 1) << "a window is blocked by a box that belongs to none";
  box->accept();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Position 1 in a submenu with one child appends there. Position 3 is past its end, index 1 is a
// plain item and index 2 is past the top level, so each returns an error text.
TEST(Menu, InsertIntoChecksItsPlace) {
  pd::Menu m;
  m.items = {pd::MenuItem::submenu("App", {pd::MenuItem::item("a", "A")}), pd::MenuItem::item("b", "B")};
  EXPECT_EQ(m.insert_into(0, 1, pd::MenuItem::separator()), "");
  EXPECT_EQ(m.items[0].children.size(), 2u);
  EXPECT_NE(m.insert_into(0, 3, pd::MenuItem::separator()), "");
  EXPECT_NE(m.insert_into(1, 0, pd::MenuItem::separator()), "");
  EXPECT_NE(m.insert_into(2, 0, pd::MenuItem::separator()), "");
}

// CmdOrCtrl and CommandOrControl become Ctrl. An empty text, a missing key, an unknown key name
// and a two-chord sequence give no accelerator.
TEST(Menu, Accelerators) {
  const struct {
    const char* text;
    std::optional<std::string> portable;
  } cases[] = {
      {"CmdOrCtrl+,", "Ctrl+,"},
      {"CmdOrCtrl+Q", "Ctrl+Q"},
      {"CommandOrControl+Shift+S", "Ctrl+Shift+S"},
      {"", std::nullopt},
      {"CmdOrCtrl+", std::nullopt},
      {"Ctrl+Bogus", std::nullopt},
      {"Ctrl+A, Ctrl+B", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pd::portable_accelerator(c.text), c.portable) << c.text;
}

using shell_test::TempDir;

// With neither a home nor the XDG variables, there is no folder. A home gives .local/state and
// .local/share with the id appended. An absolute XDG state home is used, while the relative data
// home falls back to home.
TEST(Folders, StandardPlacesAndTheirFallbacks) {
  pd::FolderEnvironment env;
  env.uid = ::geteuid();
  const std::string id = "com.morrant.quilvo";
  EXPECT_FALSE(pd::app_log_dir(id, env));
  EXPECT_FALSE(pd::app_data_dir(id, env));
  env.home = "/home/u";
  EXPECT_EQ(*pd::app_log_dir(id, env).path, "/home/u/.local/state/com.morrant.quilvo");
  EXPECT_EQ(*pd::app_data_dir(id, env).path, "/home/u/.local/share/com.morrant.quilvo");
  env.xdg_state_home = "/x/state";
  env.xdg_data_home = "relative/data";  // ignored, as the XDG rules ask
  EXPECT_EQ(*pd::app_log_dir(id, env).path, "/x/state/com.morrant.quilvo");
  EXPECT_EQ(*pd::app_data_dir(id, env).path, "/home/u/.local/share/com.morrant.quilvo");
}

TEST(Folders, RuntimeFolderIsAlwaysAPrivateOneOfThisUser) {
  namespace fs = std::filesystem;
  // A name of this test's own, as the last fallbacks live in /tmp itself.
  const std::string id = "quilvo-fw-" + std::to_string(::getpid());
  // The fallback folder name is the id, a dash and the effective uid, for example
  // "quilvo-fw-1234-1000" for pid 1234 and uid 1000.
  const std::string name = id + "-" + std::to_string(::geteuid());
  const bool root = ::geteuid() == 0;
  // Xdg is the runtime folder itself. TmpDir and SystemTmp are the fallback name under TMPDIR and
  // under /tmp. Fresh is a newly made folder under TMPDIR with another name.
  enum class Want { Xdg, TmpDir, SystemTmp, Fresh };
  struct Case {
    const char* what;
    std::function<void(const fs::path& xdg, const fs::path& tmp)> plant;
    Want want;
    // Cases that chown to uid 4242 are marked this way, since only root can give a folder to
    // another user.
    bool needs_root = false;
    const char* tmpdir_below = "";  // TMPDIR as written, below the temporary folder
    const char* runtime_below = "run";  // XDG_RUNTIME_DIR, below the temporary folder
  } cases[] = {
      {"a private runtime folder",
       [](const fs::path& xdg, const fs::path&) {
         fs::create_directory(xdg);
         ::chmod(xdg.c_str(), 0700);
       },
       Want::Xdg},
      {"a runtime folder open to others",
       [](const fs::path& xdg, const fs::path&) {
         fs::create_directory(xdg);
         ::chmod(xdg.c_str(), 01777);
       },
       Want::TmpDir},
      {"a runtime folder of another user",
       [](const fs::path& xdg, const fs::path&) {
         fs::create_directory(xdg);
         ::chmod(xdg.c_str(), 0700);
         (void)::chown(xdg.c_str(), 4242, 4242);
       },
       Want::TmpDir, true},
      {"a file as the runtime folder", [](const fs::path& xdg, const fs::path&) { std::ofstream(xdg) << "x"; },
       Want::TmpDir},
      {"a missing runtime folder", [](const fs::path&, const fs::path&) {}, Want::TmpDir},
      {"a link to a private folder",
       [](const fs::path& xdg, const fs::path& tmp) {
         fs::create_directory(tmp / "real");
         ::chmod((tmp / "real").c_str(), 0700);
         // Even a link to a private folder is not taken as the runtime folder.
         fs::create_directory_symlink(tmp / "real", xdg);
       },
       Want::TmpDir},
      {"the temporary folder's place taken by another user",
       [&name](const fs::path& xdg, const fs::path& tmp) {
         std::ofstream(xdg) << "x";
         fs::create_directory(tmp / name);
         ::chmod((tmp / name).c_str(), 0700);
         (void)::chown((tmp / name).c_str(), 4242, 4242);
       },
       Want::SystemTmp, true},
      {"a temporary folder others can write, not sticky",
       [](const fs::path& xdg, const fs::path& tmp) {
         // Mode 0777 without the sticky bit makes TMPDIR unusable, so /tmp is used.
         std::ofstream(xdg) << "x";
         ::chmod(tmp.c_str(), 0777);
       },
       Want::SystemTmp},
      {"both temporary places taken",
       [&name](const fs::path& xdg, const fs::path& tmp) {
         std::ofstream(xdg) << "x";
         // Both candidate names are links, so a new folder with a different name is made under
         // TMPDIR.
         fs::create_directory_symlink(tmp, tmp / name);
         fs::create_directory_symlink(tmp, fs::path("/tmp") / name);
       },
       Want::Fresh},
      // The folder used is the one checked: by the path as written it could
      // lead elsewhere once another user swaps a part of it for a link.
      {"TMPDIR by `..` past another user's folder",
       [](const fs::path& xdg, const fs::path& tmp) {
         std::ofstream(xdg) << "x";
         fs::create_directory(tmp / "theirs");
         (void)::chown((tmp / "theirs").c_str(), 4242, 4242);
       },
       Want::TmpDir, true, "theirs/.."},
      {"TMPDIR by `..` past another user's folder, both temporary places taken",
       [&name](const fs::path& xdg, const fs::path& tmp) {
         std::ofstream(xdg) << "x";
         fs::create_directory(tmp / "theirs");
         (void)::chown((tmp / "theirs").c_str(), 4242, 4242);
         fs::create_directory_symlink(tmp, tmp / name);
         fs::create_directory_symlink(tmp, fs::path("/tmp") / name);
       },
       Want::Fresh, true, "theirs/.."},
      // Whoever owns a folder above it can swap the whole runtime folder.
      {"a private runtime folder below another user's folder",
       [](const fs::path& xdg, const fs::path&) {
         fs::create_directory(xdg.parent_path());
         fs::create_directory(xdg);
         ::chmod(xdg.c_str(), 0700);
         (void)::chown(xdg.parent_path().c_str(), 4242, 4242);
       },
       Want::TmpDir, true, "", "theirs/run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without root these cases are skipped with a printed note, not failed.
    if (c.needs_root && !root) {
      std::printf("skipped \"%s\": another user's folder needs root to make\n", c.what);
      continue;
    }
    // Each case gets its own temporary folder. The /tmp fallback is removed before and after each
    // case so no case sees one left by another.
    TempDir tmp("quilvo-fw");
    std::error_code ec;
    fs::remove_all(fs::path("/tmp") / name, ec);
    pd::FolderEnvironment env;
    env.uid = ::geteuid();
    // An empty tmpdir_below makes TMPDIR the temporary folder itself.
    env.tmpdir = (*c.tmpdir_below ? tmp.path() / c.tmpdir_below : tmp.path()).string();
    env.xdg_runtime_dir = (tmp.path() / c.runtime_below).string();
    c.plant(tmp.path() / c.runtime_below, tmp.path());
    const auto got = pd::runtime_dir(id, env);
    ASSERT_TRUE(got) << got.error;
    switch (c.want) {
      case Want::Xdg:
        EXPECT_EQ(*got.path, tmp.path() / c.runtime_below);
        EXPECT_EQ(got.warning, "");
        break;
      case Want::TmpDir: EXPECT_EQ(*got.path, tmp.path() / name); break;
      case Want::SystemTmp: EXPECT_EQ(*got.path, fs::path("/tmp") / name); break;
      case Want::Fresh:
        EXPECT_EQ(got.path->parent_path(), tmp.path());
        EXPECT_NE(got.path->filename(), name);
        break;
    }
    // Every result other than the runtime folder itself carries a warning.
    if (c.want != Want::Xdg) {
      EXPECT_NE(got.warning, "");
    }
    struct stat st {};
    // lstat does not follow links, so the returned path must itself be a directory owned by this
    // user with mode 0700.
    ASSERT_EQ(::lstat(got.path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(fs::path("/tmp") / name, ec);
  }
}

}  // namespace
