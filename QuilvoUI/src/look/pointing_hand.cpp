/*
 * An event filter keeps one application override cursor pushed while the pointer is over its
 * widget. The pushed_ flag pairs each setOverrideCursor with exactly one restoreOverrideCursor.
 */
#include "look/pointing_hand.hpp"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace quilvo_ui {

PointingHand* PointingHand::attach(QWidget* widget) { return widget ? new PointingHand(widget) : nullptr; }

PointingHand::PointingHand(QWidget* widget) : QObject(widget), widget_(widget) {
  // Without this attribute the widget gets no HoverEnter or HoverLeave events.
  widget->setAttribute(Qt::WA_Hover);
  widget->installEventFilter(this);
}

PointingHand::~PointingHand() { pop(); }

void PointingHand::push() {
  QApplication::setOverrideCursor(widget_->isEnabled() ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
  pushed_ = true;
}

void PointingHand::pop() {
  if (!pushed_) return;
  QApplication::restoreOverrideCursor();
  pushed_ = false;
}

void PointingHand::hover(bool on) {
  pop();
  if (on) push();
}

bool PointingHand::eventFilter(QObject* watched, QEvent* event) {
  if (watched != widget_) return false;
  switch (event->type()) {
    case QEvent::Enter:
    case QEvent::HoverEnter:
      // Enter and HoverEnter both arrive for one entry; the guard keeps it to one push.
      if (!pushed_) hover(true);
      break;
    case QEvent::Leave:
    case QEvent::HoverLeave:
    case QEvent::Hide:
      hover(false);
      break;
    case QEvent::EnabledChange:
      if (pushed_) {
        // Pop, then push, so the cursor matches the new enabled state.
        pop();
        push();
      }
      break;
    default:
      break;
  }
  return false;
}

}  // namespace quilvo_ui
