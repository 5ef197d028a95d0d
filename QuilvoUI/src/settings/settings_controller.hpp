#pragma once
// The settings window's owner: builds the window the first time it is asked
// to show it, brings it to the front on every later request, and forgets it
// when it closes. The page chosen survives the window. Main thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "settings/app_chooser.hpp"

class QTimer;

namespace quilvo_ui {

class SettingsNav;
class SettingsView;
class Store;

// The window: "Quilvo Settings", the app menu as its menu bar, and the root
// view. Its frame is saved under "QuilvoSettings".
class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  SettingsWindow(Store& store, SettingsNav& nav, AppChooser& chooser, QString frameFile);
  SettingsView* view() const { return view_; }
  void saveFrame() const;
  // Puts back a frame saved by an earlier window; false when there is none.
  bool restoreFrame();

 signals:
  void closing();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  SettingsView* view_;
  QString frameFile_;
  QTimer* saveTimer_;
  bool ready_ = false;  // frame changes before the first showing are not the user's
};

class SettingsController : public QObject {
  Q_OBJECT
 public:
  // The process-wide controller over Store::shared(), made on first use.
  static SettingsController& shared();
  // `frameFile`: where frames are kept (empty: the user's settings of this
  // program); `chooser`: the "Add App…" chooser (null: the desktop's).
  SettingsController(Store& store, QString frameFile = {}, std::unique_ptr<AppChooser> chooser = nullptr);
  ~SettingsController() override;

  // Shows the window on `page` (none: the page shown last), building it
  // first when there is none.
  void show(const std::optional<QString>& page);
  SettingsWindow* window() const { return window_; }
  SettingsNav& nav() { return *nav_; }
  int windowsBuilt() const { return built_; }

 private:
  void build();

  Store& store_;
  QString frameFile_;
  std::unique_ptr<AppChooser> chooser_;
  SettingsNav* nav_;
  QPointer<SettingsWindow> window_;
  int built_ = 0;
};

}  // namespace quilvo_ui
