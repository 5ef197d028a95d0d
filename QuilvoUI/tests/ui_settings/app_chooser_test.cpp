// The "Add App…" chooser: it starts in the audio system's application
// folder, takes a bundle as one item, opens plain folders, and refuses what
// the engine could not identify with a message instead of a silent nothing.
// It changes nothing on disk, and Qt's own boxes in it are modal to it alone.
#include <QAbstractProxyModel>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QWindow>
#include <algorithm>

#include "settings/app_chooser.hpp"
#include "settings_fixture.hpp"

namespace {

using namespace quilvo_ui;
using settings_test::choose;
using settings_test::click_through_window;

void write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray plist(const char* identifier) {
  QByteArray out = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
  if (identifier) out += QByteArray("<key>CFBundleIdentifier</key><string>") + identifier + "</string>";
  return out + "<key>CFBundleName</key><string>X</string></dict></plist>";
}

// A small application folder: bundles with and without an identifier, a
// plain folder holding one more bundle, and a desktop entry.
struct Apps : ::testing::Test {
  QTemporaryDir tmp;
  QString apps;
  void SetUp() override {
    ui_test::app();
    apps = tmp.filePath(QStringLiteral("Applications"));
    write(apps + "/Talk.app/Contents/Info.plist", plist("org.example.talk"));
    write(apps + "/NoId.app/Contents/Info.plist", plist(nullptr));
    QDir().mkpath(apps + "/Blank.app/Contents");
    write(apps + "/Utilities/Meet.app/Contents/Info.plist", plist("org.example.meet"));
    write(apps + "/talk.desktop", "[Desktop Entry]\nName=Talk\nExec=talk\n");
  }
  std::unique_ptr<AppChooser> chooser() {
    return makeDesktopAppChooser([this] { return apps; });
  }
};

// Runs `step` on the modal widget of type T once it shows.
template <class T>
void whenShown(std::function<void(T*)> step) {
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [step, poll] {
    if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
      step(w);
      return;
    }
    QTimer::singleShot(10, *poll);
  };
  QTimer::singleShot(0, *poll);
}

// What "Add"/Return does (the slot is protected).
void accept(QFileDialog* d) { QMetaObject::invokeMethod(d, "accept", Qt::DirectConnection); }

// The chooser, once it shows in the application folder; one that starts
// elsewhere is cancelled, as the names below mean nothing there.
void whenOpenIn(const QString& folder, std::function<void(QFileDialog*)> step) {
  whenShown<QFileDialog>([folder, step](QFileDialog* d) {
    if (d->directory().absolutePath() != folder) {
      d->reject();
      return;
    }
    step(d);
  });
}

// `path`'s row in the chooser's list, as the list shows it.
QModelIndex shownIndex(QFileDialog* d, const QString& path) {
  auto* model = d->findChild<QFileSystemModel*>();
  if (!model) return {};
  const QModelIndex index = model->index(path);
  return d->proxyModel() ? d->proxyModel()->mapFromSource(index) : index;
}

TEST_F(Apps, RefusesWhatTheEngineCannotIdentify) {
  struct Case {
    QString path;
    bool refused;
  };
  const Case cases[] = {
      {apps + "/Talk.app", false},
      {apps + "/Utilities/Meet.app", false},
      {apps + "/NoId.app", true},      // an Info.plist without an identifier
      {apps + "/Blank.app", true},     // no Info.plist at all
      {apps + "/talk.desktop", true},  // the desktop's own entries name no bundle
      {apps + "/Gone.app", true},
      {QString(), true},
  };
  for (const auto& c : cases) {
    const auto refusal = refusalFor(c.path);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.path.toStdString();
    if (refusal && !c.path.isEmpty()) {
      EXPECT_TRUE(refusal->startsWith("“" + QFileInfo(c.path).fileName() + "” can’t be added"))
          << refusal->toStdString();
    }
  }
}

