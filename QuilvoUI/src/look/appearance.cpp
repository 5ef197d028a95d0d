#include "look/appearance.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QWidget>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "look/palette.hpp"
#include "platform/signal_stack.hpp"

namespace quilvo_ui {

namespace {

const char* const kPortalService = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kPortalInterface = "org.freedesktop.portal.Settings";
// A bus that is there connects within milliseconds.
constexpr std::chrono::milliseconds kBusWait{1000};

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

// The stock widgets (menus, scroll bars, the file dialog) in this program's
// own colours, light and dark, rather than the desktop's plain palette.
QPalette stock_palette(bool dark) {
  auto pick = [dark](const char* light, const char* darkHex) { return hexColor(dark ? darkHex : light); };
  QPalette p;
  const QColor window = pick("#F6F6F7", "#1E1E20"), base = pick("#FFFFFF", "#2A2A2D");
  const QColor text = pick("#1D1D1F", "#ECEAF6"), faded = pick("#A1A1A6", "#6E6E73");
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Text, text);
  // Set off from the base, so a scroll bar's handle shows on its groove.
  p.setColor(QPalette::Button, pick("#E5E5EA", "#3A3A3C"));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  // The shades the styles draw edges, grooves and scroll-bar handles with.
  p.setColor(QPalette::Light, pick("#FFFFFF", "#48484A"));
  p.setColor(QPalette::Midlight, pick("#F0F0F2", "#3A3A3C"));
  p.setColor(QPalette::Mid, pick("#C7C7CC", "#2C2C2E"));
  p.setColor(QPalette::Dark, pick("#AEAEB2", "#1C1C1E"));
  p.setColor(QPalette::Shadow, pick("#8E8E93", "#000000"));
  p.setColor(QPalette::Highlight, Palette::accent().resolve(dark));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, Palette::accent().resolve(dark));
  p.setColor(QPalette::PlaceholderText, QColor(0x8E, 0x8E, 0x93));
  for (auto role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText})
    p.setColor(QPalette::Disabled, role, faded);
  return p;
}

}  // namespace

std::optional<QDBusConnection> sessionBusWithin(std::chrono::milliseconds bound,
                                                std::function<QDBusConnection()> open) {
  struct Cell {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<QDBusConnection> bus;
  };
  auto cell = std::make_shared<Cell>();
  try {
    // Detached: a connection that never comes leaves the thread waiting
    // until the process ends, and nothing else with it.
    std::thread([cell, open = std::move(open)] {
      const platform::SignalStack signal_stack;
      QDBusConnection bus = open();
      std::lock_guard lk(cell->mu);
      cell->bus.emplace(std::move(bus));
      cell->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lk(cell->mu);
  if (!cell->cv.wait_for(lk, bound, [&] { return cell->bus.has_value(); })) return std::nullopt;
  return cell->bus;
}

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
  // Bounded: the start must not hang on a bus that cannot connect.
  const std::optional<QDBusConnection> found = sessionBusWithin(kBusWait);
  if (!found || !found->isConnected()) return;
  QDBusConnection bus = *found;
  bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
              QString::fromLatin1(kPortalInterface), QStringLiteral("SettingChanged"), this,
              SLOT(portalSettingChanged(QDBusMessage)));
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

// Takes the whole message: Qt 6.4 refuses to connect a signal to a slot with
// a QDBusVariant parameter, and the scheme's changes would never arrive.
void AppearanceManager::portalSettingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (args.size() != 3 || args[0].toString() != QLatin1String("org.freedesktop.appearance") ||
      args[1].toString() != QLatin1String("color-scheme"))
    return;
  portalDark_ = scheme_to_dark(args[2]);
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
  // Stock widgets (menus, scroll bars, dialogs) follow through the palette.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::setPalette(stock_palette(dark));
  emit appearanceChanged(dark);
}

}  // namespace quilvo_ui
