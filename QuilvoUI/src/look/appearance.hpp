#pragma once
// Light or dark. The settings force "light" or "dark"; "automatic" follows
// the desktop: the XDG desktop portal's colour scheme over D-Bus where a
// portal answers, else the lightness of the desktop's own palette (Qt 6.4
// has no colour-scheme query). Main thread only.
#include <QDBusConnection>
#include <QObject>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QPalette>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

class QWidget;

namespace quilvo_ui {

// Opens the session bus through `open` on a thread of its own and waits at
// most `bound` for it: Qt's bus connection waits for ever for a thread of its
// own, which a per-user process limit can refuse. Nothing when no connection
// came within the bound or no thread could be started.
std::optional<QDBusConnection> sessionBusWithin(std::chrono::milliseconds bound,
                                                std::function<QDBusConnection()> open = &QDBusConnection::sessionBus);

class AppearanceManager : public QObject {
  Q_OBJECT
 public:
  static AppearanceManager& shared();

  // "light", "dark", or anything else (such as "automatic"): follow the desktop.
  void setMode(const QString& mode);
  QString mode() const { return mode_; }
  bool isDark() const;
  // A window forced to "light" or "dark" (its "quilvoAppearance" property)
  // wins over the application's appearance.
  bool isDark(const QWidget* widget) const;
  // Forces one window's appearance; an empty or "automatic" name follows the
  // application again.
  static void setWindowAppearance(QWidget* window, const QString& mode);

  // The desktop's own preference, as last read (for tests: set it directly).
  void setDesktopDark(std::optional<bool> dark);
  // What "automatic" follows, whatever the mode: the tray and the strip are
  // the desktop's surfaces, not ours.
  bool desktopDark() const;

 signals:
  void appearanceChanged(bool dark);
  void desktopAppearanceChanged(bool dark);

 private slots:
  void portalSettingChanged(const QDBusMessage& message);

 private:
  AppearanceManager();
  void readPortal();
  void update();

  QString mode_ = QStringLiteral("automatic");
  std::optional<bool> portalDark_;
  QPalette desktopPalette_;
  bool dark_ = false;
  bool applied_ = false;
  bool lastDesktopDark_ = false;
};

}  // namespace quilvo_ui
