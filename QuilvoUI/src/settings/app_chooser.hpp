#pragma once
// The application chooser behind "Add App…": returns the path of the
// application bundle the user picked, or none when cancelled. The engine
// knows an application only by the identifier in its bundle's Info.plist,
// so the chooser offers bundles, takes one as a single item, and refuses
// what the engine could not identify instead of sending it to nothing.
#include <QString>
#include <QStringList>
#include <functional>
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

// On this desktop: Qt's own file dialog over folders, where an `.app`
// folder is chosen, not entered. `systemFolder` gives the audio system's
// application folder at the time of asking (empty: none known).
std::unique_ptr<AppChooser> makeDesktopAppChooser(std::function<QString()> systemFolder = {});

// The folders the chooser offers, the one it starts in first: the system's
// application folder, "/Applications", the home folder; only those that
// exist, each once.
QStringList applicationFolders(const QString& systemFolder);

// Why the engine could not add `path` as an application (the text the user
// sees), or none when it is a bundle with an identifier.
std::optional<QString> refusalFor(const QString& path);

}  // namespace quilvo_ui
