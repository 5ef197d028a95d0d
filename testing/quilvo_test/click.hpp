#pragma once
// A click as the window system brings it: to the widget's window, where Qt
// holds back what a modal window blocks (a click sent to the widget itself
// would pass).
#include <gtest/gtest.h>

#include <QEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace quilvo_test {

inline void click_through_window(QWidget* w) {
  QWindow* window = w->window()->windowHandle();
  ASSERT_NE(window, nullptr) << "not shown";
  const QPointF local = w->mapTo(w->window(), QPointF(w->rect().center()));
  const QPointF global = w->mapToGlobal(QPointF(w->rect().center()));
  for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent e(type, local, local, global, Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::MouseButtons(Qt::NoButton),
                  Qt::NoModifier);
    QApplication::sendEvent(window, &e);
  }
}

}  // namespace quilvo_test
