/*
 * Painting widgets and helpers: symbols, discs, rounded fills, surfaces and a spinner. Colours are
 * stored as pointers to DynamicColor objects and resolved on each paint. Their setters compare by
 * address and repaint only when something changed. Symbols are drawn from pixmaps that
 * symbolPixmap returns, centred in the given rectangle; fillRounded is the shared
 * rounded-rectangle painter that PlainButton, Switch and Surface also use.
 */
#include "widgets/shapes.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>
#include <cmath>

namespace quilvo_ui {

// ---------------------------------------------------------------- symbols

void paintSymbol(QPainter& p, const QRectF& rect, const QString& name, double pointSize, SymbolWeight weight,
                 const QColor& color) {
  SymbolConfig c;
  c.pointSize = pointSize;
  c.weight = weight;
  c.color = color;
  // The pixmap is asked for at the device's pixel ratio, so it stays sharp on high-density
  // screens; without a device it falls back to 1.0.
  c.devicePixelRatio = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  const QPixmap pm = symbolPixmap(name, c);  // cached there
  if (pm.isNull()) return;
  // Pixel size divided by the pixmap's ratio gives its logical size: 32×32 at ratio 2.0 draws as
  // 16×16 around the rectangle's centre.
  const QSizeF size = QSizeF(pm.size()) / pm.devicePixelRatioF();
  const QPointF at(rect.center().x() - size.width() / 2, rect.center().y() - size.height() / 2);
  p.drawPixmap(QRectF(at, size), pm, QRectF(pm.rect()));
}

Symbol::Symbol(const QString& name, double pointSize, SymbolWeight weight, const DynamicColor& color, QSize frame,
               QWidget* parent)
    : QWidget(parent), name_(name), pointSize_(pointSize), weight_(weight), color_(&color), frame_(frame) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Symbol::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  // Only a symbol without a fixed frame sizes itself from the symbol, so only then can a new name
  // change its geometry.
  if (!frame_.isValid()) updateGeometry();
  update();
}

void Symbol::setColor(const DynamicColor& color) {
  if (&color == color_) return;
  color_ = &color;
  update();
}

void Symbol::setOpacity(double opacity) {
  if (opacity == opacity_) return;
  opacity_ = opacity;
  update();
}

QSize Symbol::sizeHint() const {
  // A valid frame fixes the size; otherwise the symbol's size is rounded up, so 13.2×12.6 becomes
  // 14×13.
  if (frame_.isValid()) return frame_;
  const QSizeF s = symbolSize(name_, pointSize_);
  return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

void Symbol::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Opacity is applied through the painter, so it does not replace any graphics effect the widget
  // has.
  p.setOpacity(opacity_);
  paintSymbol(p, rect(), name_, pointSize_, weight_, color_->resolve(this));
}

Disc::Disc(int diameter, const DynamicColor& fill, const QString& symbol, double pointSize, SymbolWeight weight,
           const DynamicColor& symbolColor, QWidget* parent)
    : QWidget(parent),
      diameter_(diameter),
      fill_(&fill),
      symbol_(symbol),
      pointSize_(pointSize),
      weight_(weight),
      symbolColor_(&symbolColor) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Disc::set(const DynamicColor& fill, const QString& symbol, const DynamicColor& symbolColor) {
  if (&fill == fill_ && symbol == symbol_ && &symbolColor == symbolColor_) return;
  fill_ = &fill;
  symbol_ = symbol;
  symbolColor_ = &symbolColor;
  update();
}

void Disc::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_->resolve(this));
  // A circle of the set diameter centred in the widget, whatever size the widget is; an empty
  // symbol name paints only the disc.
  const QRectF r((width() - diameter_) / 2.0, (height() - diameter_) / 2.0, diameter_, diameter_);
  p.drawEllipse(r);
  if (!symbol_.isEmpty()) paintSymbol(p, r, symbol_, pointSize_, weight_, symbolColor_->resolve(this));
}

// ---------------------------------------------------------------- shapes

void fillRounded(QPainter& p, const QRectF& r, double radius, const QColor& fill, const QColor& edge) {
  // An invalid or fully transparent edge colour counts as no edge, and with a transparent fill as
  // well nothing is drawn.
  const bool edged = edge.isValid() && edge.alpha() != 0;
  if (fill.alpha() == 0 && !edged) return;
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(edged ? QPen(edge, 1) : QPen(Qt::NoPen));
  p.setBrush(fill);
  // A negative radius asks for a pill of half the shorter side: a 26×15 rectangle gets 7.5.
  const double rr = radius < 0 ? std::min(r.width(), r.height()) / 2 : radius;
  // With an edge, the rectangle is inset by half a pixel so the 1-pixel pen falls on whole pixels
  // inside the widget.
  p.drawRoundedRect(edged ? r.adjusted(0.5, 0.5, -0.5, -0.5) : r, rr, rr);
}

Surface::Surface(const DynamicColor& fill, double radius, QWidget* parent)
    : QWidget(parent), fill_(&fill), radius_(radius) {}

void Surface::setFill(const DynamicColor& fill) {
  if (&fill == fill_) return;
  fill_ = &fill;
  update();
}

void Surface::paintEvent(QPaintEvent*) {
  QPainter p(this);
  fillRounded(p, rect(), radius_, fill_->resolve(this));
}

// ---------------------------------------------------------------- spinner

Spinner::Spinner(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c = QRectF(rect()).center();
  const QColor base = Palette::secondary().resolve(this);
  for (int i = 0; i < 8; ++i) {
    QColor col = base;
    // Each spoke's alpha factor is 0.25 + 0.75 × ((i + 8 - step) % 8) / 7. At step 0, spoke 7 is
    // brightest (1.0) and spoke 0 dimmest (0.25); each step moves the bright spoke forward by one.
    col.setAlphaF(base.alphaF() * static_cast<float>(0.25 + 0.75 * ((i + 8 - step_) % 8) / 7.0));
    p.setPen(QPen(col, 1.6, Qt::SolidLine, Qt::RoundCap));
    // Eight spokes 45° apart, each running from radius 3.5 to 7 around the centre.
    const double a = i * M_PI / 4;
    p.drawLine(c + QPointF(std::cos(a) * 3.5, std::sin(a) * 3.5), c + QPointF(std::cos(a) * 7, std::sin(a) * 7));
  }
}

void Spinner::timerEvent(QTimerEvent* e) {
  // Timer events from any other timer are ignored.
  if (e->timerId() != timer_) return;
  step_ = (step_ + 1) % 8;
  update();
}

void Spinner::showEvent(QShowEvent*) {
  // One step per 100 ms makes a full turn every 800 ms. The timer runs only while the spinner is
  // shown, and a second show does not start another.
  if (!timer_) timer_ = startTimer(100);
}

void Spinner::hideEvent(QHideEvent*) {
  if (timer_) killTimer(timer_);
  timer_ = 0;
}

}  // namespace quilvo_ui
