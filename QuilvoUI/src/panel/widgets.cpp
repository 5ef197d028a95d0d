/*
 * Implements the panel's small widgets and layout helpers. Colours are held as pointers to
 * DynamicColor values and resolved against the widget in each paintEvent, so the setters compare
 * by address and only schedule a repaint. Text caches its last height-for-width result and drops
 * it whenever text, font or kerning changes. The buttons take their sizes from their child layout
 * and keep mouse events away from their children. The helpers at the end fade, swap, place and
 * retire widgets within box layouts.
 */
#include "panel/widgets.hpp"

#include <QBoxLayout>
#include <QChildEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimerEvent>
#include <cmath>

#include "look/pointing_hand.hpp"

namespace quilvo_ui {

QFont uiFont(double size, QFont::Weight weight) {
  QFont f = QGuiApplication::font();
  // Rounds to the nearest whole pixel with a floor of 1, so 12.4 gives 12 and 0.3 gives 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  f.setWeight(weight);
  return f;
}

namespace Fixed {
const DynamicColor& white() {
  // Function-local statics give each colour one lasting address, which matters because widgets
  // keep pointers to these colours and compare them by address.
  static const DynamicColor c(QColor(255, 255, 255), QColor(255, 255, 255));
  return c;
}
const DynamicColor& black70() {
  static const DynamicColor c(QColor(0, 0, 0, 179), QColor(0, 0, 0, 179));
  return c;
}
const DynamicColor& faint() {
  // Computed once, on the first call, by scaling the alpha of the primary role's light and dark
  // colours by 0.3; an opaque primary gives alpha 0.3.
  static const DynamicColor c = [] {
    QColor light = Palette::primary().light();
    QColor dark = Palette::primary().dark();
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

// Replaces each line, paragraph or tab break with a single space, so one-line text measures and
// draws on one line; the length is unchanged.
QString one_line(const QString& text) {
  QString s = text;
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
  // Creates lines until the text runs out, stacking each directly below the previous one, so the
  // returned height is the sum of the line heights.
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
  // Wrapped text asks layouts to query heightForWidth; one-line text has a fixed height taken from
  // the font.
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
  // The old hint is only needed for one-line text, whose hint depends only on the text's width;
  // wrapped text always updates its geometry below.
  const QSize before = lines_ == Lines::One ? sizeHint() : QSize();
  text_ = text;
  // Drops the cached height-for-width result, which was computed for the old text.
  hfwWidth_ = -1;
  setAccessibleName(text);
  // A level text that changes from "48%" to "49%" keeps its size: the
  // layouts above it need not run again.
  if (lines_ == Lines::Wrap || sizeHint() != before) updateGeometry();
  update();
}

void Text::setColor(const DynamicColor& color) {
  if (&color == color_) return;
  color_ = &color;
  update();
}

void Text::setTextFont(double size, QFont::Weight weight) {
  if (size == size_ && weight == weight_) return;
  size_ = size;
  weight_ = weight;
  QFont f = uiFont(size, weight);
  // Carries over the letter spacing set by setKerning, which a fresh font from uiFont would lose.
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
  // Kerning lives in the widget font as absolute letter spacing; it changes widths, so the cache
  // and the geometry are refreshed.
  f.setLetterSpacing(QFont::AbsoluteSpacing, points);
  setFont(f);
  hfwWidth_ = -1;
  updateGeometry();
}

QString Text::shownText() const {
  // Wrapped text is never elided; one-line text returns the same elided string paintEvent draws.
  if (lines_ == Lines::Wrap) return text_;
  return fontMetrics().elidedText(one_line(text_), Qt::ElideRight, contentsRect().width());
}

QSize Text::sizeHint() const {
  const QFontMetricsF fm(font());
  const QMargins m = contentsMargins();
  // The preferred width is the whole text on one line plus horizontal margins; a 60.2-pixel
  // advance with margins 2 and 2 gives 65.
  const int w = static_cast<int>(std::ceil(fm.horizontalAdvance(lines_ == Lines::One ? one_line(text_) : text_))) +
                m.left() + m.right();
  if (lines_ == Lines::One) return {w, static_cast<int>(std::ceil(fm.height())) + m.top() + m.bottom()};
  // Wrapped text's preferred height is its height at that unwrapped width; max(w, 1) keeps the
  // width positive for empty text.
  return {w, heightForWidth(std::max(w, 1))};
}

QSize Text::minimumSizeHint() const {
  const QSize hint = sizeHint();
  // A long text shrinks (eliding or wrapping) rather than widening its parent.
  const int w = std::min(hint.width(), 20 + contentsMargins().left() + contentsMargins().right());
  if (lines_ == Lines::One) return {w, hint.height()};
  // The wrapped minimum height is the height at that narrow width, the most lines the text can
  // take.
  return {w, heightForWidth(std::max(w, 1))};
}

int Text::heightForWidth(int width) const {
  if (lines_ == Lines::One) return sizeHint().height();
  // Layouts call this repeatedly at one width; the cache is mutable and reset to -1 by every
  // setter that changes the measure.
  if (width == hfwWidth_) return hfwHeight_;
  const QMargins m = contentsMargins();
  QTextLayout layout(text_, font());
  const qreal inner = std::max(width - m.left() - m.right(), 1);
  // Empty text takes no height, not even its margins. Otherwise the inner width is kept at least
  // 1, and the wrapped height is rounded up with margins added: two 17.2-pixel lines with margins
  // 1 and 1 give ceil(34.4) + 2 = 37.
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
  // Only the horizontal alignment goes to the layout; vertical centring offsets y by half the
  // spare height, so a 40-pixel rect holding 34 pixels of lines starts 3 pixels down.
  const qreal h = wrap_layout(layout, r.width(), align_ & Qt::AlignHorizontal_Mask);
  qreal y = r.top();
  if (align_ & Qt::AlignVCenter) y += (r.height() - h) / 2;
  layout.draw(&p, QPointF(r.left(), y));
}

// ---------------------------------------------------------------- symbols

void paintSymbol(QPainter& p, const QRectF& rect, const QString& name, double pointSize, SymbolWeight weight,
                 const QColor& color) {
  SymbolConfig c;
  c.pointSize = pointSize;
  c.weight = weight;
  c.color = color;
  // Uses the painting device's pixel ratio so the pixmap is rendered at device resolution; a
  // painter without a device gets 1.
  c.devicePixelRatio = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  const QPixmap pm = symbolPixmap(name, c);  // cached there
  if (pm.isNull()) return;
  // The logical size is the pixel size divided by the ratio: a 44×44 pixmap at ratio 2 covers
  // 22×22, centred on the rect.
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
  // With a fixed frame the size does not depend on the symbol, so only a frameless symbol asks for
  // a new layout.
  if (!frame_.isValid()) updateGeometry();
  update();
}

void Symbol::setColor(const DynamicColor& color) {
  if (&color == color_) return;
  color_ = &color;
  update();
}

QSize Symbol::sizeHint() const {
  if (frame_.isValid()) return frame_;
  const QSizeF s = symbolSize(name_, pointSize_);
  return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

void Symbol::paintEvent(QPaintEvent*) {
  QPainter p(this);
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
  // The circle is centred in whatever size the layout gives, though sizeHint asks for exactly the
  // diameter.
  const QRectF r((width() - diameter_) / 2.0, (height() - diameter_) / 2.0, diameter_, diameter_);
  p.drawEllipse(r);
  if (!symbol_.isEmpty()) paintSymbol(p, r, symbol_, pointSize_, weight_, symbolColor_->resolve(this));
}

// ---------------------------------------------------------------- shapes

void fillRounded(QPainter& p, const QRectF& r, double radius, const QColor& fill, const QColor& edge) {
  // An invalid or fully transparent edge counts as no edge; with neither fill nor edge visible,
  // nothing is painted.
  const bool edged = edge.isValid() && edge.alpha() != 0;
  if (fill.alpha() == 0 && !edged) return;
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(edged ? QPen(edge, 1) : QPen(Qt::NoPen));
  p.setBrush(fill);
  // A negative radius becomes half the shorter side, making a capsule: 26×15 gives 7.5.
  const double rr = radius < 0 ? std::min(r.width(), r.height()) / 2 : radius;
  // With an edge, the rect is inset by half a pixel so the 1-pixel pen falls inside the rect on
  // pixel centres.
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

// ---------------------------------------------------------------- buttons

PlainButton::PlainButton(QWidget* parent) : QAbstractButton(parent), fill_(&Fixed::clear()) {
  // The default clear fill makes fillRounded draw nothing until setFill gives a colour.
  setFocusPolicy(Qt::NoFocus);
  PointingHand::attach(this);
}

void PlainButton::setFill(const DynamicColor& fill, double radius) {
  if (&fill == fill_ && radius == radius_) return;
  fill_ = &fill;
  radius_ = radius;
  update();
}

// Sizes come from the child layout, including its margins; a button with no layout reports an
// invalid size.
QSize PlainButton::sizeHint() const { return layout() ? layout()->totalSizeHint() : QSize(); }
QSize PlainButton::minimumSizeHint() const { return layout() ? layout()->totalMinimumSize() : QSize(); }
bool PlainButton::hasHeightForWidth() const { return layout() && layout()->hasHeightForWidth(); }
int PlainButton::heightForWidth(int width) const {
  return layout() ? layout()->totalHeightForWidth(width) : QAbstractButton::heightForWidth(width);
}

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  fillRounded(p, rect(), radius_, fill_->resolve(this));
}

void PlainButton::childEvent(QChildEvent* event) {
  // The label's parts never take the pointer: the whole button does.
  if (event->added() && event->child()->isWidgetType())
    static_cast<QWidget*>(event->child())->setAttribute(Qt::WA_TransparentForMouseEvents);
  QAbstractButton::childEvent(event);
}

bool PlainButton::event(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) {
    // A disabled button is drawn faded.
    if (isEnabled()) {
      // setGraphicsEffect replaces, and deletes, whatever effect the button had, including one set
      // by fadeIn.
      setGraphicsEffect(nullptr);
    } else {
      auto* effect = new QGraphicsOpacityEffect(this);
      effect->setOpacity(0.5);
      setGraphicsEffect(effect);
    }
  }
  return QAbstractButton::event(e);
}

TextButton::TextButton(const QString& title, double size, QFont::Weight weight, const DynamicColor& color,
                       QWidget* parent)
    : PlainButton(parent) {
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  label_ = new Text(size, weight, color, Text::Lines::One, this);
  box->addWidget(label_);
  setTitle(title);
  // A fixed policy keeps the button at its label's size plus the layout margins.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TextButton::setTitle(const QString& title) {
  label_->setText(title);
  setText(menuTitle(title));
  setAccessibleName(title);
}

PushButton::PushButton(const QString& title, Style style, QWidget* parent)
    : TextButton(title, 12, QFont::Medium, style == Style::Prominent ? Fixed::white() : Palette::primary(), parent) {
  // Adds 9 by 3 pixels of padding around the label, on a fill with a 5-pixel corner radius.
  layout()->setContentsMargins(9, 3, 9, 3);
  setFill(style == Style::Prominent ? Palette::accent() : Palette::badgeFill(), 5);
}

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  PointingHand::attach(this);
  // nextCheckState is empty, so a click leaves the state alone; the lambda reads the unchanged
  // state and emits its opposite, so an unchecked switch emits flipped(true).
  connect(this, &QAbstractButton::clicked, this, [this] { emit flipped(!isChecked()); });
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A 26×15 track, centred vertically. The knob is 12 pixels (height − 3), inset 1.5 pixels from
  // the left when off and from the right when on, at x 12.5.
  const QRectF r(0, (height() - 15) / 2.0, 26, 15);
  fillRounded(p, r, -1, (isChecked() ? Palette::accent() : Palette::track()).resolve(this));
  const double d = r.height() - 3;
  const double x = isChecked() ? r.right() - 1.5 - d : r.left() + 1.5;
  // The knob is drawn twice: a faint dark copy half a pixel lower as its shadow, then the white
  // knob.
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawEllipse(QRectF(x, r.top() + 2, d, d));
  p.setBrush(QColor(255, 255, 255));
  p.drawEllipse(QRectF(x, r.top() + 1.5, d, d));
}

MenuButton::MenuButton(Filler filler, QWidget* parent) : PlainButton(parent), filler_(std::move(filler)) {
  connect(this, &QAbstractButton::clicked, this, &MenuButton::popup);
}

MenuButton::~MenuButton() {
  // A menu destroyed with its button has nobody left to tell.
  if (open_) disconnect(open_, nullptr, this, nullptr);
}

QMenu* MenuButton::buildMenu(QWidget* parent) const {
  auto* menu = new QMenu(parent);
  filler_(*menu);
  return menu;
}

void MenuButton::popup() {
  // One menu at a time: clicks are ignored while open_ still points to a live menu; the QPointer
  // becomes null once the menu is destroyed.
  if (open_) return;
  QMenu* menu = buildMenu(this);
  // Closing the menu destroys it, which clears open_ and fires the destroyed handler below.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  open_ = menu;
  connect(menu, &QObject::destroyed, this, [this] {
    // On the next turn: the menu is fully gone then, and whoever applies a
    // held-back document may rebuild this button safely.
    QMetaObject::invokeMethod(this, &MenuButton::menuClosed, Qt::QueuedConnection);
  });
  // Opens at the button's bottom-left corner, 2 pixels below it, in global coordinates.
  menu->popup(mapToGlobal(QPoint(0, height() + 2)));
}

// ---------------------------------------------------------------- spinner

Spinner::Spinner(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c = QRectF(rect()).center();
  const QColor base = Palette::secondary().resolve(this);
  // Draws eight spokes at 45° steps, from radius 3.5 to 7. A spoke's alpha factor is 0.25 + 0.75 ×
  // ((i − step_) mod 8) / 7, so at step_ 0 spoke 7 is at full alpha and spoke 0 is at a quarter.
  for (int i = 0; i < 8; ++i) {
    QColor col = base;
    col.setAlphaF(base.alphaF() * static_cast<float>(0.25 + 0.75 * ((i + 8 - step_) % 8) / 7.0));
    p.setPen(QPen(col, 1.6, Qt::SolidLine, Qt::RoundCap));
    const double a = i * M_PI / 4;
    p.drawLine(c + QPointF(std::cos(a) * 3.5, std::sin(a) * 3.5), c + QPointF(std::cos(a) * 7, std::sin(a) * 7));
  }
}

void Spinner::timerEvent(QTimerEvent* e) {
  // Ignores timers started by anything else on this widget.
  if (e->timerId() != timer_) return;
  step_ = (step_ + 1) % 8;
  update();
}

void Spinner::showEvent(QShowEvent*) {
  // The 100 ms timer runs only while the spinner is shown, giving one turn per 800 ms; hideEvent
  // kills it, so a hidden spinner does not repaint.
  if (!timer_) timer_ = startTimer(100);
}

void Spinner::hideEvent(QHideEvent*) {
  if (timer_) killTimer(timer_);
  timer_ = 0;
}

// ---------------------------------------------------------------- helpers

void fadeIn(QWidget* widget) {
  // Skipped while the window is off screen, so changes made then appear at once.
  if (!widget || !widget->window()->isVisible()) return;
  auto* effect = new QGraphicsOpacityEffect(widget);
  effect->setOpacity(0);
  widget->setGraphicsEffect(effect);
  // The animation is the effect's child and is deleted along with it.
  auto* anim = new QPropertyAnimation(effect, "opacity", effect);
  anim->setDuration(Palette::revealMs);
  anim->setEasingCurve(Palette::revealEasing());
  anim->setStartValue(0.0);
  anim->setEndValue(1.0);
  QObject::connect(anim, &QPropertyAnimation::finished, widget, [widget, effect] {
    // The effect is removed at the end only if it is still the widget's, so an effect set
    // meanwhile is left alone.
    if (widget->graphicsEffect() == effect) widget->setGraphicsEffect(nullptr);
  });
  anim->start();
}

void revealInPlace(QWidget* owner, QWidget* list, QWidget* row, bool on) {
  // isVisibleTo(owner) reads the list's state within the card even while the window is hidden, so
  // a repeated call with the same value does nothing.
  if (list->isVisibleTo(owner) == on) return;
  list->setVisible(on);
  row->setVisible(!on);
  fadeIn(on ? list : row);
}

void settleLayouts(QWidget* root) {
  // Settles shown, non-window children first, then activates root's own layout, so each parent
  // reads settled child hints.
  for (QObject* child : root->children()) {
    if (child->isWidgetType()) {
      auto* w = static_cast<QWidget*>(child);
      if (!w->isHidden() && !w->isWindow()) settleLayouts(w);
    }
  }
  if (QLayout* l = root->layout()) l->activate();
}

void placeAt(QBoxLayout* layout, int index, QWidget* w) {
  QLayoutItem* item = layout->itemAt(index);
  // Leaves the widget alone when it is already at index, avoiding a remove and insert that would
  // invalidate the layout.
  if (item && item->widget() == w) return;
  layout->removeWidget(w);
  layout->insertWidget(index, w);
}

void retire(QBoxLayout* layout, QWidget* w) {
  // Removing and hiding at once lets the layout close the gap now; deleteLater waits for the event
  // loop, so code still running inside the widget's own call can finish.
  layout->removeWidget(w);
  w->hide();
  w->deleteLater();
}

}  // namespace quilvo_ui