TEST_F(Apps, FoldersStartWithTheSystemsOwn) {
  const QStringList folders = applicationFolders(apps);
  ASSERT_FALSE(folders.isEmpty());
  EXPECT_EQ(folders.front(), apps);
  EXPECT_EQ(folders.contains("/Applications"), QFileInfo("/Applications").isDir());
  EXPECT_EQ(folders.back(), QDir::homePath());
  // Missing or unknown: left out; the home folder only once.
  EXPECT_FALSE(applicationFolders(apps + "/Gone").contains(apps + "/Gone"));
  EXPECT_EQ(applicationFolders(QString()).front(), applicationFolders(apps + "/Gone").front());
  EXPECT_EQ(applicationFolders(QDir::homePath()).count(QDir::homePath()), 1);
}

TEST_F(Apps, ABundleIsChosenAsOneItem) {
  whenOpenIn(apps, [](QFileDialog* d) {
    d->selectFile(QStringLiteral("Talk.app"));
    accept(d);
  });
  EXPECT_EQ(choose(*chooser()), (apps + "/Talk.app").toStdString());
}

TEST_F(Apps, OpeningABundleChoosesItAndAPlainFolderOpens) {
  // Activating an item (double click, Return in the list) is how a user
  // opens a folder; a bundle must not open into its Contents.
  QString inside;
  whenOpenIn(apps, [&](QFileDialog* d) {
    d->selectFile(QStringLiteral("Utilities"));
    accept(d);  // a plain folder: opened, nothing chosen
    inside = d->directory().absolutePath();
    auto* list = d->findChild<QListView*>(QStringLiteral("listView"));
    auto* model = d->findChild<QFileSystemModel*>();
    ASSERT_TRUE(list && model);
    const QModelIndex meet = model->index(apps + "/Utilities/Meet.app");
    ASSERT_TRUE(meet.isValid());
    QModelIndex shown = meet;
    if (auto* proxy = d->proxyModel()) shown = proxy->mapFromSource(meet);
    emit list->activated(shown);
    // A dialog that opened the bundle instead would wait for a user.
    QTimer::singleShot(0, d, [d] {
      if (d->isVisible()) d->reject();
    });
  });
  EXPECT_EQ(choose(*chooser()), (apps + "/Utilities/Meet.app").toStdString());
  EXPECT_EQ(inside, apps + "/Utilities");
}

TEST_F(Apps, AChoiceTheEngineCannotIdentifyIsRefusedAndTheDialogStays) {
  QString message;
  bool stayed = false;
  whenOpenIn(apps, [&](QFileDialog* d) {
    whenShown<QMessageBox>([&, d](QMessageBox* box) {
      message = box->text();
      box->accept();
      // Back in the dialog: still open, for another choice or Cancel.
      QTimer::singleShot(0, [&, d] {
        stayed = d->isVisible();
        d->reject();
      });
    });
    d->selectFile(QStringLiteral("NoId.app"));
    accept(d);
    EXPECT_TRUE(message.isEmpty()) << "the refusal ran a loop of its own, which blocks the rest of the program";
  });
  EXPECT_EQ(choose(*chooser()), std::nullopt);
  EXPECT_EQ(message, "“NoId.app” can’t be added: it is not an app bundle with an identifier.");
  EXPECT_TRUE(stayed);
}

