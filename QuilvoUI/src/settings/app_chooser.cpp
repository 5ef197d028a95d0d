#include "settings/app_chooser.hpp"

#include <QAbstractItemView>
#include <QAction>
#include <QChildEvent>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

#include "sound_core/apps/apps.hpp"

namespace quilvo_ui {

QStringList applicationFolders(const QString& systemFolder) {
  QStringList folders;
  for (const QString& dir : {systemFolder, QStringLiteral("/Applications"), QDir::homePath()}) {
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) continue;
    const QString clean = QDir::cleanPath(dir);
    if (!folders.contains(clean)) folders << clean;
  }
  return folders;
}

std::optional<QString> refusalFor(const QString& path) {
  // The engine's own reading, so the dialog refuses exactly what it would
  // drop without a word.
  sound_core::AppResolver resolver;
  if (!path.isEmpty() && sound_core::resolve_app(resolver, path.toStdString())) return std::nullopt;
  const QString name = QFileInfo(path).fileName();
  return QStringLiteral("“%1” can’t be added: it is not an app bundle with an identifier.")
      .arg(name.isEmpty() ? path : name);
}

namespace {

bool isBundle(const QString& path) {
  return path.endsWith(QStringLiteral(".app"), Qt::CaseInsensitive) && QFileInfo(path).isDir();
}

// Folders only, as a bundle is one; choosing or entering an `.app` folder
// takes it, any other folder is opened.
class BundleDialog : public QFileDialog {
 public:
  explicit BundleDialog(QWidget* parent) : QFileDialog(parent) {
    connect(this, &QFileDialog::directoryEntered, this, [this](const QString& dir) {
      if (!isBundle(dir)) return;
      // Back out of the bundle first; the choice is made once the view has
      // settled from entering it.
      setDirectory(QFileInfo(dir).absolutePath());
      QPointer<BundleDialog> self(this);
      QTimer::singleShot(0, this, [self, dir] {
        if (self) self->choose(dir);
      });
    });
  }

  void accept() override {
    const QStringList files = selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return;
    choose(files.front());
  }

  const QString& chosen() const { return chosen_; }

  // Read-only: Qt's rename, delete and new folder (its menu, the Delete
  // key, the toolbar, drops onto folders) have no place in a dialog that
  // only picks an app, where one slip costs the user's files. What the
  // read-only model only disables is hidden as well.
  void makeReadOnly() {
    setOption(QFileDialog::ReadOnly);
    for (const char* name : {"qt_rename_action", "qt_delete_action", "qt_new_folder_action"})
      if (auto* action = findChild<QAction*>(QLatin1String(name))) action->setVisible(false);
    // Hidden, it also keeps "New Folder" out of the menu.
    if (auto* button = findChild<QToolButton*>(QStringLiteral("newFolderButton"))) button->hide();
    // A drag out of the file views into a file manager can move the item.
    for (const char* name : {"listView", "treeView"})
      if (auto* view = findChild<QAbstractItemView*>(QLatin1String(name))) view->setDragEnabled(false);
  }

 protected:
  // Qt's own boxes (a folder from its list that is gone, say) run a loop of
  // their own, modal to the whole program: made modal to the chooser alone
  // before they show, the status item, the panel and a second launch go on.
  void childEvent(QChildEvent* event) override {
    if (event->type() == QEvent::ChildPolished) {
      auto* box = qobject_cast<QDialog*>(event->child());
      if (box && box->isWindow() && !box->isVisible()) {
        box->setWindowModality(Qt::WindowModal);
        // A box made modal already (QMessageBox is) has its window made:
        // the widget's setting does not reach it.
        if (QWindow* window = box->windowHandle()) window->setModality(Qt::WindowModal);
      }
    }
    QFileDialog::childEvent(event);
  }

 private:
  void choose(const QString& path) {
    if (QFileInfo(path).isDir() && !isBundle(path)) {
      setDirectory(path);
      // As Qt's own dialog does on opening a folder: the typed name is spent.
      if (auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        name->clear();
        if (name->completer() && name->completer()->popup()) name->completer()->popup()->hide();
      }
      return;
    }
    if (const auto refusal = refusalFor(path)) {
      // Modal to the chooser alone, like the chooser to its window.
      auto* box = new QMessageBox(QMessageBox::Warning, QString(), *refusal, QMessageBox::Ok, this);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->setTextFormat(Qt::PlainText);
      box->open();
      return;
    }
    chosen_ = path;
    QDialog::accept();
  }

  QString chosen_;
};

class DesktopAppChooser : public AppChooser {
 public:
  explicit DesktopAppChooser(std::function<QString()> systemFolder) : systemFolder_(std::move(systemFolder)) {}

  void chooseApplication(QWidget* parent, Done done) override {
    // A child of the window: it goes with the window, and so does the
    // pending `done`.
    auto* dialog = new BundleDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The desktop's own dialog knows nothing of this program's light or
    // dark, nor of bundles.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->makeReadOnly();
    // Qt names a folder chooser "Find Directory"; this one picks an app.
    dialog->setWindowTitle(QStringLiteral("Add App"));
    dialog->setLabelText(QFileDialog::FileName, QStringLiteral("App:"));
    dialog->setNameFilter(QStringLiteral("Apps (*.app)"));
    const QStringList folders = applicationFolders(systemFolder_ ? systemFolder_() : QString());
    QList<QUrl> sidebar;
    for (const QString& dir : folders) sidebar << QUrl::fromLocalFile(dir);
    dialog->setSidebarUrls(sidebar);
    if (!folders.isEmpty()) dialog->setDirectory(folders.front());
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
      std::optional<std::string> path;
      if (result == QDialog::Accepted && !dialog->chosen().isEmpty()) path = dialog->chosen().toStdString();
      if (done) done(std::move(path));
    });
    // Window-modal, without a loop of its own: exec() would block every
    // other window of the program, the status item's and the panel's too.
    dialog->open();
  }

 private:
  std::function<QString()> systemFolder_;
};

}  // namespace

std::unique_ptr<AppChooser> makeDesktopAppChooser(std::function<QString()> systemFolder) {
  return std::make_unique<DesktopAppChooser>(std::move(systemFolder));
}

}  // namespace quilvo_ui
