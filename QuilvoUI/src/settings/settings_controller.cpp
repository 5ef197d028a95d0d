#include "settings/settings_controller.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QTimer>
#include <algorithm>

#include "model/store.hpp"
#include "settings/app_chooser.hpp"
#include "settings/settings_view.hpp"

namespace quilvo_ui {

namespace {
constexpr const char* kFrameKey = "QuilvoSettings";

// Keeps a window's frame inside `area` (a screen's available geometry): its
// least size and its size no larger than the area leaves room for (the
// pages scroll), and the frame moved in where it sticks out.
void fitInto(QWidget* w, const QRect& area) {
  QSize margins = w->frameGeometry().size() - w->size();
  // Not framed yet, the title bar's height is unknown: keep the style's
  // free for it, so the title bar is not pushed above the screen.
  if (margins.isNull() && !(w->windowFlags() & Qt::FramelessWindowHint))
    margins = QSize(0, w->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, w));
  const QSize room = (area.size() - margins).expandedTo(QSize(1, 1));
  w->setMinimumSize(SettingsView::leastSize().boundedTo(room));
  w->resize(w->size().boundedTo(room));
  const QRect frame = w->frameGeometry();
  const int x = std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width()));
  const int y = std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height()));
  if (QPoint(x, y) != frame.topLeft()) w->move(x, y);
}

QScreen* screenOf(const QWidget* w) {
  QScreen* s = QGuiApplication::screenAt(w->frameGeometry().center());
  return s ? s : QGuiApplication::primaryScreen();
}

std::unique_ptr<QSettings> frameSettings(const QString& file) {
  if (file.isEmpty()) return std::make_unique<QSettings>(QStringLiteral("com.morrant.quilvo"), QStringLiteral("Quilvo"));
  return std::make_unique<QSettings>(file, QSettings::IniFormat);
}
}  // namespace

SettingsWindow::SettingsWindow(Store& store, SettingsNav& nav, AppChooser& chooser, QString frameFile)
    : QWidget(nullptr), frameFile_(std::move(frameFile)) {
  setWindowTitle(QStringLiteral("Quilvo Settings"));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  // The shell's application menu becomes this window's menu bar (the
  // desktop framework attaches it at the first show), so its items and
  // shortcuts go through the shell.
  setProperty("appMenuBar", true);
  view_ = new SettingsView(store, nav, chooser, this);
  box->addWidget(view_);
  setMinimumSize(SettingsView::leastSize());
  resize(900, 640);
  saveTimer_ = new QTimer(this);
  saveTimer_->setSingleShot(true);
  saveTimer_->setInterval(400);
  connect(saveTimer_, &QTimer::timeout, this, &SettingsWindow::saveFrame);
}

void SettingsWindow::saveFrame() const { frameSettings(frameFile_)->setValue(kFrameKey, saveGeometry()); }

bool SettingsWindow::restoreFrame() {
  const QVariant saved = frameSettings(frameFile_)->value(kFrameKey);
  return saved.isValid() && restoreGeometry(saved.toByteArray());
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  saveTimer_->stop();
  saveFrame();
  emit closing();
  QWidget::closeEvent(event);
}

void SettingsWindow::showEvent(QShowEvent* event) {
  // The frame's size is known once it is shown: it must fit too.
  if (QScreen* screen = screenOf(this)) fitInto(this, screen->availableGeometry());
  ready_ = true;
  QWidget::showEvent(event);
}

void SettingsWindow::moveEvent(QMoveEvent* event) {
  // Kept once the frame has rested a moment, not on every step of a drag.
  if (ready_ && isVisible()) saveTimer_->start();
  QWidget::moveEvent(event);
}

void SettingsWindow::resizeEvent(QResizeEvent* event) {
  if (ready_ && isVisible()) saveTimer_->start();
  QWidget::resizeEvent(event);
}

SettingsController& SettingsController::shared() {
  static SettingsController* c = new SettingsController(Store::shared());
  return *c;
}

SettingsController::SettingsController(Store& store, QString frameFile, std::unique_ptr<AppChooser> chooser)
    : store_(store),
      frameFile_(std::move(frameFile)),
      chooser_(chooser ? std::move(chooser) : makeDesktopAppChooser([s = &store] { return s->applicationsFolder(); })),
      nav_(new SettingsNav(this)) {}

SettingsController::~SettingsController() { delete window_.data(); }

void SettingsController::build() {
  auto* w = new SettingsWindow(store_, *nav_, *chooser_, frameFile_);
  ++built_;
  // Centred first, within the screen whatever its size and scale; a frame
  // saved by an earlier window then replaces it, fitted to the screen it
  // lies on now.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    fitInto(w, area);
    QRect frame = w->frameGeometry();
    frame.moveCenter(area.center());
    w->move(frame.topLeft());
  }
  if (w->restoreFrame())
    if (QScreen* screen = screenOf(w)) fitInto(w, screen->availableGeometry());
  connect(w, &SettingsWindow::closing, this, [this, w] {
    // The window's views go with it; the next show builds a new one.
    if (window_ == w) window_ = nullptr;
    w->deleteLater();
  });
  window_ = w;
}

void SettingsController::show(const std::optional<QString>& page) {
  if (page) nav_->setPage(*page);
  if (!window_) build();
  SettingsWindow* w = window_;
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  w->activateWindow();
}

}  // namespace quilvo_ui
