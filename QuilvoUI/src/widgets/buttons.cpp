/*
 * Implements the plain-style buttons. PlainButton paints an optional rounded fill behind whatever
 * its children show and takes its sizes from its own layout; TextButton and PushButton add a
 * one-line Text label on top of it. Switch paints a track and knob from its checked state, and
 * MenuButton builds a fresh menu each time it opens. Fills and colours are held as pointers to
 * DynamicColor objects and resolved on every paint, so those colours must outlive the button. A
 * MenuButton has at most one menu open and reports its closing one event-loop turn after that menu
 * is destroyed.
 */
#include "widgets/buttons.hpp"

#include <QBoxLayout>
#include <QChildEvent>
#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "look/pointing_hand.hpp"
#include "widgets/shapes.hpp"

namespace quilvo_ui {

// ---------------------------------------------------------------- buttons

PlainButton::PlainButton(QWidget* parent) : QAbstractButton(parent), fill_(&Fixed::clear()) {
  setFocusPolicy(Qt::NoFocus);
  // A button's usual fixed height would be its one-line size hint, and a
  // label that wraps would be cut to it while its parent counts every line.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  PointingHand::attach(this);
}

void PlainButton::setFill(const DynamicColor& fill, double radius) {
  // Colours are compared by address, so a different DynamicColor object repaints even if it
  // resolves to the same colour; the same object with the same radius skips the repaint.
  if (&fill == fill_ && radius == radius_) return;
  fill_ = &fill;
  radius_ = radius;
  update();
}

// Every size hint comes from the button's layout, so a PlainButton without a layout reports an
// invalid QSize.
QSize PlainButton::sizeHint() const { return layout() ? layout()->totalSizeHint() : QSize(); }
QSize PlainButton::minimumSizeHint() const { return layout() ? layout()->totalMinimumSize() : QSize(); }
bool PlainButton::hasHeightForWidth() const { return layout() && layout()->hasHeightForWidth(); }
int PlainButton::heightForWidth(int width) const {
  return layout() ? layout()->totalHeightForWidth(width) : QAbstractButton::heightForWidth(width);
}

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // fillRounded draws nothing for a fully transparent colour with no edge, so an invisible fill
  // costs only the resolve.
  fillRounded(p, rect(), radius_, fill_->resolve(this));
}

void PlainButton::childEvent(QChildEvent* event) {
  // The label's parts never take the pointer: the whole button does.
  if (event->added() && event->child()->isWidgetType())
    static_cast<QWidget*>(event->child())->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The transparent attribute also covers the child's own children, so one flag per direct child
  // is enough.
  QAbstractButton::childEvent(event);
}

bool PlainButton::event(QEvent* e) {
  // EnabledChange arrives after the state has changed, so isEnabled() already gives the new value.
  // Setting or clearing the effect replaces whatever effect the button had before, including one
  // set elsewhere.
  if (e->type() == QEvent::EnabledChange) {
    // A disabled button is drawn faded.
    if (isEnabled()) {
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
  // Set last, so it overrides the Preferred policy that PlainButton's constructor chose.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TextButton::setTitle(const QString& title) {
  label_->setText(title);
  // QAbstractButton's own text gets the menuTitle form, while the visible label and the accessible
  // name keep the title as given.
  setText(menuTitle(title));
  setAccessibleName(title);
}

PushButton::PushButton(const QString& title, Style style, QWidget* parent)
    : TextButton(title, 12, QFont::Medium, style == Style::Prominent ? Fixed::white() : Palette::primary(), parent) {
  // A 12-point label with 9 by 3 margins on a fill of radius 5: accent for Prominent, badgeFill
  // for any other style.
  layout()->setContentsMargins(9, 3, 9, 3);
  setFill(style == Style::Prominent ? Palette::accent() : Palette::badgeFill(), 5);
}

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  PointingHand::attach(this);
  // nextCheckState is empty, so the checked state has not changed when this runs and !isChecked()
  // is the value being asked for.
  connect(this, &QAbstractButton::clicked, this, [this] { emit flipped(!isChecked()); });
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The 26×15 track is centred vertically and kept at the left edge; radius -1 makes a pill. The
  // knob is 12 across (15 - 3) and sits at x 1.5 when off or 12.5 (26 - 1.5 - 12) when on. A
  // 40-alpha shadow is drawn 0.5 lower, then the white knob, both using the no-pen state left by
  // fillRounded.
  const QRectF r(0, (height() - 15) / 2.0, 26, 15);
  fillRounded(p, r, -1, (isChecked() ? Palette::accent() : Palette::track()).resolve(this));
  const double d = r.height() - 3;
  const double x = isChecked() ? r.right() - 1.5 - d : r.left() + 1.5;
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
  // The filler runs on each new menu, so the entries reflect the state at the moment it is built.
  filler_(*menu);
  return menu;
}

void MenuButton::popup() {
  // While a menu is open, a further click does nothing.
  if (open_) return;
  QMenu* menu = buildMenu(this);
  // The menu deletes itself on close; open_ is a QPointer, so it reads null once the menu is gone.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  open_ = menu;
  connect(menu, &QObject::destroyed, this, [this] {
    // On the next turn: the menu is fully gone then, and whoever applies a
    // held-back document may rebuild this button safely.
    QMetaObject::invokeMethod(this, &MenuButton::menuClosed, Qt::QueuedConnection);
  });
  // Opens 2 pixels below the button's bottom-left corner; popup returns at once without waiting
  // for a choice.
  menu->popup(mapToGlobal(QPoint(0, height() + 2)));
}

}  // namespace quilvo_ui
