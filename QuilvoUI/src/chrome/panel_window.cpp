#include "chrome/panel_window.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

#include "look/appearance.hpp"

namespace quilvo_ui {

PanelWindow::PanelWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), translucent_(compositorRunning()) {
  setWindowTitle(QStringLiteral("Quilvo"));
  if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The controller sizes the window to the content's fitting size; a window
  // constraint would instead take the content's height at its narrowest
  // width, where wrapped texts are tallest.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  resize(kWidth, kHeight);
  connect(&AppearanceManager::shared(), &AppearanceManager::appearanceChanged, this, [this] { update(); });
}

void PanelWindow::setContent(QWidget* content) {
  if (content_) {
    layout()->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  if (content_) layout()->addWidget(content_);
}

void PanelWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool dark = AppearanceManager::shared().isDark(this);
  // The pop-over material: nearly opaque so the content reads on any
  // desktop, with a hairline edge.
  QColor fill = dark ? QColor(0x28, 0x28, 0x2B) : QColor(0xF6, 0xF6, 0xF7);
  if (translucent_) fill.setAlphaF(0.97f);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(dark ? QColor(255, 255, 255, 36) : QColor(0, 0, 0, 40), 1));
  p.setBrush(fill);
  p.drawRoundedRect(r, kRadius, kRadius);
}

void PanelWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (translucent_) return;
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void PanelWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) emit deactivated();
}

}  // namespace quilvo_ui