TEST_F(Apps, TheChooserChangesNothingOnDisk) {
  // What Qt's dialog offers on a selected item (the Delete key, its menu,
  // F2, the toolbar's New Folder, drops onto a folder) on a bundle the
  // user may well hold dear. A box that shows is answered "Yes", as the
  // user in a hurry would.
  QStringList boxes, offered;
  bool newFolder = true, editing = true, dragging = true;
  Qt::ItemFlags flags;
  std::function<void()> answer = [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      boxes << box->text();
      box->done(QMessageBox::Yes);
    }
  };
  QTimer answering;
  QObject::connect(&answering, &QTimer::timeout, answer);
  answering.start(10);
  whenOpenIn(apps, [&](QFileDialog* d) {
    auto* list = d->findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_NE(list, nullptr);
    const QModelIndex talk = shownIndex(d, apps + "/Talk.app");
    ASSERT_TRUE(talk.isValid());
    list->setCurrentIndex(talk);
    list->selectionModel()->select(talk, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    flags = list->model()->flags(shownIndex(d, apps + "/Utilities"));

    // The Delete key: Qt's shortcut on its views.
    int deleteKeys = 0;
    for (QShortcut* shortcut : d->findChildren<QShortcut*>()) {
      if (shortcut->key() != QKeySequence(QKeySequence::Delete)) continue;
      ++deleteKeys;
      emit shortcut->activated();
    }
    EXPECT_GT(deleteKeys, 0) << "Qt's dialog no longer takes the Delete key as a shortcut: test it another way";

    // F2 on the selected item.
    QKeyEvent f2(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier);
    QApplication::sendEvent(list, &f2);
    const auto editors = list->viewport()->findChildren<QLineEdit*>();
    editing = std::any_of(editors.begin(), editors.end(), [](QLineEdit* e) { return e->isVisible(); });

    // The menu on the item (Qt runs it in a loop of its own), with what it
    // shows.
    bool menu = false;
    QTimer closing;
    QObject::connect(&closing, &QTimer::timeout, [&] {
      auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!popup) return;
      menu = true;
      for (QAction* a : popup->actions())
        if (a->isVisible() && !a->isSeparator()) offered << a->objectName();
      popup->close();
    });
    closing.start(10);
    emit list->customContextMenuRequested(list->visualRect(shownIndex(d, apps + "/Talk.app")).center());
    closing.stop();
    EXPECT_TRUE(menu) << "no menu on the item";
    auto* button = d->findChild<QToolButton*>(QStringLiteral("newFolderButton"));
    newFolder = button && button->isVisible() && button->isEnabled();
    auto* tree = d->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
    dragging = list->dragEnabled() || (tree && tree->dragEnabled());
    d->reject();
  });
  EXPECT_EQ(choose(*chooser()), std::nullopt);
  answering.stop();
  EXPECT_TRUE(boxes.isEmpty()) << boxes.join(" | ").toStdString();
  EXPECT_TRUE(QFileInfo::exists(apps + "/Talk.app/Contents/Info.plist")) << "the bundle is gone";
  // Of Qt's menu on an item, "Show hidden files" alone.
  EXPECT_EQ(offered.join(", ").toStdString(), "qt_show_hidden_action");
  EXPECT_FALSE(newFolder) << "New Folder on the toolbar";
  EXPECT_FALSE(editing) << "F2 opened the name for editing";
  EXPECT_FALSE(dragging) << "an item can be dragged out (and moved) into a file manager";
  EXPECT_FALSE(flags & (Qt::ItemIsEditable | Qt::ItemIsDropEnabled)) << "a folder takes drops or a new name";
  EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 5);
}

TEST_F(Apps, QtsOwnBoxesAreModalToTheChooserAlone) {
  // A folder among the chooser's recent places (kept by Qt from earlier
  // runs) that is gone by the time it is picked: Qt says so in a box of its
  // own. Meanwhile another window of the program (the panel, say) takes
  // clicks.
  const QString gone = apps + "/Old";
  QWidget window;
  window.resize(300, 200);
  window.show();
  QPushButton other(QStringLiteral("Other"));
  other.show();
  int clicks = 0;
  QObject::connect(&other, &QPushButton::clicked, [&] { ++clicks; });
  QString message;
  Qt::WindowModality modality = Qt::NonModal;
  int row = -1;
  whenOpenIn(apps, [&](QFileDialog* d) {
    d->setHistory({gone});
    auto* combo = d->findChild<QComboBox*>(QStringLiteral("lookInCombo"));
    if (combo) {
      combo->showPopup();  // lists the recent places, as a click on it does
      for (int i = 0; i < combo->count() && row < 0; ++i)
        if (combo->itemData(i, Qt::UserRole + 1).toUrl() == QUrl::fromLocalFile(gone)) row = i;
      combo->hidePopup();
    }
    if (row >= 0) {
      combo->setCurrentIndex(row);
      whenShown<QMessageBox>([&](QMessageBox* box) {
        message = box->text();
        modality = box->windowHandle() ? box->windowHandle()->modality() : box->windowModality();
        click_through_window(&other);
        box->accept();
      });
      emit combo->textActivated(combo->itemText(row));
    }
    d->reject();
  });
  EXPECT_EQ(choose(*chooser(), &window), std::nullopt);
  ASSERT_GE(row, 0) << "the gone folder is not among the recent places";
  EXPECT_TRUE(message.contains("Directory not found")) << message.toStdString();
  EXPECT_EQ(modality, Qt::WindowModal);
  EXPECT_EQ(clicks, 1) << "the box blocked another window of the program";
}

}  // namespace
