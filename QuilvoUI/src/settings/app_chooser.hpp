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
  // The chosen bundle's path, or none when cancelled.
  using Done = std::function<void(std::optional<std::string>)>;
  virtual ~AppChooser() = default;
  // Main thread. Opens the chooser over `parent`'s window, modal to that
  // window alone, and returns at once: the status item, the panel and a
  // second launch go on while it is open. `done` is called once it closes,
  // and never when the window goes first (the chooser goes with it).
  virtual void chooseApplication(QWidget* parent, Done done) = 0;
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
