#include "settings/app_chooser.hpp"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace quilvo_ui {

QString applicationsFolder() {
  if (QDir(QStringLiteral("/Applications")).exists()) return QStringLiteral("/Applications");
  const QStringList shared = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
  for (const QString& dir : shared)
    if (QDir(dir).exists()) return dir;
  return QStringLiteral("/usr/share/applications");
}

namespace {

class DesktopAppChooser : public AppChooser {
 public:
  std::optional<std::string> chooseApplication(QWidget* parent) override {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The desktop's own dialog knows nothing of this program's light or dark.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setDirectory(applicationsFolder());
    dialog.setNameFilters({QStringLiteral("Applications (*.desktop *.app)"), QStringLiteral("Executables (*)")});
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return files.front().toStdString();
  }
};

}  // namespace

std::unique_ptr<AppChooser> makeDesktopAppChooser() { return std::make_unique<DesktopAppChooser>(); }

}  // namespace quilvo_ui
