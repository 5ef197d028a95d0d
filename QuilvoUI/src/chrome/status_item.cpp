#include "chrome/status_item.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "look/appearance.hpp"
#include "look/palette.hpp"
#include "look/text.hpp"
#include "sound_core/log.hpp"

namespace quilvo_ui {

// ---- tray ------------------------------------------------------------------

TrayStatusItem::TrayStatusItem() : tray_(new QSystemTrayIcon(this)), sampler_(new QTimer(this)) {
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) emit clicked(false);
    if (reason == QSystemTrayIcon::Context) emit clicked(true);
    sampleLater(300);
  });
  sampler_->setSingleShot(true);
  connect(sampler_, &QTimer::timeout, this, &TrayStatusItem::sample);
  // Trays often change their colours with the desktop's scheme.
  connect(&AppearanceManager::shared(), &AppearanceManager::desktopAppearanceChanged, this, [this] { sampleLater(500); });
  // Shown with its first icon: an item without one is an empty slot in the
  // tray, and Qt warns about it.
}

TrayStatusItem::~TrayStatusItem() { tray_->hide(); }

void TrayStatusItem::setIcon(const QPixmap& pixmap) {
  previous_ = icon_;
  icon_ = pixmap;
  tray_->setIcon(pixmap.isNull() ? QIcon() : QIcon(pixmap));
  if (!pixmap.isNull() && !tray_->isVisible()) {
    if (!shown_) {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QSystemTrayIconSys")) others_.push_back(w);
      shown_ = true;
    }
    tray_->show();
    lookAgain();
  }
}

void TrayStatusItem::lookAgain() {
  // The tray embeds the icon and paints its background in its own time:
  // look soon, then again as it settles.
  settling_ = 3;
  sampleLater(250);
}

void TrayStatusItem::sampleLater(int delayMs) {
  if (!sampler_->isActive() || sampler_->remainingTime() > delayMs) sampler_->start(delayMs);
}

void TrayStatusItem::sample() {
  if (settling_ > 0) {
    static constexpr std::array<int, 3> kAgain{0, 3000, 1000};
    --settling_;
    if (kAgain[static_cast<size_t>(settling_)] > 0) sampleLater(kAgain[static_cast<size_t>(settling_)]);
  }
  TraySurface now;
  now.foreground = publishedTrayForeground();
  now.background = backgroundNow();
  // Unseen now (covered, moved off screen): what was seen last still holds.
  if (!now.background) now.background = surface_.background;
  auto apart = [](const std::optional<QColor>& a, const std::optional<QColor>& b) {
    if (a.has_value() != b.has_value()) return true;
    if (!a) return false;
    return std::abs(a->red() - b->red()) > 8 || std::abs(a->green() - b->green()) > 8 ||
           std::abs(a->blue() - b->blue()) > 8;
  };
  const bool changed = apart(now.foreground, surface_.foreground) || apart(now.background, surface_.background);
  surface_ = now;
  if (changed) emit surfaceChanged();
}

std::optional<QColor> TrayStatusItem::backgroundNow() const {
  if (icon_.isNull()) return std::nullopt;
  // Where the X server has the icon, in its window that shows most (Qt's
  // idea of the place is stale once the tray moved it), and only while the
  // tray shows it with room and none of our windows covers it: else the
  // screen there shows something other than the tray (the strip standing
  // in at the same corner, another surface).
  const auto windows = shownIconWindows();
  std::vector<std::optional<QRect>> shown;
  for (const auto& [w, r] : windows) shown.push_back(r);
  const int i = mostShown(shown);
  if (i < 0 || !shown[i]) return std::nullopt;
  QWidget* icon = windows[static_cast<size_t>(i)].first;
  const auto origin = windowOriginOnScreen(icon->internalWinId());
  if (!origin) return std::nullopt;
  std::vector<QRect> own;  // every other window of ours, other icons' too
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible() || !w->internalWinId()) continue;
    if (std::any_of(windows.begin(), windows.end(), [w](const auto& m) { return m.first == w; })) continue;
    if (const auto r = windowShown(w->internalWinId()); r && !r->isEmpty()) own.push_back(*r);
  }
  const auto area = trayArea(*shown[i], own);
  if (!area) return std::nullopt;
  const qreal dpr = icon->devicePixelRatioF();
  const QRect g(QPointF(QPointF(area->topLeft()) / dpr).toPoint(), QSizeF(QSizeF(area->size()) / dpr).toSize());
  QScreen* screen = QGuiApplication::screenAt(g.center());
  if (!screen || g.isEmpty()) return std::nullopt;
  const QPoint at = g.topLeft() - screen->geometry().topLeft();
  const QPixmap shot = screen->grabWindow(0, at.x(), at.y(), g.width(), g.height());
  if (shot.isNull()) return std::nullopt;
  // Where the tray paints our icons, as it paints them: what is left is
  // the tray's own.
  QImage drawn(shot.size(), QImage::Format_ARGB32_Premultiplied);
  drawn.setDevicePixelRatio(shot.devicePixelRatio());
  drawn.fill(Qt::transparent);
  {
    QPainter p(&drawn);
    const QRect r(QPointF(QPointF(*origin - area->topLeft()) / dpr).toPoint(), icon->size());
    QIcon(icon_).paint(&p, r);
    if (!previous_.isNull()) QIcon(previous_).paint(&p, r);
  }
  return backgroundAround(shot.toImage(), drawn);
}

