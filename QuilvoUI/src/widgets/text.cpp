/*
 * Builds the application font at a pixel size, the colours that are not palette roles, and the
 * `Text` widget that measures and paints plain strings. Each `Fixed` colour is a function-local
 * static made on first call, so the same object comes back every time, which is what lets
 * `Text::setColor` compare colours by address. `Text` keeps its string, a pointer to a
 * `DynamicColor` it does not own, and a one-entry height-for-width cache. One-line texts have
 * their breaks and tabs turned into spaces and are elided at paint time, while wrapped texts are
 * laid out with `QTextLayout` both to measure and to paint. A change that can alter the measured
 * size clears the cache (`hfwWidth_ = -1`) and asks for geometry again; a colour change only
 * repaints.
 */
#include "widgets/text.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QTextDocument>
#include <QTextLayout>
#include <cmath>

namespace quilvo_ui {

QFont uiFont(double size, QFont::Weight weight) {
  QFont f = QGuiApplication::font();
  // The size is rounded to the nearest pixel and kept at least 1, so 12.6 gives 13 and 0.4 gives 1
  // rather than an invalid 0.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  f.setWeight(weight);
  return f;
}

namespace Fixed {
const DynamicColor& white() {
  static const DynamicColor c(QColor(255, 255, 255), QColor(255, 255, 255));
  return c;
}
const DynamicColor& black70() {
  static const DynamicColor c(QColor(0, 0, 0, 179), QColor(0, 0, 0, 179));
  return c;
}
const DynamicColor& redOnFill() {
  static const DynamicColor c(Palette::redText().light(), Palette::redText().light());
  return c;
}
const DynamicColor& faint() {
  // Built once, by a lambda run on the first call, from the primary colour the palette gives at
  // that moment.
  static const DynamicColor c = [] {
    QColor light = Palette::primary().light();
    QColor dark = Palette::primary().dark();
    // The alpha is scaled rather than set, so an opaque primary gets 0.3 and a primary already at
    // 0.5 gets 0.15.
    light.setAlphaF(light.alphaF() * 0.3f);
    dark.setAlphaF(dark.alphaF() * 0.3f);
    return DynamicColor(light, dark);
  }();
  return c;
}
const DynamicColor& clear() {
  static const DynamicColor c(QColor(0, 0, 0, 0), QColor(0, 0, 0, 0));
  return c;
}
}  // namespace Fixed

// ---------------------------------------------------------------- Text

namespace {

QString one_line(const QString& text) {
  QString s = text;
  // Each break or tab becomes one space, so the length and the positions of the other characters
  // stay the same.
  for (QChar& c : s) {
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t') || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator)
      c = QLatin1Char(' ');
  }
  return s;
}

// Lays `text` out in lines of at most `width`, breaking at words where it can
// and anywhere else where it must; returns the height taken.
qreal wrap_layout(QTextLayout& layout, qreal width, Qt::Alignment align) {
  QTextOption option(align);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  // `createLine` returns an invalid line once all the text is placed; each line is stacked under
  // the one before, so `y` ends as the total height.
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

}  // namespace

Text::Text(double size, QFont::Weight weight, const DynamicColor& color, Lines lines, QWidget* parent)
    : QWidget(parent), color_(&color), size_(size), weight_(weight), lines_(lines) {
  setFont(uiFont(size, weight));
  if (lines_ == Lines::Wrap) {
    QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
  } else {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
}

void Text::setText(const QString& text) {
  if (text == text_) return;
  // Only a one-line text is measured before the change, because a wrapped text always updates its
  // geometry below.
  const QSize before = lines_ == Lines::One ? sizeHint() : QSize();
  text_ = text;
  hfwWidth_ = -1;
  setAccessibleName(text);
  // A level text that changes from "48%" to "49%" keeps its size: the
  // layouts above it need not run again.
  if (lines_ == Lines::Wrap || sizeHint() != before) updateGeometry();
  update();
}

void Text::setColor(const DynamicColor& color) {
  // Compared by address: setting the same colour object again does not repaint.
  if (&color == color_) return;
  color_ = &color;
  update();
}

void Text::setTextFont(double size, QFont::Weight weight) {
  if (size == size_ && weight == weight_) return;
  size_ = size;
  weight_ = weight;
  QFont f = uiFont(size, weight);
  // Carries over the spacing set by `setKerning`, which `uiFont` would otherwise reset to the
  // application font's spacing.
  f.setLetterSpacing(QFont::AbsoluteSpacing, font().letterSpacing());
  setFont(f);
  hfwWidth_ = -1;
  updateGeometry();
  update();
}

void Text::setAlignment(Qt::Alignment alignment) {
  align_ = alignment;
  update();
}

void Text::setKerning(double points) {
  QFont f = font();
  f.setLetterSpacing(QFont::AbsoluteSpacing, points);
  setFont(f);
  hfwWidth_ = -1;
  updateGeometry();
}

QString Text::shownText() const {
  if (lines_ == Lines::Wrap) return text_;
  // Elides exactly as `paintEvent` does, so this is the string actually drawn.
  return fontMetrics().elidedText(one_line(text_), Qt::ElideRight, contentsRect().width());
}

QSize Text::sizeHint() const {
  const QFontMetricsF fm(font());
  const QMargins m = contentsMargins();
  // The natural width of the whole text on one line, plus the left and right margins.
  const int w = static_cast<int>(std::ceil(fm.horizontalAdvance(lines_ == Lines::One ? one_line(text_) : text_))) +
                m.left() + m.right();
  if (lines_ == Lines::One) return {w, static_cast<int>(std::ceil(fm.height())) + m.top() + m.bottom()};
  // A wrapped text's preferred height is its height at that natural width.
  return {w, heightForWidth(std::max(w, 1))};
}

QSize Text::minimumSizeHint() const {
  const QSize hint = sizeHint();
  // A long text shrinks (eliding or wrapping) rather than widening its parent.
  const int w = std::min(hint.width(), 20 + contentsMargins().left() + contentsMargins().right());
  if (lines_ == Lines::One) return {w, hint.height()};
  return {w, heightForWidth(std::max(w, 1))};
}

int Text::heightForWidth(int width) const {
  if (lines_ == Lines::One) return sizeHint().height();
  // A cache hit: the layout below is redone only when the asked width differs from the last one.
  if (width == hfwWidth_) return hfwHeight_;
  const QMargins m = contentsMargins();
  QTextLayout layout(text_, font());
  // The inner width is kept at least 1, so a width narrower than the margins still lays out.
  const qreal inner = std::max(width - m.left() - m.right(), 1);
  // An empty text takes no height at all, margins included.
  hfwHeight_ = text_.isEmpty() ? 0 : static_cast<int>(std::ceil(wrap_layout(layout, inner, align_))) + m.top() + m.bottom();
  hfwWidth_ = width;
  return hfwHeight_;
}

void Text::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(color_->resolve(this));
  p.setFont(font());
  const QRect r = contentsRect();
  if (lines_ == Lines::One) {
    p.drawText(r, static_cast<int>(align_), fontMetrics().elidedText(one_line(text_), Qt::ElideRight, r.width()));
    return;
  }
  QTextLayout layout(text_, font());
  // Only the horizontal part of the alignment goes to the layout; vertical centring is done by
  // hand below.
  const qreal h = wrap_layout(layout, r.width(), align_ & Qt::AlignHorizontal_Mask);
  qreal y = r.top();
  // For example, a 40 px rectangle and 30 px of text start 5 px down; text taller than the
  // rectangle gets a negative offset and overflows it evenly at both ends.
  if (align_ & Qt::AlignVCenter) y += (r.height() - h) / 2;
  layout.draw(&p, QPointF(r.left(), y));
}

}  // namespace quilvo_ui
