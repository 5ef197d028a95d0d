#include "look/appearance.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QWidget>

namespace quilvo_ui {

namespace {

const char* const kPortalService = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kPortalInterface = "org.freedesktop.portal.Settings";

// The portal's "color-scheme": 1 prefers dark, 2 prefers light, 0 no
// preference (then the palette decides).
std::optional<bool> scheme_to_dark(const QVariant& v) {
  QVariant value = v;
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  if (!ok || scheme == 0) return std::nullopt;
  return scheme == 1;
}

QPalette dark_palette() {
  QPalette p;
  const QColor window(0x1E, 0x1E, 0x20), base(0x2A, 0x2A, 0x2D), text(0xEC, 0xEA, 0xF6);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, base);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Highlight, QColor(0x0A, 0x84, 0xFF));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::PlaceholderText, QColor(0x8E, 0x8E, 0x93));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6E, 0x6E, 0x73));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6E, 0x6E, 0x73));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6E, 0x6E, 0x73));
  return p;
}

}  // namespace

AppearanceManager& AppearanceManager::shared() {
  static AppearanceManager* manager = new AppearanceManager();  // lives until exit
  return *manager;
}

AppearanceManager::AppearanceManager() {
  if (qGuiApp) desktopPalette_ = QGuiApplication::palette();
  dark_ = desktopDark();
  lastDesktopDark_ = dark_;
  readPortal();
}

void AppearanceManager::readPortal() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
              QString::fromLatin1(kPortalInterface), QStringLiteral("SettingChanged"), this,
              SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                                     QString::fromLatin1(kPortalInterface), QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  // Asynchronous: a missing portal must not hold up the start.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<QVariant> reply = *w;
    w->deleteLater();
    if (reply.isError()) return;
    portalDark_ = scheme_to_dark(reply.value());
    update();
  });
}

void AppearanceManager::portalSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
  if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) return;
  portalDark_ = scheme_to_dark(value.variant());
  update();
}

void AppearanceManager::setDesktopDark(std::optional<bool> dark) {
  portalDark_ = dark;
  update();
}

bool AppearanceManager::desktopDark() const {
  if (portalDark_) return *portalDark_;
  return desktopPalette_.color(QPalette::Window).lightness() < 128;
}

void AppearanceManager::setMode(const QString& mode) {
  mode_ = mode;
  update();
}

bool AppearanceManager::isDark() const { return dark_; }

bool AppearanceManager::isDark(const QWidget* widget) const {
  if (widget) {
    const QWidget* window = widget->window();
    const QString forced = window ? window->property("quilvoAppearance").toString() : QString();
    if (forced == QLatin1String("dark")) return true;
    if (forced == QLatin1String("light")) return false;
  }
  return dark_;
}

void AppearanceManager::setWindowAppearance(QWidget* window, const QString& mode) {
  if (!window) return;
  const bool forced = mode == QLatin1String("light") || mode == QLatin1String("dark");
  window->setProperty("quilvoAppearance", forced ? mode : QString());
  window->update();
}

void AppearanceManager::update() {
  if (desktopDark() != lastDesktopDark_) {
    lastDesktopDark_ = desktopDark();
    emit desktopAppearanceChanged(lastDesktopDark_);
  }
  bool dark = false;
  if (mode_ == QLatin1String("dark")) {
    dark = true;
  } else if (mode_ == QLatin1String("light")) {
    dark = false;
  } else {
    dark = desktopDark();
  }
  const bool changed = dark != dark_ || !applied_;
  dark_ = dark;
  applied_ = true;
  if (!changed) return;
  // Stock widgets (menus, the settings controls) follow through the palette.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QApplication::setPalette(dark ? dark_palette() : desktopPalette_);
  }
  emit appearanceChanged(dark);
}

}  // namespace quilvo_ui