void TrayStatusItem::setToolTip(const QString& text) {
  toolTip_ = text;
  tray_->setToolTip(plainToolTip(text));
}

QList<QWidget*> TrayStatusItem::iconWindows() const {
  QList<QWidget*> mine;
  if (!shown_) return mine;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->inherits("QSystemTrayIconSys") && !others_.contains(w)) mine.push_back(w);
  return mine;
}

std::vector<std::pair<QWidget*, std::optional<QRect>>> TrayStatusItem::shownIconWindows() const {
  std::vector<std::pair<QWidget*, std::optional<QRect>>> out;
  for (QWidget* w : iconWindows()) {
    // Without a native window (Qt drops it while no tray is there) nothing
    // can be told of it, and asking must not make one.
    if (!w->isVisible() || !w->internalWinId()) continue;
    out.emplace_back(w, windowShown(w->internalWinId(), true));
  }
  return out;
}

std::optional<QRect> TrayStatusItem::anchor() const {
  QRect r = tray_->geometry();
  if (r.isEmpty()) return std::nullopt;
  // The tray moves the window it embeds the icon in (as it grows, as the
  // panel around it moves) without telling the window: ask the X server
  // where the icon is now, in the window of it that shows most.
  const auto windows = shownIconWindows();
  std::vector<std::optional<QRect>> shown;
  for (const auto& [w, s] : windows) shown.push_back(s);
  if (const int i = mostShown(shown); i >= 0) {
    QWidget* best = windows[static_cast<size_t>(i)].first;
    if (const auto at = windowOriginOnScreen(best->internalWinId())) {
      r = QRect(QPointF(*at / best->devicePixelRatioF()).toPoint(), best->size());
    }
  }
  return r;
}

std::optional<bool> TrayStatusItem::hasRoom() const {
  if (!tray_->isVisible()) return std::nullopt;
  std::vector<std::optional<QRect>> shown;
  for (QWidget* w : iconWindows()) shown.push_back(windowShown(w->internalWinId(), true));
  return roomAmong(shown);
}

void TrayStatusItem::popUpMenu(QMenu* menu) {
  const auto a = anchor();
  menu->popup(a ? a->bottomLeft() + QPoint(0, 1) : QCursor::pos());
}

// ---- strip -----------------------------------------------------------------

class StripButton : public QWidget {
 public:
  explicit StripButton(StripStatusItem* item, QWidget* parent) : QWidget(parent), item_(item) {
    setFixedSize(40, 26);
    setAttribute(Qt::WA_Hover);
  }
  void setPixmap(const QPixmap& pm) {
    pixmap_ = pm;
    update();
  }
  void setHighlighted(bool on) {
    highlighted_ = on;
    update();
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (!rect().contains(e->position().toPoint())) return;
    if (e->button() == Qt::LeftButton) emit item_->clicked(false);
    if (e->button() == Qt::RightButton) emit item_->clicked(true);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (highlighted_ || underMouse()) {
      p.setPen(Qt::NoPen);
      p.setBrush(Palette::badgeFill().resolve(this));
      p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 6, 6);
    }
    if (!pixmap_.isNull()) {
      const QSizeF s = QSizeF(pixmap_.size()) / pixmap_.devicePixelRatio();
      p.drawPixmap(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), pixmap_);
    }
  }

 private:
  StripStatusItem* item_;
  QPixmap pixmap_;
  bool highlighted_ = false;
};

