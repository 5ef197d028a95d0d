#include "chrome/panel_window.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

#include "look/appearance.hpp"

namespace quilvo_ui {

RoundedWindow::RoundedWindow(const Look& look, Qt::WindowFlags flags, QWidget* parent)
    : QWidget(parent, flags), look_(look), translucent_(compositorRunning()) {
  if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
  connect(&AppearanceManager::shared(), &AppearanceManager::appearanceChanged, this, [this] { update(); });
}

void RoundedWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool dark = AppearanceManager::shared().isDark(this);
  QColor fill = dark ? look_.darkFill : look_.lightFill;
  if (translucent_) fill.setAlphaF(look_.alpha);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(dark ? look_.darkEdge : look_.lightEdge, 1));
  p.setBrush(fill);
  p.drawRoundedRect(r, look_.radius, look_.radius);
}

void RoundedWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (translucent_) return;
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), look_.radius, look_.radius);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

// The pop-over material: nearly opaque so the content reads on any desktop,
// with a hairline edge.
PanelWindow::PanelWindow(QWidget* parent)
    : RoundedWindow({kRadius, QColor(0xF6, 0xF6, 0xF7), QColor(0x28, 0x28, 0x2B), 0.97f, QColor(0, 0, 0, 40),
                     QColor(255, 255, 255, 36)},
                    Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint, parent) {
  setWindowTitle(QStringLiteral("Quilvo"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The controller sizes the window to the content's fitting size; a window
  // constraint would instead take the content's height at its narrowest
  // width, where wrapped texts are tallest.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  resize(kWidth, kHeight);
}

void PanelWindow::setContent(QWidget* content) {
  if (content_) {
    layout()->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  if (content_) layout()->addWidget(content_);
}

void PanelWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) emit deactivated();
}

}  // namespace quilvo_ui
