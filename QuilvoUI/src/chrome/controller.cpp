#include "chrome/controller.hpp"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <cmath>

#include "bridge/bridge.hpp"
#include "chrome/indicator.hpp"
#include "chrome/key_tap.hpp"
#include "settings/settings_controller.hpp"
#include "chrome/ui_command.hpp"
#include "chrome/icon_ink.hpp"
#include "look/symbols.hpp"
#include "panel/panel_root.hpp"
#include "look/appearance.hpp"
#include "model/store.hpp"
#include "chrome/panel_window.hpp"
#include "chrome/status_item.hpp"

namespace quilvo_ui {

IconChoice chooseIcon(const std::optional<SoundView>& view) {
  IconChoice c;
  if (!view) {
    c.symbol = QStringLiteral("speaker.wave.3.fill");
    c.value = 1.0;
  } else if (view->master.muted || !(view->master.fraction > 0.0f)) {
    c.symbol = QStringLiteral("speaker.slash.fill");
    c.value = view->master.fraction;
  } else {
    c.symbol = QStringLiteral("speaker.wave.3.fill");
    c.value = view->master.fraction;
  }
  c.badge = view && view->mic.muted;
  // The integer part toward zero of 4 × value; a NaN cannot reach here (the
  // decoder refuses non-finite numbers).
  const double quarters = std::trunc(4.0 * c.value);
  c.key = c.symbol + QLatin1Char('-') + QString::number(static_cast<long long>(quarters)) + QLatin1Char('-') +
          (c.badge ? QStringLiteral("true") : QStringLiteral("false"));
  c.toolTip = QStringLiteral("Quilvo");
  if (view) c.toolTip += QStringLiteral(" — ") + QString::fromStdString(view->master.deviceName);
  if (c.badge) c.toolTip += QStringLiteral(" · Microphone muted");
  return c;
}

PanelRoom panelRoom(const QRect& anchor, const QRect& visible, const QRect& screen) {
  // Exclusive right and bottom edges throughout.
  const int aTop = anchor.y(), aBottom = anchor.y() + anchor.height();
  const int aLeft = anchor.x(), aRight = anchor.x() + anchor.width();
  const int vTop = visible.y() + 4, vBottom = visible.y() + visible.height() - 4;
  const int vLeft = visible.x() + 6, vRight = visible.x() + visible.width() - 6;
  const QRect s = screen.isEmpty() ? visible : screen;
  const int toTop = aTop - s.y(), toBottom = s.y() + s.height() - aBottom;
  const int toLeft = aLeft - s.x(), toRight = s.x() + s.width() - aRight;
  PanelRoom room;
  // A corner counts as the top or bottom: bars along those are the norm. An
  // icon within its own height of either edge is at that edge, whatever a
  // pixel of the tray's border or of rounding at a large scale says.
  const int toBar = std::min(toTop, toBottom);
  if (toBar > anchor.height() && std::min(toLeft, toRight) < toBar) {
    room.besideIcon = true;
    if (toLeft <= toRight) {
      room.rect = QRect(QPoint(aRight + 8, vTop), QPoint(vRight - 1, vBottom - 1));
    } else {
      room.rect = QRect(QPoint(vLeft, vTop), QPoint(aLeft - 8 - 1, vBottom - 1));
    }
  } else if (toTop <= toBottom) {
    room.rect = QRect(QPoint(vLeft, aBottom + 8), QPoint(vRight - 1, vBottom - 1));
  } else {
    room.aboveIcon = true;
    room.rect = QRect(QPoint(vLeft, vTop), QPoint(vRight - 1, aTop - 8 - 1));
  }
  return room;
}

namespace {

// The height capped to the room; a room with no height at all (a screen
// smaller than any panel) caps nothing.
int cappedHeight(int h, const QRect& room) { return room.height() > 0 ? std::min(h, room.height()) : h; }

}  // namespace

QRect placePanel(const QRect& anchor, const QSize& size, const QRect& visible, const QRect& screen) {
  const PanelRoom room = panelRoom(anchor, visible, screen);
  const QRect& r = room.rect;
  const int w = size.width(), h = cappedHeight(size.height(), r);
  if (room.besideIcon) {
    const bool right = r.x() > anchor.x();
    const int x = right ? r.x() : r.x() + r.width() - w;
    int y = static_cast<int>(std::floor(anchor.y() + anchor.height() / 2.0 - h / 2.0));
    y = std::max(std::min(y, r.y() + r.height() - h), r.y());
    return {x, y, w, h};
  }
  // Centre on the anchor: anchor.x + anchor.w/2 - w/2, rounded down.
  int x = static_cast<int>(std::floor(anchor.x() + anchor.width() / 2.0 - w / 2.0));
  x = std::max(x, visible.x() + 6);
  x = std::min(x, visible.x() + visible.width() - w - 6);  // applied last: the right side wins
  const int y = room.aboveIcon ? r.y() + r.height() - h : r.y();
  return {x, y, w, h};
}

QRect refitPanel(const QRect& frame, const QSize& size, const std::optional<PanelRoom>& room) {
  if (!room) return {frame.x(), frame.y(), size.width(), size.height()};
  const QRect& r = room->rect;
  const int h = cappedHeight(size.height(), r);
  int y = room->aboveIcon ? frame.y() + frame.height() - h : frame.y();
  if (r.height() > 0) y = std::max(std::min(y, r.y() + r.height() - h), r.y());
  return {frame.x(), y, size.width(), h};
}

QRect fallbackAnchor(const QRect& available) {
  return {available.x() + available.width() - 30, available.y(), 24, 0};
}

QString appearanceMode(const std::string& name) {
  if (name == "light") return QStringLiteral("light");
  if (name == "dark") return QStringLiteral("dark");
  return QStringLiteral("automatic");
}

Controller& Controller::shared() {
  static Controller* c = new Controller(Store::shared());  // lives until exit
  return *c;
}

Controller::Controller(Store& store, QObject* parent) : QObject(parent), store_(store) {
  settingsOpener_ = [](const std::optional<QString>& page) { SettingsController::shared().show(page); };
}

Controller::~Controller() = default;

void Controller::setPanelContentFactory(PanelContentFactory factory) { contentFactory_ = std::move(factory); }
void Controller::setSettingsOpener(std::function<void(const std::optional<QString>&)> opener) {
  settingsOpener_ = std::move(opener);
}
void Controller::setStatusItemFactory(std::function<std::unique_ptr<StatusItem>()> factory) {
  itemFactory_ = std::move(factory);
}

void Controller::apply(std::string_view bytes) {
  store_.apply(bytes);
  const auto& view = store_.view();
  if (!view) return;
  const QString mode = appearanceMode(view->appearance);
  if (mode != appearance_) applyAppearance(mode);
  updateIcon();
  resizePanel(false);
  indicator().show(view->indicator, view->settings.showIndicator);
  keyTap().setWanted(volumeKeysWanted(*view));
  if (tapWaitsForView_) {
    tapWaitsForView_ = false;
    keyTap().start();
  }
}

void Controller::applyAppearance(const QString& mode) {
  appearance_ = mode;
  AppearanceManager::shared().setMode(mode);
  // A panel not made yet takes the mode when it is made.
  if (panel_) AppearanceManager::setWindowAppearance(panel_, appearance_);
}

void Controller::handleCommand(std::string_view bytes) {
  const auto command = parseUiCommand(bytes);
  if (!command) return;
  switch (command->kind) {
    case UiCommand::Kind::TogglePanel:
      if (panelVisible()) {
        closePanel();
      } else {
        openPanel();
      }
      break;
    case UiCommand::Kind::OpenSettings: {
      std::optional<QString> page;
      if (command->page) page = QString::fromStdString(*command->page);
      if (settingsOpener_) settingsOpener_(page);
      break;
    }
    case UiCommand::Kind::ApplicationsFolder:
      store_.setApplicationsFolder(QString::fromStdString(command->path));
      break;
  }
}

bool volumeKeysWanted(const SoundView& view) {
  // `settable` is true for a soft volume too (the slider drives it): the keys
  // follow `hardware`, as the engine's flag does.
  return view.settings.displayVolumeKeys && view.permission.accessibility && view.master.deviceUid.has_value() &&
         !view.master.hardware;
}

void Controller::setup() {
  if (item_) return;
  item_ = itemFactory_ ? itemFactory_() : makeStatusItem();
  QPointer<Controller> self(this);
  connect(item_.get(), &StatusItem::surfaceChanged, this, [this] {
    lastIcon_.clear();
    updateIcon();
  });
  connect(item_.get(), &StatusItem::clicked, this, [this](bool right) {
    if (right) {
      showMenu();
    } else {
      togglePanel();
    }
  });
  // Revealing or hiding a list refits the panel, animated, once the change
  // has settled on the main loop.
  if (!reveals_) {
    reveals_ = true;
    auto refit = [self] {
      if (self) self->resizePanel(true);
    };
    connect(&store_, &Store::showOutputsChanged, this, refit, Qt::QueuedConnection);
    connect(&store_, &Store::showEqChanged, this, refit, Qt::QueuedConnection);
    connect(&store_, &Store::showInputsChanged, this, refit, Qt::QueuedConnection);
    // The icon sits on the desktop's tray, not in our windows: where the
    // tray's colours are unknown it takes the desktop's label colour,
    // whatever appearance our own windows are forced to.
    connect(&AppearanceManager::shared(), &AppearanceManager::desktopAppearanceChanged, this, [this] {
      lastIcon_.clear();
      updateIcon();
    });
  }
  updateIcon();
  // Trust is read from the state document: asked before the first one, the
  // tap would find none and take the keys only at its 5 s retry.
  if (store_.view()) {
    keyTap().start();
  } else {
    tapWaitsForView_ = true;
  }
}

KeyTap& Controller::keyTap() { return keyTap_ ? *keyTap_ : KeyTap::shared(); }
IndicatorController& Controller::indicator() { return indicator_ ? *indicator_ : IndicatorController::shared(); }

QPixmap Controller::iconWithMicBadge(const QPixmap& image, const QColor& color) const {
  SymbolConfig c;
  c.pointSize = 12;
  c.weight = SymbolWeight::Medium;
  c.color = color;
  c.devicePixelRatio = image.devicePixelRatio();
  const QPixmap badge = symbolPixmap(QStringLiteral("mic.slash.fill"), c);
  if (badge.isNull()) return {};
  const QSizeF is = QSizeF(image.size()) / image.devicePixelRatio();
  const QSizeF bs = QSizeF(badge.size()) / badge.devicePixelRatio();
  const QSizeF canvas(is.width() + 3 + bs.width(), std::max(is.height(), bs.height()));
  const qreal dpr = image.devicePixelRatio();
  QPixmap out(QSize(static_cast<int>(std::ceil(canvas.width() * dpr)), static_cast<int>(std::ceil(canvas.height() * dpr))));
  out.setDevicePixelRatio(dpr);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.drawPixmap(QPointF(0, (canvas.height() - is.height()) / 2), image);
  p.drawPixmap(QPointF(is.width() + 3, (canvas.height() - bs.height()) / 2), badge);
  return out;
}

QPixmap Controller::squareIconWithMicBadge(const QPixmap& image, const QColor& color, int side) const {
  // A tray scales a wide image down into its square, which shrinks the badge
  // to a smudge: here the speaker takes the upper left of the square and the
  // badge, as large as legibility needs, its lower right, cut free of the
  // speaker.
  const qreal dpr = image.devicePixelRatio();
  SymbolConfig c;
  c.pointSize = side * 0.6 / 1.2;  // drawn at its final size, not scaled up
  c.weight = SymbolWeight::Bold;
  c.color = color;
  c.devicePixelRatio = dpr;
  const QPixmap badge = symbolPixmap(QStringLiteral("mic.slash.fill"), c);
  if (badge.isNull()) return {};
  QPixmap out(QSize(static_cast<int>(std::ceil(side * dpr)), static_cast<int>(std::ceil(side * dpr))));
  out.setDevicePixelRatio(dpr);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QSizeF is = QSizeF(image.size()) / dpr;
  const qreal k = std::min(side * 0.8 / is.width(), side * 0.8 / is.height());
  const QSizeF speaker = is * k;
  p.drawPixmap(QRectF(QPointF(0, 0), speaker), image, QRectF(image.rect()));
  const QSizeF bs = QSizeF(badge.size()) / dpr;
  const qreal bk = std::min(side * 0.6 / bs.width(), side * 0.6 / bs.height());
  const QRectF target(QPointF(side - bs.width() * bk, side - bs.height() * bk), bs * bk);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawRoundedRect(target.adjusted(-1.5, -1.5, 1.5, 1.5), 3, 3);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.drawPixmap(target, badge, QRectF(badge.rect()));
  return out;
}

void Controller::updateIcon() {
  if (!item_) return;
  const IconChoice choice = chooseIcon(store_.view());
  if (choice.key == lastIcon_) return;
  lastIcon_ = choice.key;
  // A template image: drawn in an ink that stands out from the tray it sits
  // on, never in the colours of our own forced appearance.
  const IconInk ink = chooseInk(item_->surface(), AppearanceManager::shared().desktopDark());
  const QColor color = ink.glyph;
  SymbolConfig c;
  c.pointSize = 14;
  c.weight = SymbolWeight::Medium;
  c.variableValue = choice.value;
  c.color = color;
  c.devicePixelRatio = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap image = symbolPixmap(choice.symbol, c);
  if ((choice.badge || ink.halo) && !image.isNull()) {
    // A state seen before gets the very pixmap it had: the tray files every
    // new pixmap it is given in the pixmap cache, so drawing the badge anew
    // at each microphone toggle would fill that cache over hours.
    const int slot = item_->squareSlot();
    const QString composed = QStringLiteral("%1-%2-%3-%4")
                                 .arg(image.cacheKey())
                                 .arg(choice.badge ? slot : -1)
                                 .arg(color.name(QColor::HexArgb), ink.halo ? ink.halo->name(QColor::HexArgb) : QString());
    if (const auto it = composedIcons_.constFind(composed); it != composedIcons_.cend()) {
      image = *it;
    } else {
      if (choice.badge) {
        const QPixmap badged = slot > 0 ? squareIconWithMicBadge(image, color, slot) : iconWithMicBadge(image, color);
        if (!badged.isNull()) image = badged;
      }
      if (ink.halo) image = withHalo(image, *ink.halo);
      // The states are few (levels × badge × ink); a tray whose colours keep
      // changing must not grow the table without end.
      if (composedIcons_.size() >= 64) composedIcons_.clear();
      composedIcons_.insert(composed, image);
    }
  }
  item_->setIcon(image);
  item_->setToolTip(choice.toolTip);
}

void Controller::showMenu() {
  if (!item_) return;
  auto* menu = new QMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<Controller> self(this);
  QAction* settings = menu->addAction(QStringLiteral("Settings…"), [self] {
    if (self) self->openSettings();
  });
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  menu->addSeparator();
  QAction* quitItem = menu->addAction(QStringLiteral("Quit Quilvo"), [self] {
    if (self) self->quit();
  });
  quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  item_->popUpMenu(menu);
}

void Controller::openSettings() {
  if (settingsOpener_) settingsOpener_(std::nullopt);
}

void Controller::quit() { sendType("quit"); }

void Controller::togglePanel() {
  if (panelVisible()) {
    closePanel();
    return;
  }
  // The click that took focus away from the panel has just closed it: this
  // same click must not open it again.
  if (closedByDeactivation_.isValid() && closedByDeactivation_.elapsed() < 300) {
    closedByDeactivation_.invalidate();
    return;
  }
  openPanel();
}

bool Controller::panelVisible() const { return panel_ && panel_->isVisible(); }

QSize Controller::fittingSize() const {
  if (!host_) return {PanelWindow::kWidth, PanelWindow::kHeight};
  if (host_->layout()) host_->layout()->activate();
  return host_->sizeHint();
}

PanelWindow* Controller::makePanel() {
  panel_ = new PanelWindow();
  AppearanceManager::setWindowAppearance(panel_, appearance_);
  QPointer<Controller> self(this);
  if (contentFactory_) {
    host_ = contentFactory_(store_, panel_);
  } else {
    PanelActions actions;
    actions.close = [self] {
      if (self) self->closePanel();
    };
    actions.showSettings = [self](const std::optional<QString>& page) {
      if (self && self->settingsOpener_) self->settingsOpener_(page);
    };
    host_ = new PanelView(store_, std::move(actions), panel_);
  }
  panel_->setContent(host_);
  connect(panel_, &PanelWindow::deactivated, this, &Controller::closeUnlessMenuShown);
  return panel_;
}

void Controller::openPanel() {
  PanelWindow* panel = panel_ ? panel_ : makePanel();
  store_.setShowOutputs(false);
  store_.setShowInputs(false);
  send(UiEvent("panel").with("open", true));

  // Without an anchor (a tray that does not tell where it is) the panel opens
  // under the top right corner, so the "open" just sent is true.
  QScreen* primary = QGuiApplication::primaryScreen();
  std::optional<QRect> anchor = item_ ? item_->anchor() : std::nullopt;
  if (!anchor) anchor = fallbackAnchor(primary ? primary->availableGeometry() : QRect());
  QScreen* screen = QGuiApplication::screenAt(anchor->center());
  if (!screen) screen = primary;
  const QRect visible = screen ? screen->availableGeometry() : QRect();
  const QRect whole = screen ? screen->geometry() : QRect();
  room_.reset();
  if (screen) room_ = panelRoom(*anchor, visible, whole);
  // The panel's own view fits itself to the room: its applications' list
  // scrolls, and where even that is too tall, its whole content.
  if (auto* view = qobject_cast<PanelView*>(host_)) view->setHeightLimit(room_ ? room_->rect.height() : 0);
  const QRect frame = placePanel(*anchor, fittingSize(), visible, whole);
  panel->setGeometry(frame);
  // Refits start from this frame: the window system's report of where the
  // window is can be stale while it maps it (X11 window managers first tell
  // a position inside their own frame, 0,0).
  target_ = frame;
  if (opacity_) opacity_->stop();
  panel->setWindowOpacity(animate_ ? 0.0 : 1.0);
  panel->show();
  panel->raise();
  panel->activateWindow();
  if (animate_) {
    auto* fade = new QPropertyAnimation(panel, "windowOpacity", this);
    fade->setDuration(120);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    opacity_ = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
  }
  if (item_) item_->setHighlighted(true);
  removeMonitors();
  qApp->installEventFilter(this);
  keyMonitor_ = true;
  emit panelOpened();
}

void Controller::removeMonitors() {
  if (!keyMonitor_) return;
  qApp->removeEventFilter(this);
  keyMonitor_ = false;
}

void Controller::closePanel() {
  if (!panelVisible()) return;
  removeMonitors();
  if (item_) item_->setHighlighted(false);
  if (geometry_) geometry_->stop();
  if (opacity_) opacity_->stop();
  panel_->hide();
  store_.setShowEq(false);
  // A drag whose release never came must not hold its slider.
  store_.clearPanelDragging();
  send(UiEvent("panel").with("open", false));
  emit panelClosed();
}

void Controller::resizePanel(bool animated) {
  if (!panel_ || !host_ || !panel_->isVisible()) return;
  const QSize size = fittingSize();
  if (size.width() <= 0 || size.height() <= 0) return;
  const QRect from = target_.value_or(panel_->geometry());
  const QRect frame = refitPanel(from, size, room_);
  if (frame == from) return;
  target_ = frame;
  // A refit that cuts into a running one goes on from where that one is.
  QRect start = from;
  if (geometry_ && geometry_->state() == QAbstractAnimation::Running) start = geometry_->currentValue().toRect();
  if (geometry_) geometry_->stop();
  if (animated && animate_) {
    auto* anim = new QPropertyAnimation(panel_, "geometry", this);
    anim->setDuration(220);
    anim->setEasingCurve(QEasingCurve::InOutCubic);
    anim->setStartValue(start);
    anim->setEndValue(frame);
    geometry_ = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  } else {
    panel_->setGeometry(frame);
  }
}

void Controller::closeUnlessMenuShown() {
  if (QApplication::activePopupWidget()) return;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w != panel_ && w->inherits("QMenu")) return;
  }
  const bool wasOpen = panelVisible();
  closePanel();
  if (wasOpen) closedByDeactivation_.start();
}

bool Controller::eventFilter(QObject* watched, QEvent* event) {
  if (keyMonitor_ && event->type() == QEvent::KeyPress && panel_ && panel_->isActiveWindow()) {
    if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      closePanel();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quilvo_ui