namespace {

class StripWindow : public QWidget {
 public:
  StripWindow() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("Quilvo"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = AppearanceManager::shared().isDark(this);
    p.fillRect(rect(), stripBackground(dark));
    p.setPen(dark ? QColor(255, 255, 255, 30) : QColor(0, 0, 0, 30));
    p.drawLine(rect().bottomLeft(), rect().bottomRight());
  }
};

}  // namespace

StripStatusItem::StripStatusItem() : window_(new StripWindow()), button_(new StripButton(this, window_)) {
  auto* layout = new QHBoxLayout(window_);
  layout->setContentsMargins(2, 1, 2, 1);
  layout->addWidget(button_);
  window_->adjustSize();
  place();
  window_->show();
  // The strip stands in for the desktop's bar: it and its icon take the
  // desktop's appearance, never the one our settings force.
  auto follow = [w = window_] {
    AppearanceManager::setWindowAppearance(w, AppearanceManager::shared().desktopDark() ? QStringLiteral("dark")
                                                                                       : QStringLiteral("light"));
  };
  follow();
  connect(&AppearanceManager::shared(), &AppearanceManager::desktopAppearanceChanged, window_, follow);
}

StripStatusItem::~StripStatusItem() { delete window_; }

QColor stripBackground(bool dark) { return dark ? QColor(0x1E, 0x1E, 0x20) : QColor(0xF2, 0xF2, 0xF4); }

TraySurface StripStatusItem::surface() const {
  TraySurface s;
  s.background = stripBackground(AppearanceManager::shared().desktopDark());
  return s;
}

void StripStatusItem::place() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect avail = screen->availableGeometry();
  window_->move(avail.x() + avail.width() - window_->width() - 8, avail.y());
}

void StripStatusItem::setIcon(const QPixmap& pixmap) {
  icon_ = pixmap;
  button_->setPixmap(pixmap);
}

void StripStatusItem::setToolTip(const QString& text) {
  toolTip_ = text;
  button_->setToolTip(plainToolTip(text));
  button_->setAccessibleName(text);
}

std::optional<QRect> StripStatusItem::anchor() const {
  if (!window_->isVisible()) return std::nullopt;
  // Read at the click, from the X server where there is one: in a fresh
  // session the window manager places the strip after Qt last heard where
  // it is, and Qt's idea of it can be the top left corner.
  if (const auto at = windowOriginOnScreen(window_->winId())) {
    const QPoint origin = QPointF(*at / window_->devicePixelRatioF()).toPoint();
    return QRect(origin + button_->mapTo(window_, QPoint(0, 0)), button_->size());
  }
  return QRect(button_->mapToGlobal(QPoint(0, 0)), button_->size());
}

void StripStatusItem::setHighlighted(bool on) {
  highlighted_ = on;
  button_->setHighlighted(on);
}

void StripStatusItem::popUpMenu(QMenu* menu) {
  const auto a = anchor();
  menu->popup(a ? a->bottomLeft() + QPoint(0, 2) : QCursor::pos());
}

// ---- following the tray ----------------------------------------------------

FollowingStatusItem::FollowingStatusItem(Maker make, Probe probe, int intervalMs)
    : make_(std::move(make)), probe_(std::move(probe)) {
  seen_ = probe_();
  use(make_(seen_ && seen_->owner != 0));
  if (intervalMs > 0) {
    // One selection-owner and one property read a tick, and a walk up from
    // the tray icon's window to the root: next to nothing while idle, and a
    // tray that comes or goes is followed within a second.
    timer_ = new QTimer(this);
    timer_->setTimerType(Qt::CoarseTimer);
    connect(timer_, &QTimer::timeout, this, [this] { poll(); });
    timer_->start(intervalMs);
  }
}

FollowingStatusItem::~FollowingStatusItem() = default;

