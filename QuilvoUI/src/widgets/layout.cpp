/*
 * Layout helpers shared by the views: a fade-in, a swap between two widgets, forced layout
 * settling, and moving or retiring rows of a box layout.
 */
#include "widgets/layout.hpp"

#include <QBoxLayout>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

#include "look/palette.hpp"

namespace quilvo_ui {

// ---------------------------------------------------------------- helpers

void fadeIn(QWidget* widget) {
  // With the window hidden there is no fade: the widget just appears at full opacity.
  if (!widget || !widget->window()->isVisible()) return;
  auto* effect = new QGraphicsOpacityEffect(widget);
  effect->setOpacity(0);
  widget->setGraphicsEffect(effect);
  // The animation is owned by the effect, so replacing the effect also deletes an animation still
  // running.
  auto* anim = new QPropertyAnimation(effect, "opacity", effect);
  anim->setDuration(Palette::revealMs);
  anim->setEasingCurve(Palette::revealEasing());
  anim->setStartValue(0.0);
  anim->setEndValue(1.0);
  QObject::connect(anim, &QPropertyAnimation::finished, widget, [widget, effect] {
    // The effect is cleared only if it is still this fade's own, so an effect set since then is
    // left alone.
    if (widget->graphicsEffect() == effect) widget->setGraphicsEffect(nullptr);
  });
  anim->start();
}

void revealInPlace(QWidget* owner, QWidget* list, QWidget* row, bool on) {
  if (list->isVisibleTo(owner) == on) return;
  list->setVisible(on);
  row->setVisible(!on);
  fadeIn(on ? list : row);
}

void settleLayouts(QWidget* root) {
  for (QObject* child : root->children()) {
    if (child->isWidgetType()) {
      auto* w = static_cast<QWidget*>(child);
      // Hidden widgets and separate windows are skipped; only the visible tree is settled.
      if (!w->isHidden() && !w->isWindow()) settleLayouts(w);
    }
  }
  if (QLayout* l = root->layout()) l->activate();
}

void placeAt(QBoxLayout* layout, int index, QWidget* w) {
  QLayoutItem* item = layout->itemAt(index);
  // When the widget is already at that index, nothing is done; otherwise it is removed and
  // inserted again.
  if (item && item->widget() == w) return;
  layout->removeWidget(w);
  layout->insertWidget(index, w);
}

void retire(QBoxLayout* layout, QWidget* w) {
  layout->removeWidget(w);
  w->hide();
  // Hidden at once and deleted later, so handlers still running on the widget can finish.
  w->deleteLater();
}

}  // namespace quilvo_ui
