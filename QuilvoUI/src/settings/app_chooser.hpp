#pragma once
// The application chooser behind "Add App…": returns the path of the
// application the user picked, or none when cancelled. The engine identifies
// what the path names; the chooser checks nothing.
#include <QString>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace quilvo_ui {

class AppChooser {
 public:
  virtual ~AppChooser() = default;
  // Runs modally on the main thread.
  virtual std::optional<std::string> chooseApplication(QWidget* parent) = 0;
};

// On this desktop: a file dialog over applications (bundles, `.desktop`
// entries and executables), starting in "/Applications" where that folder
// exists, else in the desktop's own applications folder.
std::unique_ptr<AppChooser> makeDesktopAppChooser();

// The folder the desktop chooser starts in.
QString applicationsFolder();

}  // namespace quilvo_ui