void FollowingStatusItem::use(std::unique_ptr<StatusItem> next) {
  connect(next.get(), &StatusItem::clicked, this, &StatusItem::clicked);
  connect(next.get(), &StatusItem::surfaceChanged, this, &StatusItem::surfaceChanged);
  next->setToolTip(toolTip_);
  next->setHighlighted(highlighted_);
  if (!icon_.isNull()) next->setIcon(icon_);
  // The new item first, then the old one goes: the icon is never missing.
  if (inner_) disconnect(inner_.get(), nullptr, this, nullptr);
  inner_ = std::move(next);
  // Another surface, maybe another slot size: the icon is drawn anew.
  emit surfaceChanged();
}

void FollowingStatusItem::poll(Clock::time_point now) {
  const std::optional<TrayManager> manager = probe_();
  if (!manager) return;
  const std::optional<TrayManager> before = std::exchange(seen_, manager);
  const bool hadTray = before && before->owner != 0;
  if (manager->owner == 0) {
    noRoomSince_.reset();
    seenWithoutRoom_ = false;
    // Starved, the strip shows already; the icon leaves with its tray.
    if (starved_) {
      starved_.reset();
      return;
    }
    if (hadTray) use(make_(false));
    return;
  }
  // A new manager, even right after the old one: it embeds icons and
  // paints its background anew, so the icon is made for it anew.
  if (!before || before->owner != manager->owner) {
    noRoomSince_.reset();
    seenWithoutRoom_ = false;
    use(make_(true));
    starved_.reset();
    return;
  }
  if (before->foreground != manager->foreground) inner_->resample();
  followRoom(now);
}

void FollowingStatusItem::followRoom(Clock::time_point now) {
  StatusItem* tray = starved_ ? starved_.get() : inner_.get();
  const std::optional<bool> room = tray->hasRoom();
  // Only a tray seen holding the icon without room all along counts.
  if (!room || *room) noRoomSince_.reset();
  if (!room) return;
  if (*room) {
    // What the screen showed at the icon's place while it had no room was
    // not the tray: once the strip is gone, the tray is looked at anew.
    const bool back = std::exchange(seenWithoutRoom_, false);
    if (starved_) {
      sound_core::log::get("quilvo_ui")->info("the tray shows the status icon again: the strip goes");
      std::unique_ptr<StatusItem> strip = std::move(inner_);
      use(std::move(starved_));
    }
    if (back) inner_->lookAgain();
    return;
  }
  seenWithoutRoom_ = true;
  if (starved_) return;
  if (!noRoomSince_) noRoomSince_ = now;
  if (now - *noRoomSince_ < kNoRoomGrace) return;
  sound_core::log::get("quilvo_ui")->warn(
      "the tray holds the status icon but shows nothing of it: the strip stands in until it does or another tray "
      "comes");
  std::unique_ptr<StatusItem> strip = make_(false);
  disconnect(inner_.get(), nullptr, this, nullptr);
  starved_ = std::move(inner_);
  use(std::move(strip));
}

void FollowingStatusItem::setIcon(const QPixmap& pixmap) {
  icon_ = pixmap;
  inner_->setIcon(pixmap);
}

void FollowingStatusItem::setToolTip(const QString& text) {
  toolTip_ = text;
  inner_->setToolTip(text);
}

void FollowingStatusItem::setHighlighted(bool on) {
  highlighted_ = on;
  inner_->setHighlighted(on);
}

std::unique_ptr<StatusItem> makeStatusItem() {
  const QByteArray choice = qgetenv("QUILVO_STATUS_ITEM");
  if (choice == "tray") return std::make_unique<TrayStatusItem>();
  if (choice == "strip") return std::make_unique<StripStatusItem>();
  auto probe = std::make_shared<TrayManagerProbe>();
  const auto manager = probe->read();
  const bool available = QSystemTrayIcon::isSystemTrayAvailable();
  // Without X11, or with a tray Qt reaches another way (over D-Bus) while
  // no X11 tray manager is there, the choice made now stands.
  if (!manager || (available && manager->owner == 0)) {
    if (available) return std::make_unique<TrayStatusItem>();
    return std::make_unique<StripStatusItem>();
  }
  auto make = [](bool tray) -> std::unique_ptr<StatusItem> {
    if (tray) return std::make_unique<TrayStatusItem>();
    return std::make_unique<StripStatusItem>();
  };
  return std::make_unique<FollowingStatusItem>(make, [probe] { return probe->read(); }, 500);
}

}  // namespace quilvo_ui
