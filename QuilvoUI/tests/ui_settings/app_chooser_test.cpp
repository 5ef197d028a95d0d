// The "Add App…" chooser: it starts in the audio system's application
// folder, takes a bundle as one item, opens plain folders, and refuses what
// the engine could not identify with a message instead of a silent nothing.
#include <QAbstractProxyModel>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QListView>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include "settings/app_chooser.hpp"
#include "settings_fixture.hpp"

namespace {

using namespace quilvo_ui;
using settings_test::choose;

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

}  // namespace
